// Thread pools of the task runtime. Threads are detached: the process ends with _exit, so no
// pool is ever joined or destroyed.
#include "platform/webapp/runtime.hpp"

#include <algorithm>
#include <thread>

namespace tesk::webapp {

ThreadPool::ThreadPool(size_t max_threads, bool elastic, std::chrono::milliseconds keep_alive)
    : max_threads_(std::max<size_t>(1, max_threads)), elastic_(elastic), keep_alive_(keep_alive) {}

void ThreadPool::start_thread_locked() {
  ++threads_;
  std::thread([this] { worker_loop(); }).detach();
}

void ThreadPool::submit(MoveFn<void()> job) {
  std::lock_guard lock(lock_);
  jobs_.push_back(std::move(job));
  if (!elastic_) {
    while (threads_ < max_threads_) start_thread_locked();
    wake_.notify_one();
    return;
  }
  // More queued jobs than threads waiting for one: nobody idle is left for this job.
  if (jobs_.size() > waiting_ && threads_ < max_threads_) {
    start_thread_locked();
  } else {
    wake_.notify_one();
  }
}

size_t ThreadPool::thread_count() const {
  std::lock_guard lock(lock_);
  return threads_;
}

size_t ThreadPool::idle_count() const {
  std::lock_guard lock(lock_);
  return waiting_;
}

void ThreadPool::worker_loop() {
  std::unique_lock lock(lock_);
  for (;;) {
    while (jobs_.empty()) {
      ++waiting_;
      bool woke = true;
      if (elastic_) {
        woke = wake_.wait_for(lock, keep_alive_, [this] { return !jobs_.empty(); });
      } else {
        wake_.wait(lock, [this] { return !jobs_.empty(); });
      }
      --waiting_;
      if (!woke) {
        --threads_;
        return;
      }
    }
    MoveFn<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = {};
    lock.lock();
  }
}

TaskRuntime::TaskRuntime(size_t workers, size_t max_blocking, std::chrono::milliseconds keep_alive)
    : workers_(workers, false, keep_alive), blocking_(max_blocking, true, keep_alive) {}

TaskRuntime& runtime() {
  static TaskRuntime* rt = [] {
    size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), kMinWorkers, kMaxWorkers);
    return new TaskRuntime(n, kMaxBlockingThreads, kBlockingKeepAlive);
  }();
  return *rt;
}

}  // namespace tesk::webapp
