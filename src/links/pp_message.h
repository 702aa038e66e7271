// Peer-protocol (PP) messages: the frame carried as one data-channel message.
//
// Frame layout:
//   byte 0      Ver = 1
//   byte 1      Type = 1
//   bytes 2-3   Length: byte length of the header, big-endian
//   Length      the JSON header (one object with "req-code" and/or "rsp-code")
//   E           the JSON extension header; E is the header's "ext-header-len"
//               (0 or no member when there is none)
//   rest        the payload, up to the end of the message
//
// Building never throws and never truncates; parsing accepts any bytes and
// refuses what cannot be a frame with a reason instead of failing hard.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace navo {

// Largest header a frame can carry (range of Length).
inline constexpr std::size_t MaxPPHeaderLength = 0xFFFF;

// One message, built by the sender and not kept after sending.
struct PPMessage {
  std::uint8_t Ver = 1;
  std::uint8_t Type = 1;
  std::uint16_t Length = 0;     // byte length of Header
  std::string Header;           // compact JSON header
  std::string ExtensionHeader;  // JSON extension header; empty when none
  std::vector<std::uint8_t> Payload;
};

// Writes the frame: Ver, Type, Length (big-endian), the header, the extension
// header if not empty, the payload if not empty. Length is taken from the
// header's actual size. A header longer than MaxPPHeaderLength (never made
// by GetPPMessage) cannot be framed: ERROR line and an empty result.
std::vector<std::uint8_t> Encode(const PPMessage& msg);

// Where the header carries "ext-header-len".
enum class ExtLenPlace {
  ByCode,     // decided by the header's code (see ExtLenPlaceOf)
  None,       // the header has no such member
  TopLevel,   // in the header object itself (get-data request)
  ReqParams,  // in "req-params" (broadcast data)
  RspParams,  // in "rsp-params" (primary and get-data responses)
};

// The place for a header by its code: "req-code" 6 → ReqParams, "req-code" 11
// → TopLevel, "rsp-code" 4200, 4603 and 11200 → RspParams, otherwise None.
// "req-code" is looked at first.
ExtLenPlace ExtLenPlaceOf(const Json& header);

// The header's "ext-header-len" at `place` (ByCode resolved as above);
// nullopt when there is no such member or it is not a number.
std::optional<std::int64_t> FindExtHeaderLen(const Json& header,
                                             ExtLenPlace place = ExtLenPlace::ByCode);

// An extension header that is already encoded: the exact bytes to send (a
// relay forwards the bytes it received so signatures over them still hold).
struct ExtHeaderBytes {
  explicit ExtHeaderBytes(std::string_view text) : Text(text) {}
  explicit ExtHeaderBytes(std::span<const std::uint8_t> bytes)
      : Text(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}
  std::string_view Text;  // must outlive the GetPPMessage call
};

// Builds a message. When `extHeader` is present it is encoded compactly
// (DumpJson; these exact bytes are what the receiver sees and verifies) and
// its byte length is written into the header's "ext-header-len" at `place`
// (replacing an existing member in its position, else appended to that
// object; a missing or null params object is created). Without an extension
// header "ext-header-len" is left as the header carries it. The header is
// then encoded compactly.
// Absent, with an ERROR line, when: the extension header cannot be encoded
// ("extHeader marshal error: ..."), the header cannot be encoded or its
// params member is not an object ("header marshal error: ..."), or the header
// exceeds 65535 bytes ("header too large: N bytes").
std::optional<PPMessage> GetPPMessage(Json header, const std::optional<Json>& extHeader,
                                      std::vector<std::uint8_t> payload,
                                      ExtLenPlace place = ExtLenPlace::ByCode);

// Same, with the extension header given as its encoded bytes (may be empty:
// then "ext-header-len" is set to 0 and nothing follows the header but the
// payload).
std::optional<PPMessage> GetPPMessage(Json header, const ExtHeaderBytes& extHeader,
                                      std::vector<std::uint8_t> payload,
                                      ExtLenPlace place = ExtLenPlace::ByCode);

// Deepest nesting of arrays and objects accepted in a received JSON text;
// real headers nest a handful of levels, and refusing deeper texts keeps the
// recursive copy, dump and compare of a hostile document off the stack.
inline constexpr int MaxWireJsonDepth = 64;

// Parses JSON received from a peer (a header or an extension header).
// Nullopt, with `reason`, when the text is not JSON or nests deeper than
// MaxWireJsonDepth. Never throws.
std::optional<Json> ParseWireJson(std::span<const std::uint8_t> bytes, std::string& reason);

// A received frame. The spans view the bytes given to ParseFrame and are
// valid only as long as those are.
struct ParsedFrame {
  Json header;                          // always a JSON object
  std::optional<std::int64_t> reqCode;  // numeric "req-code", fraction cut off
  std::optional<std::int64_t> rspCode;  // numeric "rsp-code", fraction cut off
  std::span<const std::uint8_t> headerBytes;
  std::span<const std::uint8_t> rest;  // everything after the header
};

// Parses one data-channel message. Bytes 0-1 are not checked. Refused (nullopt,
// `reason` says why) when: fewer than 4 bytes, Length runs past the end, the
// header is not JSON (or nests too deeply), the header is not a JSON object, or the header has
// neither a numeric "req-code" nor a numeric "rsp-code". A code that is not a
// number (or does not fit 64 bits) is reported as absent. Never throws.
std::optional<ParsedFrame> ParseFrame(std::span<const std::uint8_t> data, std::string& reason);

// The bytes after the header split at "ext-header-len".
struct ExtensionSplit {
  std::span<const std::uint8_t> extHeader;  // empty when extHeaderLen is 0
  std::span<const std::uint8_t> payload;
};

// Splits `rest` into the first `extHeaderLen` bytes and the remainder;
// nullopt when `extHeaderLen` is negative or larger than `rest`.
std::optional<ExtensionSplit> SplitExtension(std::span<const std::uint8_t> rest,
                                             std::int64_t extHeaderLen);

}  // namespace navo
