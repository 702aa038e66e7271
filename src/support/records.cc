/*
 * Converts the overlay-management records (creation, query, join, modification, removal, leave,
 * refresh, report and user query, plus their shared parts) to and from Json. Every record shown
 * has a ToJson that builds an object under fixed key names and a FromJson that reads the same keys
 * back through the anonymous decoding helpers, with nested records recursing through their own
 * pair. Absent data is encoded in three ways: empty text is left out, optional lists and records
 * are left out when disengaged, and a few lists are written as null. Channel attributes are
 * decoded as raw Json first and only become typed records when ConvertChannelAttribute runs on the
 * decoded channels. OverlayInfo collects fields from the creation, creation-response,
 * join-response and query-response records through its Copy overloads, and ToPlain gives one-line
 * renderings of leave and removal responses.
 */
#include "support/records.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

namespace navo {

namespace {

// ---- Encoding helpers ----

void PutOptText(Json& j, const char* key, const std::string& value) {
  // An empty string means "not present" here, so it is never written; this pairs with Text, whose
  // result starts as an empty string.
  if (!value.empty()) j[key] = value;
}

// Copies the strings in order; an empty list still yields [] rather than null, which is how
// present-but-empty lists are told apart from absent ones.
Json ListJson(const StringList& list) {
  Json arr = Json::array();
  for (const auto& s : list) arr.push_back(s);
  return arr;
}

// T must provide a const ToJson; each element becomes one nested object in the array, in vector
// order.
template <typename T>
Json RecordListJson(const std::vector<T>& list) {
  Json arr = Json::array();
  for (const auto& item : list) arr.push_back(item.ToJson());
  return arr;
}

// Non-optional list: null when absent, [] when empty.
void PutList(Json& j, const char* key, const std::optional<StringList>& list) {
  // The key is always written, unlike PutOptList: nullopt gives "primary": null and an engaged
  // empty list gives "primary": [].
  j[key] = list ? ListJson(*list) : Json(nullptr);
}

// Optional list: left out when absent.
void PutOptList(Json& j, const char* key, const std::optional<StringList>& list) {
  // An engaged but empty list is still written as [], so only a disengaged optional drops the key.
  if (list) j[key] = ListJson(*list);
}

// Optional record: left out when absent.
template <typename T>
void PutOptRecord(Json& j, const char* key, const std::optional<T>& rec) {
  // An engaged record is written in full even when all its fields hold defaults; only a disengaged
  // optional omits the key.
  if (rec) j[key] = rec->ToJson();
}

void PutOptInt(Json& j, const char* key, const std::optional<std::int64_t>& v) {
  // An engaged 0 is written as 0; only nullopt omits the key, which keeps absent and zero
  // distinct.
  if (v) j[key] = *v;
}

// ---- Decoding helpers ----

std::string Text(const Json& j, std::string_view key) {
  // The result starts empty and ReadString's outcome is ignored, so a value it does not fill reads
  // as "", the same as a field PutOptText left out.
  std::string out;
  ReadString(j, key, out);
  return out;
}

// The result starts at 0 and ReadInt's return value is ignored, so an unfilled field decodes as 0
// and cannot be told apart from a real 0; OptInt keeps that difference.
std::int64_t Int(const Json& j, std::string_view key) {
  std::int64_t out = 0;
  ReadInt(j, key, out);
  return out;
}

std::optional<std::int64_t> OptInt(const Json& j, std::string_view key) {
  std::int64_t out = 0;
  // Presence is decided only by ReadInt's return value, so a missing member gives nullopt while an
  // explicit 0 gives 0.
  if (!ReadInt(j, key, out)) return std::nullopt;
  return out;
}

std::optional<StringList> OptList(const Json& j, std::string_view key) {
  StringList out;
  // A false from ReadStringList yields nullopt rather than an empty list, so PutOptList and
  // PutList output round-trips with absent and [] kept apart.
  if (!ReadStringList(j, key, out)) return std::nullopt;
  return out;
}

// A non-optional record: an empty record when missing or mistyped.
template <typename T>
T Record(const Json& j, std::string_view key) {
  // Any found member is passed to T::FromJson whatever its Json type; only a missing key falls
  // back to a default-constructed T.
  const Json* v = FindKey(j, key);
  return v != nullptr ? T::FromJson(*v) : T{};
}

// An optional record: absent unless the member is a JSON object.
template <typename T>
std::optional<T> OptRecord(const Json& j, std::string_view key) {
  const Json* v = FindKey(j, key);
  // A null member also yields nullopt, so "cr-policy": null, as written by OverlayInfo::ToJson,
  // reads back as absent.
  if (v == nullptr || !v->is_object()) return std::nullopt;
  return T::FromJson(*v);
}

// A list of records: absent unless the member is an array; elements that are
// not objects decode as empty records.
template <typename T>
std::optional<std::vector<T>> OptRecordList(const Json& j, std::string_view key) {
  const Json* v = FindKey(j, key);
  // A member that is not an array, including null, gives nullopt; this is how "channel-list": null
  // from ServiceInfo::ToJson returns to absent.
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<T> out;
  // Reserving the array's size avoids regrowth, since exactly one record is appended per element.
  out.reserve(v->size());
  // Each element is handed to T::FromJson whatever its type, so the result always has as many
  // records as the array has elements.
  for (const auto& item : *v) out.push_back(T::FromJson(item));
  return out;
}

}  // namespace

// Keeps only the text before the first ';'. For example "p1;tab2" gives "p1", "p1" with no ';' is
// returned whole, and ";x" gives an empty string.
std::string OriginId(const std::string& peerId) {
  auto pos = peerId.find(';');
  return pos == std::string::npos ? peerId : peerId.substr(0, pos);
}

// ---- PeerAuth ----

Json PeerAuth::ToJson() const {
  // Both keys are always written, even when empty, unlike the optional texts of OverlayAuth.
  Json j = Json::object();
  j["password"] = Password;
  j["public-key"] = PublicKey;
  return j;
}

PeerAuth PeerAuth::FromJson(const Json& j) {
  PeerAuth r;
  r.Password = Text(j, "password");
  r.PublicKey = Text(j, "public-key");
  return r;
}

// ---- OverlayAuth ----

Json OverlayAuth::ToJson() const {
  Json j = Json::object();
  // "type" is always written, while the two keys appear only when non-empty and "peerlist" only
  // when the optional list is engaged.
  j["type"] = Type;
  PutOptText(j, "admin_key", AdminKey);
  PutOptText(j, "access_key", AccessKey);
  PutOptList(j, "peerlist", PeerList);
  return j;
}

OverlayAuth OverlayAuth::FromJson(const Json& j) {
  OverlayAuth r;
  r.Type = Text(j, "type");
  r.AdminKey = Text(j, "admin_key");
  r.AccessKey = Text(j, "access_key");
  // PeerList stays optional so an absent list round-trips as absent rather than turning into [].
  r.PeerList = OptList(j, "peerlist");
  return r;
}

// ---- CrPolicy ----

Json CrPolicy::ToJson() const {
  Json j = Json::object();
  // All three members are always written under these exact key names; the decoder below must use
  // the same spellings.
  j["mN_Cache"] = MNCache;
  j["mD_Cache"] = MDCache;
  j["recovery-by"] = RecoveryBy;
  return j;
}

CrPolicy CrPolicy::FromJson(const Json& j) {
  CrPolicy r;
  // Both cache values go through Int, so a missing value decodes as 0.
  r.MNCache = Int(j, "mN_Cache");
  r.MDCache = Int(j, "mD_Cache");
  r.RecoveryBy = Text(j, "recovery-by");
  return r;
}

// ---- Channel attributes ----

Json ChannelAttributeVideoFeature::ToJson() const {
  // All eight fields are written as text, even when empty; nothing here is treated as optional.
  Json j = Json::object();
  j["target"] = Target;
  j["mode"] = Mode;
  j["resolution"] = Resolution;
  j["frame-rate"] = FrameRate;
  j["keypoints-type"] = KeypointsType;
  j["model-uri"] = ModelUri;
  j["hash"] = Hash;
  j["dimension"] = Dimension;
  return j;
}

ChannelAttributeVideoFeature ChannelAttributeVideoFeature::FromJson(const Json& j) {
  ChannelAttributeVideoFeature r;
  // Every field is read with Text, so frame rate, resolution and dimension stay strings and are
  // not parsed as numbers.
  r.Target = Text(j, "target");
  r.Mode = Text(j, "mode");
  r.Resolution = Text(j, "resolution");
  r.FrameRate = Text(j, "frame-rate");
  r.KeypointsType = Text(j, "keypoints-type");
  r.ModelUri = Text(j, "model-uri");
  r.Hash = Text(j, "hash");
  r.Dimension = Text(j, "dimension");
  return r;
}

// Rate and bitrate are kept as text on both sides, matching the decoder below.
Json ChannelAttributeAudio::ToJson() const {
  Json j = Json::object();
  j["codec"] = Codec;
  j["sample-rate"] = SampleRate;
  j["bitrate"] = Bitrate;
  j["channel-type"] = ChannelType;
  return j;
}

ChannelAttributeAudio ChannelAttributeAudio::FromJson(const Json& j) {
  ChannelAttributeAudio r;
  r.Codec = Text(j, "codec");
  r.SampleRate = Text(j, "sample-rate");
  r.Bitrate = Text(j, "bitrate");
  r.ChannelType = Text(j, "channel-type");
  return r;
}

// Both keys are always written, even when empty.
Json ChannelAttributeText::ToJson() const {
  Json j = Json::object();
  j["format"] = Format;
  j["encoding"] = Encoding;
  return j;
}

ChannelAttributeText ChannelAttributeText::FromJson(const Json& j) {
  ChannelAttributeText r;
  r.Format = Text(j, "format");
  r.Encoding = Text(j, "encoding");
  return r;
}

namespace {

// JSON form of an attribute; nullopt when absent.
std::optional<Json> AttributeJson(const ChannelAttributeValue& attr) {
  // Maps each alternative to Json: the empty alternative gives nullopt, a raw Json (as stored by
  // ChannelInfo::FromJson) passes through unchanged, and a typed record uses its ToJson. This lets
  // encoding and ConvertChannelAttribute handle raw and typed attributes alike.
  return std::visit(
      [](const auto& a) -> std::optional<Json> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, std::monostate>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<A, Json>) {
          return a;
        } else {
          return a.ToJson();
        }
      },
      attr);
}

}  // namespace

