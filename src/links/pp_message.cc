/*
 * Builds and parses peer-protocol frames. Sending goes through GetPPMessage, which serializes an
 * optional extension header, writes its byte length into the JSON header with WriteExtHeaderLen,
 * and hands the result to Build, whose PPMessage Encode turns into bytes. Receiving goes the other
 * way: ParseFrame reads the 4-byte prefix and parses the header with ParseWireJson,
 * FindExtHeaderLen finds the length member (ExtLenPlaceOf chooses where from the header's code),
 * and SplitExtension cuts the remaining bytes into extension header and payload. The length member
 * must be written before the header is dumped, because it is part of the header's bytes.
 */
#include "links/pp_message.h"

#include <exception>
#include <utility>

#include "support/codes.h"
#include "support/logger.h"

namespace navo {

namespace {

constexpr const char* kExtHeaderLenKey = "ext-header-len";

// Nullopt only when `key` is absent; for a present member, JsonToInt's result decides what a
// non-numeric value gives.
std::optional<std::int64_t> CodeOf(const Json& header, std::string_view key) {
  const Json* v = FindKey(header, key);
  if (v == nullptr) return std::nullopt;
  return JsonToInt(*v);
}

// The member of `obj` named `key` (exact, else ignoring case), for writing.
Json* FindKeyMutable(Json& obj, std::string_view key) {
  // `obj` is itself non-const here, so casting the const away from the found member is
  // well-defined.
  return const_cast<Json*>(FindKey(obj, key));
}

// Writes `len` into the "ext-header-len" member at `place`. False with
// `error` set when the header does not have that shape.
bool WriteExtHeaderLen(Json& header, ExtLenPlace place, std::int64_t len, std::string& error) {
  // ByCode is resolved here the same way FindExtHeaderLen resolves it, so sender and receiver
  // agree on the place. With None nothing is written and success is reported.
  if (place == ExtLenPlace::ByCode) place = ExtLenPlaceOf(header);
  if (place == ExtLenPlace::None) return true;
  if (!header.is_object()) {
    error = "header is not an object";
    return false;
  }
  Json* target = &header;
  // A missing params member is created through operator[], and a null one becomes an empty object.
  // Any other non-object fails: "req-params": 5 gives the error "req-params is not an object".
  if (place == ExtLenPlace::ReqParams || place == ExtLenPlace::RspParams) {
    const char* paramsKey = place == ExtLenPlace::ReqParams ? "req-params" : "rsp-params";
    Json* params = FindKeyMutable(header, paramsKey);
    if (params == nullptr) {
      params = &header[paramsKey];
    }
    if (params->is_null()) *params = Json::object();
    if (!params->is_object()) {
      error = std::string(paramsKey) + " is not an object";
      return false;
    }
    target = params;
  }
  // An existing member, found with the same exact-or-case-insensitive lookup the reader uses, is
  // overwritten in place, so the header never ends up with two length members.
  if (Json* member = FindKeyMutable(*target, kExtHeaderLenKey)) {
    *member = len;
  } else {
    (*target)[kExtHeaderLenKey] = len;
  }
  return true;
}

// Shared tail of both GetPPMessage forms: `ext` is the encoded extension
// header, or nullopt when the message has none.
std::optional<PPMessage> Build(Json header, std::optional<std::string> ext,
                               std::vector<std::uint8_t> payload, ExtLenPlace place) {
  PPMessage msg;
  // An empty extension string still counts as present, so ext-header-len is written as 0.
  if (ext) {
    std::string error;
    if (!WriteExtHeaderLen(header, place, static_cast<std::int64_t>(ext->size()), error)) {
      Println(ERROR, "header marshal error: " + error);
      return std::nullopt;
    }
    msg.ExtensionHeader = std::move(*ext);
  }
  try {
    msg.Header = DumpJson(header);
  } catch (const std::exception& e) {
    Println(ERROR, std::string("header marshal error: ") + e.what());
    return std::nullopt;
  }
  // The size check comes after the dump, because writing the length can make the header longer;
  // once it passes, the cast to 16 bits cannot lose bits.
  if (msg.Header.size() > MaxPPHeaderLength) {
    Println(ERROR, fmt::format("header too large: {} bytes", msg.Header.size()));
    return std::nullopt;
  }
  msg.Length = static_cast<std::uint16_t>(msg.Header.size());
  msg.Payload = std::move(payload);
  return msg;
}

}  // namespace

ExtLenPlace ExtLenPlaceOf(const Json& header) {
  if (auto req = CodeOf(header, "req-code")) {
    if (*req == ReqCode_BroadcastData) return ExtLenPlace::ReqParams;
    if (*req == ReqCode_GetData) return ExtLenPlace::TopLevel;
  }
  if (auto rsp = CodeOf(header, "rsp-code")) {
    if (*rsp == RspCode_Primary_Yes || *rsp == RspCode_Primary_No || *rsp == RspCode_GetData) {
      return ExtLenPlace::RspParams;
    }
  }
  return ExtLenPlace::None;
}

std::optional<std::int64_t> FindExtHeaderLen(const Json& header, ExtLenPlace place) {
  if (place == ExtLenPlace::ByCode) place = ExtLenPlaceOf(header);
  const Json* obj = &header;
  switch (place) {
    case ExtLenPlace::None:
    case ExtLenPlace::ByCode:
      return std::nullopt;
    case ExtLenPlace::TopLevel:
      break;
    case ExtLenPlace::ReqParams:
      obj = FindKey(header, "req-params");
      break;
    case ExtLenPlace::RspParams:
      obj = FindKey(header, "rsp-params");
      break;
  }
  if (obj == nullptr) return std::nullopt;
  std::int64_t len = 0;
  if (!ReadInt(*obj, kExtHeaderLenKey, len)) return std::nullopt;
  return len;
}

std::vector<std::uint8_t> Encode(const PPMessage& msg) {
  if (msg.Header.size() > MaxPPHeaderLength) {
    Println(ERROR, fmt::format("header too large: {} bytes", msg.Header.size()));
    return {};
  }
  std::vector<std::uint8_t> out;
  out.reserve(4 + msg.Header.size() + msg.ExtensionHeader.size() + msg.Payload.size());
  // Length is recomputed from Header and not taken from msg.Length. It goes out big-endian: a
  // 300-byte header (0x012C) writes byte 2 = 0x01 and byte 3 = 0x2C.
  const auto length = static_cast<std::uint16_t>(msg.Header.size());
  out.push_back(msg.Ver);
  out.push_back(msg.Type);
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length & 0xFF));
  out.insert(out.end(), msg.Header.begin(), msg.Header.end());
  if (!msg.ExtensionHeader.empty()) {
    out.insert(out.end(), msg.ExtensionHeader.begin(), msg.ExtensionHeader.end());
  }
  if (!msg.Payload.empty()) out.insert(out.end(), msg.Payload.begin(), msg.Payload.end());
  return out;
}

