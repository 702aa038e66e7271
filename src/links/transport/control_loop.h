// The control thread of the transport layer: one GLib main loop on which
// every call that needs the WebRTC stack's internal lock is made (element
// state changes, properties, channel creation, negotiation, candidates), so
// that no such call is ever made from one of the stack's own threads.
// Internal to the layer.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

#include "links/transport/gst_ptr.h"

namespace navo::transport::internal {

class ControlLoop {
 public:
  // Starts the process-wide loop on first use; it is never stopped.
  static ControlLoop& Get();

  // True on the control thread itself.
  bool IsCurrent() const;

  // Queues `fn` to run on the control thread; never blocks.
  void Post(std::function<void()> fn);

  // Runs `fn` on the control thread and returns once it has run (at once,
  // in place, when called on the control thread).
  void Run(const std::function<void()>& fn);

  // Calls `fn` on the control thread every `interval` until it returns false
  // or the returned source is destroyed.
  SourcePtr AddTimer(std::chrono::milliseconds interval, std::function<bool()> fn);

 private:
  ControlLoop();
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace navo::transport::internal