// ---- ChannelInfo ----

Json ChannelInfo::ToJson() const {
  Json j = Json::object();
  j["channel-id"] = ChannelId;
  j["channel-type"] = ChannelType;
  // The attribute key appears only when AttributeJson yields a value, so an empty attribute leaves
  // it out.
  if (auto attr = AttributeJson(ChannelAttribute)) j["channel-attribute"] = std::move(*attr);
  PutOptList(j, "source-list", SourceList);
  return j;
}

ChannelInfo ChannelInfo::FromJson(const Json& j) {
  ChannelInfo r;
  r.ChannelId = Text(j, "channel-id");
  r.ChannelType = Text(j, "channel-type");
  // A missing or null attribute leaves ChannelAttribute default-constructed; any other value is
  // kept as raw Json until ConvertChannelAttribute turns it into a typed record.
  if (const Json* a = FindKey(j, "channel-attribute"); a != nullptr && !a->is_null()) {
    r.ChannelAttribute = *a;
  }
  r.SourceList = OptList(j, "source-list");
  return r;
}

// Meant to run after decoding, since FromJson leaves attributes raw. An already typed attribute is
// turned back into Json and decoded again, so a second call gives the same result. For example a
// channel of type "audio" with {"codec":"opus"} becomes a ChannelAttributeAudio whose Codec is
// "opus"; any channel type other than the three tested keeps its raw Json.
void ConvertChannelAttribute(std::vector<ChannelInfo>& channels) {
  for (auto& ch : channels) {
    auto attr = AttributeJson(ch.ChannelAttribute);
    // Channels without an attribute are skipped, so no empty typed record is made for them.
    if (!attr) continue;
    // A non-object attribute has no members: FromJson of it gives a record
    // whose texts are all "".
    if (ch.ChannelType == "video/feature") {
      ch.ChannelAttribute = ChannelAttributeVideoFeature::FromJson(*attr);
    } else if (ch.ChannelType == "audio") {
      ch.ChannelAttribute = ChannelAttributeAudio::FromJson(*attr);
    } else if (ch.ChannelType == "text") {
      ch.ChannelAttribute = ChannelAttributeText::FromJson(*attr);
    }
  }
}

