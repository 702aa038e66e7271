// WebSocket signaling relay of the development server.
//
// A text frame {"action":"hello","peer-id":X} binds its connection to X (a
// later binding of X replaces the earlier one; a connection holds one id at a
// time). A text frame with a text member "toid" is delivered, byte for byte,
// to the connection bound to that id; frames for unbound ids are dropped.
// Other frames (not JSON, not an object, binary, no "toid") are ignored.
// Closed connections lose their binding. Every connection is accepted,
// whatever its request path.
#pragma once

#include <memory>
#include <string>

namespace navo::devserver {

class SignalingServer {
 public:
  SignalingServer();
  ~SignalingServer();  // Stop()
  SignalingServer(const SignalingServer&) = delete;
  SignalingServer& operator=(const SignalingServer&) = delete;

  // Listens on `host`:`port` (0 picks a free port) on a thread of its own.
  // Returns the bound port, or -1 with `error` set.
  int Start(const std::string& host, int port, std::string& error);

  // Closes every connection and stops the thread; idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace navo::devserver
