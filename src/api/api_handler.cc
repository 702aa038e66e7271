/*
 * Connects a protobuf request/response client (PbClient) to the overlay engine (Connect).
 * NewApiHandler builds the handler and registers engine callbacks that forward session, peer,
 * expulsion and data events to the client. Recv starts the client's receive and heartbeat tasks,
 * then loops: it takes each request from the client's receive queue, dispatches it through Handle
 * to one handle* step, and puts the result on the send queue. The steps turn proto fields into
 * engine records (ChannelInfo, HybridOverlay*), call Connect, and map its results to response
 * codes. Close sets isClosed_ and closes the client, which ends the loop.
 */
#include "api/api_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "support/codes.h"
#include "support/logger.h"
#include "support/secret_mask.h"
#include "support/task_runner.h"

namespace navo {

namespace {

// Merges several lambdas into one visitor with all their call operators in scope, so std::visit in
// Handle picks the lambda whose parameter matches the held alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduction guide so Overloaded{...} deduces F... from the lambda types, as aggregate deduction of
// this form is not automatic before C++20.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Type and subtype written into every overlay built by handleCreationRequest.
constexpr char kTypeCore[] = "core";
constexpr char kSubTypeTree[] = "tree";
// Creation picks closed when an access key or peer list is given. Query reports closed=0 only for
// the open type, so any other Auth.Type counts as closed.
constexpr char kAuthOpen[] = "open";
constexpr char kAuthClosed[] = "closed";
// Compared against ChannelType. A control channel is only flagged as a service channel; the three
// media kinds carry a typed attribute; any other type carries none.
constexpr char kChannelControl[] = "control";
constexpr char kChannelVideoFeature[] = "video/feature";
constexpr char kChannelAudio[] = "audio";
constexpr char kChannelText[] = "text";
// The only two data types handleSendDataRequest accepts.
constexpr char kDataPlain[] = "data";
constexpr char kDataCache[] = "data-cache";

// Copies a repeated proto string field into a StringList in order; an empty field gives an empty
// list.
StringList ToList(const google::protobuf::RepeatedPtrField<std::string>& list) {
  return StringList(list.begin(), list.end());
}

// The overlay-server form of one API channel (creation).
ChannelInfo ToChannelInfo(const navoApiProto::Channel& ch) {
  ChannelInfo out;
  out.ChannelId = ch.channelid();
  out.ChannelType = ch.channeltype();
  // The source list is set only when the usesourcelist flag is on, so an unset flag leaves
  // SourceList without a value, which differs from a present but empty list.
  if (ch.usesourcelist()) out.SourceList = ToList(ch.sourcelist());
  // Control and unrecognised channel types fall through with ChannelAttribute left at its default.
  if (ch.channeltype() == kChannelVideoFeature) {
    // An unset oneof member reads as the default message: every field empty.
    const auto& v = ch.videofeature();
    // Aggregate initialisation: the values bind to ChannelAttributeVideoFeature's members in
    // declaration order, so this order must match that struct.
    out.ChannelAttribute = ChannelAttributeVideoFeature{
        v.target(),        v.mode(),     v.resolution(), v.framerate(),
        v.keypointstype(), v.modeluri(), v.hash(),       v.dimension()};
  } else if (ch.channeltype() == kChannelAudio) {
    const auto& a = ch.audio();
    out.ChannelAttribute =
        ChannelAttributeAudio{a.codec(), a.samplerate(), a.bitrate(), a.channeltype()};
  } else if (ch.channeltype() == kChannelText) {
    const auto& t = ch.text();
    out.ChannelAttribute = ChannelAttributeText{t.format(), t.encoding()};
  }
  return out;
}

// The typed attribute of kind T held by `value`: the typed record itself, a
// generic JSON attribute decoded as T, or an empty T.
template <typename T>
T AttributeAs(const ChannelAttributeValue& value) {
  // A held T is returned as a copy and a Json value is decoded with T::FromJson. Any other
  // alternative, such as an audio record read as video, yields a default T whose fields are all
  // empty.
  if (const auto* typed = std::get_if<T>(&value)) return *typed;
  if (const auto* json = std::get_if<Json>(&value)) return T::FromJson(*json);
  return T{};
}

// Holds the engine's join-peer registry lock for a scope.
class JoinPeersGuard {
 public:
  // Locks in the constructor and unlocks in the destructor, so the lock is released on every exit
  // from the scope. Copying is deleted so the unlock happens only once.
  explicit JoinPeersGuard(Connect& c) : c_(c) { c_.JoinPeersLock(); }
  ~JoinPeersGuard() { c_.JoinPeersUnlock(); }
  JoinPeersGuard(const JoinPeersGuard&) = delete;
  JoinPeersGuard& operator=(const JoinPeersGuard&) = delete;

