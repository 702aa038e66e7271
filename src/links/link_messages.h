// Headers of the link-management messages of the peer protocol (hello, estab,
// probe, primary, candidate, release, heartbeat) and the broadcast-data
// response, plus the probe time text.
//
// Encoding contract (ToJson): members in the order declared here, under the
// keys noted beside them; an optional member is left out when absent; every
// other member is always written (a list as [] when empty). The code member
// is written as the record holds it, so a decoded response keeps its code.
//
// Decoding contract (FromJson): keys match exactly or else ignoring ASCII
// case; unknown keys are ignored; a missing, null or mistyped member leaves
// the field at its default (0, "", false, absent, empty list); a value that
// is not an object decodes as a default record (except that an estab or
// primary response without a readable "rsp-code" decodes with code 0, never as
// an acceptance). Numbers with a fraction are cut off. Decoding never throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/codes.h"
#include "support/json.h"

namespace navo {

// ---- hello (1 / 1202) ----

struct HelloPeerReqParamsOperation {
  std::string OverlayId;                  // "overlay-id"
  std::int64_t ConnNum = 0;               // "conn_num": links the joining peer wants
  std::int64_t Ttl = 0;                   // "ttl": hops the hello may still travel
  std::optional<bool> Recovery;           // "recovery", optional; passed on as received
  std::optional<bool> VerticalCandidate;  // "vertical-candidate", optional

  Json ToJson() const;
  static HelloPeerReqParamsOperation FromJson(const Json& j);
  bool operator==(const HelloPeerReqParamsOperation&) const = default;
};

struct HelloPeerReqParamsPeer {
  std::string PeerId;         // "peer-id"
  std::string Address;        // "address"
  std::int64_t TicketId = 0;  // "ticket-id"

  Json ToJson() const;
  static HelloPeerReqParamsPeer FromJson(const Json& j);
  bool operator==(const HelloPeerReqParamsPeer&) const = default;
};

struct HelloPeerReqParams {
  HelloPeerReqParamsOperation Operation;  // "operation"
  HelloPeerReqParamsPeer Peer;            // "peer": the joining peer

  Json ToJson() const;
  static HelloPeerReqParams FromJson(const Json& j);
  bool operator==(const HelloPeerReqParams&) const = default;
};

struct HelloPeer {
  std::int64_t ReqCode = ReqCode_Hello;  // "req-code"
  HelloPeerReqParams ReqParams;          // "req-params"

  Json ToJson() const;
  static HelloPeer FromJson(const Json& j);
  bool operator==(const HelloPeer&) const = default;
};

struct HelloPeerResponse {
  std::int64_t RspCode = RspCode_Hello;  // "rsp-code"

  Json ToJson() const;
  static HelloPeerResponse FromJson(const Json& j);
  bool operator==(const HelloPeerResponse&) const = default;
};

// ---- estab (2 / 2200, 2603) ----

struct EstabPeerReqParamsOperation {
  std::string OverlayId;  // "overlay-id"

  Json ToJson() const;
  static EstabPeerReqParamsOperation FromJson(const Json& j);
  bool operator==(const EstabPeerReqParamsOperation&) const = default;
};

struct EstabPeerReqParamsPeer {
  std::string PeerId;         // "peer-id"
  std::int64_t TicketId = 0;  // "ticket-id"

  Json ToJson() const;
  static EstabPeerReqParamsPeer FromJson(const Json& j);
  bool operator==(const EstabPeerReqParamsPeer&) const = default;
};

struct EstabPeerReqParams {
  EstabPeerReqParamsOperation Operation;  // "operation"
  bool AllowPrimaryReq = false;           // "allow-primary-req"
  EstabPeerReqParamsPeer Peer;            // "peer": the sender

  Json ToJson() const;
  static EstabPeerReqParams FromJson(const Json& j);
  bool operator==(const EstabPeerReqParams&) const = default;
};

struct EstabPeer {
  std::int64_t ReqCode = ReqCode_Estab;  // "req-code"
  EstabPeerReqParams ReqParams;          // "req-params"

  Json ToJson() const;
  static EstabPeer FromJson(const Json& j);
  bool operator==(const EstabPeer&) const = default;
};

struct EstabPeerResponse {
  std::int64_t RspCode = RspCode_Estab_Yes;  // "rsp-code": 2200 accepted, 2603 refused

