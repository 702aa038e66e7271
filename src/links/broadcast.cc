// Broadcast data: originating, relaying and receiving signed messages that
// are flooded over the tree.
#include "links/peer.h"
#include "links/webrtc_connect.h"
#include "support/codes.h"
#include "support/logger.h"
#include "support/task_runner.h"

namespace navo {
namespace {

// Copies the bytes into a string one for one, with no check of encoding. It is used to log
// payloads and to keep the received ext header as text for relaying.
std::string Text(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

// Decides whether the originator of senderId may publish on channelId. Only the first channel
// whose ChannelId matches is consulted. Its own SourceList, when present, wins over the
// service-wide one, and "*" in either list admits anyone. For example, a channel list ["a"] with a
// service list ["*"] rejects origin "b". No channel list, no matching channel, or no list at
// either level all give false.
bool WebrtcConnect::CheckSource(const std::string& senderId, const std::string& channelId) {
  const std::string origin = OriginId(senderId);
  const ServiceInfo service = GetServiceInfo();
  auto admits = [&](const StringList& list) {
    for (const auto& entry : list) {
      if (entry == "*" || entry == origin) return true;
    }
    return false;
  };
  if (!service.ChannelList) return false;
  for (const auto& channel : *service.ChannelList) {
    if (channel.ChannelId != channelId) continue;
    if (channel.SourceList) return admits(*channel.SourceList);
    if (service.SourceList) return admits(*service.SourceList);
    return false;
  }
  return false;
}

// Originates a message whose payload is the data followed by its signature, and receivers take the
// last kSignatureSize bytes as that signature. The same CheckSource gate that receivers apply is
// checked against ourselves first.
std::int32_t WebrtcConnect::SendData(const std::string& channelId, const std::string& dataType,
                                     const std::vector<std::uint8_t>& data) {
  if (!CheckSource(PeerOriginId(), channelId)) return RspCode_AuthFailed;
  const std::string self = PeerId();
  BroadcastDataParams params;
  // An engaged but default operation means ack false and candidate-path false, so the message uses
  // only primary links and receivers send no response.
  params.Operation = BroadcastDataParamsOperation{};
  params.Peer = {self, getBroadcastDataSeq()};
  std::vector<std::uint8_t> signature = SignData(data);
  std::vector<std::uint8_t> payload = data;
  payload.insert(payload.end(), signature.begin(), signature.end());
  Json ext = Json::object();
  ext["channel-id"] = channelId;
  ext["media-type"] = dataType;
  // For data-cache the ext header also names the source and sequence, which receivers use to pick
  // the verifying key and the media-cache slot. The sender also stores its own copy before
  // broadcasting.
  if (dataType == "data-cache") {
    ext["source-id"] = self;
    ext["sequence"] = params.Peer.Sequence;
    CachingMedia(channelId, params.Peer.Sequence, data, signature, self);
  } else if (dataType != "data") {
    return RspCode_WrongRequest;
  }
  // Sent with ourselves as sender and without broadcast caching. includeOGP lets the outgoing
  // primary link receive it too.
  BroadcastData(params, DumpJson(ext), payload, self, false, true);
  return RspCode_Success;
}

// Forwards one broadcast message to neighbour links. With caching set, the message is first stored
// in the broadcast cache under its originator's id. The candidate-path flag picks the link set:
// all links when it is set, only primary ones when it is not.
void WebrtcConnect::BroadcastData(const BroadcastDataParams& params,
                                  const std::optional<std::string>& extHeader,
                                  const std::vector<std::uint8_t>& payload,
                                  const std::string& senderId, bool caching, bool includeOGP) {
  if (caching) dataCaching(params, extHeader, payload, params.Peer.PeerId);
  std::optional<PPMessage> msg;
  if (extHeader) {
    msg = GetPPMessage(BroadcastDataHeader(params), ExtHeaderBytes(std::string_view(*extHeader)),
                       payload);
  } else {
    msg = GetPPMessage(BroadcastDataHeader(params), std::nullopt, payload);
  }
  if (!msg) return;
  const bool candidatePath = params.CandidatePath();
  auto links = candidatePath ? Links() : allPrimary();
  if (links.empty()) {
    Println(WORK, "No peer to send broadcast data.");
    return;
  }
  for (const auto& link : links) {
    // Never sends back to the given sender or to the originator. Beyond that, a link must be
    // primary or candidate, the outgoing primary needs includeOGP, and candidate links need the
    // candidate path.
    if (link->ToPeerId == senderId || link->ToPeerId == params.Peer.PeerId) continue;
    const PeerPosition p = link->Position;
    const bool candidate =
        p == PeerPosition::InComingCandidate || p == PeerPosition::OutGoingCandidate;
    const bool primary = p == PeerPosition::InComingPrimary || p == PeerPosition::OutGoingPrimary;
    if (!candidate && !primary) continue;
    if (p == PeerPosition::OutGoingPrimary && !includeOGP) continue;
    if (candidate && !candidatePath) continue;
    Println(WORK, link->ToPeerId, "send broadcastdata:", msg->Header);
    link->sendPPMessage(*msg);
  }
}

void WebrtcConnect::NotiData(const std::string& overlayId, const std::string& channelId,
                             const std::string& senderId, const std::string& dataType,
                             const std::vector<std::uint8_t>& data) {
  // With no callback registered, the data is dropped here, but recvBroadcastData still relays it.
  DataCallback cb = GetDataCallback();
  if (!cb) return;
  Println(INFO, "!!! NotiData:", overlayId, channelId, senderId, dataType, Text(data));
  cb(overlayId, channelId, senderId, dataType, data);
}

// A relay goes out in a task of its own so the receiving task ends at once.
static void Relay(WebrtcConnect* e, const BroadcastDataParams& params, std::string ext,
                  std::vector<std::uint8_t> payload) {
  // The originator's id is passed as the sender, so BroadcastData excludes only the originator's
  // own link. The buffers are moved into the task because it may outlive the caller.
  Go([e, params, ext = std::move(ext), payload = std::move(payload)] {
    e->BroadcastData(params, ext, payload, params.Peer.PeerId, false, true);
  });
}

// Handles one received broadcast message. It acknowledges if asked, drops repeats by sequence, and
// splits the ext header from the payload. It then either applies a signed control notice or
// verifies and delivers channel data, relaying onward in most cases.
void WebrtcConnect::recvBroadcastData(const std::shared_ptr<Peer>& link, const Json& header,
                                      const std::vector<std::uint8_t>& rest) {
  const std::string& from = link->ToPeerId;
  Println(WORK, from, "Recv broadcast data:", DumpJson(header));
  BroadcastDataParams params;
  // Missing or malformed req-params leave the defaults: an empty originator id, sequence 0 and
  // ext-header-len 0. Such a message is therefore never delivered.
  if (const Json* rp = FindKey(header, "req-params"); rp != nullptr && rp->is_object()) {
    params = BroadcastDataParams::FromJson(*rp);
  }
  // The acknowledgement goes out before the duplicate check, so repeats are acknowledged as well.
  if (params.Ack()) {
    Json rsp = BroadcastDataResponse{}.ToJson();
    link->SendHeader(rsp);
    Println(WORK, from, "Send broadcastData response:", DumpJson(rsp));
  }
  const std::string& origin = params.Peer.PeerId;
  {
    // A message counts as seen when its sequence is not above the last one recorded for its
    // originator. The incoming sequence is stored either way.
    std::lock_guard lock(peerDataSeqMux_);
    auto it = peerDataSeqMap_.find(origin);
    const bool seen = it != peerDataSeqMap_.end() && it->second >= params.Peer.Sequence;
    peerDataSeqMap_[origin] = params.Peer.Sequence;
    if (seen) {
      Println(WORK, from, "Already recv broadcast data seq:", origin, " - ", params.Peer.Sequence);
      return;
    }
  }
  // Messages with no body, and our own messages coming back to us, stop here after their sequence
  // has been recorded.
  if (rest.empty() || origin == PeerId()) return;
  if (params.ExtHeaderLen < 1) {
    Println(ERROR, from, "Recv data ext-header-len error:", params.ExtHeaderLen);
    return;
  }
  auto parts = SplitExtension(rest, params.ExtHeaderLen);
  if (!parts) {
    Println(ERROR, from, "Recv data ext-header-len error:", params.ExtHeaderLen);
    return;
  }
  // The ext header is kept in three forms: as text for relaying, as bytes because control notices
  // sign the ext header itself, and parsed. An unparsable or non-object header becomes an empty
  // object, and its empty media-type is later rejected.
  const std::string extText = Text(parts->extHeader);
  const std::vector<std::uint8_t> payload(parts->payload.begin(), parts->payload.end());
  const std::vector<std::uint8_t> extBytes(parts->extHeader.begin(), parts->extHeader.end());
  std::string reason;
  Json ext = ParseWireJson(parts->extHeader, reason).value_or(Json::object());
  if (!ext.is_object()) ext = Json::object();
  std::string mediaType, channelId;
  ReadString(ext, "media-type", mediaType);
  ReadString(ext, "channel-id", channelId);
  const std::string overlayId = GetOverlayInfo().OverlayId;

  auto verify = [&](const std::optional<RsaPublicKey>& key, std::span<const std::uint8_t> data,
                    std::span<const std::uint8_t> sig) {
    if (!key) {
      Println(ERROR, from, "PublicKey is nil");
      return false;
    }
    if (!VerifyData(data, sig, key)) {
      Println(ERROR, from, "!!!! Failed to VerifyData !!!!");
      return false;
    }
    return true;
  };

  if (mediaType == "control") {
    std::string controlType;
    ReadString(ext, "control-type", controlType);
    // A join notice carries the joiner's own public key, and its payload is that key's signature
    // over the ext header bytes. Notices about ourselves are ignored.
    if (controlType == "join-noti") {
      const Json* joiner = FindKey(ext, "joiner-info");
      Json info = joiner != nullptr && joiner->is_object() ? *joiner : Json::object();
      std::string joinerId, pem;
      ReadString(info, "peer-id", joinerId);
      ReadString(info, "public-key", pem);
      if (joinerId == PeerId()) return;
      if (!verify(ParsePublicKey(pem), extBytes, payload)) return;
      checkJoinPeer(link, info);
      Relay(this, params, extText, payload);
      return;
    }
    // A leave notice is checked against the key already registered for the leaver through
    // GetJoinPeerPublicKey, not against a key carried in the message.
    if (controlType == "leave-noti") {
      const Json* leaver = FindKey(ext, "leaver-info");
      Json info = leaver != nullptr && leaver->is_object() ? *leaver : Json::object();
      std::string leaverId;
      ReadString(info, "peer-id", leaverId);
      if (leaverId == PeerId()) return;
      if (!verify(GetJoinPeerPublicKey(leaverId), extBytes, payload)) return;
      leaveJoinPeer(link, info);
      Relay(this, params, extText, payload);
      return;
    }
    // Every other control type is accepted only from an originator that CheckOwner accepts.
    if (!CheckOwner(origin)) {
      Println(WORK, from, "Control data recv but not owner:", origin);
      return;
    }
    const bool known = controlType == "trans-ctrl" || controlType == "owner-noti" ||
                       controlType == "ssinfo-noti" || controlType == "expulsion-noti" ||
                       controlType == "term-noti";
    if (!known) {
      Relay(this, params, extText, payload);  // applied nowhere, passed on
      return;
    }
    // Known types are verified with the originator's registered key over the ext header bytes
    // before they are applied.
    if (!verify(GetJoinPeerPublicKey(origin), extBytes, payload)) return;
    if (controlType == "trans-ctrl") {
      ApplyTransmissionNoti(ext, true);
      Relay(this, params, extText, payload);
    } else if (controlType == "owner-noti") {
      ApplyOwnershipNoti(ext, true);
      Relay(this, params, extText, payload);
    } else if (controlType == "ssinfo-noti") {
      ApplySessionInfoNoti(ext, true);
      Relay(this, params, extText, payload);
    } else if (controlType == "expulsion-noti") {
      std::vector<std::string> ids;
      if (const Json* list = FindKey(ext, "expulsion-list"); list != nullptr && list->is_array()) {
        for (const auto& entry : *list) {
          std::string id;
          if (ReadString(entry, "peer-id", id)) ids.push_back(id);
        }
      }
      // Passed on before it is applied: applying it closes links.
      BroadcastData(params, extText, payload, origin, false, true);
      ApplyExpulsionNoti(ids, true);
    } else {
      // Termination, like expulsion, is forwarded synchronously with the originator as sender
      // before it is applied.
      BroadcastData(params, extText, payload, origin, false, true);
      ApplyTerminationNoti(true);
    }
    return;
  }

  if (mediaType != "data" && mediaType != "data-cache") {
    Println(ERROR, from, "Recv data media-type error:", mediaType);
    return;
  }
  // The originator must pass the same CheckSource gate that SendData applies to itself.
  if (!CheckSource(origin, channelId)) {
    Println(WORK, from, "Data recv but not source:", DumpJson(params.ToJson()));
    return;
  }
  if (payload.size() < kSignatureSize) {
    Println(ERROR, from, "Recv data payload too short for a signature:", payload.size());
    return;
  }
  // The signature is the trailing kSignatureSize bytes. For example, a 1280-byte payload gives
  // 1024 media bytes and a 256-byte signature.
  const std::size_t mediaLen = payload.size() - kSignatureSize;
  std::vector<std::uint8_t> media(payload.begin(), payload.begin() + mediaLen);
  std::vector<std::uint8_t> sig(payload.begin() + mediaLen, payload.end());
  if (mediaType == "data") {
    if (!verify(GetJoinPeerPublicKey(origin), media, sig)) return;
    NotiData(overlayId, channelId, origin, mediaType, media);
    Relay(this, params, extText, payload);
    return;
  }
  // For data-cache the key comes from source-id rather than the originator, because a peer that
  // recovered the data rebroadcasts it under its own id with source-id naming the signer. It is
  // delivered only when CachingMedia stores it as newer, but it is relayed either way.
  std::string sourceId;
  std::int64_t sequence = 0;
  ReadString(ext, "source-id", sourceId);
  ReadInt(ext, "sequence", sequence);
  if (!verify(GetJoinPeerPublicKey(sourceId), media, sig)) return;
  if (CachingMedia(channelId, sequence, media, sig, sourceId)) {
    NotiData(overlayId, channelId, sourceId, mediaType, media);
  }
  Relay(this, params, extText, payload);
}

// Dispatches the data-related request codes. Any other code is logged and ignored.
void WebrtcConnect::HandleDataRequest(const std::shared_ptr<Peer>& link, std::int64_t code,
                                      const Json& header, const std::vector<std::uint8_t>& rest) {
  switch (code) {
    case ReqCode_BroadcastData:
      recvBroadcastData(link, header, rest);
      break;
    case ReqCode_Buffermap:
      recvBuffermap(link, header);
      break;
    case ReqCode_GetData:
      recvGetData(link, header, rest);
      break;
    case ReqCode_ScanTree:
      RecvScanTree(link, header);
      break;
    default:
      Println(WORK, link->ToPeerId, "request not handled by this agent:", code);
      break;
  }
}

}  // namespace navo
