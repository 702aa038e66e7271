// Overlay records: the JSON records exchanged with the overlay server and the
// overlay, peer and service records kept by the session state.
//
// Encoding contract (ToJson): members in the order declared here, under the
// keys noted beside them. A field marked "optional" is left out when absent
// (std::nullopt) or, for a text, when empty. Every other key is always
// written: an absent list or record as null, an empty list as [], an empty
// text as "". A present but empty optional list is written as [].
//
// Decoding contract (FromJson): keys match exactly or else ignoring ASCII
// case; unknown keys are ignored; a missing, null or mistyped member leaves
// the field empty (0, "", absent; a non-optional record decodes as an empty
// record). A value that is not a JSON object decodes to an empty record.
// Decoding never throws.
//
// Records are values: copying a record copies its lists and nested records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/json.h"

namespace navo {

using StringList = std::vector<std::string>;

// A peer's credentials.
struct PeerAuth {
  std::string Password;   // "password"
  std::string PublicKey;  // "public-key"

  Json ToJson() const;
  static PeerAuth FromJson(const Json& j);
  bool operator==(const PeerAuth&) const = default;
};

// Access rules of an overlay.
struct OverlayAuth {
  std::string Type;                    // "type": "open" or "closed"
  std::string AdminKey;                // "admin_key", optional
  std::string AccessKey;               // "access_key", optional
  std::optional<StringList> PeerList;  // "peerlist", optional

  Json ToJson() const;
  static OverlayAuth FromJson(const Json& j);
  bool operator==(const OverlayAuth&) const = default;
};

// Cache and recovery policy.
struct CrPolicy {
  std::int64_t MNCache = 0;  // "mN_Cache"
  std::int64_t MDCache = 0;  // "mD_Cache"
  std::string RecoveryBy;    // "recovery-by": "push" or "pull"

  Json ToJson() const;
  static CrPolicy FromJson(const Json& j);
  bool operator==(const CrPolicy&) const = default;
};

// Attributes of a "video/feature" channel.
struct ChannelAttributeVideoFeature {
  std::string Target;         // "target"
  std::string Mode;           // "mode"
  std::string Resolution;     // "resolution"
  std::string FrameRate;      // "frame-rate"
  std::string KeypointsType;  // "keypoints-type"
  std::string ModelUri;       // "model-uri"
  std::string Hash;           // "hash"
  std::string Dimension;      // "dimension"

  Json ToJson() const;
  // Members that are missing or not texts are taken as "".
  static ChannelAttributeVideoFeature FromJson(const Json& j);
  bool operator==(const ChannelAttributeVideoFeature&) const = default;
};

// Attributes of an "audio" channel.
struct ChannelAttributeAudio {
  std::string Codec;        // "codec"
  std::string SampleRate;   // "sample-rate"
  std::string Bitrate;      // "bitrate"
  std::string ChannelType;  // "channel-type"

  Json ToJson() const;
  static ChannelAttributeAudio FromJson(const Json& j);
  bool operator==(const ChannelAttributeAudio&) const = default;
};

// Attributes of a "text" channel.
struct ChannelAttributeText {
  std::string Format;    // "format"
  std::string Encoding;  // "encoding"

  Json ToJson() const;
  static ChannelAttributeText FromJson(const Json& j);
  bool operator==(const ChannelAttributeText&) const = default;
};

// A channel attribute: absent (monostate), the generic JSON value as decoded,
// or one of the typed records made by ConvertChannelAttribute.
using ChannelAttributeValue = std::variant<std::monostate, Json, ChannelAttributeVideoFeature,
                                           ChannelAttributeAudio, ChannelAttributeText>;

// One channel of a service.
struct ChannelInfo {
  std::string ChannelId;                   // "channel-id"
  std::string ChannelType;                 // "channel-type"
  ChannelAttributeValue ChannelAttribute;  // "channel-attribute", optional
  std::optional<StringList> SourceList;    // "source-list", optional