  Json ToJson() const;
  static EstabPeerResponse FromJson(const Json& j);
  bool operator==(const EstabPeerResponse&) const = default;
};

// ---- probe (3 / 3200) ----

struct ProbePeerOperation {
  std::string NtpTime;  // "ntp-time": FormatNtpTime text

  Json ToJson() const;
  static ProbePeerOperation FromJson(const Json& j);
  bool operator==(const ProbePeerOperation&) const = default;
};

struct ProbePeerParams {
  ProbePeerOperation Operation;  // "operation"

  Json ToJson() const;
  static ProbePeerParams FromJson(const Json& j);
  bool operator==(const ProbePeerParams&) const = default;
};

struct ProbePeerRequest {
  std::int64_t ReqCode = ReqCode_Probe;  // "req-code"
  ProbePeerParams ReqParams;             // "req-params"

  Json ToJson() const;
  static ProbePeerRequest FromJson(const Json& j);
  bool operator==(const ProbePeerRequest&) const = default;
};

struct ProbePeerResponse {
  std::int64_t RspCode = RspCode_Probe;  // "rsp-code"
  ProbePeerParams RspParams;             // "rsp-params": ntp-time copied from the request

  Json ToJson() const;
  static ProbePeerResponse FromJson(const Json& j);
  bool operator==(const ProbePeerResponse&) const = default;
};

// ---- primary (4 / 4200, 4603) ----

// "buffermap" is kept as the raw JSON list; only a JSON array is taken when
// decoding (anything else reads as absent).
struct PrimaryPeerParams {
  std::optional<Json> Buffermap;  // "buffermap", optional

  Json ToJson() const;
  static PrimaryPeerParams FromJson(const Json& j);
};

// Without a buffermap the header is exactly {"req-code":4,"req-params":{}}.
struct PrimaryPeer {
  std::int64_t ReqCode = ReqCode_Primary;  // "req-code"
  PrimaryPeerParams ReqParams;             // "req-params"

  Json ToJson() const;
  static PrimaryPeer FromJson(const Json& j);
};

struct ParentPeer {
  std::string PeerId;   // "peer-id"
  std::string Address;  // "address"

  Json ToJson() const;
  static ParentPeer FromJson(const Json& j);
  bool operator==(const ParentPeer&) const = default;
};

// Descriptive payload member; this agent writes 0 and "" and ignores it.
struct ResponsePayload {
  std::int64_t Length = 0;  // "length"
  std::string PayloadType;  // "payload-type"

  Json ToJson() const;
  static ResponsePayload FromJson(const Json& j);
  bool operator==(const ResponsePayload&) const = default;
};

struct PrimaryPeerResponseParams {
  std::optional<Json> Buffermap;               // "buffermap", optional (raw list)
  std::optional<navo::ParentPeer> ParentPeer;  // "parent-peer", optional: responder's parent
  std::int64_t ExtHeaderLen = 0;               // "ext-header-len"
  ResponsePayload Payload;                     // "payload"

  Json ToJson() const;
  static PrimaryPeerResponseParams FromJson(const Json& j);
};

struct PrimaryPeerResponse {
  std::int64_t RspCode = RspCode_Primary_Yes;  // "rsp-code": 4200 accepted, 4603 refused
  PrimaryPeerResponseParams RspParams;         // "rsp-params"

  Json ToJson() const;
  static PrimaryPeerResponse FromJson(const Json& j);
};

struct PrimaryPeerResponseExtensionHeaderPeersCachingMedia {
  std::string ChannelId;      // "channel-id"
  std::int64_t Sequence = 0;  // "sequence"

  Json ToJson() const;
  static PrimaryPeerResponseExtensionHeaderPeersCachingMedia FromJson(const Json& j);
  bool operator==(const PrimaryPeerResponseExtensionHeaderPeersCachingMedia&) const = default;
};

struct PrimaryPeerResponseExtensionHeaderPeers {
  std::string PeerId;       // "peer-id"
  std::string DisplayName;  // "display-name"
  bool PublicKey = false;   // "public-key": this peer's key is in the payload
  std::vector<PrimaryPeerResponseExtensionHeaderPeersCachingMedia> CachedData;  // "cached-data"

