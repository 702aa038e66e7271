/*
 * Binds one data channel of the WebRTC stack to a ChannelCore and exposes it through DataChannel.
 * Attach boxes a weak pointer to the core as user data for five signal handlers, so a signal that
 * fires after the core is gone does nothing. The stack's threads call OnOpen, OnClose and
 * OnMessage, which update the atomic state and post the user callbacks onto the link's EventQueue
 * instead of running them in place. Send, Quiesce, Detach and the posted close all take send_mu,
 * so the stack's channel is not released while a send is inside the stack.
 */
#include "links/transport/data_channel.h"

#include <utility>

#include "links/transport/channel_core.h"
#include "links/transport/control_loop.h"
#include "support/logger.h"

namespace navo::transport {
namespace internal {
namespace {

using WeakChannel = std::weak_ptr<ChannelCore>;

// Empty once the core has been destroyed; every handler checks this first and then does nothing.
std::shared_ptr<ChannelCore> Lock(gpointer data) { return Unbox<WeakChannel>(data).lock(); }

void HandleOpen(GstWebRTCDataChannel* channel, gpointer data) {
  if (auto core = Lock(data)) core->OnOpen(channel);
}

void HandleClose(GstWebRTCDataChannel*, gpointer data) {
  if (auto core = Lock(data)) core->OnClose();
}

void HandleError(GstWebRTCDataChannel*, GError* error, gpointer data) {
  // Errors are only logged: state and on_close are left to the "on-close" signal.
  if (auto core = Lock(data)) {
    Println(ERROR, core->link->name, "data channel error:", error != nullptr ? error->message : "");
  }
}

// The bytes are copied into an owned vector because the event runs later on the event task; a null
// GBytes or null data gives an empty message that is still delivered.
void HandleMessageData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto core = Lock(data);
  if (!core) return;
  std::vector<std::uint8_t> message;
  if (bytes != nullptr) {
    gsize size = 0;
    auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    if (p != nullptr) message.assign(p, p + size);
  }
  core->OnMessage(std::move(message), true);
}

// A null string becomes an empty text message; the copy leaves out the terminating NUL.
void HandleMessageString(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  auto core = Lock(data);
  if (!core) return;
  std::string_view view(text != nullptr ? text : "");
  core->OnMessage(std::vector<std::uint8_t>(view.begin(), view.end()), false);
}

// Each connection gets its own heap box, deleted by FreeBox<WeakChannel> as the closure's destroy
// notify.
template <typename Handler>
void Connect(GstWebRTCDataChannel* channel, const char* signal, Handler handler,
             const std::shared_ptr<ChannelCore>& core) {
  // The handlers stay connected until the stack's channel is finalised, so
  // their data is never freed under a running handler.
  g_signal_connect_data(channel, signal, G_CALLBACK(handler), Box(WeakChannel(core)),
                        &FreeBox<WeakChannel>, GConnectFlags(0));
}

const char* StateName(ChannelState state) {
  switch (state) {
    case ChannelState::kConnecting:
      return "connecting";
    case ChannelState::kOpen:
      return "open";
    case ChannelState::kClosing:
      return "closing";
    case ChannelState::kClosed:
      return "closed";
  }
  // Reached only for a value outside the enum, which is reported as closed.
  return "closed";
}

}  // namespace

// The core takes its own reference on the stack's channel, dropped by Detach. The handlers hold
// weak pointers only, so the stack's channel never keeps the core alive through its signal data.
std::shared_ptr<ChannelCore> ChannelCore::Attach(GstWebRTCDataChannel* channel,
                                                 std::shared_ptr<LinkShared> link,
                                                 std::string label) {
  auto core = std::make_shared<ChannelCore>();
  core->link = std::move(link);
  core->label = std::move(label);
  core->channel.reset(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)));
  Connect(channel, "on-open", HandleOpen, core);
  Connect(channel, "on-close", HandleClose, core);
  Connect(channel, "on-error", HandleError, core);
  Connect(channel, "on-message-data", HandleMessageData, core);
  Connect(channel, "on-message-string", HandleMessageString, core);
  return core;
}

