// Control notices: signed announcements of joins and leaves, and the owner's
// changes to the session, sent to every member over the broadcast path.
#include <thread>

#include "links/peer.h"
#include "links/webrtc_connect.h"
#include "support/logger.h"

namespace navo {
namespace {

// Public keys in a primary answer are PEM texts of 2048-bit keys, 459 bytes.
constexpr std::size_t kPemLength = 459;

// Builds the JSON list [{"peer-id": id}, ...] in the order of `ids`; an empty vector gives []. For
// example, {"a","b"} becomes [{"peer-id":"a"},{"peer-id":"b"}]. PeerIds reads this shape back.
Json PeerEntries(const std::vector<std::string>& ids) {
  Json list = Json::array();
  for (const auto& id : ids) list.push_back(Json{{"peer-id", id}});
  return list;
}

// Reads a PeerEntries list back into ids. A null pointer or a non-array gives an empty vector.
// Entries that are not objects, or where ReadString finds no "peer-id", are skipped, so the result
// can be shorter than the list.
std::vector<std::string> PeerIds(const Json* list) {
  std::vector<std::string> ids;
  if (list == nullptr || !list->is_array()) return ids;
  for (const auto& entry : *list) {
    std::string id;
    if (entry.is_object() && ReadString(entry, "peer-id", id)) ids.push_back(id);
  }
  return ids;
}

}  // namespace

// Serves every outgoing notice. It encodes the record once, signs those exact bytes, runs the
// optional hook, logs, then broadcasts. It returns false only when signing gives an empty
// signature; then neither the hook nor the broadcast runs. Callers that apply a notice locally
// only after a true return, or inside the hook, change local state only when the notice goes out.
bool WebrtcConnect::SendNotice(const Json& record, bool caching, const char* logHeader,
                               const std::string& linkId, std::optional<std::int64_t> sequence,
                               const std::function<void()>& beforeSend) {
  BroadcastDataParams params;
  params.Operation = BroadcastDataParamsOperation{};
  // A sequence given by the caller is used as is; otherwise the next one is drawn from
  // getBroadcastDataSeq here.
  params.Peer = {PeerId(), sequence ? *sequence : getBroadcastDataSeq()};
  // Encoded once: the bytes signed are the bytes sent.
  const std::string ext = DumpJson(record);
  std::vector<std::uint8_t> bytes(ext.begin(), ext.end());
  std::vector<std::uint8_t> signature = SignData(bytes);
  // An empty signature counts as a failed signing. The log line carries the link id only when one
  // was given.
  if (signature.empty()) {
    if (linkId.empty()) {
      Println(ERROR, "SignStruct error!! payload is nil");
    } else {
      Println(ERROR, linkId, "SignStruct error!! payload is nil");
    }
    return false;
  }
  // The hook runs only after signing succeeded and before the broadcast.
  if (beforeSend) beforeSend();
  if (logHeader != nullptr) Println(INFO, logHeader, ext);
  // The caching flag comes from the caller: true for expulsion and termination notices, false for
  // the rest.
  BroadcastData(params, ext, signature, PeerId(), caching, true);
  return true;
}

// Common head of every notice: the control channel id, media-type "control" and the given
// control-type. Each caller then adds its one specific member.
static Json NoticeBase(WebrtcConnect& e, const char* controlType) {
  Json j = Json::object();
  j["channel-id"] = e.ControlChannelId();
  j["media-type"] = "control";
  j["control-type"] = controlType;
  return j;
}

// Sends at most one join notice per true period of IsFirstPrimary. The compare-exchange flips it
// to false, so only one caller gets through and concurrent or later calls return at once. The
// notice carries this peer's PEM public key, which checkJoinPeer on receivers parses and stores.
void WebrtcConnect::sendJoinNoti(const std::shared_ptr<Peer>& link) {
  bool first = true;
  if (!IsFirstPrimary.compare_exchange_strong(first, false)) return;
  const navo::PeerInfo self = GetPeerInfo();
  Json record = NoticeBase(*this, "join-noti");
  record["joiner-info"] = Json{{"peer-id", self.PeerId},
                               {"display-name", self.DisplayName},
                               {"public-key", GetPublicKeyString()}};
  // The link is used only to prefix a signing-failure log line.
  SendNotice(record, false, nullptr, link ? link->ToPeerId : "");
}

// The leave notice carries only id and display name. Receivers drop the peer's join entry in
// leaveJoinPeer.
void WebrtcConnect::sendLeaveNoti() {
  Println(INFO, "Send leave noti");
  const navo::PeerInfo self = GetPeerInfo();
  Json record = NoticeBase(*this, "leave-noti");
  record["leaver-info"] = Json{{"peer-id", self.PeerId}, {"display-name", self.DisplayName}};
  SendNotice(record, false, nullptr);
}

void WebrtcConnect::SendTransmissionNoti(const HybridOverlayModification& hom) {
  const std::int64_t sequence = getBroadcastDataSeq();  // used up even when nothing is sent
  Json sourceList = Json::object();
  // Only lists present in the modification are written. A present but empty source or block list
  // is sent as [], which clears that list on receivers. An empty channel list is not sent at all.
  if (const auto& svc = hom.Overlay.ServiceInfo) {
    if (svc->SourceList) sourceList["service-src-list"] = PeerEntries(*svc->SourceList);
    if (svc->BlockList) sourceList["service-block-list"] = PeerEntries(*svc->BlockList);
    if (svc->ChannelList && !svc->ChannelList->empty()) {
      Json channels = Json::array();
      for (const auto& ch : *svc->ChannelList) {
        // A channel without a source list is sent with an empty one: the
        // modification names it, and receivers set every named channel.
        channels.push_back(
            Json{{"channel-id", ch.ChannelId},
                 {"source-list", PeerEntries(ch.SourceList.value_or(StringList{}))}});
      }
      sourceList["channel-src-list"] = channels;
    }
  }
  // Nothing to announce, so no notice is sent; the sequence taken above is still used up.
  if (sourceList.empty()) return;
  Json record = NoticeBase(*this, "trans-ctrl");
  record["source-list"] = sourceList;
  // Applied locally before signing, with the app not told. This runs whatever SendNotice then
  // returns.
  ApplyTransmissionNoti(record, false);
  SendNotice(record, false, "SendTransmissionNoti:", "", sequence);
}

// A missing ownership part or an empty owner id sends nothing.
void WebrtcConnect::SendOwnershipNoti(const HybridOverlayModification& hom) {
  if (!hom.Ownership || hom.Ownership->OwnerId.empty()) return;
  Json record = NoticeBase(*this, "owner-noti");
  record["owner-info"] = Json{{"peer-id", hom.Ownership->OwnerId}};
  // Applied locally between signing and sending.
  SendNotice(record, false, "SendOwnershipNoti:", "", std::nullopt,
             [&] { ApplyOwnershipNoti(record, false); });
}

// Only non-empty fields are sent, so this notice can set a title, description or datetime but
// never clear one.
void WebrtcConnect::SendSessionInfoNoti(const HybridOverlayModification& hom) {
  Json session = Json::object();
  if (!hom.Overlay.Title.empty()) session["title"] = hom.Overlay.Title;
  if (!hom.Overlay.Description.empty()) session["description"] = hom.Overlay.Description;
  if (const auto& svc = hom.Overlay.ServiceInfo) {
    if (!svc->StartDatetime.empty()) session["start-datetime"] = svc->StartDatetime;
    if (!svc->EndDatetime.empty()) session["end-datetime"] = svc->EndDatetime;
  }
  if (session.empty()) return;
  Json record = NoticeBase(*this, "ssinfo-noti");
  record["session-info"] = session;
  if (SendNotice(record, false, "SendSessionInfoNoti:")) ApplySessionInfoNoti(record, false);
}

// Sent with caching. After a successful send it is applied here too: this peer drops its own links
// to the named peers, and all its links if it is named itself.
void WebrtcConnect::SendExpulsionNoti(const std::vector<std::string>& peerIds) {
  if (peerIds.empty()) return;
  Json record = NoticeBase(*this, "expulsion-noti");
  record["expulsion-list"] = PeerEntries(peerIds);
  if (SendNotice(record, true, "SendExpulsionNoti:")) ApplyExpulsionNoti(peerIds, false);
}

// After a successful send, this waits two seconds before ApplyTerminationNoti disconnects every
// link, so the links the notice was just handed to stay open meanwhile.
void WebrtcConnect::SendSessionTerminationNoti() {
  Json record = NoticeBase(*this, "term-noti");
  if (!SendNotice(record, true, "SendSessionTerminationNoti:")) return;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ApplyTerminationNoti(false);
}

// Each list present in the notice replaces the stored one; an absent list leaves it untouched. A
// block-list change alone does not reach the app: `tell` is set only by the service or channel
// lists. For example, a notice with only "service-block-list" replaces the block list and calls no
// callback.
void WebrtcConnect::ApplyTransmissionNoti(const Json& noti, bool notiToApp) {
  PrintJson(INFO, "TransmissionControlNoti:", noti);
  const Json* lists = FindKey(noti, "source-list");
  if (lists == nullptr || !lists->is_object()) return;
  const Json* service = FindKey(*lists, "service-src-list");
  const Json* block = FindKey(*lists, "service-block-list");
  const Json* channels = FindKey(*lists, "channel-src-list");
  SessionChangeInfo change;
  bool tell = false;
  UpdateOverlayInfo([&](navo::OverlayInfo& o) {
    change.OverlayId = o.OverlayId;
    if (service != nullptr) {
      o.ServiceInfo.SourceList = PeerIds(service);
      change.SourceList = *o.ServiceInfo.SourceList;
      tell = true;
    }
    if (block != nullptr) o.ServiceInfo.BlockList = PeerIds(block);
    // Only channels already in the stored channel list are updated, and unknown channel ids are
    // skipped. If the overlay has no channel list, nothing changes, yet the app is still told,
    // with an empty channel list.
    if (channels != nullptr) {
      change.ChannelList = std::vector<SessionChangeInfoChannel>{};
      tell = true;
      if (channels->is_array() && o.ServiceInfo.ChannelList) {
        for (const auto& entry : *channels) {
          std::string id;
          ReadString(entry, "channel-id", id);
          for (auto& ch : *o.ServiceInfo.ChannelList) {
            if (ch.ChannelId != id) continue;
            // An entry without a "source-list" clears that channel's source list, because PeerIds
            // of null is empty.
            ch.SourceList = PeerIds(FindKey(entry, "source-list"));
            change.ChannelList->push_back({id, *ch.SourceList});
            break;
          }
        }
      }
    }
  });
  // The app hears only of notices received from others (notiToApp), and only when a service or
  // channel list was present.
  if (!notiToApp || !tell) return;
  if (auto cb = GetSessionChangeCallback()) {
    PrintJson(WORK, "!!! SessionChangeCallback:", change.ToJson());
    cb(change);
  }
}

// A notice without "owner-info" or a readable "peer-id" leaves `owner` empty and changes nothing.
void WebrtcConnect::ApplyOwnershipNoti(const Json& noti, bool notiToApp) {
  PrintJson(INFO, "OwnershipControlNoti:", noti);
  std::string owner;
  if (const Json* info = FindKey(noti, "owner-info")) ReadString(*info, "peer-id", owner);
  if (owner.empty()) return;
  SessionChangeInfo change;
  UpdateOverlayInfo([&](navo::OverlayInfo& o) {
    o.OwnerId = owner;
    change.OverlayId = o.OverlayId;
  });
  change.OwnerId = owner;
  if (!notiToApp) return;
  if (auto cb = GetSessionChangeCallback()) {
    PrintJson(WORK, "!!! SessionChangeCallback:", change.ToJson());
    cb(change);
  }
}

void WebrtcConnect::ApplySessionInfoNoti(const Json& noti, bool notiToApp) {
  PrintJson(INFO, "SessionInfoControlNoti:", noti);
  const Json* info = FindKey(noti, "session-info");
  // A missing or non-object "session-info" is read as {}. Then nothing changes, but the app is
  // still told, with only the overlay id filled in.
  Json session = info != nullptr && info->is_object() ? *info : Json::object();
  SessionChangeInfo change;
  std::string v;
  UpdateOverlayInfo([&](navo::OverlayInfo& o) {
    change.OverlayId = o.OverlayId;
    // Sets the change's optional first, then copies its value into the overlay, so both always
    // hold the same text.
    if (ReadString(session, "title", v)) o.Title = *(change.Title = v);
    if (ReadString(session, "description", v)) o.Description = *(change.Description = v);
    if (ReadString(session, "start-datetime", v)) {
      o.ServiceInfo.StartDatetime = *(change.StartDateTime = v);
    }
    if (ReadString(session, "end-datetime", v)) {
      o.ServiceInfo.EndDatetime = *(change.EndDateTime = v);
    }
  });
  if (!notiToApp) return;
  if (auto cb = GetSessionChangeCallback()) {
    PrintJson(WORK, "!!! SessionChangeCallback:", change.ToJson());
    cb(change);
  }
}

// If the list names this peer by id or origin id, this peer is expelled. It sets LeaveOverlay and
// disconnects every link without a release. Otherwise only links whose peer or origin id is named
// get a release, lose their connection info and are disconnected, and the app hears of each as a
// leave.
void WebrtcConnect::ApplyExpulsionNoti(const std::vector<std::string>& peers, bool notiToApp) {
  PrintJson(INFO, "ExpulsionControlNoti:", Json(peers));
  if (peers.empty()) return;
  const std::string self = PeerId();
  const std::string origin = PeerOriginId();
  bool expelled = false;
  // For example, peers {"x", self} makes `expelled` true whatever the order.
  for (const auto& p : peers) expelled = expelled || p == self || p == origin;
  if (expelled) LeaveOverlay = true;
  const std::string overlayId = GetOverlayInfo().OverlayId;
  for (const auto& link : Links()) {
    if (expelled) {
      DisconnectFrom(link);
      continue;
    }
    bool named = false;
    for (const auto& p : peers) named = named || p == link->ToPeerId || p == link->ToOriginId;
    if (!named) continue;
    // The display name comes from the join-peer map under its lock. It stays empty for a peer that
    // map does not hold.
    std::string displayName;
    {
      std::lock_guard lock(JoinPeerMux);
      auto it = GetJoinPeers().find(link->ToPeerId);
      if (it != GetJoinPeers().end()) displayName = it->second.DisplayName;
    }
    // The release goes out before the link is disconnected, while it can still be sent.
    link->SendRelease();
    DelConnectionInfo(link->Position, link->ToPeerId);
    DisconnectFrom(link);
    if (auto cb = GetPeerChangeCallback()) {
      Println(WORK, "PeerChangeCallback - Leave !!!!!!!!!!!!!", link->ToPeerId);
      cb(overlayId, link->ToPeerId, displayName, true);
    }
  }
  // The app hears of its own expulsion only for a received notice.
  if (notiToApp && expelled) {
    if (auto cb = GetExpulsionCallback()) {
      Println(WORK, "!!! ExpulsionCallback:", overlayId, origin);
      cb(overlayId, origin);
    }
  }
}

void WebrtcConnect::ApplyTerminationNoti(bool notiToApp) {
  // The session is over: this peer leaves rather than recovering into an
  // overlay that no longer exists.
  LeaveOverlay = true;
  for (const auto& link : Links()) DisconnectFrom(link);
  if (!notiToApp) return;
  if (auto cb = GetSessionTerminationCallback()) {
    const std::string overlayId = GetOverlayInfo().OverlayId;
    Println(WORK, "!!! SessionTerminationCallback:", overlayId);
    cb(overlayId, PeerOriginId());
  }
}

// Records a peer named by a received join notice and tells the app once per entry. An existing
// entry that already has a PEM keeps its name and key. A key is stored only when ParsePublicKey
// succeeds. NotiToApp is set only if a callback exists, so a join seen before a callback was
// registered is announced on a later notice. The callback runs outside the lock.
void WebrtcConnect::checkJoinPeer(const std::shared_ptr<Peer>& link, const Json& joiner) {
  std::string peerId, displayName, pem;
  ReadString(joiner, "peer-id", peerId);
  ReadString(joiner, "display-name", displayName);
  ReadString(joiner, "public-key", pem);
  bool tell = false;
  Json entryJson;
  {
    std::lock_guard lock(JoinPeerMux);
    auto& map = GetJoinPeers();
    auto it = map.find(peerId);
    if (it != map.end()) {
      JoinPeerInfo& entry = it->second;
      if (entry.PublicKeyPEM.empty()) {
        entry.DisplayName = displayName;
        entry.PublicKey = ParsePublicKey(pem);
        if (entry.PublicKey) entry.PublicKeyPEM = pem;
      }
      tell = !entry.NotiToApp;
      if (tell && GetPeerChangeCallback()) entry.NotiToApp = true;
      displayName = entry.DisplayName;
      entryJson = entry.ToJson();
    } else {
      JoinPeerInfo entry;
      entry.PeerId = peerId;
      entry.DisplayName = displayName;
      entry.PublicKey = ParsePublicKey(pem);
      if (entry.PublicKey) entry.PublicKeyPEM = pem;
      tell = true;
      entry.NotiToApp = static_cast<bool>(GetPeerChangeCallback());
      entryJson = entry.ToJson();
      map[peerId] = std::move(entry);
    }
  }
  if (!tell) return;
  if (auto cb = GetPeerChangeCallback()) {
    Println(WORK, link->ToPeerId, "PeerChangeCallback - Join !!!!!!!!!!!!!", DumpJson(entryJson));
    cb(GetOverlayInfo().OverlayId, peerId, displayName, false);
  }
}

// Erasing an unknown id does nothing, but the app is still told of the leave.
void WebrtcConnect::leaveJoinPeer(const std::shared_ptr<Peer>& link, const Json& leaver) {
  std::string peerId, displayName;
  ReadString(leaver, "peer-id", peerId);
  ReadString(leaver, "display-name", displayName);
  {
    std::lock_guard lock(JoinPeerMux);
    GetJoinPeers().erase(peerId);
  }
  if (auto cb = GetPeerChangeCallback()) {
    Println(WORK, link->ToPeerId, "PeerChangeCallback - Leave !!!!!!!!!!!!!", DumpJson(leaver));
    cb(GetOverlayInfo().OverlayId, peerId, displayName, true);
  }
}

// Merges the peers listed in a primary response into the join-peer map. operator[] creates missing
// entries, and the display name is always overwritten. Each peer not yet announced is marked as
// told here, whether or not a callback exists, and announced after the lock is released.
void WebrtcConnect::checkJoinPeers(const PrimaryPeerResponseExtensionHeader& peers,
                                   std::span<const std::uint8_t> payload) {
  PrintJson(WORK, "checkJoinPeers", peers.ToJson()["peers"]);
  if (peers.Peers.empty()) return;
  struct Announce {
    std::string peerId, displayName;
  };
  std::vector<Announce> announce;
  {
    std::lock_guard lock(JoinPeerMux);
    // Offset into the payload. It advances 459 bytes for each peer flagged with a key, even when
    // that key is not read. For peers A(key), B(none), C(key), A's PEM is bytes 0 to 458 and C's
    // is 459 to 917.
    std::size_t pos = 0;
    for (const auto& item : peers.Peers) {
      JoinPeerInfo& entry = GetJoinPeers()[item.PeerId];
      entry.PeerId = item.PeerId;
      entry.DisplayName = item.DisplayName;
      if (!entry.NotiToApp) {
        announce.push_back({entry.PeerId, entry.DisplayName});
        entry.NotiToApp = true;
      }
      Json list = Json::array();
      for (const auto& a : announce) list.push_back(a.peerId);
      PrintJson(WORK, "joinPeersForNoti", list);
      if (item.PublicKey) {
        // A payload that ends early leaves this key missing, without harm.
        if (pos + kPemLength <= payload.size() && !entry.PublicKey) {
          entry.PublicKeyPEM.assign(reinterpret_cast<const char*>(payload.data() + pos),
                                    kPemLength);
          entry.PublicKey = ParsePublicKey(entry.PublicKeyPEM);
          if (!entry.PublicKey) entry.PublicKeyPEM.clear();
        }
        pos += kPemLength;
      }
      // Cached channels are added only when the entry has none with that id; a known channel keeps
      // its old sequence.
      for (const auto& cached : item.CachedData) {
        bool have = false;
        for (const auto& m : entry.CachingMedia) have = have || m.ChannelId == cached.ChannelId;
        if (!have) entry.CachingMedia.push_back({cached.ChannelId, cached.Sequence, {}, {}});
      }
    }
  }
  auto cb = GetPeerChangeCallback();
  if (!cb) return;
  const std::string overlayId = GetOverlayInfo().OverlayId;
  for (const auto& a : announce) {
    Println(WORK, "PeerChangeCallback !!!!!!!!!!!!!", a.peerId);
    cb(overlayId, a.peerId, a.displayName, false);
  }
}

}  // namespace navo