  Json ToJson() const;
  // Entries of "cached-data" that are not objects are skipped.
  static PrimaryPeerResponseExtensionHeaderPeers FromJson(const Json& j);
  bool operator==(const PrimaryPeerResponseExtensionHeaderPeers&) const = default;
};

// Extension header of a 4200 response.
struct PrimaryPeerResponseExtensionHeader {
  std::vector<PrimaryPeerResponseExtensionHeaderPeers> Peers;  // "peers"

  Json ToJson() const;
  // Entries of "peers" that are not objects are skipped.
  static PrimaryPeerResponseExtensionHeader FromJson(const Json& j);
  bool operator==(const PrimaryPeerResponseExtensionHeader&) const = default;
};

// A received primary response: header, extension header (empty when the
// message had none) and the bytes after the extension header (the PEM texts
// of the keys flagged in the extension header, concatenated in order).
struct PrimaryPeerResponseAll {
  PrimaryPeerResponse Header;
  PrimaryPeerResponseExtensionHeader ExtensionHeader;
  std::vector<std::uint8_t> Payload;
};

// ---- candidate (5 / 5200) ----

struct CandidatePeer {
  std::int64_t ReqCode = ReqCode_Candidate;  // "req-code"

  Json ToJson() const;
  static CandidatePeer FromJson(const Json& j);
  bool operator==(const CandidatePeer&) const = default;
};

struct CandidatePeerResponse {
  std::int64_t RspCode = RspCode_Candidate;  // "rsp-code"

  Json ToJson() const;
  static CandidatePeerResponse FromJson(const Json& j);
  bool operator==(const CandidatePeerResponse&) const = default;
};

// ---- broadcast data response (6200) ----

struct BroadcastDataResponse {
  std::int64_t RspCode = RspCode_BroadcastData;  // "rsp-code"

  Json ToJson() const;
  static BroadcastDataResponse FromJson(const Json& j);
  bool operator==(const BroadcastDataResponse&) const = default;
};

// ---- release (7 / 7200) ----

struct ReleasePeerReqParamsOperation {
  bool Ack = false;  // "ack": the sender wants a release acknowledgement

  Json ToJson() const;
  static ReleasePeerReqParamsOperation FromJson(const Json& j);
  bool operator==(const ReleasePeerReqParamsOperation&) const = default;
};

struct ReleasePeerReqParams {
  ReleasePeerReqParamsOperation Operation;  // "operation"

  Json ToJson() const;
  static ReleasePeerReqParams FromJson(const Json& j);
  bool operator==(const ReleasePeerReqParams&) const = default;
};

struct ReleasePeer {
  std::int64_t ReqCode = ReqCode_Release;  // "req-code"
  ReleasePeerReqParams ReqParams;          // "req-params"

  Json ToJson() const;
  static ReleasePeer FromJson(const Json& j);
  bool operator==(const ReleasePeer&) const = default;
};

struct ReleasePeerResponse {
  std::int64_t RspCode = RspCode_Release;  // "rsp-code"

  Json ToJson() const;
  static ReleasePeerResponse FromJson(const Json& j);
  bool operator==(const ReleasePeerResponse&) const = default;
};

// ---- heartbeat (8 / 8200) ----

struct HeartBeat {
  std::int64_t ReqCode = ReqCode_HeartBeat;  // "req-code"

  Json ToJson() const;
  static HeartBeat FromJson(const Json& j);
  bool operator==(const HeartBeat&) const = default;
};

struct HeartBeatResponse {
  std::int64_t RspCode = RspCode_HeartBeat;  // "rsp-code"

  Json ToJson() const;
  static HeartBeatResponse FromJson(const Json& j);
  bool operator==(const HeartBeatResponse&) const = default;
};

// ---- probe time text ----

// Offset of the clock used for probe time stamps (UTC+09:00).
inline constexpr std::chrono::minutes ProbeTimeOffset{9 * 60};

// "YYYY-MM-DD hh:mm:ss.mmm" (zero-padded, 24-hour clock) of `t` in the zone
// `utcOffset` east of UTC; milliseconds are cut off, not rounded.
std::string FormatNtpTime(std::chrono::system_clock::time_point t, std::chrono::minutes utcOffset);

// Reads FormatNtpTime text given in the zone `utcOffset`. The fraction after
// the seconds is optional and may have 1 to 9 digits (kept to the
// millisecond). Nullopt for any other shape or an impossible date or time.
std::optional<std::chrono::system_clock::time_point> ParseNtpTime(std::string_view text,
                                                                  std::chrono::minutes utcOffset);

}  // namespace navo
