/*
 * Runs one connection's events one at a time, in post order. Post appends under mu_ and, when no
 * drain is running, sets running_ and starts one Drain task holding a strong reference. Drain pops
 * events one by one, running each without the lock, and clears running_ once the queue is empty.
 */
#include "links/transport/event_queue.h"

#include <exception>

#include "support/logger.h"
#include "support/task_runner.h"

namespace navo::transport::internal {

std::shared_ptr<EventQueue> EventQueue::Make() {
  return std::shared_ptr<EventQueue>(new EventQueue());
}

void EventQueue::Post(std::function<void()> event) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  events_.push_back(std::move(event));
  if (running_) return;
  running_ = true;
  Go([self = shared_from_this()] { self->Drain(); });
}

void EventQueue::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  events_.clear();
}

void EventQueue::Drain() {
  while (true) {
    std::function<void()> event;
    {
      std::lock_guard lock(mu_);
      if (events_.empty()) {
        running_ = false;
        return;
      }
      event = std::move(events_.front());
      events_.pop_front();
    }
    // Without these catches an exception would leave running_ true, and no later post would start
    // a drain.
    try {
      event();
    } catch (const std::exception& e) {
      Println(ERROR, "transport callback ended by exception:", e.what());
    } catch (...) {
      Println(ERROR, "transport callback ended by unknown exception");
    }
  }
}

}  // namespace navo::transport::internal