  Json ToJson() const;
  // A "channel-attribute" that is present and not null is kept as generic JSON.
  static ChannelInfo FromJson(const Json& j);
  bool operator==(const ChannelInfo&) const = default;
};

// The service carried by an overlay.
struct ServiceInfo {
  std::string StartDatetime;                            // "start-datetime", optional
  std::string EndDatetime;                              // "end-datetime", optional
  std::string Title;                                    // "title", optional
  std::string Description;                              // "description", optional
  std::optional<StringList> SourceList;                 // "source-list", optional
  std::optional<StringList> BlockList;                  // "block-list", optional
  std::optional<std::vector<ChannelInfo>> ChannelList;  // "channel-list" (null when absent)

  Json ToJson() const;
  static ServiceInfo FromJson(const Json& j);
  bool operator==(const ServiceInfo&) const = default;
};

// A peer as the server lists it and as this peer describes itself.
struct PeerInfo {
  std::string PeerId;         // "peer-id"
  std::string Address;        // "address"
  PeerAuth Auth;              // "auth"
  std::int64_t TicketId = 0;  // "ticket-id"
  std::string DisplayName;    // "display-name", optional

  Json ToJson() const;
  static PeerInfo FromJson(const Json& j);
  bool operator==(const PeerInfo&) const = default;
};

struct OverlayStatus {
  std::int64_t NumPeers = 0;           // "num_peers"
  std::vector<PeerInfo> PeerInfoList;  // "peer_info_list", left out when empty
  std::string Status;                  // "status"

  Json ToJson() const;
  static OverlayStatus FromJson(const Json& j);
  bool operator==(const OverlayStatus&) const = default;
};

// Peer ids of this peer's links.
struct CostMap {
  std::optional<StringList> Primary;            // "primary" (null when absent)
  std::optional<StringList> OutgoingCandidate;  // "outgoing_candidate"
  std::optional<StringList> IncomingCandidate;  // "incoming_candidate"

  Json ToJson() const;
  static CostMap FromJson(const Json& j);
  bool operator==(const CostMap&) const = default;
};

struct PeerStatus {
  std::int64_t NumPrimary = 0;       // "num_primary"
  std::int64_t NumOutCandidate = 0;  // "num_out_candidate"
  std::int64_t NumInCandidate = 0;   // "num_in_candidate"
  navo::CostMap CostMap;             // "costmap"

  Json ToJson() const;
  static PeerStatus FromJson(const Json& j);
  bool operator==(const PeerStatus&) const = default;
};

// ---- Creation ----

struct HybridOverlayCreationOverlay {
  std::string Title;                       // "title"
  std::string Type;                        // "type"
  std::string SubType;                     // "sub-type"
  std::string OwnerId;                     // "owner-id"
  std::string Description;                 // "description", left out when empty
  std::int64_t HeartbeatInterval = 0;      // "heartbeat-interval"
  std::int64_t HeartbeatTimeout = 0;       // "heartbeat-timeout"
  OverlayAuth Auth;                        // "auth"
  std::optional<navo::CrPolicy> CrPolicy;  // "cr-policy", optional
  navo::ServiceInfo ServiceInfo;           // "service-info"

  Json ToJson() const;
  static HybridOverlayCreationOverlay FromJson(const Json& j);
  bool operator==(const HybridOverlayCreationOverlay&) const = default;
};

struct HybridOverlayCreation {
  HybridOverlayCreationOverlay Overlay;  // "overlay"

  Json ToJson() const;
  static HybridOverlayCreation FromJson(const Json& j);
  bool operator==(const HybridOverlayCreation&) const = default;
};

struct HybridOverlayCreationResponseOverlayInfo {
  std::string OverlayId;                   // "overlay-id"
  std::string Type;                        // "type"
  std::string SubType;                     // "sub-type"
  std::string OwnerId;                     // "owner-id"
  std::int64_t HeartbeatInterval = 0;      // "heartbeat-interval"
  std::int64_t HeartbeatTimeout = 0;       // "heartbeat-timeout"
  std::optional<OverlayAuth> Auth;         // "auth", optional
  std::optional<navo::CrPolicy> CrPolicy;  // "cr-policy", optional
  navo::ServiceInfo ServiceInfo;           // "service-info"

  Json ToJson() const;
  static HybridOverlayCreationResponseOverlayInfo FromJson(const Json& j);
  bool operator==(const HybridOverlayCreationResponseOverlayInfo&) const = default;
};

struct HybridOverlayCreationResponse {
  HybridOverlayCreationResponseOverlayInfo OverlayInfo;  // "overlay"