// A nullopt list is left alone; this overload lets callers pass ServiceInfo::ChannelList directly.
void ConvertChannelAttribute(std::optional<std::vector<ChannelInfo>>& channels) {
  if (channels) ConvertChannelAttribute(*channels);
}

// ---- ServiceInfo ----

Json ServiceInfo::ToJson() const {
  Json j = Json::object();
  // All four texts are optional and dropped when empty, so a ServiceInfo with nothing set encodes
  // as just "channel-list": null.
  PutOptText(j, "start-datetime", StartDatetime);
  PutOptText(j, "end-datetime", EndDatetime);
  PutOptText(j, "title", Title);
  PutOptText(j, "description", Description);
  PutOptList(j, "source-list", SourceList);
  PutOptList(j, "block-list", BlockList);
  // Unlike the source and block lists, "channel-list" is always written: null when absent, else an
  // array of channel records.
  j["channel-list"] = ChannelList ? RecordListJson(*ChannelList) : Json(nullptr);
  return j;
}

ServiceInfo ServiceInfo::FromJson(const Json& j) {
  ServiceInfo r;
  r.StartDatetime = Text(j, "start-datetime");
  r.EndDatetime = Text(j, "end-datetime");
  r.Title = Text(j, "title");
  r.Description = Text(j, "description");
  r.SourceList = OptList(j, "source-list");
  r.BlockList = OptList(j, "block-list");
  // Attributes of the decoded channels are still raw Json at this point; ConvertChannelAttribute
  // must be applied to type them.
  r.ChannelList = OptRecordList<ChannelInfo>(j, "channel-list");
  return r;
}

// ---- PeerInfo, OverlayStatus, CostMap, PeerStatus ----

Json PeerInfo::ToJson() const {
  Json j = Json::object();
  j["peer-id"] = PeerId;
  j["address"] = Address;
  j["auth"] = Auth.ToJson();
  // ticket-id is always written, even when 0, unlike the optional ticket-id of
  // HybridOverlayJoinPeer.
  j["ticket-id"] = TicketId;
  PutOptText(j, "display-name", DisplayName);
  return j;
}

PeerInfo PeerInfo::FromJson(const Json& j) {
  PeerInfo r;
  r.PeerId = Text(j, "peer-id");
  r.Address = Text(j, "address");
  // Record gives a default PeerAuth when "auth" is missing, so callers always get a usable Auth.
  r.Auth = Record<PeerAuth>(j, "auth");
  r.TicketId = Int(j, "ticket-id");
  r.DisplayName = Text(j, "display-name");
  return r;
}

Json OverlayStatus::ToJson() const {
  Json j = Json::object();
  j["num_peers"] = NumPeers;
  // An empty peer list is left out entirely; on decode a missing list leaves PeerInfoList empty,
  // so empty and absent collapse into one state.
  if (!PeerInfoList.empty()) j["peer_info_list"] = RecordListJson(PeerInfoList);
  j["status"] = Status;
  return j;
}

OverlayStatus OverlayStatus::FromJson(const Json& j) {
  OverlayStatus r;
  r.NumPeers = Int(j, "num_peers");
  // Only an array member replaces the default empty PeerInfoList.
  if (auto list = OptRecordList<PeerInfo>(j, "peer_info_list")) r.PeerInfoList = std::move(*list);
  r.Status = Text(j, "status");
  return r;
}

Json CostMap::ToJson() const {
  Json j = Json::object();
  // PutList keeps all three keys present, using null for a disengaged list and [] for an empty
  // one.
  PutList(j, "primary", Primary);
  PutList(j, "outgoing_candidate", OutgoingCandidate);
  PutList(j, "incoming_candidate", IncomingCandidate);
  return j;
}

CostMap CostMap::FromJson(const Json& j) {
  CostMap r;
  r.Primary = OptList(j, "primary");
  r.OutgoingCandidate = OptList(j, "outgoing_candidate");
  r.IncomingCandidate = OptList(j, "incoming_candidate");
  return r;
}

Json PeerStatus::ToJson() const {
  Json j = Json::object();
  j["num_primary"] = NumPrimary;
  j["num_out_candidate"] = NumOutCandidate;
  j["num_in_candidate"] = NumInCandidate;
  // The cost map is always nested, even when its lists are absent, so "costmap" is never missing
  // from the output.
  j["costmap"] = CostMap.ToJson();
  return j;
}

PeerStatus PeerStatus::FromJson(const Json& j) {
  PeerStatus r;
  r.NumPrimary = Int(j, "num_primary");
  r.NumOutCandidate = Int(j, "num_out_candidate");
  r.NumInCandidate = Int(j, "num_in_candidate");
  // The record type is qualified because the member CostMap hides the type name inside this
  // method; the same applies to the navo:: qualified CrPolicy and ServiceInfo below.
  r.CostMap = Record<navo::CostMap>(j, "costmap");
  return r;
}

// ---- Creation ----

