// The data caches and the recovery of missed data: broadcast-data cache,
// buffermaps, push and pull recovery, get-data, and the media cache.
#include <thread>

#include "links/peer.h"
#include "links/webrtc_connect.h"
#include "support/codes.h"
#include "support/logger.h"
#include "support/task_runner.h"

namespace navo {
namespace {
// How long each link gets to answer a buffermap request during pull recovery.
constexpr auto kBuffermapWait = std::chrono::seconds(5);
// The pause after requesting data from a candidate link, before the next link is handled.
constexpr auto kCandidateFetchPause = std::chrono::seconds(3);
}  // namespace

// Stores a broadcast message in the per-originator broadcast cache, since BroadcastData passes the
// originator's id as senderId. Nothing is kept unless the overlay has a CrPolicy with a positive
// MNCache.
void WebrtcConnect::dataCaching(const BroadcastDataParams& params,
                                const std::optional<std::string>& ext,
                                const std::vector<std::uint8_t>& payload,
                                const std::string& senderId) {
  const auto policy = GetOverlayInfo().CrPolicy;
  if (!policy || policy->MNCache <= 0) return;
  std::shared_ptr<CachingBuffer> buf;
  {
    std::lock_guard lock(CachingBufferMapMutex);
    // The buffer is created on first use under the map lock and afterwards used under its own lock
    // only, so the map stays unlocked while packets are scanned.
    auto& slot = CachingBufferMap[senderId];
    if (!slot) {
      slot = std::make_shared<CachingBuffer>();
      slot->SourcePeerId = senderId;
    }
    buf = slot;
  }
  std::size_t size = 0;
  {
    std::lock_guard lock(buf->BufferMutax);
    for (const auto& p : buf->DataPackets) {
      // A sequence that is already cached is ignored, so the first copy of a message wins.
      if (p.Sequence == params.Peer.Sequence) return;
    }
    buf->DataPackets.push_back(
        DataPacket{params.Peer.Sequence, std::chrono::system_clock::now(), params, ext, payload});
  }
  // checkCachingBuffer takes BufferMutax itself, so it runs only after the append's lock has been
  // released.
  checkCachingBuffer(*buf);
  {
    std::lock_guard lock(buf->BufferMutax);
    size = buf->DataPackets.size();
  }
  Println(INFO, "cachingbuffer-", senderId, "-size: ", size);
}

// Drops packets from the front, which are the oldest because packets are appended with the current
// time. A positive MDCache keeps every packet younger than that many minutes even beyond MNCache.
// With MNCache 2, MDCache 10 and packets 12, 4 and 1 minute old, only the 12-minute packet goes.
// With MDCache 0 the buffer is cut to MNCache exactly, and without a policy it is emptied.
void WebrtcConnect::checkCachingBuffer(CachingBuffer& buf) {
  const auto policy = GetOverlayInfo().CrPolicy;
  const std::int64_t keep = policy ? policy->MNCache : 0;
  const std::int64_t minutes = policy ? policy->MDCache : 0;
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(buf.BufferMutax);
  while (static_cast<std::int64_t>(buf.DataPackets.size()) > keep) {
    if (minutes > 0 && buf.DataPackets.front().DateTime + std::chrono::minutes(minutes) >= now) {
      break;
    }
    buf.DataPackets.pop_front();
  }
}

// Lists the cached sequences of every originator, trimming each buffer first so the list matches
// what can still be served. The map lock is held for the whole walk and each buffer lock is taken
// inside it, the same order GetCachingData uses.
Buffermap WebrtcConnect::GetBuffermapList() {
  Buffermap map;
  std::lock_guard lock(CachingBufferMapMutex);
  for (auto& [id, buf] : CachingBufferMap) {
    checkCachingBuffer(*buf);
    std::lock_guard bl(buf->BufferMutax);
    PeerBuffermap entry{buf->SourcePeerId, {}};
    for (const auto& p : buf->DataPackets) entry.Sequence.push_back(p.Sequence);
    map.push_back(std::move(entry));
  }
  return map;
}

Json WebrtcConnect::GetBuffermap() { return BuffermapToJson(GetBuffermapList()); }

// Returns a copy of the cached packet, or nothing when the originator or the sequence is not
// cached.
std::optional<WebrtcConnect::DataPacket> WebrtcConnect::GetCachingData(const std::string& sourceId,
                                                                        std::int64_t sequence) {
  std::lock_guard lock(CachingBufferMapMutex);
  auto it = CachingBufferMap.find(sourceId);
  if (it == CachingBufferMap.end()) return std::nullopt;
  std::lock_guard bl(it->second->BufferMutax);
  for (const auto& p : it->second->DataPackets) {
    if (p.Sequence == sequence) return p;
  }
  return std::nullopt;
}

// Resends a cached message with its original header, so its originator and sequence are unchanged.
void WebrtcConnect::BroadcastCachingData(const std::string& sourcePeerId, std::int64_t sequence) {
  auto packet = GetCachingData(sourcePeerId, sequence);
  if (!packet) return;
  BroadcastData(packet->Header, packet->ExtHeader, packet->Payload, sourcePeerId, false, true);
}

// Push recovery: everything we cache that the peer's buffermap lacks is rebroadcast through
// BroadcastData, so it reaches every eligible link, not only that peer. An empty or missing peer
// buffermap makes us rebroadcast everything we cache.
void WebrtcConnect::checkBuffermapForBroadcast(const std::optional<Json>& buffermap) {
  for (const auto& entry : CheckBuffermap(BuffermapFromJson(buffermap), GetBuffermapList())) {
    for (auto seq : entry.Sequence) BroadcastCachingData(entry.SourcePeerId, seq);
  }
}

// Pull recovery: sends one GetData for each sequence the peer lists and we lack. The empty channel
// id means no ext header is sent, which puts recvGetData on its broadcast-cache path. Returns the
// number of requests sent.
int WebrtcConnect::checkBuffermapForGetData(const std::shared_ptr<Peer>& link,
                                            const Buffermap& buffermap) {
  int sent = 0;
  for (const auto& entry : CheckBuffermap(GetBuffermapList(), buffermap)) {
    for (auto seq : entry.Sequence) {
      sendGetData(link, entry.SourcePeerId, seq, "");
      ++sent;
    }
  }
  return sent;
}

// Asks each outgoing link for its buffermap in turn, waiting up to kBuffermapWait for each. It
// then pushes what the outgoing primary lacks and pulls from candidates before the primary. The
// call blocks through these waits and pauses.
void WebrtcConnect::recoveryDataForPull() {
  Println(WORK, "Start data recovery - Pull");
  // One queue of capacity one serves every link, because requests are sent and awaited one at a
  // time.
  auto responses = std::make_shared<Queue<Json>>(1);
  std::vector<std::pair<std::shared_ptr<Peer>, Buffermap>> candidates;
  std::shared_ptr<Peer> primary;
  Buffermap primaryMap;
  for (const auto& link : LinksIn({PeerPosition::OutGoingCandidate, PeerPosition::OutGoingPrimary})) {
    sendBuffermap(link, responses);
    std::optional<Json> rsp;
    if (responses->TakeFor(kBuffermapWait, rsp) != QueueStatus::kOk || !rsp) {
      Println(ERROR, link->ToPeerId, "Recv Buffermap response timeout!");
      // The link's response channel is cleared on both outcomes, so a late reply finds no channel
      // and is dropped.
      link->SetBuffermapResChan(nullptr);
      continue;
    }
    link->SetBuffermapResChan(nullptr);
    Buffermap map;
    if (const Json* params = FindKey(*rsp, "rsp-params")) {
      const Json* bm = FindKey(*params, "buffermap");
      map = BuffermapFromJson(bm ? std::optional<Json>(*bm) : std::nullopt);
    }
    if (link->Position == PeerPosition::OutGoingPrimary) {
      primary = link;
      primaryMap = std::move(map);
    } else {
      candidates.emplace_back(link, std::move(map));
    }
  }
  responses->Close();
  Println(INFO, "Pull recovery response candi count:", candidates.size());
  // When no primary answered, or its buffermap listed nothing, primaryMap is empty, and
  // checkBuffermapForBroadcast then rebroadcasts every cached message.
  checkBuffermapForBroadcast(BuffermapToJson(primaryMap));
  for (const auto& [link, map] : candidates) {
    if (checkBuffermapForGetData(link, map) > 0) std::this_thread::sleep_for(kCandidateFetchPause);
  }
  if (primary) checkBuffermapForGetData(primary, primaryMap);
}

void WebrtcConnect::sendBuffermap(const std::shared_ptr<Peer>& link,
                                  std::shared_ptr<Queue<Json>> resChan) {
  // The channel is registered before the request is sent, so that a prompt response already finds
  // it.
  link->SetBuffermapResChan(std::move(resChan));
  Json req = {{"req-code", ReqCode_Buffermap},
              {"req-params", {{"overlay-id", GetOverlayInfo().OverlayId}}}};
  link->SendHeader(req);
  Println(WORK, link->ToPeerId, "Send buffermap:", DumpJson(req));
}

static std::string OverlayIdIn(const Json& header, const char* params) {
  std::string id;
  if (const Json* p = FindKey(header, params)) ReadString(*p, "overlay-id", id);
  return id;
}

void WebrtcConnect::recvBuffermap(const std::shared_ptr<Peer>& link, const Json& header) {
  Println(WORK, link->ToPeerId, "recv buffermap:", DumpJson(header));
  const std::string own = GetOverlayInfo().OverlayId;
  if (OverlayIdIn(header, "req-params") != own) {
    Println(ERROR, link->ToPeerId, "recv buffermap but ovid wrong:", DumpJson(header));
    return;
  }
  // Replies with everything we cache, sending null instead of an empty list. BuffermapFromJson
  // reads that null as empty.
  Buffermap map = GetBuffermapList();
  Json rsp = {{"rsp-code", RspCode_Buffermap},
              {"rsp-params",
               {{"overlay-id", own}, {"buffermap", map.empty() ? Json(nullptr) : BuffermapToJson(map)}}}};
  link->SendHeader(rsp);
  Println(WORK, link->ToPeerId, "Send buffermap response:", DumpJson(rsp));
}

void WebrtcConnect::recvBuffermapResponse(const std::shared_ptr<Peer>& link, const Json& header) {
  Println(WORK, link->ToPeerId, "recv buffermap response:", DumpJson(header));
  if (OverlayIdIn(header, "rsp-params") != GetOverlayInfo().OverlayId) {
    Println(ERROR, link->ToPeerId, "recv buffermap response but ovid wrong:", DumpJson(header));
    return;
  }
  // Never blocks the receiving task: without a waiting recovery it is dropped.
  if (auto chan = link->BuffermapResChan()) chan->TryPut(header);
}

// Requests one item. With a channel id, an ext header naming that channel is attached; otherwise
// the message has no ext header.
void WebrtcConnect::sendGetData(const std::shared_ptr<Peer>& link, const std::string& sourceId,
                                std::int64_t sequence, const std::string& channelId) {
  Json req = {{"req-code", ReqCode_GetData},
              {"req-params",
               {{"overlay-id", GetOverlayInfo().OverlayId},
                {"source-id", sourceId},
                {"sequence", sequence}}},
              {"ext-header-len", 0}};
  std::optional<PPMessage> msg;
  if (!channelId.empty()) {
    msg = GetPPMessage(req, Json{{"channel-id", channelId}}, {});
  } else {
    msg = GetPPMessage(req, std::nullopt, {});
  }
  if (!msg) return;
  link->sendPPMessage(*msg);
  Println(WORK, link->ToPeerId, "Send GetData:", msg->Header);
}

// Serves a GetData request from one of two caches. A request without ext header bytes, or with a
// top-level ext-header-len that is not positive, is answered from the broadcast cache by
// originator and sequence. Otherwise the ext header's channel-id selects the media cached for
// source-id on that channel.
void WebrtcConnect::recvGetData(const std::shared_ptr<Peer>& link, const Json& header,
                                const std::vector<std::uint8_t>& rest) {
  const std::string& from = link->ToPeerId;
  Println(WORK, from, "recv GetData:", DumpJson(header));
  const Json* params = FindKey(header, "req-params");
  Json p = params != nullptr && params->is_object() ? *params : Json::object();
  std::string overlayId, sourceId;
  std::int64_t sequence = 0;
  ReadString(p, "overlay-id", overlayId);
  ReadString(p, "source-id", sourceId);
  ReadInt(p, "sequence", sequence);
  if (overlayId != GetOverlayInfo().OverlayId) {
    Println(ERROR, from, "recv GetData but ovid wrong:", DumpJson(header));
    return;
  }
  std::int64_t extLen = 0;
  ReadInt(header, "ext-header-len", extLen);
  if (rest.empty() || extLen <= 0) {
    auto packet = GetCachingData(sourceId, sequence);
    if (!packet) {
      Println(ERROR, from, "recv GetData but don't have data");
      return;
    }
    // The reply reuses the cached header's originator, sequence, length and payload description,
    // and resends the cached ext header and payload as they were broadcast.
    Json rsp = {{"rsp-code", RspCode_GetData},
                {"rsp-params",
                 {{"peer", {{"peer-id", packet->Header.Peer.PeerId}}},
                  {"sequence", packet->Header.Peer.Sequence},
                  {"ext-header-len", packet->Header.ExtHeaderLen},
                  {"payload", packet->Header.Payload.ToJson()}}}};
    std::optional<PPMessage> msg =
        packet->ExtHeader
            ? GetPPMessage(rsp, ExtHeaderBytes(std::string_view(*packet->ExtHeader)), packet->Payload)
            : GetPPMessage(rsp, std::nullopt, packet->Payload);
    if (!msg) return;
    link->sendPPMessage(*msg);
    Println(WORK, from, "Send GetData response:", msg->Header);
    return;
  }
  auto parts = SplitExtension(rest, extLen);
  if (!parts) {
    Println(ERROR, from, "recv GetData but ext-header-len wrong:", extLen);
    return;
  }
  std::string reason;
  Json ext = ParseWireJson(parts->extHeader, reason).value_or(Json::object());
  std::string channelId;
  ReadString(ext, "channel-id", channelId);
  if (sourceId.empty()) {
    PrintJson(ERROR, "recv GetData but peerid wrong:", ext);
    return;
  }
  if (channelId.empty()) {
    PrintJson(ERROR, "recv GetData but channelid wrong:", ext);
    return;
  }
  // The requested sequence is not used on this path: the media currently stored for that source
  // and channel is sent.
  auto item = GetCachingMedia(sourceId, channelId);
  if (!item || item->Media.empty()) {
    Println(ERROR, from, "recv GetData but don't have data", DumpJson(ext));
    return;
  }
  // As on the broadcast path, the payload is media followed by its signature. The ext header marks
  // it data-cache, so the requester passes it through CachingMedia.
  std::vector<std::uint8_t> payload = item->Media;
  payload.insert(payload.end(), item->SignMedia.begin(), item->SignMedia.end());
  Json rsp = {{"rsp-code", RspCode_GetData},
              {"rsp-params",
               {{"peer", {{"peer-id", sourceId}}},
                {"sequence", item->Sequence},
                {"ext-header-len", 0},
                {"payload",
                 {{"length", static_cast<std::int64_t>(payload.size())},
                  {"payload-type", "application/octet-stream"}}}}}};
  auto msg = GetPPMessage(rsp, Json{{"channel-id", item->ChannelId}, {"media-type", "data-cache"}},
                          payload);
  if (!msg) return;
  link->sendPPMessage(*msg);
  Println(WORK, from, "Send GetData response:", msg->Header);
}

// Accepts recovered data. The payload's trailing kSignatureSize bytes must verify against the
// registered key of the peer named in rsp-params, and the sequence must be positive.
void WebrtcConnect::recvGetDataResponse(const std::shared_ptr<Peer>& link, const Json& header,
                                        const std::vector<std::uint8_t>& rest) {
  const std::string& from = link->ToPeerId;
  Println(WORK, from, "recv GetData response:", DumpJson(header));
  const Json* params = FindKey(header, "rsp-params");
  Json p = params != nullptr && params->is_object() ? *params : Json::object();
  std::string peerId;
  std::int64_t sequence = 0, extLen = 0;
  if (const Json* peer = FindKey(p, "peer")) ReadString(*peer, "peer-id", peerId);
  ReadInt(p, "sequence", sequence);
  ReadInt(p, "ext-header-len", extLen);
  if (peerId.empty()) return Println(ERROR, from, "recv GetData response but peerid nil");
  if (rest.empty()) return Println(ERROR, from, "recv GetData response but data nil");
  if (extLen <= 0) return Println(ERROR, from, "recv GetData response but ext-header-len nil");
  auto parts = SplitExtension(rest, extLen);
  if (!parts || parts->payload.empty()) {
    return Println(ERROR, from, "recv GetData response but payload nil");
  }
  std::string reason;
  Json ext = ParseWireJson(parts->extHeader, reason).value_or(Json::object());
  std::string channelId, mediaType;
  ReadString(ext, "channel-id", channelId);
  ReadString(ext, "media-type", mediaType);
  Println(WORK, from, "Recv data media-type :", mediaType);
  if (channelId.empty()) return Println(ERROR, from, "Recv data channel-id error:", DumpJson(ext));
  if (sequence <= 0) return Println(ERROR, from, "Recv data sequence error:", DumpJson(p));
  if (parts->payload.size() < kSignatureSize) {
    return Println(ERROR, from, "Recv data payload too short for a signature:",
                   parts->payload.size());
  }
  const std::size_t mediaLen = parts->payload.size() - kSignatureSize;
  std::vector<std::uint8_t> media(parts->payload.begin(), parts->payload.begin() + mediaLen);
  std::vector<std::uint8_t> sig(parts->payload.begin() + mediaLen, parts->payload.end());
  auto key = GetJoinPeerPublicKey(peerId);
  if (!key) return Println(ERROR, from, "PublicKey is nil");
  if (!VerifyData(media, sig, key)) return Println(ERROR, from, "!!!! Failed to VerifyData !!!!");
  Json cached = {{"channel-id", channelId},
                 {"media-type", mediaType},
                 {"source-id", peerId},
                 {"sequence", sequence}};
  // data-cache is delivered only when CachingMedia stores it as newer. Any other media type is
  // delivered every time it arrives.
  bool deliver = true;
  if (mediaType == "data-cache") deliver = CachingMedia(channelId, sequence, media, sig, peerId);
  if (deliver) NotiData(GetOverlayInfo().OverlayId, channelId, peerId, mediaType, media);
  std::vector<std::uint8_t> payload(parts->payload.begin(), parts->payload.end());
  // The recovered data is then rebroadcast as a new message originated by us with a fresh
  // sequence. The ext header's source-id and sequence name the original signer, which data-cache
  // receivers use to pick the key.
  BroadcastDataParams out;
  out.Operation = BroadcastDataParamsOperation{};
  out.Peer = {PeerId(), getBroadcastDataSeq()};
  const std::string ext2 = DumpJson(cached);
  Go([this, out, ext2, payload] { BroadcastData(out, ext2, payload, PeerId(), false, true); });
}

// Keeps one media slot per joined peer and channel under JoinPeerMux, and returns true when the
// given media was stored. A slot is overwritten by a higher sequence, or when it has no signature
// yet. For example, with slot 8 signed, sequence 8 returns false and sequence 9 replaces it. Peers
// missing from the join registry and empty media both return false.
bool WebrtcConnect::CachingMedia(const std::string& channelId, std::int64_t sequence,
                                 const std::vector<std::uint8_t>& media,
                                 const std::vector<std::uint8_t>& sign,
                                 const std::string& peerId) {
  if (media.empty()) {
    Println(ERROR, "CachingMedia media is nil");
    return false;
  }
  std::lock_guard lock(JoinPeerMux);
  auto it = GetJoinPeers().find(peerId);
  if (it == GetJoinPeers().end()) return false;
  for (auto& item : it->second.CachingMedia) {
    if (item.ChannelId != channelId) continue;
    if (item.Sequence < sequence || item.SignMedia.empty()) {
      item.Sequence = sequence;
      item.Media = media;
      item.SignMedia = sign;
      return true;
    }
    return false;
  }
  it->second.CachingMedia.push_back({channelId, sequence, media, sign});
  return true;
}

std::optional<JoinPeerInfoCachingMedia> WebrtcConnect::GetCachingMedia(const std::string& peerId,
                                                                       const std::string& channelId) {
  std::lock_guard lock(JoinPeerMux);
  auto it = GetJoinPeers().find(peerId);
  if (it == GetJoinPeers().end()) return std::nullopt;
  for (const auto& item : it->second.CachingMedia) {
    if (item.ChannelId == channelId) return item;
  }
  return std::nullopt;
}

// Slots with a positive sequence but no signature mark media that is known but not yet received.
// Each one is requested from link with its channel id, which selects the media-cache path in
// recvGetData.
void WebrtcConnect::checkMedia(const std::shared_ptr<Peer>& link) {
  std::vector<std::tuple<std::string, std::int64_t, std::string>> wanted;
  {
    std::lock_guard lock(JoinPeerMux);
    for (const auto& [id, entry] : GetJoinPeers()) {
      for (const auto& item : entry.CachingMedia) {
        if (item.Sequence > 0 && item.SignMedia.empty()) {
          wanted.emplace_back(entry.PeerId, item.Sequence, item.ChannelId);
        }
      }
    }
  }
  // Sent after the registry lock is released: sending may block on the link.
  for (const auto& [peer, seq, channel] : wanted) sendGetData(link, peer, seq, channel);
}

}  // namespace navo
