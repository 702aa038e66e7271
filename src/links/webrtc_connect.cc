#include "links/webrtc_connect.h"

#include <thread>

#include "links/peer.h"
#include "links/transport/transport.h"
#include "support/codes.h"
#include "support/logger.h"
#include "support/task_runner.h"

namespace navo {
namespace {

std::string PeerListText(const std::vector<navo::PeerInfo>& peers) {
  Json list = Json::array();
  for (const auto& p : peers) {
    Json j = p.ToJson();
    if (Json* auth = j.contains("auth") ? &j["auth"] : nullptr; auth && auth->is_object()) {
      auth->erase("password");  // never log another member's secret
    }
    list.push_back(std::move(j));
  }
  return DumpJson(list);
}

// Join attempts: one, or the configured count (at least one) when retrying.
std::int64_t AllowedJoinAttempts(const PeerConfig& config) {
  if (!config.RetryOverlayJoin) return 1;
  return config.RetryOverlayJoinCount > 0 ? config.RetryOverlayJoinCount : 1;
}

}  // namespace

WebrtcConnect::WebrtcConnect() = default;
WebrtcConnect::~WebrtcConnect() = default;

void WebrtcConnect::Init(const std::string& peerId, const std::string& configPath) {
  CommonInit(peerId, configPath);
  recvChan_ = std::make_shared<SignalQueue>();
  broadcastChan_ = std::make_shared<Queue<HelloPeer>>();
  sendChan_ = std::make_shared<SignalQueue>();
  const ClientConfig client = GetClientConfig();
  UpdatePeerInfo([&](navo::PeerInfo& p) { p.Address = client.SignalingServerAddr; });
  // Process-wide WebRTC set-up (the DTLS certificate is made here, so the
  // first link opens as fast as the later ones).
  std::string error;
  if (!transport::InitTransport(error)) Println(ERROR, "WebRTC transport init error:", error);
  Go([this] { signalSend(); });
  Go([this] { signalReceive(); });
  Go([this] { broadcastTask(); });
  signalHandler_.Start(client.SignalingServerAddr, recvChan_);
  sendChan_->Put(SignalItem{SignalRegistration{PeerId()}});
}

transport::IceSettings WebrtcConnect::LinkIceSettings() const {
  const ClientConfig client = GetClientConfig();
  return transport::IceSettings{client.StunServerUrl, client.IceHostAddresses};
}

void WebrtcConnect::signalSend() {
  while (auto item = sendChan_->Take()) {
    Json j;
    if (auto* d = std::get_if<RTCSessionDescription>(&*item)) {
      d->fromid = PeerId();
      Println(WORK, "send", d->type, "to", d->toid);
      j = d->ToJson();
    } else if (auto* c = std::get_if<RTCIceCandidate>(&*item)) {
      c->fromid = PeerId();
      j = c->ToJson();
    } else {
      j = std::get<SignalRegistration>(*item).ToJson();
    }
    signalHandler_.Send(DumpJson(j));
  }
}

void WebrtcConnect::signalReceive() {
  while (auto item = recvChan_->Take()) HandleSignal(*item);
}

void WebrtcConnect::HandleSignal(const SignalItem& item) {
  const std::string self = PeerId();
  if (const auto* d = std::get_if<RTCSessionDescription>(&item)) {
    if (d->toid == self) ReceiveDescription(*d);
  } else if (const auto* c = std::get_if<RTCIceCandidate>(&item)) {
    if (c->toid != self) return;
    std::lock_guard lock(PeerMapMux);
    auto it = peerMap_.find(c->fromid);
    if (it == peerMap_.end()) return;  // unknown peers' candidates are dropped
    Printf(WORK, "receive iceCandidate from {}", c->fromid);
    it->second->AddIceCandidate(*c);
  }
}

void WebrtcConnect::ReceiveDescription(const RTCSessionDescription& d) {
  std::unique_lock lock(PeerMapMux);
  auto it = peerMap_.find(d.fromid);
  if (it == peerMap_.end()) {
    if (d.type == "offer") {
      Printf(WORK, "receive offer from {}", d.fromid);
      newPeerReceiveOffer(d);
    }
    return;
  }
  std::shared_ptr<Peer> link = it->second;
  Println(WORK, "receive", d.type, "from", d.fromid, "(connected)");
  if (d.type == "answer") {
    link->SetSdp(d);
    return;
  }
  if (d.type != "offer") return;
  const PeerPosition position = link->Position.load();
  // An incoming link whose data channel has not opened yet is one the remote
  // side has given up on (it offers on a link only while it has none to this
  // peer): the new offer replaces it, as it does an Established link, instead
  // of leaving the new attempt unanswered until the old one times out.
  const bool staleIncoming = position == PeerPosition::InComing && !link->DataChannelOpen();
  if (position == PeerPosition::Established || staleIncoming) {
    if (staleIncoming) {
      Println(WORK, d.fromid, "new offer replaces the incoming link that did not open");
    } else {
      Println(ERROR, "!!!!!!!!!!!!! cancel estab !!!!!!!!!!!!");
    }
    lock.unlock();
    DisconnectFrom(link);
    lock.lock();
    if (peerMap_.count(d.fromid) == 0) newPeerReceiveOffer(d);
  } else if (position == PeerPosition::InComingPrimary ||
             position == PeerPosition::OutGoingPrimary) {
    link->ReceiveOffer(d);
  } else {
    Println(WORK, d.fromid, "Already connect. ignore. position:", String(position));
  }
}

void WebrtcConnect::newPeerReceiveOffer(const RTCSessionDescription& offer) {
  auto connect = std::make_shared<Queue<bool>>(1);
  auto link = Peer::NewPeer(offer.fromid, PeerPosition::InComing, connect, this);
  peerMap_[offer.fromid] = link;
  link->ReceiveOffer(offer);
  const std::int64_t limit = std::max<std::int64_t>(1, GetPeerConfig().PeerConnectTimeout);
  Go([this, link, connect, limit] {
    std::optional<bool> opened;
    QueueStatus st = connect->TakeFor(std::chrono::seconds(limit), opened);
    // A link whose channel never opens would otherwise stay in the table.
    if ((st == QueueStatus::kOk && opened && !*opened) || st == QueueStatus::kTimeout) {
      DisconnectFrom(link);
    }
  });
}

std::pair<std::shared_ptr<Peer>, bool> WebrtcConnect::ConnectTo(const std::string& toPeerId,
                                                                PeerPosition position) {
  Println(WORK, "Try connect to", toPeerId);
  std::shared_ptr<Peer> link;
  auto connect = std::make_shared<Queue<bool>>();
  {
    std::lock_guard lock(PeerMapMux);
    auto it = peerMap_.find(toPeerId);
    if (it != peerMap_.end()) {
      Println(WORK, "Already connect to", toPeerId, "position:", String(it->second->Position));
      return {it->second, false};
    }
    link = Peer::NewPeer(toPeerId, position, connect, this);
    peerMap_[toPeerId] = link;
  }
  link->CreateOffer();
  const std::int64_t limit = std::max<std::int64_t>(1, GetPeerConfig().PeerConnectTimeout);
  std::optional<bool> opened;
  QueueStatus st = connect->TakeFor(std::chrono::seconds(limit), opened);
  if (st == QueueStatus::kOk && opened && *opened) return {link, true};
  if (st == QueueStatus::kTimeout) {
    Println(ERROR, toPeerId, "data channel did not open within", limit, "sec.");
    DisconnectFrom(link);
  }
  return {link, false};
}

void WebrtcConnect::DisconnectFrom(const std::shared_ptr<Peer>& peer) {
  if (!peer) return;
  {
    std::lock_guard lock(PeerMapMux);
    Println(WORK, "Disconnect from", peer->ToPeerId);
    auto it = peerMap_.find(peer->ToPeerId);
    // Only this link: a newer link to the same peer may have replaced it.
    if (it != peerMap_.end() && it->second == peer) peerMap_.erase(it);
    {
      std::lock_guard jl(JoinPeerMux);
      GetJoinPeers().erase(peer->ToPeerId);
    }
    // Released while still under the lock: code holding an earlier copy of
    // the link (heartbeats, hellos, candidates) checks this flag and leaves
    // the link alone from here on.
    peer->releasePeer = true;
  }
  // Closed outside the lock: closing waits for the remote side's answer, and
  // the link table must stay usable for every other link meanwhile. The link
  // is no longer in the table, so nobody can find it.
  peer->Close();
  if (!LeaveOverlay && peer->Position == PeerPosition::OutGoingPrimary) {
    Println(WORK, "Disconnected from OutGoingPrimary. Try recovery.");
    Go([this] { Recovery(); });
  }
}

std::shared_ptr<Peer> WebrtcConnect::FindPeer(const std::string& peerId) {
  std::lock_guard lock(PeerMapMux);
  auto it = peerMap_.find(peerId);
  return it == peerMap_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Peer>> WebrtcConnect::Links() {
  std::lock_guard lock(PeerMapMux);
  std::vector<std::shared_ptr<Peer>> out;
  for (const auto& [id, link] : peerMap_) out.push_back(link);
  return out;
}

std::optional<HybridOverlayJoinResponse> WebrtcConnect::Join(bool recovery,
                                                             const std::string& accessKey) {
  if (!accessKey.empty()) {
    UpdateOverlayInfo([&](navo::OverlayInfo& o) { o.Auth.AccessKey = accessKey; });
  }
  auto rsp = OverlayJoin(recovery);
  if (!rsp) {
    Println(ERROR, "Failed to join overlay.");
    return std::nullopt;
  }
  return rsp;
}

void WebrtcConnect::JoinAndConnect(bool recovery, const std::string& accessKey) {
  if (GetPublicKeyString().empty()) {
    Println(ERROR, "Failed to get public key !!!");
    return;
  }
  const std::int64_t allowed = AllowedJoinAttempts(GetPeerConfig());

  std::int64_t attempt = 0;
  while ((recovery || attempt < allowed) && !LeaveOverlay) {
    ++attempt;
    Println(INFO, "Overlay join count", attempt);
    // Later attempts re-join as a recovery, keeping the ticket. A peer with
    // no children joins afresh instead: members only connect back to
    // joiners with a later ticket than their own, so a peer whose earlier
    // members are all full would otherwise never find a parent. Without
    // children it cannot form a cycle wherever it attaches.
    bool rejoin = recovery || attempt > 1;
    if (rejoin && attempt > 1 && inComingPrimary().empty()) rejoin = false;
    auto rsp = Join(rejoin, accessKey);
    if (!rsp) return;
    const std::int64_t code = rsp->RspCode;
    if (code == RspCode_Success || code == RspCode_TreeSuccess) {
      const auto& peers = rsp->Overlay.Status.PeerInfoList;
      if (peers.empty()) {
        Println(ERROR, "Overlay peer list is empty.");
        return;
      }
      Println(INFO, "Overlay Peer list: ", PeerListText(peers));
      if (ConnectToPeers(peers, recovery)) return;
      continue;
    }
    if (code == RspCode_AuthFailed2) {
      Println(ERROR, "Access key is wrong or dosen't have authority.");
      return;
    }
    Println(ERROR, "Failed to join overlay. RspCode:", code);
    return;
  }
}

bool WebrtcConnect::ConnectToPeers(const std::vector<navo::PeerInfo>& peers, bool recovery) {
  const std::string self = PeerId();
  // The estab budget of probing counts per connecting pass: a budget spent
  // on members that turned out to be full must not keep this peer from ever
  // accepting another estab.
  EstabPeerCount = 0;
  for (const auto& entry : peers) {
    if (entry.PeerId == self) continue;
    auto [link, opened] = ConnectTo(entry.PeerId, PeerPosition::SendHello);
    if (opened) {
      if (link->sendHello()) {
        DisconnectFrom(link);
        break;  // one answered hello is enough: the overlay spreads it
      }
      Println(ERROR, entry.PeerId, "Failed to send hello");
      DisconnectFrom(link);
      continue;
    }
    if (link && link->Position == PeerPosition::OutGoingCandidate && link->setPrimary()) {
      Println(INFO, "Success primary with", entry.PeerId);
      return true;
    }
    Println(INFO, "Failed primary with", entry.PeerId);
  }
  const PeerConfig config = GetPeerConfig();
  std::this_thread::sleep_for(
      std::chrono::seconds(std::max<std::int64_t>(0, config.PeerEstabTimeout)));
  if (config.ProbePeerTimeout > 0) {
    if (log::LEVEL >= INFO) {
      for (const auto& link : Links()) {
        Println(INFO, link->ToPeerId, " positon: ", String(link->Position));
      }
    }
    probePeers();
  }
  if (!HaveOutGoingPrimary) {
    if (LeaveOverlay) return false;
    if (recovery) {
      Println(INFO, "Recovery after", config.RetryOverlayRecoveryInterval, "sec.");
      std::this_thread::sleep_for(std::chrono::seconds(config.RetryOverlayRecoveryInterval));
    } else if (config.RetryOverlayJoin) {
      Println(INFO, "Retry after", config.RetryOverlayJoinInterval, "sec.");
      std::this_thread::sleep_for(std::chrono::seconds(config.RetryOverlayJoinInterval));
    }
    return false;
  }
  if (!LeaveOverlay) Println(INFO, "Success to make primary");
  return true;
}

void WebrtcConnect::ConnectAfterJoin(std::vector<navo::PeerInfo> peers,
                                     const std::string& accessKey) {
  const std::int64_t allowed = AllowedJoinAttempts(GetPeerConfig());
  for (std::int64_t attempt = 1; attempt <= allowed; ++attempt) {
    Println(INFO, "Overlay join count", attempt);
    Println(INFO, "Overlay Peer list: ", PeerListText(peers));
    if (ConnectToPeers(peers, false)) return;
    auto rsp = Join(true, accessKey);
    if (!rsp) return;
    peers = rsp->Overlay.Status.PeerInfoList;
  }
}

bool WebrtcConnect::HasConnection() { return !allPrimary().empty(); }

Json WebrtcConnect::ConnectionInfo() {
  const navo::PeerInfo self = GetPeerInfo();
  Json out = Json::object();
  out["peer"] = Json{{"peer_id", self.PeerId}, {"ticket_id", self.TicketId}};
  Json primary = Json::array(), in = Json::array(), outgoing = Json::array();
  for (const auto& link : Links()) {
    Json entry = {{"peer_id", link->ToPeerId}, {"ticket_id", link->ToTicketId.load()}};
    switch (link->Position.load()) {
      case PeerPosition::InComingCandidate:
        in.push_back(entry);
        break;
      case PeerPosition::OutGoingCandidate:
        outgoing.push_back(entry);
        break;
      case PeerPosition::InComingPrimary:
      case PeerPosition::OutGoingPrimary:
        primary.push_back(entry);
        break;
      default:
        break;
    }
  }
  out["primary"] = primary;
  out["in_coming_candidate"] = in;
  out["out_going_candidate"] = outgoing;
  return out;
}

void WebrtcConnect::Release(std::shared_ptr<LeaveResponseQueue> result) {
  Println(INFO, " !!! Release overlay !!!");
  std::optional<HybridOverlayLeaveResponse> response = HybridOverlayLeaveResponse{};
  response->RspCode = RspCode_Success;
  response->Overlay.OverlayId = GetOverlayInfo().OverlayId;

  if (!LeaveOverlay) {
    response = OverlayLeaveBy(response->Overlay.OverlayId);
    if (!response || response->RspCode != RspCode_Success) {
      result->PutFor(response, kReleaseHandOver);
      result->Close();
      return;
    }
  }
  LeaveOverlay = true;
  sendLeaveNoti();
  for (const auto& link : Links()) {
    link->SendRelease();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    DisconnectFrom(link);
  }
  // Nobody may be waiting for the result any more (the caller gives up after
  // its own wait): the hand-over is bounded so this task always ends.
  result->PutFor(response, kReleaseHandOver);
  result->Close();
}

}  // namespace navo
