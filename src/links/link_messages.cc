/*
 * Converts each link message between its record and JSON, and formats and parses the time text
 * carried in probes. Every record's ToJson builds an object with fixed member names, and nested
 * records call each other's ToJson, so a request holds req-code and req-params, and a response
 * holds rsp-code and, for some types, rsp-params. FromJson goes through the decoding helpers, so
 * missing or mistyped members fall back to defaults instead of failing. For most codes the
 * fallback is the code the record already holds; estab and primary responses fall back to 0.
 * Optional members are written only when set and read back as absent.
 */
#include "links/link_messages.h"

#include <fmt/format.h>

#include <utility>

namespace navo {

namespace {

// ---- Decoding: a missing or mistyped member gives the default ----

std::string Text(const Json& j, std::string_view key) {
  std::string out;
  ReadString(j, key, out);
  return out;
}

// The fallback lets a caller keep a record's preset value, such as a default req-code, when the
// member is missing.
std::int64_t Int(const Json& j, std::string_view key, std::int64_t fallback = 0) {
  std::int64_t out = fallback;
  ReadInt(j, key, out);
  return out;
}

bool Bool(const Json& j, std::string_view key) {
  bool out = false;
  ReadBool(j, key, out);
  return out;
}

// Tells a missing or mistyped flag apart from false, so optional members are left unset instead of
// being set to false.
std::optional<bool> OptBool(const Json& j, std::string_view key) {
  bool out = false;
  if (!ReadBool(j, key, out)) return std::nullopt;
  return out;
}

// The member as a record; a default record when missing (FromJson of a
// non-object gives the default).
template <typename T>
T Record(const Json& j, std::string_view key) {
  const Json* v = FindKey(j, key);
  return v != nullptr ? T::FromJson(*v) : T{};
}

template <typename T>
std::optional<T> OptRecord(const Json& j, std::string_view key) {
  // Unlike Record, a member that is present but not an object also counts as absent.
  const Json* v = FindKey(j, key);
  if (v == nullptr || !v->is_object()) return std::nullopt;
  return T::FromJson(*v);
}

// A list member; entries that are not objects are skipped.
template <typename T>
std::vector<T> RecordList(const Json& j, std::string_view key) {
  std::vector<T> out;
  const Json* v = FindKey(j, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : *v) {
    if (item.is_object()) out.push_back(T::FromJson(item));
  }
  return out;
}

// Keeps the array exactly as received, without checking its elements. A non-array member counts as
// absent.
std::optional<Json> RawList(const Json& j, std::string_view key) {
  const Json* v = FindKey(j, key);
  if (v == nullptr || !v->is_array()) return std::nullopt;
  return *v;
}

// ---- Encoding ----

template <typename T>
Json RecordListJson(const std::vector<T>& list) {
  // An empty list gives an empty array, never null.
  Json arr = Json::array();
  for (const auto& item : list) arr.push_back(item.ToJson());
  return arr;
}

// Builds the one-member object used by messages that carry only a code.
Json CodeOnly(const char* key, std::int64_t code) {
  Json j = Json::object();
  j[key] = code;
  return j;
}

}  // namespace

// ---- hello ----

Json HelloPeerReqParamsOperation::ToJson() const {
  Json j = Json::object();
  j["overlay-id"] = OverlayId;
  j["conn_num"] = ConnNum;
  j["ttl"] = Ttl;
  // Optional flags are omitted when unset, and OptBool reads an omitted flag back as unset. The
  // connection count key is spelled conn_num, with an underscore, in both directions.
  if (Recovery) j["recovery"] = *Recovery;
  if (VerticalCandidate) j["vertical-candidate"] = *VerticalCandidate;
  return j;
}

HelloPeerReqParamsOperation HelloPeerReqParamsOperation::FromJson(const Json& j) {
  HelloPeerReqParamsOperation r;
  r.OverlayId = Text(j, "overlay-id");
  r.ConnNum = Int(j, "conn_num");
  r.Ttl = Int(j, "ttl");
  r.Recovery = OptBool(j, "recovery");
  r.VerticalCandidate = OptBool(j, "vertical-candidate");
  return r;
}

Json HelloPeerReqParamsPeer::ToJson() const {
  Json j = Json::object();
  j["peer-id"] = PeerId;
  j["address"] = Address;
  j["ticket-id"] = TicketId;
  return j;
}

HelloPeerReqParamsPeer HelloPeerReqParamsPeer::FromJson(const Json& j) {
  HelloPeerReqParamsPeer r;
  r.PeerId = Text(j, "peer-id");
  r.Address = Text(j, "address");
  r.TicketId = Int(j, "ticket-id");
  return r;
}

Json HelloPeerReqParams::ToJson() const {
  Json j = Json::object();
  j["operation"] = Operation.ToJson();
  j["peer"] = Peer.ToJson();
  return j;
}

HelloPeerReqParams HelloPeerReqParams::FromJson(const Json& j) {
  HelloPeerReqParams r;
  r.Operation = Record<HelloPeerReqParamsOperation>(j, "operation");
  r.Peer = Record<HelloPeerReqParamsPeer>(j, "peer");
  return r;
}

Json HelloPeer::ToJson() const {
  Json j = Json::object();
  j["req-code"] = ReqCode;
  j["req-params"] = ReqParams.ToJson();
  return j;
}

HelloPeer HelloPeer::FromJson(const Json& j) {
  HelloPeer r;
  // A hello without a readable req-code keeps the default code of a fresh HelloPeer.
  r.ReqCode = Int(j, "req-code", r.ReqCode);
  r.ReqParams = Record<HelloPeerReqParams>(j, "req-params");
  return r;
}

Json HelloPeerResponse::ToJson() const { return CodeOnly("rsp-code", RspCode); }

HelloPeerResponse HelloPeerResponse::FromJson(const Json& j) {
  HelloPeerResponse r;
  // A missing rsp-code keeps the record's preset code. SendHelloAndWait compares that code with
  // RspCode_Hello.
  r.RspCode = Int(j, "rsp-code", r.RspCode);
  return r;
}

// ---- estab ----

Json EstabPeerReqParamsOperation::ToJson() const {
  Json j = Json::object();
  j["overlay-id"] = OverlayId;
  return j;
}

EstabPeerReqParamsOperation EstabPeerReqParamsOperation::FromJson(const Json& j) {
  EstabPeerReqParamsOperation r;
  r.OverlayId = Text(j, "overlay-id");
  return r;
}

Json EstabPeerReqParamsPeer::ToJson() const {
  Json j = Json::object();
  j["peer-id"] = PeerId;
  j["ticket-id"] = TicketId;
  return j;
}

EstabPeerReqParamsPeer EstabPeerReqParamsPeer::FromJson(const Json& j) {
  EstabPeerReqParamsPeer r;
  r.PeerId = Text(j, "peer-id");
  r.TicketId = Int(j, "ticket-id");
  return r;
}

Json EstabPeerReqParams::ToJson() const {
  Json j = Json::object();
  j["operation"] = Operation.ToJson();
  j["allow-primary-req"] = AllowPrimaryReq;
  j["peer"] = Peer.ToJson();
  return j;
}

EstabPeerReqParams EstabPeerReqParams::FromJson(const Json& j) {
  EstabPeerReqParams r;
  r.Operation = Record<EstabPeerReqParamsOperation>(j, "operation");
  // A missing or mistyped flag reads as false, so such an estab does not allow a primary request.
  r.AllowPrimaryReq = Bool(j, "allow-primary-req");
  r.Peer = Record<EstabPeerReqParamsPeer>(j, "peer");
  return r;
}

Json EstabPeer::ToJson() const {
  Json j = Json::object();
  j["req-code"] = ReqCode;
  j["req-params"] = ReqParams.ToJson();
  return j;
}

EstabPeer EstabPeer::FromJson(const Json& j) {
  EstabPeer r;
  r.ReqCode = Int(j, "req-code", r.ReqCode);
  r.ReqParams = Record<EstabPeerReqParams>(j, "req-params");
  return r;
}

Json EstabPeerResponse::ToJson() const { return CodeOnly("rsp-code", RspCode); }

EstabPeerResponse EstabPeerResponse::FromJson(const Json& j) {
  EstabPeerResponse r;
  // A response without a readable code is not an acceptance.
  r.RspCode = Int(j, "rsp-code", 0);
  return r;
}

// ---- probe ----

Json ProbePeerOperation::ToJson() const {
  Json j = Json::object();
  j["ntp-time"] = NtpTime;
  return j;
}

ProbePeerOperation ProbePeerOperation::FromJson(const Json& j) {
  ProbePeerOperation r;
  // The time travels as text in the FormatNtpTime layout. Reading it does not check that layout;
  // ParseNtpTime does.
  r.NtpTime = Text(j, "ntp-time");
  return r;
}

Json ProbePeerParams::ToJson() const {
  Json j = Json::object();
  j["operation"] = Operation.ToJson();
  return j;
}

ProbePeerParams ProbePeerParams::FromJson(const Json& j) {
  ProbePeerParams r;
  r.Operation = Record<ProbePeerOperation>(j, "operation");
  return r;
}

Json ProbePeerRequest::ToJson() const {
  Json j = Json::object();
  j["req-code"] = ReqCode;
  j["req-params"] = ReqParams.ToJson();
  return j;
}

ProbePeerRequest ProbePeerRequest::FromJson(const Json& j) {
  ProbePeerRequest r;
  r.ReqCode = Int(j, "req-code", r.ReqCode);
  r.ReqParams = Record<ProbePeerParams>(j, "req-params");
  return r;
}

Json ProbePeerResponse::ToJson() const {
  Json j = Json::object();
  j["rsp-code"] = RspCode;
  j["rsp-params"] = RspParams.ToJson();
  return j;
}

ProbePeerResponse ProbePeerResponse::FromJson(const Json& j) {
  ProbePeerResponse r;
  r.RspCode = Int(j, "rsp-code", r.RspCode);
  // The response reuses the request's params record, under rsp-params.
  r.RspParams = Record<ProbePeerParams>(j, "rsp-params");
  return r;
}

// ---- primary ----

Json PrimaryPeerParams::ToJson() const {
  Json j = Json::object();
  // The buffermap is written only when present. PrimaryPeerParams::FromJson leaves it unset when
  // the member is missing or not an array.
  if (Buffermap) j["buffermap"] = *Buffermap;
  return j;
}

PrimaryPeerParams PrimaryPeerParams::FromJson(const Json& j) {
  PrimaryPeerParams r;
  r.Buffermap = RawList(j, "buffermap");
  return r;
}

Json PrimaryPeer::ToJson() const {
  Json j = Json::object();
  j["req-code"] = ReqCode;
  j["req-params"] = ReqParams.ToJson();
  return j;
}

PrimaryPeer PrimaryPeer::FromJson(const Json& j) {
  PrimaryPeer r;
  r.ReqCode = Int(j, "req-code", r.ReqCode);
  r.ReqParams = Record<PrimaryPeerParams>(j, "req-params");
  return r;
}

Json ParentPeer::ToJson() const {
  Json j = Json::object();
  j["peer-id"] = PeerId;
  j["address"] = Address;
  return j;
}

ParentPeer ParentPeer::FromJson(const Json& j) {
  ParentPeer r;
  r.PeerId = Text(j, "peer-id");
  r.Address = Text(j, "address");
  return r;
}

Json ResponsePayload::ToJson() const {
  Json j = Json::object();
  j["length"] = Length;
  j["payload-type"] = PayloadType;
  return j;
}

ResponsePayload ResponsePayload::FromJson(const Json& j) {
  ResponsePayload r;
  r.Length = Int(j, "length");
  r.PayloadType = Text(j, "payload-type");
  return r;
}

Json PrimaryPeerResponseParams::ToJson() const {
  Json j = Json::object();
  if (Buffermap) j["buffermap"] = *Buffermap;
  // Unlike buffermap and parent-peer, ext-header-len and payload are always written, with defaults
  // of 0 and an empty payload record.
  if (ParentPeer) j["parent-peer"] = ParentPeer->ToJson();
  j["ext-header-len"] = ExtHeaderLen;
  j["payload"] = Payload.ToJson();
  return j;
}

PrimaryPeerResponseParams PrimaryPeerResponseParams::FromJson(const Json& j) {
  PrimaryPeerResponseParams r;
  r.Buffermap = RawList(j, "buffermap");
  // A parent-peer member that is not an object leaves the parent unset instead of giving an empty
  // parent.
  r.ParentPeer = OptRecord<navo::ParentPeer>(j, "parent-peer");
  r.ExtHeaderLen = Int(j, "ext-header-len");
  r.Payload = Record<ResponsePayload>(j, "payload");
  return r;
}

Json PrimaryPeerResponse::ToJson() const {
  Json j = Json::object();
  j["rsp-code"] = RspCode;
  j["rsp-params"] = RspParams.ToJson();
  return j;
}

PrimaryPeerResponse PrimaryPeerResponse::FromJson(const Json& j) {
  PrimaryPeerResponse r;
  // A response without a readable code is not an acceptance.
  r.RspCode = Int(j, "rsp-code", 0);
  r.RspParams = Record<PrimaryPeerResponseParams>(j, "rsp-params");
  return r;
}

Json PrimaryPeerResponseExtensionHeaderPeersCachingMedia::ToJson() const {
  Json j = Json::object();
  j["channel-id"] = ChannelId;
  j["sequence"] = Sequence;
  return j;
}

PrimaryPeerResponseExtensionHeaderPeersCachingMedia
PrimaryPeerResponseExtensionHeaderPeersCachingMedia::FromJson(const Json& j) {
  PrimaryPeerResponseExtensionHeaderPeersCachingMedia r;
  r.ChannelId = Text(j, "channel-id");
  r.Sequence = Int(j, "sequence");
  return r;
}

Json PrimaryPeerResponseExtensionHeaderPeers::ToJson() const {
  Json j = Json::object();
  j["peer-id"] = PeerId;
  j["display-name"] = DisplayName;
  j["public-key"] = PublicKey;
  j["cached-data"] = RecordListJson(CachedData);
  return j;
}

PrimaryPeerResponseExtensionHeaderPeers PrimaryPeerResponseExtensionHeaderPeers::FromJson(
    const Json& j) {
  PrimaryPeerResponseExtensionHeaderPeers r;
  r.PeerId = Text(j, "peer-id");
  r.DisplayName = Text(j, "display-name");
  // A flag, not a key: when it is true, checkJoinPeers reads this peer's PEM block from the
  // payload, in peer order.
  r.PublicKey = Bool(j, "public-key");
  // Cached-data entries that are not objects are dropped, so the list may be shorter than the one
  // received.
  r.CachedData = RecordList<PrimaryPeerResponseExtensionHeaderPeersCachingMedia>(j, "cached-data");
  return r;
}

Json PrimaryPeerResponseExtensionHeader::ToJson() const {
  Json j = Json::object();
  j["peers"] = RecordListJson(Peers);
  return j;
}

PrimaryPeerResponseExtensionHeader PrimaryPeerResponseExtensionHeader::FromJson(const Json& j) {
  PrimaryPeerResponseExtensionHeader r;
  // Only object entries become peers. Because checkJoinPeers reads public keys by peer order,
  // dropping an entry changes which payload block later peers get.
  r.Peers = RecordList<PrimaryPeerResponseExtensionHeaderPeers>(j, "peers");
  return r;
}

// ---- candidate ----

Json CandidatePeer::ToJson() const { return CodeOnly("req-code", ReqCode); }

CandidatePeer CandidatePeer::FromJson(const Json& j) {
  CandidatePeer r;
  r.ReqCode = Int(j, "req-code", r.ReqCode);
  return r;
}

Json CandidatePeerResponse::ToJson() const { return CodeOnly("rsp-code", RspCode); }

CandidatePeerResponse CandidatePeerResponse::FromJson(const Json& j) {
  CandidatePeerResponse r;
  r.RspCode = Int(j, "rsp-code", r.RspCode);
  return r;
}

// ---- broadcast data response ----

Json BroadcastDataResponse::ToJson() const { return CodeOnly("rsp-code", RspCode); }

BroadcastDataResponse BroadcastDataResponse::FromJson(const Json& j) {
  BroadcastDataResponse r;
  r.RspCode = Int(j, "rsp-code", r.RspCode);
  return r;
}

// ---- release ----

Json ReleasePeerReqParamsOperation::ToJson() const {
  Json j = Json::object();
  j["ack"] = Ack;
  return j;
}

ReleasePeerReqParamsOperation ReleasePeerReqParamsOperation::FromJson(const Json& j) {
  ReleasePeerReqParamsOperation r;
  // A missing ack reads as false.
  r.Ack = Bool(j, "ack");
  return r;
}

Json ReleasePeerReqParams::ToJson() const {
  Json j = Json::object();
  j["operation"] = Operation.ToJson();
  return j;
}

ReleasePeerReqParams ReleasePeerReqParams::FromJson(const Json& j) {
  ReleasePeerReqParams r;
  r.Operation = Record<ReleasePeerReqParamsOperation>(j, "operation");
  return r;
}

Json ReleasePeer::ToJson() const {
  Json j = Json::object();
  j["req-code"] = ReqCode;
  j["req-params"] = ReqParams.ToJson();
  return j;
}

ReleasePeer ReleasePeer::FromJson(const Json& j) {
  ReleasePeer r;
  r.ReqCode = Int(j, "req-code", r.ReqCode);
  r.ReqParams = Record<ReleasePeerReqParams>(j, "req-params");
  return r;
}

Json ReleasePeerResponse::ToJson() const { return CodeOnly("rsp-code", RspCode); }

ReleasePeerResponse ReleasePeerResponse::FromJson(const Json& j) {
  ReleasePeerResponse r;
  r.RspCode = Int(j, "rsp-code", r.RspCode);
  return r;
}

// ---- heartbeat ----

Json HeartBeat::ToJson() const { return CodeOnly("req-code", ReqCode); }

HeartBeat HeartBeat::FromJson(const Json& j) {
  HeartBeat r;
  r.ReqCode = Int(j, "req-code", r.ReqCode);
  return r;
}

Json HeartBeatResponse::ToJson() const { return CodeOnly("rsp-code", RspCode); }

HeartBeatResponse HeartBeatResponse::FromJson(const Json& j) {
  HeartBeatResponse r;
  r.RspCode = Int(j, "rsp-code", r.RspCode);
  return r;
}

// ---- probe time text ----

std::string FormatNtpTime(std::chrono::system_clock::time_point t, std::chrono::minutes utcOffset) {
  using namespace std::chrono;
  // The time is floored to milliseconds and shifted by the offset, then split into a day and a
  // time of day. For example, 23:30:00.250 UTC with an offset of +60 minutes gives 00:30:00.250 on
  // the next day.
  const auto local = floor<milliseconds>(t) + utcOffset;
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  // hh_mm_ss of a millisecond duration gives subseconds in milliseconds, which the format prints
  // as three digits.
  const hh_mm_ss hms{local - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

// The inverse of FormatNtpTime. It returns nothing for text that does not match the layout, an
// impossible date or time, or a malformed fraction.
std::optional<std::chrono::system_clock::time_point> ParseNtpTime(std::string_view text,
                                                                  std::chrono::minutes utcOffset) {
  using namespace std::chrono;
  // Fixed part: "YYYY-MM-DD hh:mm:ss" (19 characters).
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (text.size() < kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = text[i];
    // Each d must be a digit, and every other character must match exactly.
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return std::nullopt;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2);
  const int h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // year_month_day::ok rejects month 00 and days such as the 30th of February.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;

  std::int64_t ms = 0;
  std::string_view frac = text.substr(kShape.size());
  if (!frac.empty()) {
    // An optional fraction is a dot followed by 1 to 9 digits.
    if (frac[0] != '.' || frac.size() < 2 || frac.size() > 10) return std::nullopt;
    int digits = 0;
    for (std::size_t i = 1; i < frac.size(); ++i) {
      const char c = frac[i];
      if (c < '0' || c > '9') return std::nullopt;
      // Only the first three digits count, and the rest are checked but truncated. For example,
      // .1239 gives 123 ms.
      if (digits < 3) {
        ms = ms * 10 + (c - '0');
        ++digits;
      }
    }
    // Shorter fractions are scaled up, so .5 gives 500 ms and .05 gives 50 ms.
    for (; digits < 3; ++digits) ms *= 10;
  }
  const auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
  // Subtracting the offset turns the local reading back into UTC, undoing the addition made in
  // FormatNtpTime.
  return time_point_cast<system_clock::duration>(local - utcOffset);
}

}  // namespace navo
