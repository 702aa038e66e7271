// Process-wide start of the WebRTC transport layer.
#pragma once

#include <string>

namespace navo::transport {

// Initialises GStreamer, checks that every element a link needs is installed,
// makes the DTLS certificate, starts the control thread that runs every call
// into the WebRTC stack, and then opens and closes one throw-away link inside
// the process (over 127.0.0.1), so that the first real link of the process,
// offering or answering, opens as fast as later ones. That takes about
// 150-250 ms once per process; a warm-up link that fails is only logged.
// Idempotent and thread-safe; PeerConnection::Create calls it too. False
// with `error` set when GStreamer or an element is missing; the result of the
// first call is kept.
bool InitTransport(std::string& error);

}  // namespace navo::transport