  Json ToJson() const;
  static HybridOverlayCreationResponse FromJson(const Json& j);
  bool operator==(const HybridOverlayCreationResponse&) const = default;
};

// ---- Query ----

struct HybridOverlayQueryResponseOverlay {
  std::string OverlayId;                   // "overlay-id"
  std::string Title;                       // "title"
  std::string Type;                        // "type"
  std::string SubType;                     // "sub-type"
  std::string OwnerId;                     // "owner-id"
  OverlayStatus Status;                    // "status"
  std::string Description;                 // "description", optional
  OverlayAuth Auth;                        // "auth"
  std::optional<navo::CrPolicy> CrPolicy;  // "cr-policy", optional
  navo::ServiceInfo ServiceInfo;           // "service-info"

  Json ToJson() const;
  static HybridOverlayQueryResponseOverlay FromJson(const Json& j);
  bool operator==(const HybridOverlayQueryResponseOverlay&) const = default;
};

struct HybridOverlayQueryResponse {
  // "overlay" (null when absent)
  std::optional<std::vector<HybridOverlayQueryResponseOverlay>> Overlay;

  Json ToJson() const;
  static HybridOverlayQueryResponse FromJson(const Json& j);
  bool operator==(const HybridOverlayQueryResponse&) const = default;
};

// ---- Join ----

struct HybridOverlayJoinOverlay {
  std::string OverlayId;            // "overlay-id"
  std::string Type;                 // "type"
  std::string SubType;              // "sub-type"
  std::optional<OverlayAuth> Auth;  // "auth", optional

  Json ToJson() const;
  static HybridOverlayJoinOverlay FromJson(const Json& j);
  bool operator==(const HybridOverlayJoinOverlay&) const = default;
};

struct HybridOverlayJoinPeer {
  std::string PeerId;                    // "peer-id"
  std::string Address;                   // "address"
  PeerAuth Auth;                         // "auth"
  std::optional<std::int64_t> Expires;   // "expires", optional
  std::optional<std::int64_t> TicketId;  // "ticket-id", optional
  std::string DisplayName;               // "display-name", optional

  Json ToJson() const;
  static HybridOverlayJoinPeer FromJson(const Json& j);
  bool operator==(const HybridOverlayJoinPeer&) const = default;
};

struct HybridOverlayJoin {
  HybridOverlayJoinOverlay Overlay;  // "overlay"
  HybridOverlayJoinPeer Peer;        // "peer"

  Json ToJson() const;
  static HybridOverlayJoin FromJson(const Json& j);
  bool operator==(const HybridOverlayJoin&) const = default;
};

struct HybridOverlayJoinResponseOverlay {
  std::string OverlayId;                   // "overlay-id"
  std::string Type;                        // "type"
  std::string SubType;                     // "sub-type"
  OverlayStatus Status;                    // "status"; peer_info_list = peers to connect to
  std::int64_t HeartbeatInterval = 0;      // "heartbeat-interval"
  std::int64_t HeartbeatTimeout = 0;       // "heartbeat-timeout"
  std::optional<navo::CrPolicy> CrPolicy;  // "cr-policy", optional
  navo::ServiceInfo ServiceInfo;           // "service-info"

  Json ToJson() const;
  static HybridOverlayJoinResponseOverlay FromJson(const Json& j);
  bool operator==(const HybridOverlayJoinResponseOverlay&) const = default;
};

struct HybridOverlayJoinResponsePeer {
  std::string PeerId;         // "peer-id"
  std::int64_t TicketId = 0;  // "ticket-id"
  std::int64_t Expires = 0;   // "expires" (seconds granted)
  std::string DisplayName;    // "display-name", optional

  Json ToJson() const;
  static HybridOverlayJoinResponsePeer FromJson(const Json& j);
  bool operator==(const HybridOverlayJoinResponsePeer&) const = default;
};

struct HybridOverlayJoinResponse {
  std::int64_t RspCode = 0;                  // "rsp-code" (the HTTP status after receipt)
  HybridOverlayJoinResponseOverlay Overlay;  // "overlay"
  HybridOverlayJoinResponsePeer Peer;        // "peer"