 private:
  Connect& c_;
};

}  // namespace

// Reverse of ToChannelInfo for responses; an absent list gives an empty repeated field.
// usesourcelist mirrors whether SourceList has a value, so a present empty list sends true with no
// entries.
google::protobuf::RepeatedPtrField<navoApiProto::Channel> ConvertChannelList(
    const std::optional<std::vector<ChannelInfo>>& channels) {
  google::protobuf::RepeatedPtrField<navoApiProto::Channel> out;
  if (!channels) return out;
  for (const auto& info : *channels) {
    navoApiProto::Channel* ch = out.Add();
    ch->set_channelid(info.ChannelId);
    ch->set_channeltype(info.ChannelType);
    ch->set_usesourcelist(info.SourceList.has_value());
    if (info.SourceList) {
      for (const auto& s : *info.SourceList) ch->add_sourcelist(s);
    }
    // Control channels carry no attribute, only the service-channel flag.
    if (info.ChannelType == kChannelControl) {
      ch->set_isservicechannel(true);
    } else if (info.ChannelType == kChannelVideoFeature) {
      const auto v = AttributeAs<ChannelAttributeVideoFeature>(info.ChannelAttribute);
      auto* out_v = ch->mutable_videofeature();
      out_v->set_target(v.Target);
      out_v->set_mode(v.Mode);
      out_v->set_resolution(v.Resolution);
      out_v->set_framerate(v.FrameRate);
      out_v->set_keypointstype(v.KeypointsType);
      out_v->set_modeluri(v.ModelUri);
      out_v->set_hash(v.Hash);
      out_v->set_dimension(v.Dimension);
    } else if (info.ChannelType == kChannelAudio) {
      const auto a = AttributeAs<ChannelAttributeAudio>(info.ChannelAttribute);
      auto* out_a = ch->mutable_audio();
      out_a->set_codec(a.Codec);
      out_a->set_samplerate(a.SampleRate);
      out_a->set_bitrate(a.Bitrate);
      out_a->set_channeltype(a.ChannelType);
    } else if (info.ChannelType == kChannelText) {
      const auto t = AttributeAs<ChannelAttributeText>(info.ChannelAttribute);
      auto* out_t = ch->mutable_text();
      out_t->set_format(t.Format);
      out_t->set_encoding(t.Encoding);
    }
  }
  return out;
}

// ---- construction and loop ----

std::shared_ptr<ApiHandler> NewApiHandler(int grpcPort, const std::string& peerIndex,
                                          Connect& connect, ApiHandler::Options options) {
  // The client is created with the engine's own peer id and the given peer index.
  const std::string peerId = connect.GetPeerInfo().PeerId;
  auto client = PbClient::Create(grpcPort, peerIndex, peerId, options.client);
  std::shared_ptr<ApiHandler> handler(new ApiHandler(client, connect, std::move(options)));
  // Each callback holds only a weak_ptr, so Connect's stored callbacks do not keep the handler
  // alive. Once it is destroyed, they return false without forwarding.
  std::weak_ptr<ApiHandler> weak = handler;
  connect.SetSessionTerminationCallback([weak](const std::string& o, const std::string& p) {
    auto h = weak.lock();
    return h ? h->SessionTerminate(o, p) : false;
  });
  connect.SetPeerChangeCallback(
      [weak](const std::string& o, const std::string& p, const std::string& d, bool leave) {
        auto h = weak.lock();
        return h ? h->PeerChange(o, p, d, leave) : false;
      });
  connect.SetSessionChangeCallback([weak](const SessionChangeInfo& change) {
    auto h = weak.lock();
    return h ? h->SessionChange(change) : false;
  });
  connect.SetExpulsionCallback([weak](const std::string& o, const std::string& p) {
    auto h = weak.lock();
    return h ? h->Expulsion(o, p) : false;
  });
  connect.SetDataCallback([weak](const std::string& o, const std::string& ch, const std::string& s,
                                 const std::string& t, const std::vector<std::uint8_t>& data) {
    auto h = weak.lock();
    return h ? h->Data(o, ch, s, t, data) : false;
  });
  return handler;
}

// Both queues are taken from the client once, so Recv uses the same queues for the handler's whole
// lifetime.
ApiHandler::ApiHandler(std::shared_ptr<PbClient> client, Connect& connect, Options options)
    : pbclient_(std::move(client)),
      recvChan_(pbclient_->RecvChan()),
      sendChan_(pbclient_->SendChan()),
      connect_(connect),
      options_(std::move(options)) {}

ApiHandler::~ApiHandler() = default;

bool ApiHandler::Ready(const std::string& index) { return pbclient_->Ready(index); }

void ApiHandler::Recv() {
  // The tasks hold their own shared_ptr copy, which keeps the client alive while they run.
  auto client = pbclient_;
  Go([client] { client->RecvRequest(); });
  Go([client] { client->Heartbeat(); });
  // Ends when Close sets isClosed_ or when Take returns no value.
  while (!isClosed_) {
    std::optional<ApiRequest> element = recvChan_->Take();
    if (!element) break;  // the queue was closed
    ApiResponse response = Handle(*element);
    // Checked again after Handle so that a response finished during shutdown is not put on the
    // send queue.
    if (isClosed_) break;
    // A monostate response comes only from a monostate request, meaning it held no message; it is
    // logged and not sent.
    if (!std::holds_alternative<std::monostate>(response)) {
      // If TryPut fails, the response is dropped and only logged.
      if (!sendChan_->TryPut(std::move(response))) {
        Println(ERROR, "Failed to send response in API handler.");
      }
    } else {
      Println(ERROR, "Failed to handle request in API handler. Response : ", "<nil>",
              ", SendChan : ", fmt::format("{}", static_cast<const void*>(sendChan_.get())));
    }
  }
}

void ApiHandler::Close() {
  // The flag is set before the client is closed, so a Recv loop woken by the close sees it and
  // exits without sending.
  isClosed_ = true;
  pbclient_->Close();
}

// The engine-event forwarders below return the client's result as the callback's result.
bool ApiHandler::SessionTerminate(const std::string& overlayId, const std::string& peerId) {
  return pbclient_->SessionTerminate(overlayId, peerId);
}

bool ApiHandler::PeerChange(const std::string& overlayId, const std::string& peerId,
                            const std::string& displayName, bool isLeave) {
  return pbclient_->PeerChange(overlayId, peerId, displayName, isLeave);
}

bool ApiHandler::SessionChange(const SessionChangeInfo& change) {
  return pbclient_->SessionChange(&change);
}

bool ApiHandler::Expulsion(const std::string& overlayId, const std::string& peerId) {
  return pbclient_->Expulsion(overlayId, peerId);
}

bool ApiHandler::Data(const std::string& overlayId, const std::string& channelId,
                      const std::string& sendPeerId, const std::string& dataType,
                      const std::vector<std::uint8_t>& data) {
  return pbclient_->Data(overlayId, channelId, sendPeerId, dataType, data);
}

ApiResponse ApiHandler::Handle(const ApiRequest& request) {
  // Each handle* step returns its own proto response type, which converts into the ApiResponse
  // variant.
  return std::visit(
      Overloaded{[](const std::monostate&) -> ApiResponse { return std::monostate{}; },
                 [this](const navoApiProto::CreationRequest& r) -> ApiResponse {
                   return handleCreationRequest(r);
                 },
                 [this](const navoApiProto::QueryRequest& r) -> ApiResponse {
                   return handleQueryRequest(r);
                 },
                 [this](const navoApiProto::JoinRequest& r) -> ApiResponse {
                   return handleJoinRequest(r);
                 },
                 [this](const navoApiProto::ModificationRequest& r) -> ApiResponse {
                   return handleModificationRequest(r);
                 },
                 [this](const navoApiProto::RemovalRequest& r) -> ApiResponse {
                   return handleRemovalRequest(r);
                 },
                 [this](const navoApiProto::LeaveRequest& r) -> ApiResponse {
                   return handleLeaveRequest(r);
                 },
                 [this](const navoApiProto::SearchPeerRequest& r) -> ApiResponse {
                   return handleSearchPeerRequest(r);
                 },
                 [this](const navoApiProto::SendDataRequest& r) -> ApiResponse {
                   return handleSendDataRequest(r);
                 }},
      request);
}

// ---- request steps ----

navoApiProto::CreationResponse ApiHandler::handleCreationRequest(
    const navoApiProto::CreationRequest& req) {
  // Builds the full creation record from the request; heartbeat settings and CrPolicy come from
  // the engine, not the request.
  HybridOverlayCreation creation;
  auto& ov = creation.Overlay;
  ov.Title = req.title();
  ov.Type = kTypeCore;
  ov.SubType = kSubTypeTree;
  ov.OwnerId = req.ownerid();
  ov.Description = req.description();
  ov.HeartbeatInterval = connect_.GetHeartbeatInterval();
  ov.HeartbeatTimeout = connect_.GetHeartbeatTimeout();
  // Example: an empty access key with a peer list of two ids gives closed; an empty key and no
  // peers gives open.
  ov.Auth.Type = (!req.accesskey().empty() || req.peerlist_size() > 0) ? kAuthClosed : kAuthOpen;
  ov.Auth.AdminKey = req.adminkey();
  ov.Auth.AccessKey = req.accesskey();  // an empty key is left out of the record
  if (req.peerlist_size() > 0) ov.Auth.PeerList = ToList(req.peerlist());
  ov.CrPolicy = connect_.GetOverlayInfo().CrPolicy;
  auto& svc = ov.ServiceInfo;
  svc.StartDatetime = req.startdatetime();
  svc.EndDatetime = req.enddatetime();
  svc.Title = req.title();
  svc.Description = req.description();
  if (req.usesourcelist()) svc.SourceList = ToList(req.sourcelist());
  if (req.useblocklist()) svc.BlockList = ToList(req.blocklist());
  std::vector<ChannelInfo> channels;
  channels.reserve(static_cast<std::size_t>(req.channellist_size()));
  // Channels keep the request's order.
  for (const auto& ch : req.channellist()) channels.push_back(ToChannelInfo(ch));
  svc.ChannelList = std::move(channels);

  const navo::OverlayInfo result = connect_.CreateOverlay(creation);
  navoApiProto::CreationResponse rsp;
  // An empty OverlayId from CreateOverlay is treated as failure.
  if (!result.OverlayId.empty()) {
    Println(INFO, "CreateOverlay ID : ", result.OverlayId);
    rsp.set_rspcode(RspCode_Success);
    rsp.set_overlayid(result.OverlayId);
    rsp.set_startdatetime(result.ServiceInfo.StartDatetime);
    rsp.set_enddatetime(result.ServiceInfo.EndDatetime);
  } else {
    Println(ERROR, "Failed to create overlay.");
    rsp.set_rspcode(RspCode_Failed);
  }
  return rsp;
}

navoApiProto::QueryResponse ApiHandler::handleQueryRequest(const navoApiProto::QueryRequest& req) {
  navoApiProto::QueryResponse rsp;
  // All three filters are passed as pointers to the request's strings, even when they are empty.
  const auto result = connect_.QueryOverlay(&req.overlayid(), &req.title(), &req.description());
  if (!result) {
    rsp.set_rspcode(RspCode_Failed);
    return rsp;
  }
  // Secrets in the result are masked before the dump is logged.
  Println(INFO, "QueryOverlay : ", DumpJson(MaskSecrets(result->ToJson())));
  rsp.set_rspcode(RspCode_Success);
  if (result->Overlay) {
    for (const auto& o : *result->Overlay) {
      auto* out = rsp.add_overlaylist();
      out->set_overlayid(o.OverlayId);
      out->set_ownerid(o.OwnerId);
      out->set_startdatetime(o.ServiceInfo.StartDatetime);
      out->set_enddatetime(o.ServiceInfo.EndDatetime);
      out->set_closed(o.Auth.Type == kAuthOpen ? 0 : 1);
      // The service title and description win when non-empty; otherwise the overlay's own values
      // are used.
      out->set_title(!o.ServiceInfo.Title.empty() ? o.ServiceInfo.Title : o.Title);
      out->set_description(!o.ServiceInfo.Description.empty() ? o.ServiceInfo.Description
                                                              : o.Description);
      *out->mutable_channellist() = ConvertChannelList(o.ServiceInfo.ChannelList);
    }
  }
  return rsp;
}

navoApiProto::JoinResponse ApiHandler::handleJoinRequest(const navoApiProto::JoinRequest& req) {
  navoApiProto::JoinResponse rsp;
  // The key is loaded first, so a failure returns PrivateKeyError before any engine state is
  // changed.
  if (!connect_.SetPrivateKeyFromFile(req.privatekeypath())) {
    rsp.set_rspcode(RspCode_PrivateKeyError);
    return rsp;
  }
  // The target overlay id and access key are stored in the engine before Join runs.
  connect_.UpdateOverlayInfo([&](navo::OverlayInfo& o) {
    o.OverlayId = req.overlayid();
    o.Auth.AccessKey = req.accesskey();
  });
  connect_.UpdatePeerInfo([&](navo::PeerInfo& p) { p.DisplayName = req.displayname(); });
  Println(INFO, "handleJoinRequest : ", ApiText(req));

  const auto result = connect_.Join(false, req.accesskey());
  if (!result) {
    rsp.set_rspcode(RspCode_Failed);
    return rsp;
  }
  // AuthFailed2 is reported to the client as AuthFailed. Other codes other than Success and
  // TreeSuccess pass through unchanged; both success codes continue the join.
  if (result->RspCode == RspCode_AuthFailed2) {
    rsp.set_rspcode(RspCode_AuthFailed);
    return rsp;
  }
  if (result->RspCode != RspCode_Success && result->RspCode != RspCode_TreeSuccess) {
    rsp.set_rspcode(static_cast<std::int32_t>(result->RspCode));
    return rsp;
  }

  // A second query fills in the type, subtype, owner and CrPolicy. If it fails, this is only
  // logged and the join still reports success.
  const std::string overlayId = connect_.GetOverlayInfo().OverlayId;
  const auto query = connect_.QueryOverlay(&overlayId, nullptr, nullptr);
  if (query && query->Overlay && !query->Overlay->empty()) {
    const auto& first = query->Overlay->front();
    connect_.UpdateOverlayInfo([&](navo::OverlayInfo& o) {
      o.Type = first.Type;
      o.SubType = first.SubType;
      o.OwnerId = OriginId(first.OwnerId);
      o.CrPolicy = first.CrPolicy;
    });
  } else {
    Println(ERROR, "Failed to query overlay.");
  }

  // With peers in the join result, the connection runs in the background on copies of the list and
  // key, so the task does not refer to result. With none, OverlayReport runs here.
  const auto& peers = result->Overlay.Status.PeerInfoList;
  if (!peers.empty()) {
    Connect& connect = connect_;
    std::vector<navo::PeerInfo> list = peers;
    const std::string accessKey = req.accesskey();
    // Connect is captured by reference, so the task relies on the engine outliving it.
    Go([&connect, list = std::move(list), accessKey]() mutable {
      connect.ConnectAfterJoin(std::move(list), accessKey);
    });
  } else {
    connect_.OverlayReport();
  }

  // Read after all the updates above, so the response reflects the engine's state at this point.
  const navo::OverlayInfo ov = connect_.GetOverlayInfo();
  const auto& svc = ov.ServiceInfo;
  rsp.set_rspcode(RspCode_Success);
  rsp.set_overlayid(ov.OverlayId);
  rsp.set_title(svc.Title);
  rsp.set_description(svc.Description);
  rsp.set_startdatetime(svc.StartDatetime);
  rsp.set_enddatetime(svc.EndDatetime);
  if (svc.SourceList) {
    for (const auto& s : *svc.SourceList) rsp.add_sourcelist(s);
  }
  *rsp.mutable_channellist() = ConvertChannelList(svc.ChannelList);
  return rsp;
}

navoApiProto::ModificationResponse ApiHandler::handleModificationRequest(
    const navoApiProto::ModificationRequest& req) {
  HybridOverlayModification mod;
  mod.Overlay.OverlayId = req.overlayid();
  mod.Overlay.OwnerId = req.ownerid();
  mod.Overlay.Auth.AdminKey = req.adminkey();
  std::vector<std::string> expelled;

  // Lazy accessors: ServiceInfo and Ownership are only created when a flagged field needs them, so
  // a request that changes no service fields sends none.
  auto service = [&]() -> navo::ServiceInfo& {
    if (!mod.Overlay.ServiceInfo) mod.Overlay.ServiceInfo.emplace();
    return *mod.Overlay.ServiceInfo;
  };
  auto ownership = [&]() -> HybridOverlayModificationOwnership& {
    if (!mod.Ownership) mod.Ownership.emplace();
    return *mod.Ownership;
  };

  if (req.modificationtitle()) service().Title = req.title();
  if (req.modificationdescription()) service().Description = req.description();
  if (req.modificationaccesskey()) mod.Overlay.Auth.AccessKey = req.accesskey();
  // Example: an old list [a,b,c] and a new list [b] expel a and c; an empty new list expels every
  // old entry.
  if (req.modificationpeerlist()) {
    const StringList newList = ToList(req.peerlist());
    mod.Overlay.Auth.PeerList = newList;
    const auto oldList = connect_.GetOverlayInfo().Auth.PeerList;
    if (oldList && !oldList->empty()) {
      for (const auto& old : *oldList) {
        const bool kept = std::find(newList.begin(), newList.end(), old) != newList.end();
        if (newList.empty() || !kept) expelled.push_back(old);
      }
    }
  }
  if (req.modificationstartdatetime()) service().StartDatetime = req.startdatetime();
  if (req.modificationenddatetime()) service().EndDatetime = req.enddatetime();
  if (req.modificationsourcelist()) service().SourceList = ToList(req.sourcelist());
  if (req.modificationblocklist()) {
    service().BlockList = ToList(req.blocklist());
    // Every blocked id is also expelled, so an id may appear twice if it was also dropped from the
    // peer list.
    for (const auto& b : req.blocklist()) expelled.push_back(b);
  }
  // A flagged channel change with zero channels is ignored. Only the id and source list are
  // copied; no type or attribute is copied.
  if (req.modificationchannellist() && req.channellist_size() > 0) {
    auto& svc = service();
    if (!svc.ChannelList) svc.ChannelList.emplace();
    for (const auto& ch : req.channellist()) {
      ChannelInfo info;
      info.ChannelId = ch.channelid();
      if (ch.usesourcelist()) info.SourceList = ToList(ch.sourcelist());
      svc.ChannelList->push_back(std::move(info));
    }
  }
  if (req.modificationownerid()) ownership().OwnerId = req.newownerid();
  if (req.modificationadminkey()) ownership().AdminKey = req.newadminkey();

  navoApiProto::ModificationResponse rsp;
  const auto result = connect_.OverlayModification(mod);
  if (!result) {
    rsp.set_rspcode(RspCode_Failed);
    return rsp;
  }
  // Notices go out only on Success, in this order: transmission, ownership, session info, then
  // expulsion. Other codes are returned without notices.
  if (result->RspCode == RspCode_Success) {
    connect_.SendTransmissionNoti(mod);
    connect_.SendOwnershipNoti(mod);
    connect_.SendSessionInfoNoti(mod);
    connect_.SendExpulsionNoti(expelled);
  }
  rsp.set_rspcode(static_cast<std::int32_t>(result->RspCode));
  return rsp;
}

navoApiProto::RemovalResponse ApiHandler::handleRemovalRequest(
    const navoApiProto::RemovalRequest& req) {
  HybridOverlayRemoval removal;
  removal.Overlay.OverlayId = req.overlayid();
  removal.Overlay.OwnerId = req.ownerid();
  removal.Overlay.Auth.AdminKey = req.adminkey();
  navoApiProto::RemovalResponse rsp;
  const auto result = connect_.OverlayRemove(removal);
  if (!result) {
    rsp.set_rspcode(RspCode_Failed);
    return rsp;
  }
  // The termination notice is sent whenever OverlayRemove returns a result, whatever its RspCode.
  connect_.SendSessionTerminationNoti();
  rsp.set_rspcode(static_cast<std::int32_t>(result->RspCode));
  return rsp;
}

navoApiProto::LeaveResponse ApiHandler::handleLeaveRequest(const navoApiProto::LeaveRequest& req) {
  navoApiProto::LeaveResponse rsp;
  // The caller must name the overlay this engine joined and this engine's own origin id.
  if (req.overlayid() != connect_.GetOverlayInfo().OverlayId ||
      req.peerid() != connect_.PeerOriginId()) {
    rsp.set_rspcode(RspCode_NotJoined);
    return rsp;
  }
  // A non-empty access key replaces the stored one before release; an empty one keeps it.
  if (!req.accesskey().empty()) {
    connect_.UpdateOverlayInfo([&](navo::OverlayInfo& o) { o.Auth.AccessKey = req.accesskey(); });
  }
  // One buffered place: the release task never waits for a taker, and a
  // result that comes after the wait is dropped with the queue.
  auto result = std::make_shared<LeaveResponseQueue>(1);
  Connect& connect = connect_;
  // Release runs in the background while this step waits up to options_.leaveWait.
  Go([&connect, result] { connect.Release(result); });
  std::optional<std::optional<HybridOverlayLeaveResponse>> got;
  // The outer optional is filled by the take; the inner one is Release's result. A timeout, a
  // missing take, or an empty result all give Failed.
  if (result->TakeFor(options_.leaveWait, got) == QueueStatus::kOk && got && *got) {
    rsp.set_rspcode(static_cast<std::int32_t>((*got)->RspCode));
  } else {
    rsp.set_rspcode(RspCode_Failed);
  }
  return rsp;
}

navoApiProto::SearchPeerResponse ApiHandler::handleSearchPeerRequest(
    const navoApiProto::SearchPeerRequest& req) {
  navoApiProto::SearchPeerResponse rsp;
  if (req.overlayid() != connect_.GetOverlayInfo().OverlayId) {
    rsp.set_rspcode(RspCode_NotJoined);
    return rsp;
  }
  // The engine's own peer is left out of the list.
  const std::string self = connect_.PeerId();
  {
    // The lock is held only while the registry is read and is released at the end of this block.
    JoinPeersGuard guard(connect_);
    for (const auto& [key, peer] : connect_.GetJoinPeers()) {
      if (peer.PeerId == self) continue;
      auto* out = rsp.add_peerlist();
      out->set_peerid(peer.PeerId);
      out->set_displayname(peer.DisplayName);
    }
  }
  rsp.set_rspcode(RspCode_Success);
  return rsp;
}

navoApiProto::SendDataResponse ApiHandler::handleSendDataRequest(
    const navoApiProto::SendDataRequest& req) {
  navoApiProto::SendDataResponse rsp;
  // Example: the type data-cache with empty data, or any type other than data and data-cache,
  // gives WrongRequest without calling the engine.
  const bool typeOk = req.datatype() == kDataPlain || req.datatype() == kDataCache;
  if (req.data().empty() || !typeOk || req.channelid().empty()) {
    rsp.set_rspcode(RspCode_WrongRequest);
    return rsp;
  }
  // The bytes are copied from the proto string into a vector.
  const std::vector<std::uint8_t> data(req.data().begin(), req.data().end());
  // SendData's return value is used directly as the response code.
  rsp.set_rspcode(connect_.SendData(req.channelid(), req.datatype(), data));
  return rsp;
}

}  // namespace navo