std::optional<PPMessage> GetPPMessage(Json header, const std::optional<Json>& extHeader,
                                      std::vector<std::uint8_t> payload, ExtLenPlace place) {
  std::optional<std::string> ext;
  if (extHeader) {
    try {
      ext = DumpJson(*extHeader);
    } catch (const std::exception& e) {
      Println(ERROR, std::string("extHeader marshal error: ") + e.what());
      return std::nullopt;
    }
  }
  return Build(std::move(header), std::move(ext), std::move(payload), place);
}

std::optional<PPMessage> GetPPMessage(Json header, const ExtHeaderBytes& extHeader,
                                      std::vector<std::uint8_t> payload, ExtLenPlace place) {
  // The view is copied into an owned string here, which is why ExtHeaderBytes only has to outlive
  // this call.
  return Build(std::move(header), std::string(extHeader.Text), std::move(payload), place);
}

std::optional<Json> ParseWireJson(std::span<const std::uint8_t> bytes, std::string& reason) {
  // Nesting is measured on the raw text (brackets outside strings) so that a
  // deep document is refused before a tree is built for it.
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  // The scanner tracks whether it is inside a string literal and whether the last character was a
  // backslash, so brackets in "a[b" or after an escaped quote are not counted. Depth rises on [ or
  // { and fails as soon as it passes MaxWireJsonDepth.
  for (std::uint8_t c : bytes) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MaxWireJsonDepth) {
        reason = fmt::format("JSON nests deeper than {} levels", MaxWireJsonDepth);
        return std::nullopt;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto parsed = ParseJson(text);
  if (!parsed) {
    reason = "not valid JSON";
    return std::nullopt;
  }
  return parsed;
}

std::optional<ParsedFrame> ParseFrame(std::span<const std::uint8_t> data, std::string& reason) {
  if (data.size() < 4) {
    reason = fmt::format("message too short: {} bytes", data.size());
    return std::nullopt;
  }
  // Bytes 2 and 3 form the big-endian header length. Because size is at least 4 here, size - 4
  // cannot wrap. Example: a 10-byte message with bytes 2-3 = 0x00 0x06 gives a header at bytes 4-9
  // and an empty rest.
  const std::size_t length = (static_cast<std::size_t>(data[2]) << 8) | data[3];
  if (length > data.size() - 4) {
    reason =
        fmt::format("header length {} runs past the end of a {}-byte message", length, data.size());
    return std::nullopt;
  }
  ParsedFrame frame;
  frame.headerBytes = data.subspan(4, length);
  frame.rest = data.subspan(4 + length);
  auto parsed = ParseWireJson(frame.headerBytes, reason);
  if (!parsed) {
    reason = "header: " + reason;
    return std::nullopt;
  }
  if (!parsed->is_object()) {
    reason = "header is not a JSON object";
    return std::nullopt;
  }
  frame.header = std::move(*parsed);
  frame.reqCode = CodeOf(frame.header, "req-code");
  frame.rspCode = CodeOf(frame.header, "rsp-code");
  // Both codes are recorded, and the frame is refused only when neither is present, so a header
  // carrying both is accepted.
  if (!frame.reqCode && !frame.rspCode) {
    reason = "header has no numeric req-code or rsp-code";
    return std::nullopt;
  }
  return frame;
}

std::optional<ExtensionSplit> SplitExtension(std::span<const std::uint8_t> rest,
                                             std::int64_t extHeaderLen) {
  // The negative check comes first so the cast to unsigned cannot turn -1 into a huge length.
  // Example: 100 bytes of rest with length 40 give a 40-byte extension header and a 60-byte
  // payload; length 101 gives nullopt.
  if (extHeaderLen < 0 || static_cast<std::uint64_t>(extHeaderLen) > rest.size()) {
    return std::nullopt;
  }
  const auto n = static_cast<std::size_t>(extHeaderLen);
  return ExtensionSplit{rest.first(n), rest.subspan(n)};
}

}  // namespace navo
