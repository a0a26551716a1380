// The stand-in's implementation: a serial queue is a thread with a work list; an event stream is
// a thread that looks at its trees every `latency` seconds and submits what changed to its queue.

#include <CoreServices/CoreServices.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The virtual destructor lets CFRelease delete a CfString or CfArray through the base pointer. The
// count starts at 1 for the creator. It is mutable so it can be changed through the const refs
// handed out.
struct telmir_standin_cf_object {
  virtual ~telmir_standin_cf_object() = default;
  mutable std::atomic<int> references{1};
};

namespace {

struct CfString final : telmir_standin_cf_object {
  std::string text;
};

struct CfArray final : telmir_standin_cf_object {
  std::vector<const void*> values;
  bool retains = false;
  // Values are released only when the array retained them at creation.
  ~CfArray() override {
    if (retains) {
      for (const void* v : values) CFRelease(v);
    }
  }
};

}  // namespace

extern "C" {

// Its functions are never called. CFArrayCreate only compares addresses with this object to decide
// whether to retain.
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, nullptr, nullptr, nullptr, nullptr};

// The text is copied, so the caller's buffer can be reused. The encoding argument is ignored.
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding) {
  auto* s = new CfString;
  s->text = text;
  return s;
}

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count,
                         const CFArrayCallBacks* callbacks) {
  auto* a = new CfArray;
  // With any other callbacks, values are stored without retaining them, and the array does not
  // release them.
  a->retains = callbacks == &kCFTypeArrayCallBacks;
  for (CFIndex i = 0; i < count; ++i) {
    a->values.push_back(values[i]);
    if (a->retains) static_cast<const telmir_standin_cf_object*>(values[i])->references++;
  }
  return a;
}

void CFRelease(CFTypeRef cf) {
  auto* object = static_cast<const telmir_standin_cf_object*>(cf);
  // The object is deleted by whichever release brings the count to zero.
  if (--object->references == 0) delete object;
}

}  // extern "C"

// A serial queue: one thread runs the submitted items in order.
struct telmir_standin_queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> items;
  std::atomic<int> references{1};
  bool closing = false;
  std::thread thread;

  telmir_standin_queue() {
    // The worker holds the lock except while running an item. That way submit can add items during
    // a run, and an item may submit to its own queue.
    thread = std::thread([this] {
      std::unique_lock lock(mutex);
      for (;;) {
        changed.wait(lock, [&] { return closing || !items.empty(); });
        // The wait wakes on closing or on new items, but the thread exits only once the list is
        // empty. So items submitted before closing still run.
        if (items.empty()) return;  // closing and drained
        auto item = std::move(items.front());
        items.pop_front();
        lock.unlock();
        item();
        lock.lock();
      }
    });
  }
  void submit(std::function<void()> item) {
    {
      std::lock_guard lock(mutex);
      items.push_back(std::move(item));
    }
    changed.notify_all();
  }
  ~telmir_standin_queue() {
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    changed.notify_all();
    // The join makes the destructor wait until every item left has run.
    thread.join();
  }
};

extern "C" {

dispatch_queue_t dispatch_queue_create(const char*, dispatch_queue_attr_t) {
  return new telmir_standin_queue;
}

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  queue->submit([context, work] { work(context); });
}

// The caller blocks on locals on its own stack until the item has run. It must not be called from
// an item on the same queue, because the worker would then wait on an item queued behind its own.
void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  std::mutex m;
  std::condition_variable done_cv;
  bool done = false;
  queue->submit([&] {
    work(context);
    std::lock_guard lock(m);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock lock(m);
  done_cv.wait(lock, [&] { return done; });
}

// A queue starts with one reference from dispatch_queue_create. The last release deletes it, which
// drains and joins the worker.
void dispatch_retain(dispatch_queue_t queue) { queue->references++; }

void dispatch_release(dispatch_queue_t queue) {
  if (--queue->references == 0) delete queue;
}

}  // extern "C"

