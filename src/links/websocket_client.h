// WebSocket client for the signaling channel.
//
// One connection per object, run on a GLib main loop thread that the object
// owns. Received text frames are kept, in arrival order, in an unbounded
// inbox read with ReadMessage; binary frames are ignored. The connection is
// dialed once and never reopened. Destroying the object closes the connection
// (close code 1000) and stops its thread; no other thread may be inside a
// member function then, and the destructor must not run on the client's own
// thread (that is, not inside the on-closed callback).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace navo {

class WebSocketClient {
 public:
  WebSocketClient();
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Called once, on the client's thread, when an open connection ends for any
  // reason other than Close() or destruction, with a text describing why.
  // Set it before Dial.
  void SetOnClosed(std::function<void(const std::string& error)> on_closed);

  // Opens the connection to `url` (ws:// or wss://) and waits for the
  // handshake, at most `timeout_seconds` (a value <= 0 means 30 seconds).
  // False with `error` set on failure, on time-out, or when already dialed.
  bool Dial(const std::string& url, std::string& error, int timeout_seconds);

  // Queues `text` as one text frame; callable from any thread. Frames leave in
  // the order of the calls. False with `error` set when the connection is not
  // open or the text is not valid UTF-8 (or holds a NUL byte). A true result
  // means queued, not delivered.
  bool SendText(const std::string& text, std::string& error);

  // The next received text frame, waiting as long as needed. After the
  // connection ended, the frames still in the inbox come first; then nullopt
  // with `error` describing the end (also before a successful Dial).
  std::optional<std::string> ReadMessage(std::string& error);

  // Like ReadMessage, waiting at most `timeout`. On nullopt, `timed_out` tells
  // whether the time ran out (true) or the connection ended (false, `error`
  // set).
  std::optional<std::string> ReadMessageFor(std::chrono::milliseconds timeout, std::string& error,
                                            bool& timed_out);

  // True between a successful Dial and the end of the connection.
  bool IsOpen() const;

  // Closes the connection (code 1000), waiting at most about 2 seconds for the
  // server's acknowledgement, and stops the thread. Readers then get nullopt.
  // Idempotent.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace navo