  Json ToJson() const;
  static HybridOverlayJoinResponse FromJson(const Json& j);
  bool operator==(const HybridOverlayJoinResponse&) const = default;
};

// ---- Modification (request and response) ----

struct HybridOverlayModificationOverlay {
  std::string OverlayId;                         // "overlay-id"
  std::string Title;                             // "title", optional
  std::string OwnerId;                           // "owner-id"
  std::string Description;                       // "description", optional
  OverlayAuth Auth;                              // "auth"
  std::optional<navo::ServiceInfo> ServiceInfo;  // "service-info", optional

  Json ToJson() const;
  static HybridOverlayModificationOverlay FromJson(const Json& j);
  bool operator==(const HybridOverlayModificationOverlay&) const = default;
};

struct HybridOverlayModificationOwnership {
  std::string OwnerId;   // "owner-id", optional (new owner)
  std::string AdminKey;  // "admin-key" (hyphen), optional (new admin key)

  Json ToJson() const;
  static HybridOverlayModificationOwnership FromJson(const Json& j);
  bool operator==(const HybridOverlayModificationOwnership&) const = default;
};

struct HybridOverlayModification {
  std::int64_t RspCode = 0;                                     // "rsp-code"
  HybridOverlayModificationOverlay Overlay;                     // "overlay"
  std::optional<HybridOverlayModificationOwnership> Ownership;  // "ownership", optional

  Json ToJson() const;
  static HybridOverlayModification FromJson(const Json& j);
  bool operator==(const HybridOverlayModification&) const = default;
};

// ---- Removal ----

struct HybridOverlayRemovalOverlay {
  std::string OverlayId;  // "overlay-id"
  std::string OwnerId;    // "owner-id"
  OverlayAuth Auth;       // "auth"

  Json ToJson() const;
  static HybridOverlayRemovalOverlay FromJson(const Json& j);
  bool operator==(const HybridOverlayRemovalOverlay&) const = default;
};

struct HybridOverlayRemoval {
  HybridOverlayRemovalOverlay Overlay;  // "overlay"

  Json ToJson() const;
  static HybridOverlayRemoval FromJson(const Json& j);
  bool operator==(const HybridOverlayRemoval&) const = default;
};

struct HybridOverlayRemovalResponseOverlay {
  std::string OverlayId;  // "overlay-id"

  Json ToJson() const;
  static HybridOverlayRemovalResponseOverlay FromJson(const Json& j);
  bool operator==(const HybridOverlayRemovalResponseOverlay&) const = default;
};

struct HybridOverlayRemovalResponse {
  std::int64_t RspCode = 0;                     // "rsp-code"
  HybridOverlayRemovalResponseOverlay Overlay;  // "overlay"

  Json ToJson() const;
  static HybridOverlayRemovalResponse FromJson(const Json& j);
  bool operator==(const HybridOverlayRemovalResponse&) const = default;
};

// ---- Leave ----

struct HybridOverlayLeaveOverlay {
  std::string OverlayId;            // "overlay-id"
  std::optional<OverlayAuth> Auth;  // "auth", optional

  Json ToJson() const;
  static HybridOverlayLeaveOverlay FromJson(const Json& j);
  bool operator==(const HybridOverlayLeaveOverlay&) const = default;
};

struct HybridOverlayLeavePeer {
  std::string PeerId;            // "peer-id"
  std::optional<PeerAuth> Auth;  // "auth", optional

  Json ToJson() const;
  static HybridOverlayLeavePeer FromJson(const Json& j);
  bool operator==(const HybridOverlayLeavePeer&) const = default;
};

struct HybridOverlayLeave {
  HybridOverlayLeaveOverlay Overlay;  // "overlay"
  HybridOverlayLeavePeer Peer;        // "peer"

  Json ToJson() const;
  static HybridOverlayLeave FromJson(const Json& j);
  bool operator==(const HybridOverlayLeave&) const = default;
};

struct HybridOverlayLeaveResponseOverlay {
  std::string OverlayId;  // "overlay-id"

  Json ToJson() const;
  static HybridOverlayLeaveResponseOverlay FromJson(const Json& j);
  bool operator==(const HybridOverlayLeaveResponseOverlay&) const = default;
};

struct HybridOverlayLeaveResponse {
  std::int64_t RspCode = 0;                   // "rsp-code"
  HybridOverlayLeaveResponseOverlay Overlay;  // "overlay"