// The callbacks object is immutable, so a caller keeps a consistent snapshot even if SetCallbacks
// swaps it meanwhile.
ChannelCore::CallbacksPtr ChannelCore::CurrentCallbacks() {
  std::lock_guard lock(callbacks_mu);
  return callbacks;
}

void ChannelCore::SetCallbacks(DataChannel::Callbacks replacement) {
  // Built before locking, so the lock covers only the pointer swap; the old callbacks go when the
  // last snapshot is dropped.
  auto next = std::make_shared<const DataChannel::Callbacks>(std::move(replacement));
  std::lock_guard lock(callbacks_mu);
  callbacks = std::move(next);
}

void ChannelCore::OnOpen(GstWebRTCDataChannel* stack_channel) {
  // The channel's own lock is free during "on-open", and its properties do
  // not need the stack's lock. `send_mu` is not taken here: a sender holding
  // it may be waiting inside the stack.
  gint stream_id = -1;
  gchar* name = nullptr;
  g_object_get(stack_channel, "id", &stream_id, "label", &name, nullptr);
  GCharPtr owned(name);
  // Stored before the state turns open, so Id() already holds the stream id when on_open runs.
  id = stream_id;
  if (name != nullptr) {
    std::lock_guard label_lock(label_mu);
    label = name;
  }
  ChannelState expected = ChannelState::kConnecting;
  // Only connecting may become open: if RequestClose or MarkClosed got there first, a late open is
  // ignored and on_open is never posted.
  if (!state.compare_exchange_strong(expected, ChannelState::kOpen)) return;
  link->events->Post([self = shared_from_this()] {
    if (auto cbs = self->CurrentCallbacks(); cbs->on_open) cbs->on_open();
  });
}

void ChannelCore::OnClose() { MarkClosed(true); }

// The exchange makes repeated calls harmless. Quiesce and Detach call it with notify false; a
// later OnClose then sees the previous state closed and returns, so on_close is never posted after
// the control thread has taken the channel down.
void ChannelCore::MarkClosed(bool notify) {
  ChannelState previous = state.exchange(ChannelState::kClosed);
  {
    // Taking link->mu before notifying means a waiter that checks channel states while holding
    // that mutex cannot miss the wake-up.
    std::lock_guard lock(link->mu);
    link->channel_closed.notify_all();
  }
  if (previous == ChannelState::kClosed || !notify) return;
  // A second one-shot guard: on_close is posted at most once per channel.
  if (close_delivered.exchange(true)) return;
  link->events->Post([self = shared_from_this()] {
    if (auto cbs = self->CurrentCallbacks(); cbs->on_close) cbs->on_close();
  });
}

void ChannelCore::OnMessage(std::vector<std::uint8_t> data, bool binary) {
  // Posted whatever the state; the event queue keeps post order, so messages reach on_message in
  // the order the stack delivered them.
  link->events->Post([self = shared_from_this(), data = std::move(data), binary]() mutable {
    auto cbs = self->CurrentCallbacks();
    if (cbs->on_message) cbs->on_message(std::move(data), binary);
  });
}

