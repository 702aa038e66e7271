// Start-up pieces of the transport layer shared by transport.cc and
// peer_connection.cc. Internal to the layer.
#pragma once

#include <chrono>
#include <string>

namespace navo::transport::internal {

// GStreamer, the element check, the DTLS certificate and the control thread:
// InitTransport without the warm-up link. Idempotent and thread-safe.
bool InitBase(std::string& error);

// Opens one link between two connections of this process over 127.0.0.1
// (data channel open), then closes both, so that the first real link finds
// every plugin of the WebRTC stack loaded and used once. Logs nothing when it
// works. False with `error` when the link did not open within `budget`.
bool WarmUpLoopback(std::chrono::milliseconds budget, std::string& error);

}  // namespace navo::transport::internal