Json HybridOverlayCreationOverlay::ToJson() const {
  Json j = Json::object();
  j["title"] = Title;
  j["type"] = Type;
  j["sub-type"] = SubType;
  j["owner-id"] = OwnerId;
  // Description is optional text, while title, type, sub-type and owner-id are always written even
  // when empty.
  PutOptText(j, "description", Description);
  j["heartbeat-interval"] = HeartbeatInterval;
  j["heartbeat-timeout"] = HeartbeatTimeout;
  j["auth"] = Auth.ToJson();
  // cr-policy is left out when disengaged, but service-info and auth are always nested.
  PutOptRecord(j, "cr-policy", CrPolicy);
  j["service-info"] = ServiceInfo.ToJson();
  return j;
}

HybridOverlayCreationOverlay HybridOverlayCreationOverlay::FromJson(const Json& j) {
  HybridOverlayCreationOverlay r;
  r.Title = Text(j, "title");
  r.Type = Text(j, "type");
  r.SubType = Text(j, "sub-type");
  r.OwnerId = Text(j, "owner-id");
  r.Description = Text(j, "description");
  r.HeartbeatInterval = Int(j, "heartbeat-interval");
  r.HeartbeatTimeout = Int(j, "heartbeat-timeout");
  // auth and service-info are required here, so Record supplies defaults when they are missing,
  // while cr-policy stays absent unless it is an object.
  r.Auth = Record<OverlayAuth>(j, "auth");
  r.CrPolicy = OptRecord<navo::CrPolicy>(j, "cr-policy");
  r.ServiceInfo = Record<navo::ServiceInfo>(j, "service-info");
  return r;
}

Json HybridOverlayCreation::ToJson() const {
  Json j = Json::object();
  j["overlay"] = Overlay.ToJson();
  return j;
}

HybridOverlayCreation HybridOverlayCreation::FromJson(const Json& j) {
  HybridOverlayCreation r;
  r.Overlay = Record<HybridOverlayCreationOverlay>(j, "overlay");
  return r;
}

Json HybridOverlayCreationResponseOverlayInfo::ToJson() const {
  Json j = Json::object();
  j["overlay-id"] = OverlayId;
  j["type"] = Type;
  j["sub-type"] = SubType;
  j["owner-id"] = OwnerId;
  j["heartbeat-interval"] = HeartbeatInterval;
  j["heartbeat-timeout"] = HeartbeatTimeout;
  // Unlike the creation request, auth is optional in the response and only written when engaged.
  PutOptRecord(j, "auth", Auth);
  PutOptRecord(j, "cr-policy", CrPolicy);
  j["service-info"] = ServiceInfo.ToJson();
  return j;
}

HybridOverlayCreationResponseOverlayInfo HybridOverlayCreationResponseOverlayInfo::FromJson(
    const Json& j) {
  HybridOverlayCreationResponseOverlayInfo r;
  r.OverlayId = Text(j, "overlay-id");
  r.Type = Text(j, "type");
  r.SubType = Text(j, "sub-type");
  r.OwnerId = Text(j, "owner-id");
  r.HeartbeatInterval = Int(j, "heartbeat-interval");
  r.HeartbeatTimeout = Int(j, "heartbeat-timeout");
  // OptRecord keeps a missing or non-object "auth" as nullopt instead of a default OverlayAuth.
  r.Auth = OptRecord<OverlayAuth>(j, "auth");
  r.CrPolicy = OptRecord<navo::CrPolicy>(j, "cr-policy");
  r.ServiceInfo = Record<navo::ServiceInfo>(j, "service-info");
  return r;
}

Json HybridOverlayCreationResponse::ToJson() const {
  Json j = Json::object();
  j["overlay"] = OverlayInfo.ToJson();
  return j;
}

HybridOverlayCreationResponse HybridOverlayCreationResponse::FromJson(const Json& j) {
  HybridOverlayCreationResponse r;
  r.OverlayInfo = Record<HybridOverlayCreationResponseOverlayInfo>(j, "overlay");
  return r;
}

// ---- Query ----

Json HybridOverlayQueryResponseOverlay::ToJson() const {
  Json j = Json::object();
  j["overlay-id"] = OverlayId;
  j["title"] = Title;
  j["type"] = Type;
  j["sub-type"] = SubType;
  j["owner-id"] = OwnerId;
  j["status"] = Status.ToJson();
  // description is dropped when empty, but status, auth and service-info are always nested.
  PutOptText(j, "description", Description);
  j["auth"] = Auth.ToJson();
  PutOptRecord(j, "cr-policy", CrPolicy);
  j["service-info"] = ServiceInfo.ToJson();
  return j;
}

HybridOverlayQueryResponseOverlay HybridOverlayQueryResponseOverlay::FromJson(const Json& j) {
  HybridOverlayQueryResponseOverlay r;
  r.OverlayId = Text(j, "overlay-id");
  r.Title = Text(j, "title");
  r.Type = Text(j, "type");
  r.SubType = Text(j, "sub-type");
  r.OwnerId = Text(j, "owner-id");
  r.Status = Record<OverlayStatus>(j, "status");
  r.Description = Text(j, "description");
  r.Auth = Record<OverlayAuth>(j, "auth");
  r.CrPolicy = OptRecord<navo::CrPolicy>(j, "cr-policy");
  r.ServiceInfo = Record<navo::ServiceInfo>(j, "service-info");
  return r;
}

Json HybridOverlayQueryResponse::ToJson() const {
  Json j = Json::object();
  // An absent overlay list is written as null, an empty one as [], matching how OptRecordList
  // reads them back.
  j["overlay"] = Overlay ? RecordListJson(*Overlay) : Json(nullptr);
  return j;
}

HybridOverlayQueryResponse HybridOverlayQueryResponse::FromJson(const Json& j) {
  HybridOverlayQueryResponse r;
  r.Overlay = OptRecordList<HybridOverlayQueryResponseOverlay>(j, "overlay");
  return r;
}

