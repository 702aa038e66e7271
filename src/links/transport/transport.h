// Process-wide start of the WebRTC transport layer.
#pragma once

#include <string>

namespace navo::transport {

// Initialises GStreamer, checks that every element a link needs is installed,
// makes the DTLS certificate ahead of the first link (so that link opens as
// fast as later ones) and starts the control thread that runs every call into
// the WebRTC stack. Idempotent and thread-safe; PeerConnection::Create calls it
// too. False with `error` set when GStreamer or an element is missing; the
// result of the first call is kept.
bool InitTransport(std::string& error);

}  // namespace navo::transport