  Json ToJson() const;
  static HybridOverlayLeaveResponse FromJson(const Json& j);
  bool operator==(const HybridOverlayLeaveResponse&) const = default;
};

// ---- Refresh ----

struct HybridOverlayRefreshOverlay {
  std::string OverlayId;            // "overlay-id"
  std::optional<OverlayAuth> Auth;  // "auth", optional

  Json ToJson() const;
  static HybridOverlayRefreshOverlay FromJson(const Json& j);
  bool operator==(const HybridOverlayRefreshOverlay&) const = default;
};

struct HybridOverlayRefreshPeer {
  std::string PeerId;                   // "peer-id"
  std::string Address;                  // "address"
  PeerAuth Auth;                        // "auth"
  std::optional<std::int64_t> Expires;  // "expires", optional

  Json ToJson() const;
  static HybridOverlayRefreshPeer FromJson(const Json& j);
  bool operator==(const HybridOverlayRefreshPeer&) const = default;
};

struct HybridOverlayRefresh {
  HybridOverlayRefreshOverlay Overlay;  // "overlay"
  HybridOverlayRefreshPeer Peer;        // "peer"

  Json ToJson() const;
  static HybridOverlayRefresh FromJson(const Json& j);
  bool operator==(const HybridOverlayRefresh&) const = default;
};

struct HybridOverlayRefreshResponsePeer {
  std::string PeerId;        // "peer-id"
  std::int64_t Expires = 0;  // "expires"

  Json ToJson() const;
  static HybridOverlayRefreshResponsePeer FromJson(const Json& j);
  bool operator==(const HybridOverlayRefreshResponsePeer&) const = default;
};

struct HybridOverlayRefreshResponse {
  HybridOverlayRefreshOverlay Overlay;    // "overlay"
  HybridOverlayRefreshResponsePeer Peer;  // "peer"

  Json ToJson() const;
  static HybridOverlayRefreshResponse FromJson(const Json& j);
  bool operator==(const HybridOverlayRefreshResponse&) const = default;
};

// ---- Report ----

struct HybridOverlayReportOverlay {
  std::string OverlayId;  // "overlay-id"

  Json ToJson() const;
  static HybridOverlayReportOverlay FromJson(const Json& j);
  bool operator==(const HybridOverlayReportOverlay&) const = default;
};

struct HybridOverlayReportPeer {
  std::string PeerId;  // "peer-id"
  PeerAuth Auth;       // "auth"

  Json ToJson() const;
  static HybridOverlayReportPeer FromJson(const Json& j);
  bool operator==(const HybridOverlayReportPeer&) const = default;
};

struct HybridOverlayReport {
  HybridOverlayReportOverlay Overlay;  // "overlay"
  HybridOverlayReportPeer Peer;        // "peer"
  PeerStatus Status;                   // "status"

  Json ToJson() const;
  static HybridOverlayReport FromJson(const Json& j);
  bool operator==(const HybridOverlayReport&) const = default;
};

struct HybridOverlayReportResponse {
  HybridOverlayReportOverlay Overlay;  // "overlay"

  Json ToJson() const;
  static HybridOverlayReportResponse FromJson(const Json& j);
  bool operator==(const HybridOverlayReportResponse&) const = default;
};

// ---- User query ----

// Carried in the URL of the request, never as a body.
struct HybridOverlayUserQuery {
  std::string OverlayId;  // "overlay-id"
  std::string PeerId;     // "peer-id"

  Json ToJson() const;
  static HybridOverlayUserQuery FromJson(const Json& j);
  bool operator==(const HybridOverlayUserQuery&) const = default;
};

struct HybridOverlayUserQueryResponsePeer {
  std::string PeerId;            // "peer-id"
  std::optional<PeerAuth> Auth;  // "auth", optional
  std::string DisplayName;       // "display-name", optional

  Json ToJson() const;
  static HybridOverlayUserQueryResponsePeer FromJson(const Json& j);
  bool operator==(const HybridOverlayUserQueryResponsePeer&) const = default;
};

struct HybridOverlayUserQueryResponse {
  std::int64_t RspCode = 0;                 // "rsp-code"
  HybridOverlayUserQueryResponsePeer Peer;  // "peer"