// ---- Join ----

Json HybridOverlayJoinOverlay::ToJson() const {
  Json j = Json::object();
  j["overlay-id"] = OverlayId;
  j["type"] = Type;
  j["sub-type"] = SubType;
  // auth is optional in the join request and omitted when disengaged.
  PutOptRecord(j, "auth", Auth);
  return j;
}

HybridOverlayJoinOverlay HybridOverlayJoinOverlay::FromJson(const Json& j) {
  HybridOverlayJoinOverlay r;
  r.OverlayId = Text(j, "overlay-id");
  r.Type = Text(j, "type");
  r.SubType = Text(j, "sub-type");
  r.Auth = OptRecord<OverlayAuth>(j, "auth");
  return r;
}

Json HybridOverlayJoinPeer::ToJson() const {
  Json j = Json::object();
  j["peer-id"] = PeerId;
  j["address"] = Address;
  j["auth"] = Auth.ToJson();
  // expires and ticket-id are optional ints, so 0 is still sent when engaged; only nullopt omits
  // them.
  PutOptInt(j, "expires", Expires);
  PutOptInt(j, "ticket-id", TicketId);
  PutOptText(j, "display-name", DisplayName);
  return j;
}

HybridOverlayJoinPeer HybridOverlayJoinPeer::FromJson(const Json& j) {
  HybridOverlayJoinPeer r;
  r.PeerId = Text(j, "peer-id");
  r.Address = Text(j, "address");
  r.Auth = Record<PeerAuth>(j, "auth");
  // OptInt keeps a missing expires as nullopt rather than 0.
  r.Expires = OptInt(j, "expires");
  r.TicketId = OptInt(j, "ticket-id");
  r.DisplayName = Text(j, "display-name");
  return r;
}

Json HybridOverlayJoin::ToJson() const {
  Json j = Json::object();
  j["overlay"] = Overlay.ToJson();
  j["peer"] = Peer.ToJson();
  return j;
}

HybridOverlayJoin HybridOverlayJoin::FromJson(const Json& j) {
  HybridOverlayJoin r;
  r.Overlay = Record<HybridOverlayJoinOverlay>(j, "overlay");
  r.Peer = Record<HybridOverlayJoinPeer>(j, "peer");
  return r;
}

Json HybridOverlayJoinResponseOverlay::ToJson() const {
  Json j = Json::object();
  j["overlay-id"] = OverlayId;
  j["type"] = Type;
  j["sub-type"] = SubType;
  j["status"] = Status.ToJson();
  j["heartbeat-interval"] = HeartbeatInterval;
  j["heartbeat-timeout"] = HeartbeatTimeout;
  PutOptRecord(j, "cr-policy", CrPolicy);
  j["service-info"] = ServiceInfo.ToJson();
  return j;
}

HybridOverlayJoinResponseOverlay HybridOverlayJoinResponseOverlay::FromJson(const Json& j) {
  HybridOverlayJoinResponseOverlay r;
  r.OverlayId = Text(j, "overlay-id");
  r.Type = Text(j, "type");
  r.SubType = Text(j, "sub-type");
  r.Status = Record<OverlayStatus>(j, "status");
  r.HeartbeatInterval = Int(j, "heartbeat-interval");
  r.HeartbeatTimeout = Int(j, "heartbeat-timeout");
  r.CrPolicy = OptRecord<navo::CrPolicy>(j, "cr-policy");
  r.ServiceInfo = Record<navo::ServiceInfo>(j, "service-info");
  return r;
}

Json HybridOverlayJoinResponsePeer::ToJson() const {
  Json j = Json::object();
  j["peer-id"] = PeerId;
  j["ticket-id"] = TicketId;
  // In the join response peer, ticket-id and expires are plain ints and always written.
  j["expires"] = Expires;
  PutOptText(j, "display-name", DisplayName);
  return j;
}

HybridOverlayJoinResponsePeer HybridOverlayJoinResponsePeer::FromJson(const Json& j) {
  HybridOverlayJoinResponsePeer r;
  r.PeerId = Text(j, "peer-id");
  r.TicketId = Int(j, "ticket-id");
  r.Expires = Int(j, "expires");
  r.DisplayName = Text(j, "display-name");
  return r;
}

Json HybridOverlayJoinResponse::ToJson() const {
  Json j = Json::object();
  j["rsp-code"] = RspCode;
  j["overlay"] = Overlay.ToJson();
  j["peer"] = Peer.ToJson();
  return j;
}

HybridOverlayJoinResponse HybridOverlayJoinResponse::FromJson(const Json& j) {
  HybridOverlayJoinResponse r;
  // A missing rsp-code decodes as 0 through Int.
  r.RspCode = Int(j, "rsp-code");
  r.Overlay = Record<HybridOverlayJoinResponseOverlay>(j, "overlay");
  r.Peer = Record<HybridOverlayJoinResponsePeer>(j, "peer");
  return r;
}

// ---- Modification ----

Json HybridOverlayModificationOverlay::ToJson() const {
  Json j = Json::object();
  j["overlay-id"] = OverlayId;
  // Title and description are optional texts here, while owner-id and auth are always written.
  PutOptText(j, "title", Title);
  j["owner-id"] = OwnerId;
  PutOptText(j, "description", Description);
  j["auth"] = Auth.ToJson();
  // service-info is only included when the modification carries one.
  PutOptRecord(j, "service-info", ServiceInfo);
  return j;
}

HybridOverlayModificationOverlay HybridOverlayModificationOverlay::FromJson(const Json& j) {
  HybridOverlayModificationOverlay r;
  r.OverlayId = Text(j, "overlay-id");
  r.Title = Text(j, "title");
  r.OwnerId = Text(j, "owner-id");
  r.Description = Text(j, "description");
  r.Auth = Record<OverlayAuth>(j, "auth");
  r.ServiceInfo = OptRecord<navo::ServiceInfo>(j, "service-info");
  return r;
}

