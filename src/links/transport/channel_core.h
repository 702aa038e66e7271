// Internal state shared by a connection and its data channels.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "links/transport/data_channel.h"
#include "links/transport/event_queue.h"
#include "links/transport/gst_ptr.h"

namespace navo::transport::internal {

// Size assumed when the remote side announces no a=max-message-size.
inline constexpr std::size_t kDefaultMaxMessageSize = 65536;

// What a connection's channels need from it.
struct LinkShared {
  std::string name;
  std::shared_ptr<EventQueue> events = EventQueue::Make();
  // Largest message the remote side accepts (see DataChannel::MaxMessageSize).
  std::atomic<std::size_t> max_message_size{kDefaultMaxMessageSize};
  // Signalled whenever a channel of the link reaches "closed".
  std::mutex mu;
  std::condition_variable channel_closed;
};

enum class ChannelState { kConnecting = 0, kOpen = 1, kClosing = 2, kClosed = 3 };

struct ChannelCore : std::enable_shared_from_this<ChannelCore> {
  // Takes a reference on `channel` and connects its signals. Safe on a
  // thread of the WebRTC stack (no property of the stack is touched).
  static std::shared_ptr<ChannelCore> Attach(GstWebRTCDataChannel* channel,
                                             std::shared_ptr<LinkShared> link, std::string label);

  bool Send(std::span<const std::uint8_t> data, bool binary, std::string& error);
  // Sends one keepalive message (one byte). False when the channel is not
  // open.
  bool SendKeepalive();
  // DataChannel::Close().
  void RequestClose();
  // The connection failed or closed: the channel is closed at once; on_close
  // is delivered when `notify` is true.
  void MarkClosed(bool notify);
  // Refuses sends from now on, once a send in progress has finished. Control
  // thread, before the connection's pipeline stops.
  void Quiesce();
  // Releases the stack's channel. Control thread, after the pipeline stopped.
  void Detach();

  // The callbacks in force. Read once per event: a snapshot, so that
  // delivering a message costs no copy of the callbacks.
  using CallbacksPtr = std::shared_ptr<const DataChannel::Callbacks>;
  CallbacksPtr CurrentCallbacks();
  void SetCallbacks(DataChannel::Callbacks replacement);

  // Signal handlers (threads of the WebRTC stack).
  void OnOpen(GstWebRTCDataChannel* stack_channel);
  void OnClose();
  void OnMessage(std::vector<std::uint8_t> data, bool binary);

  std::shared_ptr<LinkShared> link;
  std::atomic<ChannelState> state{ChannelState::kConnecting};
  std::atomic<int> id{-1};
  std::atomic<bool> close_delivered{false};

  std::mutex label_mu;
  std::string label;

  std::mutex callbacks_mu;
  CallbacksPtr callbacks = std::make_shared<const DataChannel::Callbacks>();

  // Guards `channel` against teardown while a send is in progress.
  std::mutex send_mu;
  GObjectRef<GstWebRTCDataChannel> channel;
};

}  // namespace navo::transport::internal
