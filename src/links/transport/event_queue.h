// Serial delivery of one connection's events to its user callbacks.
// Internal to the layer.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace navo::transport::internal {

// Events are run one at a time, in the order posted, on a task of the
// process-wide task runner (never on the thread that posts them), so a
// callback may call back into the layer freely. Posting never blocks.
class EventQueue : public std::enable_shared_from_this<EventQueue> {
 public:
  static std::shared_ptr<EventQueue> Make();

  void Post(std::function<void()> event);

  // Drops queued events; later posts are ignored. An event already running
  // finishes.
  void Stop();

 private:
  EventQueue() = default;
  void Drain();

  std::mutex mu_;
  std::deque<std::function<void()>> events_;
  bool running_ = false;
  bool stopped_ = false;
};

}  // namespace navo::transport::internal