Json HybridOverlayModificationOwnership::ToJson() const {
  Json j = Json::object();
  // Both fields are optional texts, so an engaged Ownership with both empty encodes as {}.
  PutOptText(j, "owner-id", OwnerId);
  PutOptText(j, "admin-key", AdminKey);
  return j;
}

HybridOverlayModificationOwnership HybridOverlayModificationOwnership::FromJson(const Json& j) {
  HybridOverlayModificationOwnership r;
  r.OwnerId = Text(j, "owner-id");
  r.AdminKey = Text(j, "admin-key");
  return r;
}

Json HybridOverlayModification::ToJson() const {
  Json j = Json::object();
  j["rsp-code"] = RspCode;
  j["overlay"] = Overlay.ToJson();
  PutOptRecord(j, "ownership", Ownership);
  return j;
}

HybridOverlayModification HybridOverlayModification::FromJson(const Json& j) {
  HybridOverlayModification r;
  r.RspCode = Int(j, "rsp-code");
  r.Overlay = Record<HybridOverlayModificationOverlay>(j, "overlay");
  // A non-object "ownership" member decodes as absent rather than as an empty Ownership.
  r.Ownership = OptRecord<HybridOverlayModificationOwnership>(j, "ownership");
  return r;
}

// ---- Removal ----

Json HybridOverlayRemovalOverlay::ToJson() const {
  Json j = Json::object();
  j["overlay-id"] = OverlayId;
  j["owner-id"] = OwnerId;
  // All three members are always written; auth is a required nested record in a removal request.
  j["auth"] = Auth.ToJson();
  return j;
}

HybridOverlayRemovalOverlay HybridOverlayRemovalOverlay::FromJson(const Json& j) {
  HybridOverlayRemovalOverlay r;
  r.OverlayId = Text(j, "overlay-id");
  r.OwnerId = Text(j, "owner-id");
  r.Auth = Record<OverlayAuth>(j, "auth");
  return r;
}

Json HybridOverlayRemoval::ToJson() const {
  Json j = Json::object();
  j["overlay"] = Overlay.ToJson();
  return j;
}

HybridOverlayRemoval HybridOverlayRemoval::FromJson(const Json& j) {
  HybridOverlayRemoval r;
  r.Overlay = Record<HybridOverlayRemovalOverlay>(j, "overlay");
  return r;
}

Json HybridOverlayRemovalResponseOverlay::ToJson() const {
  Json j = Json::object();
  j["overlay-id"] = OverlayId;
  return j;
}

HybridOverlayRemovalResponseOverlay HybridOverlayRemovalResponseOverlay::FromJson(const Json& j) {
  HybridOverlayRemovalResponseOverlay r;
  r.OverlayId = Text(j, "overlay-id");
  return r;
}

Json HybridOverlayRemovalResponse::ToJson() const {
  Json j = Json::object();
  j["rsp-code"] = RspCode;
  j["overlay"] = Overlay.ToJson();
  return j;
}

HybridOverlayRemovalResponse HybridOverlayRemovalResponse::FromJson(const Json& j) {
  HybridOverlayRemovalResponse r;
  r.RspCode = Int(j, "rsp-code");
  r.Overlay = Record<HybridOverlayRemovalResponseOverlay>(j, "overlay");
  return r;
}

// ---- Leave ----

Json HybridOverlayLeaveOverlay::ToJson() const {
  Json j = Json::object();
  j["overlay-id"] = OverlayId;
  // auth is optional and dropped when disengaged.
  PutOptRecord(j, "auth", Auth);
  return j;
}

HybridOverlayLeaveOverlay HybridOverlayLeaveOverlay::FromJson(const Json& j) {
  HybridOverlayLeaveOverlay r;
  r.OverlayId = Text(j, "overlay-id");
  r.Auth = OptRecord<OverlayAuth>(j, "auth");
  return r;
}

Json HybridOverlayLeavePeer::ToJson() const {
  Json j = Json::object();
  j["peer-id"] = PeerId;
  // The peer's auth is optional too; only peer-id is always written.
  PutOptRecord(j, "auth", Auth);
  return j;
}

HybridOverlayLeavePeer HybridOverlayLeavePeer::FromJson(const Json& j) {
  HybridOverlayLeavePeer r;
  r.PeerId = Text(j, "peer-id");
  r.Auth = OptRecord<PeerAuth>(j, "auth");
  return r;
}

Json HybridOverlayLeave::ToJson() const {
  Json j = Json::object();
  j["overlay"] = Overlay.ToJson();
  j["peer"] = Peer.ToJson();
  return j;
}

HybridOverlayLeave HybridOverlayLeave::FromJson(const Json& j) {
  HybridOverlayLeave r;
  r.Overlay = Record<HybridOverlayLeaveOverlay>(j, "overlay");
  r.Peer = Record<HybridOverlayLeavePeer>(j, "peer");
  return r;
}

Json HybridOverlayLeaveResponseOverlay::ToJson() const {
  Json j = Json::object();
  j["overlay-id"] = OverlayId;
  return j;
}

HybridOverlayLeaveResponseOverlay HybridOverlayLeaveResponseOverlay::FromJson(const Json& j) {
  HybridOverlayLeaveResponseOverlay r;
  r.OverlayId = Text(j, "overlay-id");
  return r;
}

Json HybridOverlayLeaveResponse::ToJson() const {
  Json j = Json::object();
  j["rsp-code"] = RspCode;
  j["overlay"] = Overlay.ToJson();
  return j;
}

HybridOverlayLeaveResponse HybridOverlayLeaveResponse::FromJson(const Json& j) {
  HybridOverlayLeaveResponse r;
  r.RspCode = Int(j, "rsp-code");
  r.Overlay = Record<HybridOverlayLeaveResponseOverlay>(j, "overlay");
  return r;
}

// ---- Refresh ----