// Cheap checks run first, without the lock. Example: with a maximum of 65536, a 70000-byte message
// fails with "message of 70000 bytes exceeds the maximum of 65536".
bool ChannelCore::Send(std::span<const std::uint8_t> data, bool binary, std::string& error) {
  if (data.empty()) {
    // webrtcbin 1.22 fails the whole link on an empty message.
    error = "empty messages cannot be sent";
    return false;
  }
  const std::size_t max = link->max_message_size.load();
  if (data.size() > max) {
    error = "message of " + std::to_string(data.size()) + " bytes exceeds the maximum of " +
            std::to_string(max);
    return false;
  }
  std::string text;
  if (!binary) {
    // The text is sent as a C string, where an embedded NUL would cut the message short, so such
    // text is refused.
    text.assign(data.begin(), data.end());
    if (text.find('\0') != std::string::npos) {
      error = "text message contains a NUL byte";
      return false;
    }
  }
  // Held through the stack call so Quiesce and Detach wait until this send has returned.
  std::lock_guard lock(send_mu);
  // Sending before the channel is open crashes the stack: the open event is
  // the gate.
  if (!channel || state.load() != ChannelState::kOpen) {
    error = std::string("data channel is not open (") + StateName(state.load()) + ")";
    return false;
  }
  GError* raw_error = nullptr;
  gboolean ok = FALSE;
  if (binary) {
    GBytesPtr bytes(g_bytes_new(data.data(), data.size()));
    ok = gst_webrtc_data_channel_send_data_full(channel.get(), bytes.get(), &raw_error);
  } else {
    ok = gst_webrtc_data_channel_send_string_full(channel.get(), text.c_str(), &raw_error);
  }
  // Owns the stack's error whether or not the send succeeded; a failure with no error gets a fixed
  // message.
  GErrorPtr owned(raw_error);
  if (!ok) {
    error = owned ? owned->message : "data channel refused the message";
    return false;
  }
  return true;
}

// One static byte wrapped without a copy; the stack's error is freed and only success is reported.
bool ChannelCore::SendKeepalive() {
  static const std::uint8_t kByte = 0;
  std::lock_guard lock(send_mu);
  if (!channel || state.load() != ChannelState::kOpen) return false;
  GBytesPtr bytes(g_bytes_new_static(&kByte, 1));
  GError* raw_error = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_data_full(channel.get(), bytes.get(), &raw_error);
  GErrorPtr owned(raw_error);
  return ok != FALSE;
}

// compare_exchange_weak reloads `current` on failure, so a concurrent change of state is checked
// again on the next pass. From open the state becomes closing and the stack's close is posted to
// the control loop; on_close then arrives through "on-close".
void ChannelCore::RequestClose() {
  ChannelState current = state.load();
  while (true) {
    if (current == ChannelState::kClosing || current == ChannelState::kClosed) return;
    if (current == ChannelState::kConnecting) {
      // Nothing was opened on the wire yet; closing the stack's channel in
      // this state is not safe, so it is only marked.
      MarkClosed(true);
      return;
    }
    if (state.compare_exchange_weak(current, ChannelState::kClosing)) break;
  }
  // Runs under send_mu and checks `channel`, so it does nothing if Detach ran first.
  ControlLoop::Get().Post([self = shared_from_this()] {
    std::lock_guard lock(self->send_mu);
    if (self->channel) gst_webrtc_data_channel_close(self->channel.get());
  });
}

// After this, Send sees the state closed and refuses; no on_close is posted.
void ChannelCore::Quiesce() {
  std::lock_guard lock(send_mu);  // waits for a send in progress
  MarkClosed(false);
}

void ChannelCore::Detach() {
  std::lock_guard lock(send_mu);
  MarkClosed(false);
  // Reset under send_mu, so neither a send nor a posted close can reach the stack's channel after
  // it is released.
  channel.reset();
}

}  // namespace internal

DataChannel::DataChannel(std::shared_ptr<internal::ChannelCore> core) : core_(std::move(core)) {}

DataChannel::~DataChannel() = default;

void DataChannel::SetCallbacks(Callbacks callbacks) { core_->SetCallbacks(std::move(callbacks)); }

bool DataChannel::Send(std::span<const std::uint8_t> data, bool binary, std::string& error) {
  return core_->Send(data, binary, error);
}

std::string DataChannel::ReadyState() const { return internal::StateName(core_->state.load()); }

std::string DataChannel::Label() const {
  std::lock_guard lock(core_->label_mu);
  return core_->label;
}

int DataChannel::Id() const { return core_->id.load(); }

// Shared by all channels of the link, read from LinkShared.
std::size_t DataChannel::MaxMessageSize() const { return core_->link->max_message_size.load(); }

void DataChannel::Close() { core_->RequestClose(); }

}  // namespace navo::transport
