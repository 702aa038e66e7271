// Small operations on SDP text that the WebRTC stack does not offer.
// Internal to the layer; no GStreamer types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace navo::transport::internal {

// The value of "a=max-message-size" in the first application (data channel)
// m-section; nullopt when that section or the attribute is absent or the
// value is not a number. 0 means "no limit" (RFC 8841).
std::optional<std::uint64_t> SdpMaxMessageSize(std::string_view sdp);

// Adds "a=max-message-size:<size>" to every application m-section that has
// none; other text is kept byte for byte. Lines end with CRLF as in the input.
std::string SdpAnnounceMaxMessageSize(std::string_view sdp, std::uint64_t size);

// A shape check made before text reaches the WebRTC stack: "v=" first, at
// least one "m=" line, every line of the form "<letter>=". False with `error`
// otherwise.
bool SdpLooksValid(std::string_view sdp, std::string& error);

// One "a=rtpmap" line of a media section.
struct SdpRtpMap {
  int payload_type = 0;
  std::string encoding;  // upper case, for example "VP8"
  std::uint32_t clock_rate = 0;
  std::string mid;  // the section's "a=mid", "" when it has none
};

// Every rtpmap of every media section, in order.
std::vector<SdpRtpMap> SdpRtpMaps(std::string_view sdp);

}  // namespace navo::transport::internal
