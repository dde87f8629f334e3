// The process-wide task runtime: a fixed set of workers for command tasks and an elastic
// blocking pool that starts a thread whenever a blocking body finds none idle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "platform/webapp/move_fn.hpp"

namespace tesk::webapp {

// Why a blocking body did not run to its end.
struct TaskFailure {
  std::string message;
};

// Threads that take jobs from one queue. With `elastic`, a job that finds no idle thread starts
// a new one (up to max_threads), and idle threads leave after keep_alive; otherwise exactly
// max_threads threads are started on first use and stay.
class ThreadPool {
 public:
  ThreadPool(size_t max_threads, bool elastic, std::chrono::milliseconds keep_alive);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  void submit(MoveFn<void()> job);
  size_t thread_count() const;
  size_t idle_count() const;

 private:
  void start_thread_locked();
  void worker_loop();
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<MoveFn<void()>> jobs_;
  size_t threads_ = 0;
  size_t waiting_ = 0;
  const size_t max_threads_;
  const bool elastic_;
  const std::chrono::milliseconds keep_alive_;
};

inline constexpr size_t kMaxBlockingThreads = 512;
inline constexpr std::chrono::milliseconds kBlockingKeepAlive{10'000};
inline constexpr size_t kMinWorkers = 2;
inline constexpr size_t kMaxWorkers = 8;

class TaskRuntime {
 public:
  TaskRuntime(size_t workers, size_t max_blocking, std::chrono::milliseconds keep_alive);
  // Runs a command task on a worker.
  void spawn(MoveFn<void()> task) { workers_.submit(std::move(task)); }

  // Runs body on the blocking pool and hands its result, or the failure that stopped it, to
  // then (on the same blocking thread). The caller does not wait.
  template <typename T>
  void spawn_blocking(MoveFn<T()> body, MoveFn<void(tl::expected<T, TaskFailure>)> then) {
    blocking_.submit([body = std::move(body), then = std::move(then)]() mutable {
      tl::expected<T, TaskFailure> result = tl::unexpected(TaskFailure{"The task did not finish."});
      try {
        result = body();
      } catch (const std::bad_alloc&) {
        result = tl::unexpected(TaskFailure{"The task ran out of memory."});
      } catch (const std::exception& e) {
        result = tl::unexpected(TaskFailure{std::string("The task failed: ") + e.what()});
      } catch (...) {
        result = tl::unexpected(TaskFailure{"The task failed."});
      }
      then(std::move(result));
    });
  }

  ThreadPool& blocking_pool() { return blocking_; }

 private:
  ThreadPool workers_;
  ThreadPool blocking_;
};

// The shared runtime, created on first use and never destroyed (exit must not tear it down
// under running threads).
TaskRuntime& runtime();

}  // namespace tesk::webapp
