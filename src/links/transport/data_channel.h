// One WebRTC data channel of a PeerConnection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace navo::transport {

namespace internal {
struct ChannelCore;
}

// Handed out as std::shared_ptr by PeerConnection (CreateDataChannel on the
// offering side, the data-channel callback on the answering side). Every
// method is thread-safe and may be called from the channel's own callbacks.
// The handle stays valid after its connection closed; it then reports
// "closed" and refuses to send.
class DataChannel {
 public:
  struct Callbacks {
    // The channel is open: sends are accepted from now on.
    std::function<void()> on_open;
    // One received message: its bytes and whether it was sent as binary
    // (false: text). Messages of a channel are delivered one at a time, in
    // the order sent.
    std::function<void(std::vector<std::uint8_t> data, bool binary)> on_message;
    // The channel closed (closed by either side, or its connection failed).
    std::function<void()> on_close;
  };

  explicit DataChannel(std::shared_ptr<internal::ChannelCore> core);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  // Replaces the callbacks. On the answering side call this inside the
  // data-channel callback: events of the channel are delivered after it
  // returns, so none is missed. Callbacks run on the connection's event
  // task, never on a thread of the WebRTC stack, and never after the
  // connection's Close() has returned.
  void SetCallbacks(Callbacks callbacks);

  // Queues one message. Refused (false, `error` set) before the channel is
  // open, after it closed, for a message larger than MaxMessageSize(), for
  // an empty message (the stack would fail the link) and for text holding a
  // NUL byte.
  bool Send(std::span<const std::uint8_t> data, bool binary, std::string& error);

  // "connecting", "open", "closing" or "closed".
  std::string ReadyState() const;
  std::string Label() const;
  // The SCTP stream id; -1 until the channel has opened.
  int Id() const;
  // The largest message Send accepts: what the remote side announced
  // (65536 when it announced nothing), at most 65536.
  std::size_t MaxMessageSize() const;

  // Starts closing the channel (idempotent, does not block). The remote side
  // sees it close; on_close follows here.
  void Close();

 private:
  std::shared_ptr<internal::ChannelCore> core_;
};

}  // namespace navo::transport
