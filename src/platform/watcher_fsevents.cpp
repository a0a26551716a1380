// macOS backend of the file watcher, on FSEvents. Elsewhere it is built only against the
// FSEvents stand-in of the tests.
#if defined(__APPLE__) || defined(TELMIR_FSEVENTS_STANDIN)

#include "platform/watcher_fsevents.h"

#include <CoreServices/CoreServices.h>
#include <dispatch/dispatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/watcher.h"

namespace telmir::platform {
namespace {

// One stream per watched directory, all delivering on one serial queue (the watcher's
// thread). FSEvents reports whole trees; events below a subdirectory are dropped here so the
// watch stays non-recursive.
class FsEventsWatcher final : public FileWatcher {
 public:
  // The callbacks of all streams run on this serial queue, so the handler is never called twice at
  // once.
  explicit FsEventsWatcher(Handler handler) : handler_(std::move(handler)) {
    queue_ = dispatch_queue_create("telmir.file-watcher", DISPATCH_QUEUE_SERIAL);
  }

  // Streams are stopped and released before the queue is drained, so no new callback can be queued
  // after the drain.
  ~FsEventsWatcher() override {
    for (Stream* s : streams_) {
      FSEventStreamStop(s->stream);
      FSEventStreamInvalidate(s->stream);
      FSEventStreamRelease(s->stream);
    }
    // Wait for callbacks already queued, then drop the handler.
    dispatch_sync_f(queue_, nullptr, [](void*) {});
    // Each callback holds a raw Stream pointer as its info, so the Stream structs are freed only
    // after the drain.
    for (Stream* s : streams_) delete s;
    dispatch_release(queue_);
  }

  Result<void> watch(const std::string& directory) override {
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
    char resolved[PATH_MAX];
    // The callback compares event paths against this resolved text.
    if (::realpath(directory.c_str(), resolved) == nullptr) return fail(os_error_text(errno));

    // Until start succeeds, only this function owns s, so each failure below frees it.
    auto* s = new Stream{this, resolved, nullptr};
    CFStringRef path = CFStringCreateWithCString(nullptr, resolved, kCFStringEncodingUTF8);
    CFArrayRef paths =
        CFArrayCreate(nullptr, reinterpret_cast<const void**>(&path), 1, &kCFTypeArrayCallBacks);
    FSEventStreamContext context{0, s, nullptr, nullptr, nullptr};
    // The stream reports only events after creation, batched with a latency of 0.05 s. It reports
    // paths of single files and also reports changes to the watched path itself.
    s->stream = FSEventStreamCreate(
        nullptr, &FsEventsWatcher::callback, &context, paths, kFSEventStreamEventIdSinceNow, 0.05,
        kFSEventStreamCreateFlagFileEvents | kFSEventStreamCreateFlagNoDefer |
            kFSEventStreamCreateFlagWatchRoot);
    // The array holds its own reference to the string, so both local references are released
    // whether or not creation succeeded.
    CFRelease(paths);
    CFRelease(path);
    if (s->stream == nullptr) {
      delete s;
      return fail("FSEventStreamCreate failed");
    }
    // The queue must be set before the stream is started.
    FSEventStreamSetDispatchQueue(s->stream, queue_);
    if (!FSEventStreamStart(s->stream)) {
      FSEventStreamInvalidate(s->stream);
      FSEventStreamRelease(s->stream);
      delete s;
      return fail("FSEventStreamStart failed");
    }
    streams_.push_back(s);
    return {};
  }

 private:
  struct Stream {
    FsEventsWatcher* owner;
    std::string directory;
    FSEventStreamRef stream;
  };

  // Flags that mark lost or unreliable events are reported as one error each instead of a change.
  static void callback(ConstFSEventStreamRef, void* info, size_t count, void* event_paths,
                       const FSEventStreamEventFlags flags[], const FSEventStreamEventId[]) {
    auto* s = static_cast<Stream*>(info);
    auto** paths = static_cast<char**>(event_paths);
    constexpr FSEventStreamEventFlags kLost =
        kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagUserDropped |
        kFSEventStreamEventFlagKernelDropped | kFSEventStreamEventFlagRootChanged;
    for (size_t i = 0; i < count; ++i) {
      if (flags[i] & kLost) {
        s->owner->handler_({WatchNotification::Kind::kError, "file events were lost"});
        continue;
      }
      std::string p = paths[i];
      // The watched directory itself, or an item directly inside it (by its name).
      if (p == s->directory) {
        s->owner->handler_({WatchNotification::Kind::kChange, std::string()});
        continue;
      }
      // With directory "/a/d", the path "/a/d/sub/x" is dropped because its parent is "/a/d/sub".
      // The path "/a/d/f" is reported as "f".
      if (parent_path(p) != s->directory) continue;
      s->owner->handler_({WatchNotification::Kind::kChange, p.substr(p.rfind('/') + 1)});
    }
  }

  Handler handler_;
  dispatch_queue_t queue_;
  std::vector<Stream*> streams_;
};

}  // namespace

Result<std::unique_ptr<FileWatcher>> create_fsevents_watcher(FileWatcher::Handler handler) {
  return std::unique_ptr<FileWatcher>(new FsEventsWatcher(std::move(handler)));
}

#if defined(__APPLE__)
Result<std::unique_ptr<FileWatcher>> create_file_watcher(FileWatcher::Handler handler) {
  return create_fsevents_watcher(std::move(handler));
}
#endif

}  // namespace telmir::platform

#endif  // __APPLE__ || TELMIR_FSEVENTS_STANDIN
