#include "support/task_runner.h"

#include <exception>

#include "support/logger.h"

namespace navo {

TaskRunner::TaskRunner(std::chrono::milliseconds idle_keep) : idle_keep_(idle_keep) {}

TaskRunner::~TaskRunner() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // Workers finish their current and pending tasks, then leave.
  std::unique_lock lock(mu_);
  for (auto& w : workers_) {
    if (w.thread.joinable()) {
      std::thread t = std::move(w.thread);
      lock.unlock();
      t.join();
      lock.lock();
    }
  }
  workers_.clear();
}

TaskRunner& TaskRunner::Default() {
  static TaskRunner* runner = new TaskRunner();  // intentionally never destroyed
  return *runner;
}

void TaskRunner::Run(std::function<void()> task) {
  std::lock_guard lock(mu_);
  ReapLocked();
  pending_.push_back(std::move(task));
  if (idle_ >= pending_.size()) {
    cv_.notify_one();
    return;
  }
  workers_.emplace_back();
  auto it = std::prev(workers_.end());
  it->thread = std::thread([this, it] { WorkerLoop(it); });
}

void TaskRunner::WorkerLoop(std::list<Worker>::iterator self) {
  std::unique_lock lock(mu_);
  while (true) {
    if (pending_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool got = cv_.wait_for(lock, idle_keep_, [this] { return !pending_.empty() || stopping_; });
      --idle_;
      if (!got) break;  // idle too long
      continue;
    }
    std::function<void()> task = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      Println(ERROR, "task ended by exception:", e.what());
    } catch (...) {
      Println(ERROR, "task ended by unknown exception");
    }
    lock.lock();
  }
  self->finished = true;
  ++finished_;
}

void TaskRunner::ReapLocked() {
  // Run calls this for every task: without a finished worker there is
  // nothing to look for in the (possibly long) list.
  if (finished_ == 0) return;
  for (auto it = workers_.begin(); it != workers_.end() && finished_ > 0;) {
    if (it->finished && it->thread.joinable()) {
      // The thread has left its loop; joining returns at once.
      it->thread.join();
      it = workers_.erase(it);
      --finished_;
    } else {
      ++it;
    }
  }
}

std::size_t TaskRunner::Threads() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& w : workers_) n += w.finished ? 0 : 1;
  return n;
}

std::size_t TaskRunner::IdleThreads() const {
  std::lock_guard lock(mu_);
  return idle_;
}

}  // namespace navo