  Json ToJson() const;
  static HybridOverlayUserQueryResponse FromJson(const Json& j);
  bool operator==(const HybridOverlayUserQueryResponse&) const = default;
};

// ---- The session's overlay record ----

struct OverlayInfo {
  std::string OverlayId;                   // "overlay-id"
  std::string Title;                       // "title"
  std::string Type;                        // "type" ("core")
  std::string SubType;                     // "sub-type" ("tree")
  std::string OwnerId;                     // "owner-id" (an origin id)
  std::string Description;                 // "description"
  std::int64_t HeartbeatInterval = 0;      // "heartbeat-interval", seconds
  std::int64_t HeartbeatTimeout = 0;       // "heartbeat-timeout", seconds
  OverlayAuth Auth;                        // "auth"
  std::optional<navo::CrPolicy> CrPolicy;  // "cr-policy" (null when absent)
  OverlayStatus Status;                    // "status"
  navo::ServiceInfo ServiceInfo;           // "service-info"

  Json ToJson() const;
  static OverlayInfo FromJson(const Json& j);
  bool operator==(const OverlayInfo&) const = default;

  // Merge a server or request record into this record. A null source changes
  // nothing. Owner ids are stored as origin ids (the part before the first
  // ";"). Fields are copied by value.
  //
  // Creation request: Title, Type, SubType, OwnerId, Description, heartbeat
  // interval and timeout, Auth, CrPolicy, ServiceInfo.
  void Copy(const HybridOverlayCreationOverlay* src);
  // Creation response: ServiceInfo, then OverlayId.
  void Copy(const HybridOverlayCreationResponseOverlayInfo* src);
  // Join response: heartbeat interval and timeout, Status, ServiceInfo (not
  // the overlay id, type, sub-type or cache policy).
  void Copy(const HybridOverlayJoinResponseOverlay* src);
  // Query result: OverlayId; Title = the service title if not empty, else the
  // overlay title; Description = the service description if not empty, else
  // the overlay description if not empty, else unchanged; Type, SubType,
  // OwnerId, Status, Auth, CrPolicy, ServiceInfo.
  void Copy(const HybridOverlayQueryResponseOverlay* src);

  // The same for optional sources: std::nullopt changes nothing.
  void Copy(const std::optional<HybridOverlayCreationOverlay>& src) { Copy(src ? &*src : nullptr); }
  void Copy(const std::optional<HybridOverlayCreationResponseOverlayInfo>& src) {
    Copy(src ? &*src : nullptr);
  }
  void Copy(const std::optional<HybridOverlayJoinResponseOverlay>& src) {
    Copy(src ? &*src : nullptr);
  }
  void Copy(const std::optional<HybridOverlayQueryResponseOverlay>& src) {
    Copy(src ? &*src : nullptr);
  }
};

// The origin id of a peer id: the part before the first ";" (the whole text
// when there is none).
std::string OriginId(const std::string& peerId);

// Replaces each channel's generic attribute by the typed record of its
// channel type: "video/feature" -> ChannelAttributeVideoFeature, "audio" ->
// ChannelAttributeAudio, "text" -> ChannelAttributeText. Channels of other
// types and channels without an attribute are left unchanged. A member that
// is missing or not a text is taken as "" (an attribute that is not a JSON
// object is treated as an object without members). An attribute that is
// already typed is rebuilt from its JSON form, so converting twice changes
// nothing.
void ConvertChannelAttribute(std::vector<ChannelInfo>& channels);
// The same on an optional list; an absent list is left alone.
void ConvertChannelAttribute(std::optional<std::vector<ChannelInfo>>& channels);

// Short plain renderings of responses for log lines: the response code and
// the overlay id, e.g. "{rsp-code:200 overlay-id:abc}"; "<absent>" for an
// absent response.
std::string ToPlain(const HybridOverlayLeaveResponse& rsp);
std::string ToPlain(const std::optional<HybridOverlayLeaveResponse>& rsp);
std::string ToPlain(const HybridOverlayRemovalResponse& rsp);
std::string ToPlain(const std::optional<HybridOverlayRemovalResponse>& rsp);

}  // namespace navo