namespace {

namespace fs = std::filesystem;

// differences compares these fields from one look to the next to decide which flag an item gets.
struct ItemState {
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool directory = false;
};

using Tree = std::map<std::string, ItemState>;

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// lstat describes a symlink itself, not its target. It returns false when the path is gone, so a
// vanished item is just left out.
bool look(const std::string& path, ItemState& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  out = {st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim),
         S_ISDIR(st.st_mode)};
  return true;
}

// Every item below `root` (not the root itself).
Tree scan(const std::string& root) {
  Tree tree;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    ItemState s;
    std::string p = it->path().string();
    if (look(p, s)) tree[p] = s;
  }
  return tree;
}

struct Event {
  std::string path;
  FSEventStreamEventFlags flags;
};

FSEventStreamEventFlags kind_flag(const ItemState& s) {
  return s.directory ? kFSEventStreamEventFlagItemIsDir : kFSEventStreamEventFlagItemIsFile;
}

// What changed between two looks at a tree. Directories report only their coming and going:
// the items inside them report their own changes.
std::vector<Event> differences(const Tree& before, const Tree& after) {
  std::vector<Event> events;
  for (const auto& [path, now] : after) {
    auto was = before.find(path);
    if (was == before.end()) {
      events.push_back({path, kFSEventStreamEventFlagItemCreated | kind_flag(now)});
      continue;
    }
    const ItemState& old = was->second;
    if (old.inode != now.inode) {
      events.push_back({path, kFSEventStreamEventFlagItemRenamed |
                                  kFSEventStreamEventFlagItemCreated | kind_flag(now)});
    } else if (!now.directory && (old.size != now.size || old.mtime_ns != now.mtime_ns)) {
      events.push_back({path, kFSEventStreamEventFlagItemModified | kind_flag(now)});
    } else if (!now.directory && old.ctime_ns != now.ctime_ns) {
      events.push_back({path, kFSEventStreamEventFlagItemInodeMetaMod | kind_flag(now)});
    }
  }
  for (const auto& [path, old] : before) {
    if (after.find(path) == after.end()) {
      events.push_back({path, kFSEventStreamEventFlagItemRemoved | kind_flag(old)});
    }
  }
  return events;
}

// One batch as the callback receives it.
struct Batch {
  FSEventStreamCallback callback;
  ConstFSEventStreamRef stream;
  void* info;
  std::vector<std::string> paths;
  std::vector<const char*> path_pointers;
  std::vector<FSEventStreamEventFlags> flags;
  std::vector<FSEventStreamEventId> ids;

  // This runs on the queue's thread. The batch is freed right after the callback returns.
  static void deliver(void* context) {
    auto* b = static_cast<Batch*>(context);
    b->callback(b->stream, b->info, b->paths.size(), b->path_pointers.data(), b->flags.data(),
                b->ids.data());
    delete b;
  }
};

}  // namespace

struct telmir_standin_stream {
  FSEventStreamCallback callback = nullptr;
  FSEventStreamContext context{};
  std::vector<std::string> roots;
  std::chrono::milliseconds latency{50};
  FSEventStreamCreateFlags flags = 0;
  dispatch_queue_t queue = nullptr;
  // Ids keep increasing across batches, one per event.
  FSEventStreamEventId next_id = 1;

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread watcher;

  // The trees as they were at the start, so that every change after it is reported.
  std::vector<Tree> trees;
  std::vector<ItemState> root_states;
  std::vector<bool> root_present;