Json HybridOverlayRefreshOverlay::ToJson() const {
  Json j = Json::object();
  j["overlay-id"] = OverlayId;
  PutOptRecord(j, "auth", Auth);
  return j;
}

HybridOverlayRefreshOverlay HybridOverlayRefreshOverlay::FromJson(const Json& j) {
  HybridOverlayRefreshOverlay r;
  r.OverlayId = Text(j, "overlay-id");
  r.Auth = OptRecord<OverlayAuth>(j, "auth");
  return r;
}

Json HybridOverlayRefreshPeer::ToJson() const {
  Json j = Json::object();
  j["peer-id"] = PeerId;
  j["address"] = Address;
  j["auth"] = Auth.ToJson();
  // expires is optional and omitted when nullopt, while auth is always nested.
  PutOptInt(j, "expires", Expires);
  return j;
}

HybridOverlayRefreshPeer HybridOverlayRefreshPeer::FromJson(const Json& j) {
  HybridOverlayRefreshPeer r;
  r.PeerId = Text(j, "peer-id");
  r.Address = Text(j, "address");
  r.Auth = Record<PeerAuth>(j, "auth");
  r.Expires = OptInt(j, "expires");
  return r;
}

Json HybridOverlayRefresh::ToJson() const {
  Json j = Json::object();
  j["overlay"] = Overlay.ToJson();
  j["peer"] = Peer.ToJson();
  return j;
}

HybridOverlayRefresh HybridOverlayRefresh::FromJson(const Json& j) {
  HybridOverlayRefresh r;
  r.Overlay = Record<HybridOverlayRefreshOverlay>(j, "overlay");
  r.Peer = Record<HybridOverlayRefreshPeer>(j, "peer");
  return r;
}

Json HybridOverlayRefreshResponsePeer::ToJson() const {
  Json j = Json::object();
  j["peer-id"] = PeerId;
  // Both fields are always written, so expires is 0 when never set.
  j["expires"] = Expires;
  return j;
}

HybridOverlayRefreshResponsePeer HybridOverlayRefreshResponsePeer::FromJson(const Json& j) {
  HybridOverlayRefreshResponsePeer r;
  r.PeerId = Text(j, "peer-id");
  r.Expires = Int(j, "expires");
  return r;
}

Json HybridOverlayRefreshResponse::ToJson() const {
  Json j = Json::object();
  j["overlay"] = Overlay.ToJson();
  j["peer"] = Peer.ToJson();
  return j;
}

HybridOverlayRefreshResponse HybridOverlayRefreshResponse::FromJson(const Json& j) {
  HybridOverlayRefreshResponse r;
  // The response reuses HybridOverlayRefreshOverlay for its overlay part, so it can carry an
  // optional auth like the request.
  r.Overlay = Record<HybridOverlayRefreshOverlay>(j, "overlay");
  r.Peer = Record<HybridOverlayRefreshResponsePeer>(j, "peer");
  return r;
}

// ---- Report ----

Json HybridOverlayReportOverlay::ToJson() const {
  Json j = Json::object();
  j["overlay-id"] = OverlayId;
  return j;
}

HybridOverlayReportOverlay HybridOverlayReportOverlay::FromJson(const Json& j) {
  HybridOverlayReportOverlay r;
  r.OverlayId = Text(j, "overlay-id");
  return r;
}

Json HybridOverlayReportPeer::ToJson() const {
  Json j = Json::object();
  j["peer-id"] = PeerId;
  j["auth"] = Auth.ToJson();
  return j;
}

HybridOverlayReportPeer HybridOverlayReportPeer::FromJson(const Json& j) {
  HybridOverlayReportPeer r;
  r.PeerId = Text(j, "peer-id");
  r.Auth = Record<PeerAuth>(j, "auth");
  return r;
}

Json HybridOverlayReport::ToJson() const {
  Json j = Json::object();
  j["overlay"] = Overlay.ToJson();
  j["peer"] = Peer.ToJson();
  // status is always nested, including its cost map.
  j["status"] = Status.ToJson();
  return j;
}

HybridOverlayReport HybridOverlayReport::FromJson(const Json& j) {
  HybridOverlayReport r;
  r.Overlay = Record<HybridOverlayReportOverlay>(j, "overlay");
  r.Peer = Record<HybridOverlayReportPeer>(j, "peer");
  r.Status = Record<PeerStatus>(j, "status");
  return r;
}

Json HybridOverlayReportResponse::ToJson() const {
  Json j = Json::object();
  j["overlay"] = Overlay.ToJson();
  return j;
}

HybridOverlayReportResponse HybridOverlayReportResponse::FromJson(const Json& j) {
  HybridOverlayReportResponse r;
  // The report response reuses the report's overlay record, holding only the overlay id.
  r.Overlay = Record<HybridOverlayReportOverlay>(j, "overlay");
  return r;
}

// ---- User query ----

Json HybridOverlayUserQuery::ToJson() const {
  Json j = Json::object();
  j["overlay-id"] = OverlayId;
  j["peer-id"] = PeerId;
  return j;
}

HybridOverlayUserQuery HybridOverlayUserQuery::FromJson(const Json& j) {
  HybridOverlayUserQuery r;
  r.OverlayId = Text(j, "overlay-id");
  r.PeerId = Text(j, "peer-id");
  return r;
}

Json HybridOverlayUserQueryResponsePeer::ToJson() const {
  Json j = Json::object();
  j["peer-id"] = PeerId;
  // auth and display-name are both optional in the user query response peer.
  PutOptRecord(j, "auth", Auth);
  PutOptText(j, "display-name", DisplayName);
  return j;
}

HybridOverlayUserQueryResponsePeer HybridOverlayUserQueryResponsePeer::FromJson(const Json& j) {
  HybridOverlayUserQueryResponsePeer r;
  r.PeerId = Text(j, "peer-id");
  r.Auth = OptRecord<PeerAuth>(j, "auth");
  r.DisplayName = Text(j, "display-name");
  return r;
}

