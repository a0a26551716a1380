// The worker pool behind parallel parsing, hashing and signature verification.

#include <chrono>

#include "verify/internal.h"

namespace telmir::verify::detail {

namespace {
// Indices taken at a time: enough to keep the shared counter cold, few enough to balance.
constexpr std::size_t kRun = 8;
}  // namespace

// The calling thread is itself one worker, so a count of 0 or 1 starts no helper threads.
WorkerPool::WorkerPool(unsigned threads) {
  for (unsigned i = 1; i < threads; ++i) helpers_.emplace_back([this] { helper_loop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  start_.notify_all();
  for (auto& t : helpers_) t.join();
}

void WorkerPool::run(std::size_t n, const std::function<void(std::size_t)>& work) {
  // With no helpers, or with at most one run of indices, the work runs inline and skips the
  // locking and wake-ups.
  if (helpers_.empty() || n <= kRun) {
    for (std::size_t i = 0; i < n; ++i) work(i);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    work_ = &work;
    n_ = n;
    next_.store(0, std::memory_order_relaxed);
    active_ = static_cast<unsigned>(helpers_.size());
    // The state and the new generation are published under the mutex, so each helper joins each
    // call exactly once.
    ++generation_;
  }
  start_.notify_all();
  take_work();
  std::unique_lock lock(mutex_);
  // Waits until every helper has left take_work, so `work` and the caller's data outlive every use
  // of them.
  done_.wait(lock, [this] { return active_ == 0; });
  work_ = nullptr;
}

void WorkerPool::take_work() {
  for (;;) {
    // fetch_add gives each thread a disjoint run of kRun indices. The counter may overshoot n_,
    // which only ends the loop.
    std::size_t first = next_.fetch_add(kRun, std::memory_order_relaxed);
    if (first >= n_) return;
    std::size_t last = std::min(first + kRun, n_);
    for (std::size_t i = first; i < last; ++i) (*work_)(i);
  }
}

void WorkerPool::helper_loop() {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Comparing against the generation last seen sends a wake-up that brings no new call back to
      // waiting.
      start_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
    }
    take_work();
    std::lock_guard lock(mutex_);
    if (--active_ == 0) done_.notify_one();
  }
}

bool ProgressClock::due() {
  auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count());
  // 100'000'000 ns is 0.1 s: a report is due once at least that long has passed since the last due
  // one.
  if (now - last_ns_ < 100'000'000) return false;
  last_ns_ = now;
  return true;
}

}  // namespace telmir::verify::detail