  // Start calls this before the watcher thread starts. Any difference from this baseline is
  // reported, including one found at the first check.
  void first_look() {
    root_states.resize(roots.size());
    root_present.resize(roots.size());
    for (std::size_t i = 0; i < roots.size(); ++i) {
      trees.push_back(scan(roots[i]));
      root_present[i] = look(roots[i], root_states[i]);
    }
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      // wait_for with a predicate returns true only when stopping is set. A timeout returns false
      // and leads to a scan, so the trees are checked once per latency period.
      if (wake.wait_for(lock, latency, [&] { return stopping; })) return;
      std::vector<Event> events;
      for (std::size_t i = 0; i < roots.size(); ++i) {
        Tree now = scan(roots[i]);
        for (Event& e : differences(trees[i], now)) events.push_back(std::move(e));
        trees[i] = std::move(now);
        ItemState root;
        bool present = look(roots[i], root);
        // The root counts as changed when it appears, disappears or gets a new inode. Its state is
        // updated either way, but an event is added only under kFSEventStreamCreateFlagWatchRoot.
        bool changed =
            present != root_present[i] || (present && root.inode != root_states[i].inode);
        if (changed && (flags & kFSEventStreamCreateFlagWatchRoot) != 0) {
          events.push_back({roots[i], kFSEventStreamEventFlagRootChanged});
        }
        root_present[i] = present;
        root_states[i] = root;
      }
      // When nothing changed, nothing is submitted, so the callback never sees an empty batch.
      if (events.empty()) continue;
      auto* batch = new Batch{callback, this, context.info, {}, {}, {}, {}};
      for (Event& e : events) {
        batch->paths.push_back(std::move(e.path));
        batch->flags.push_back(e.flags);
        batch->ids.push_back(next_id++);
      }
      // The pointers are taken only after paths has stopped growing. Reallocation could move the
      // strings and leave earlier c_str pointers invalid.
      for (const std::string& p : batch->paths) batch->path_pointers.push_back(p.c_str());
      // The queue now owns the batch, and Batch::deliver frees it after the callback.
      dispatch_async_f(queue, batch, &Batch::deliver);
    }
  }
};

extern "C" {

FSEventStreamRef FSEventStreamCreate(CFAllocatorRef, FSEventStreamCallback callback,
                                     FSEventStreamContext* context, CFArrayRef paths,
                                     FSEventStreamEventId, CFTimeInterval latency,
                                     FSEventStreamCreateFlags flags) {
  // The paths array is expected to hold only strings made by CFStringCreateWithCString. The
  // context is copied without calling its retain.
  if (callback == nullptr || paths == nullptr) return nullptr;
  auto* s = new telmir_standin_stream;
  s->callback = callback;
  if (context != nullptr) s->context = *context;
  for (const void* p : static_cast<const CfArray*>(paths)->values) {
    s->roots.push_back(static_cast<const CfString*>(p)->text);
  }
  // Seconds become milliseconds with a floor of 10. For example, 0.25 gives 250 ms and 0.001 gives
  // 1, raised to 10. sinceWhen is ignored.
  s->latency = std::chrono::milliseconds(std::max<long>(10, static_cast<long>(latency * 1000)));
  s->flags = flags;
  return s;
}

void FSEventStreamSetDispatchQueue(FSEventStreamRef stream, dispatch_queue_t queue) {
  // The new queue is retained before the old one is released. Setting the same queue twice
  // therefore never lets its count reach zero.
  if (queue != nullptr) dispatch_retain(queue);
  if (stream->queue != nullptr) dispatch_release(stream->queue);
  stream->queue = queue;
}

Boolean FSEventStreamStart(FSEventStreamRef stream) {
  // Start fails without a queue or when the stream is already running. The baseline is taken here,
  // before the thread starts, so later changes are measured from now.
  if (stream->queue == nullptr || stream->watcher.joinable()) return false;
  stream->first_look();
  stream->watcher = std::thread([stream] { stream->run(); });
  return true;
}

void FSEventStreamStop(FSEventStreamRef stream) {
  {
    std::lock_guard lock(stream->mutex);
    stream->stopping = true;
  }
  stream->wake.notify_all();
  // The flag is set under the mutex the watcher waits on, so the watcher sees it no later than
  // after the scan in progress. A second call finds nothing to join.
  if (stream->watcher.joinable()) stream->watcher.join();
}

void FSEventStreamInvalidate(FSEventStreamRef stream) {
  // Call this after Stop: the watcher thread submits batches to stream->queue.
  FSEventStreamSetDispatchQueue(stream, nullptr);
}

void FSEventStreamRelease(FSEventStreamRef stream) {
  // The stream is stopped before its queue reference is dropped and before it is deleted.
  FSEventStreamStop(stream);
  if (stream->queue != nullptr) dispatch_release(stream->queue);
  delete stream;
}

}  // extern "C"
