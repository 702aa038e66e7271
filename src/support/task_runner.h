// The one task runner of the agent.
//
// Every task gets a thread at once: an idle thread is reused when there is
// one, otherwise the runner grows by one thread. Tasks that block on queues or
// timers therefore never starve the tasks they wait for. Threads that stay
// idle for `idle_keep` leave the pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace navo {

class TaskRunner {
 public:
  explicit TaskRunner(std::chrono::milliseconds idle_keep = std::chrono::seconds(30));
  ~TaskRunner();  // waits for running tasks to finish
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // The process-wide runner. It is never destroyed: tasks still blocked when
  // the process ends simply end with it.
  static TaskRunner& Default();

  // Starts `task` on a pool thread. An exception escaping the task is logged.
  void Run(std::function<void()> task);

  std::size_t Threads() const;
  std::size_t IdleThreads() const;

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;
  };
  void WorkerLoop(std::list<Worker>::iterator self);
  void ReapLocked();

  const std::chrono::milliseconds idle_keep_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> pending_;
  std::list<Worker> workers_;
  std::size_t idle_ = 0;
  std::size_t finished_ = 0;  // workers that left their loop, not yet joined
  bool stopping_ = false;
};

// Runs `task` on the process-wide runner.
inline void Go(std::function<void()> task) { TaskRunner::Default().Run(std::move(task)); }

}  // namespace navo