Json HybridOverlayUserQueryResponse::ToJson() const {
  Json j = Json::object();
  j["rsp-code"] = RspCode;
  j["peer"] = Peer.ToJson();
  return j;
}

HybridOverlayUserQueryResponse HybridOverlayUserQueryResponse::FromJson(const Json& j) {
  HybridOverlayUserQueryResponse r;
  r.RspCode = Int(j, "rsp-code");
  r.Peer = Record<HybridOverlayUserQueryResponsePeer>(j, "peer");
  return r;
}

// ---- OverlayInfo ----

Json OverlayInfo::ToJson() const {
  Json j = Json::object();
  j["overlay-id"] = OverlayId;
  j["title"] = Title;
  j["type"] = Type;
  j["sub-type"] = SubType;
  j["owner-id"] = OwnerId;
  // Unlike the request records, description is always written here, even when empty.
  j["description"] = Description;
  j["heartbeat-interval"] = HeartbeatInterval;
  j["heartbeat-timeout"] = HeartbeatTimeout;
  j["auth"] = Auth.ToJson();
  // An absent policy is written as null rather than left out; OptRecord reads that null back as
  // nullopt.
  j["cr-policy"] = CrPolicy ? CrPolicy->ToJson() : Json(nullptr);
  j["status"] = Status.ToJson();
  j["service-info"] = ServiceInfo.ToJson();
  return j;
}

OverlayInfo OverlayInfo::FromJson(const Json& j) {
  OverlayInfo r;
  r.OverlayId = Text(j, "overlay-id");
  r.Title = Text(j, "title");
  r.Type = Text(j, "type");
  r.SubType = Text(j, "sub-type");
  r.OwnerId = Text(j, "owner-id");
  r.Description = Text(j, "description");
  r.HeartbeatInterval = Int(j, "heartbeat-interval");
  r.HeartbeatTimeout = Int(j, "heartbeat-timeout");
  r.Auth = Record<OverlayAuth>(j, "auth");
  r.CrPolicy = OptRecord<navo::CrPolicy>(j, "cr-policy");
  r.Status = Record<OverlayStatus>(j, "status");
  r.ServiceInfo = Record<navo::ServiceInfo>(j, "service-info");
  return r;
}

// Fills the fields known at creation time and leaves OverlayId untouched; a null source is
// ignored.
void OverlayInfo::Copy(const HybridOverlayCreationOverlay* src) {
  if (src == nullptr) return;
  Title = src->Title;
  Type = src->Type;
  SubType = src->SubType;
  // The owner id is cut at the first ';' through OriginId, for example "p1;tab2" becomes "p1".
  OwnerId = OriginId(src->OwnerId);
  Description = src->Description;
  HeartbeatInterval = src->HeartbeatInterval;
  HeartbeatTimeout = src->HeartbeatTimeout;
  Auth = src->Auth;
  CrPolicy = src->CrPolicy;
  ServiceInfo = src->ServiceInfo;
}

// Only ServiceInfo and OverlayId are taken; ServiceInfo replaces the one copied from the creation
// request, so the response is meant to be applied after it.
void OverlayInfo::Copy(const HybridOverlayCreationResponseOverlayInfo* src) {
  if (src == nullptr) return;
  ServiceInfo = src->ServiceInfo;
  OverlayId = src->OverlayId;
}

// Takes only the heartbeat values, status and service info; title, type, owner and auth keep
// whatever an earlier Copy set.
void OverlayInfo::Copy(const HybridOverlayJoinResponseOverlay* src) {
  if (src == nullptr) return;
  HeartbeatInterval = src->HeartbeatInterval;
  HeartbeatTimeout = src->HeartbeatTimeout;
  Status = src->Status;
  ServiceInfo = src->ServiceInfo;
}

void OverlayInfo::Copy(const HybridOverlayQueryResponseOverlay* src) {
  if (src == nullptr) return;
  OverlayId = src->OverlayId;
  // The service-info title wins when non-empty. For example "" and "Lobby" give "Lobby"; if both
  // are empty, Title becomes "".
  Title = !src->ServiceInfo.Title.empty() ? src->ServiceInfo.Title : src->Title;
  // An empty optional text counts as not present.
  if (!src->ServiceInfo.Description.empty()) {
    Description = src->ServiceInfo.Description;
  } else if (!src->Description.empty()) {
    Description = src->Description;
  }
  Type = src->Type;
  SubType = src->SubType;
  // The owner id is trimmed by OriginId, as in the creation Copy.
  OwnerId = OriginId(src->OwnerId);
  Status = src->Status;
  Auth = src->Auth;
  // CrPolicy is copied as an optional, so a query without a policy clears one set earlier.
  CrPolicy = src->CrPolicy;
  ServiceInfo = src->ServiceInfo;
}

// ---- Plain renderings ----

std::string ToPlain(const HybridOverlayLeaveResponse& rsp) {
  // The doubled braces are literal braces in fmt; for example rsp-code 200 and overlay-id "ov1"
  // give "{rsp-code:200 overlay-id:ov1}".
  return fmt::format("{{rsp-code:{} overlay-id:{}}}", rsp.RspCode, rsp.Overlay.OverlayId);
}

std::string ToPlain(const std::optional<HybridOverlayLeaveResponse>& rsp) {
  // A disengaged response renders as "<absent>" instead of an empty record.
  return rsp ? ToPlain(*rsp) : "<absent>";
}

std::string ToPlain(const HybridOverlayRemovalResponse& rsp) {
  // Same layout as the leave response rendering.
  return fmt::format("{{rsp-code:{} overlay-id:{}}}", rsp.RspCode, rsp.Overlay.OverlayId);
}

std::string ToPlain(const std::optional<HybridOverlayRemovalResponse>& rsp) {
  // A disengaged removal response also renders as "<absent>".
  return rsp ? ToPlain(*rsp) : "<absent>";
}

}  // namespace navo
