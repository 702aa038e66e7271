// Primary and candidate roles: the primary request and its answer, the
// candidate bookkeeping, probing and the role queries.
#include <algorithm>
#include <thread>

#include "links/peer.h"
#include "links/webrtc_connect.h"
#include "support/codes.h"
#include "support/logger.h"
#include "support/task_runner.h"

namespace navo {
namespace {

// How long setPrimary waits for the peer's answer to the primary request.
constexpr auto kPrimaryWait = std::chrono::seconds(5);
// Delay between sending a release to a refused candidate and disconnecting it.
constexpr auto kRefusedCandidatePause = std::chrono::seconds(1);
// Probe stamps are read back as UTC+09:00 wall-clock time; a different local
// zone shifts every probe time alike and leaves the ranking unchanged.
constexpr std::chrono::minutes kProbeZone{9 * 60};

// tm_gmtoff is in seconds, so 32400 seconds becomes 540 minutes. SendProbe stamps with this
// offset, while recvProbeResponse reads the stamp back with kProbeZone.
std::chrono::minutes LocalUtcOffset() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return std::chrono::minutes(tm.tm_gmtoff / 60);
}

}  // namespace

// ---- role queries ----

std::vector<std::shared_ptr<Peer>> WebrtcConnect::LinksIn(
    std::initializer_list<PeerPosition> positions) {
  // Returns a snapshot copied under PeerMapMux, so callers can send to or disconnect the links
  // without holding the map lock. The order is map iteration order.
  std::lock_guard lock(PeerMapMux);
  std::vector<std::shared_ptr<Peer>> out;
  for (const auto& [id, link] : peerMap_) {
    const PeerPosition p = link->Position;
    if (std::find(positions.begin(), positions.end(), p) != positions.end()) out.push_back(link);
  }
  return out;
}

std::vector<std::shared_ptr<Peer>> WebrtcConnect::inComingPrimary() {
  return LinksIn({PeerPosition::InComingPrimary});
}

std::shared_ptr<Peer> WebrtcConnect::outGoingPrimary() {
  auto links = LinksIn({PeerPosition::OutGoingPrimary});
  // The first match in map order, or null when there is none.
  return links.empty() ? nullptr : links.front();
}

std::vector<std::shared_ptr<Peer>> WebrtcConnect::allPrimary() {
  return LinksIn({PeerPosition::InComingPrimary, PeerPosition::OutGoingPrimary});
}

std::vector<std::shared_ptr<Peer>> WebrtcConnect::outGoingCandidate() {
  return LinksIn({PeerPosition::OutGoingCandidate});
}

std::shared_ptr<Peer> WebrtcConnect::lowestOutGoingCandidate() {
  std::shared_ptr<Peer> lowest;
  for (const auto& link : outGoingCandidate()) {
    // Keeps the link with the greatest ToTicketId, and the earlier one on ties. For ids 3, 7 and 5
    // it returns the link with 7. Null when there is no outgoing candidate.
    if (!lowest || link->ToTicketId > lowest->ToTicketId) lowest = link;
  }
  return lowest;
}

void WebrtcConnect::closeLowestOutGoingCandidate() {
  Println(INFO, "closeLowestOutGoingCandidate!!!!!!!!!!!!!!!!!!!!!!!!!!");
  auto lowest = lowestOutGoingCandidate();
  if (!lowest) return;
  Println(INFO, "!!!!!!!!!!!!!!!!!!!LowestOutGoingCandidate", lowest->ToPeerId);
  // The connection info is removed under the link's current position before the link is
  // disconnected.
  DelConnectionInfo(lowest->Position, lowest->ToPeerId);
  DisconnectFrom(lowest);
}

std::string WebrtcConnect::RecoveryBy() const {
  const auto policy = GetOverlayInfo().CrPolicy;
  // Empty when the overlay has no CrPolicy. Callers compare against "push" and "pull", so an empty
  // value selects neither recovery mode.
  return policy ? policy->RecoveryBy : "";
}

void Peer::TakePosition(PeerPosition position) {
  Position = position;
  ConnectObj->AddConnectionInfo(position, ToPeerId);
}

// ---- primary ----

void Peer::TryPrimary() {
  WebrtcConnect& e = *ConnectObj;
  // OutGoingPrimaryMux runs attempts one at a time. When an outgoing primary already exists,
  // setPrimary is not called at all. That case, and a refused or failed request, fall back to
  // offering this link as a candidate.
  std::lock_guard lock(e.OutGoingPrimaryMux);
  if (e.HaveOutGoingPrimary || !setPrimary()) candidateCheck(false);
}

bool Peer::setPrimary() {
  WebrtcConnect& e = *ConnectObj;
  const std::string recoveryBy = e.RecoveryBy();
  PrimaryPeer req;
  // Only the push policy sends this peer's buffermap with the request.
  if (recoveryBy == "push") req.ReqParams.Buffermap = e.GetBuffermap();
  // Queued responses are discarded before sending, so an older response still in the queue cannot
  // be taken as the answer to this request.
  DrainResponses();
  Json header = req.ToJson();
  SendHeader(header);
  Println(WORK, ToPeerId, "Set primary:", DumpJson(header));
  auto rsp = WaitResponse(kPrimaryWait);
  if (!rsp) {
    // A closed queue ends the wait at once: the link is gone.
    if (!releasePeer) Println(ERROR, ToPeerId, "Recv Primary timeout!!!");
    return false;
  }
  auto* all = std::get_if<PrimaryPeerResponseAll>(&*rsp);
  // Any other response type is treated as a refusal.
  if (all == nullptr) return false;
  Println(WORK, ToPeerId, "Recv Primary response:", DumpJson(all->Header.ToJson()));
  if (all->Header.RspCode != RspCode_Primary_Yes) return false;

  // On acceptance the position is taken first, then come recovery by policy, join peers from the
  // extension header and payload, the join notification and the media check, in that order.
  TakePosition(PeerPosition::OutGoingPrimary);
  if (recoveryBy == "push") {
    e.checkBuffermapForBroadcast(all->Header.RspParams.Buffermap);
  } else if (recoveryBy == "pull") {
    e.recoveryDataForPull();
  }
  Println(WORK, ToPeerId, "Primary response check join peers");
  e.checkJoinPeers(all->ExtensionHeader, all->Payload);
  e.sendJoinNoti(shared_from_this());
  e.checkMedia(shared_from_this());
  if (const auto& parent = all->Header.RspParams.ParentPeer) {
    Println(INFO, ToPeerId, "Parent peer !!!!!!!!!!!!!");
    Println(INFO, ToPeerId, "--->", parent->PeerId, parent->Address);
    e.SetGrandParentId(parent->PeerId);
    const std::string grandParent = parent->PeerId;
    WebrtcConnect* engine = &e;
    // The grandparent id is copied, and the hello runs as a separate task, so it does not run
    // while TryPrimary still holds OutGoingPrimaryMux.
    Go([engine, grandParent] { engine->sendVerticalHello(grandParent); });
  }
  return true;
}

void Peer::recvPrimary(const Json& header) {
  WebrtcConnect& e = *ConnectObj;
  PrimaryPeer req = PrimaryPeer::FromJson(header);
  {
    // The count check, the accepting response and TakePosition all run under CommunicationMux. On
    // refusal the lock is released before the refusal is sent.
    std::unique_lock lock(e.CommunicationMux);
    Println(WORK, ToPeerId, "Recv primary :", DumpJson(header));
    const std::int64_t numPrimary = e.GetPeerStatus().NumPrimary;
    if (numPrimary >= e.GetPeerConfig().MaxPrimaryConnection) {
      lock.unlock();
      Println(WORK, ToPeerId, "MaxPrimaryConnection <= NumPrimary");
      sendPrimaryResponse(false);
      return;
    }
    Println(WORK, ToPeerId, "NumPrimary :", numPrimary);
    sendPrimaryResponse(true);
    TakePosition(PeerPosition::InComingPrimary);
  }
  // Offering tracks and checking the buffermap happen after the lock is released.
  e.OfferLocalTracks(shared_from_this());
  if (e.RecoveryBy() == "push") e.checkBuffermapForBroadcast(req.ReqParams.Buffermap);
}

void Peer::sendPrimaryResponse(bool accept) {
  WebrtcConnect& e = *ConnectObj;
  PrimaryPeerResponse rsp;
  if (!accept) {
    rsp.RspCode = RspCode_Primary_No;
    Json header = rsp.ToJson();
    Println(WORK, ToPeerId, "Send Primary resp :", DumpJson(header));
    SendHeader(header);
    return;
  }
  rsp.RspCode = RspCode_Primary_Yes;
  if (e.RecoveryBy() == "push") rsp.RspParams.Buffermap = e.GetBuffermap();
  if (auto parent = e.outGoingPrimary()) {
    // The parent entry pairs the outgoing primary's peer id with this peer's own address from
    // GetPeerInfo.
    rsp.RspParams.ParentPeer = ParentPeer{parent->ToPeerId, e.GetPeerInfo().Address};
  }
  PrimaryPeerResponseExtensionHeader ext;
  std::vector<std::uint8_t> payload;
  // The join peer list stays locked while it is walked. Each entry's PublicKey flag says whether
  // that peer's PEM text was appended, so the payload is the flagged entries' PEMs joined in entry
  // order, with no separators.
  e.JoinPeersLock();
  for (const auto& [id, peer] : e.GetJoinPeers()) {
    PrimaryPeerResponseExtensionHeaderPeers entry;
    entry.PeerId = peer.PeerId;
    entry.DisplayName = peer.DisplayName;
    entry.PublicKey = !peer.PublicKeyPEM.empty();
    for (const auto& media : peer.CachingMedia) {
      entry.CachedData.push_back({media.ChannelId, media.Sequence});
    }
    if (entry.PublicKey)
      payload.insert(payload.end(), peer.PublicKeyPEM.begin(), peer.PublicKeyPEM.end());
    ext.Peers.push_back(std::move(entry));
  }
  e.JoinPeersUnlock();
  // ByCode puts ext-header-len in rsp-params for a Primary_Yes response. If building the message
  // fails, nothing is sent.
  auto msg = GetPPMessage(rsp.ToJson(), ext.ToJson(), std::move(payload));
  if (!msg) return;
  Println(WORK, ToPeerId, "Send Primary resp :", msg->Header);
  sendPPMessage(*msg);
}

// ---- candidates ----

bool Peer::candidateCheck(bool respond) {
  WebrtcConnect& e = *ConnectObj;
  const PeerConfig config = e.GetPeerConfig();
  bool triedClosing = false;
  // Example: MaxOutgoingCandidate is 2 and there are 2 outgoing candidates. A vertical candidate
  // closes the one with the greatest ticket id and checks again. If the count is still at the
  // limit, or the link is not vertical, it goes to the refusal path.
  while (true) {
    if (e.GetPeerStatus().NumOutCandidate < config.MaxOutgoingCandidate) {
      if (respond) SendEstabResponse(true);
      TakePosition(PeerPosition::OutGoingCandidate);
      if (config.SendCandidate) setCandidate();
      return true;
    }
    // The grandparent may take the place of the candidate with the largest
    // ticket id, once: when nothing could be closed it is refused like any
    // other link instead of retrying forever.
    if (isVerticalCandidate && !triedClosing && e.lowestOutGoingCandidate()) {
      triedClosing = true;
      e.closeLowestOutGoingCandidate();
      continue;
    }
    break;
  }
  // Refusal order: the establishment answer if asked for, a release, the pause, then the
  // disconnect.
  if (respond) SendEstabResponse(false);
  SendRelease();
  std::this_thread::sleep_for(kRefusedCandidatePause);
  e.DisconnectFrom(shared_from_this());
  return false;
}

void Peer::setCandidate() {
  Json header = CandidatePeer{}.ToJson();
  SendHeader(header);
  Println(WORK, ToPeerId, "Set candidate:", DumpJson(header));
}

void Peer::recvCandidate(const Json& header) {
  Println(WORK, ToPeerId, "Recv candidate:", DumpJson(header));
  Json rsp = CandidatePeerResponse{}.ToJson();
  SendHeader(rsp);
  Println(WORK, ToPeerId, "Send candidate resp:", DumpJson(rsp));
}

// ---- probing ----

void Peer::SendProbe() {
  ProbePeerRequest req;
  req.ReqParams.Operation.NtpTime =
      FormatNtpTime(std::chrono::system_clock::now(), LocalUtcOffset());
  Json header = req.ToJson();
  SendHeader(header);
  Println(WORK, ToPeerId, "Send probe:", DumpJson(header));
}

void Peer::recvProbe(const Json& header) {
  ProbePeerRequest req = ProbePeerRequest::FromJson(header);
  ProbePeerResponse rsp;
  rsp.RspParams.Operation.NtpTime = req.ReqParams.Operation.NtpTime;
  Json out = rsp.ToJson();
  SendHeader(out);
  Println(WORK, ToPeerId, "Send probe response:", DumpJson(out));
}

void Peer::recvProbeResponse(const Json& header) {
  Println(WORK, ToPeerId, "Recv probe response:", DumpJson(header));
  ProbePeerResponse rsp = ProbePeerResponse::FromJson(header);
  // The round-trip time is now minus the echoed stamp, in milliseconds. An unreadable stamp sets
  // kNoProbeTime, which probePeers leaves out of the ranking.
  auto sent = ParseNtpTime(rsp.RspParams.Operation.NtpTime, kProbeZone);
  if (!sent) {
    Println(ERROR, ToPeerId,
            "probetime parse error:", "cannot read \"" + rsp.RspParams.Operation.NtpTime + "\"");
    probeTime = kNoProbeTime;
    return;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() -
                                                                  *sent)
                .count();
  probeTime = ms;
  Println(WORK, ToPeerId, "probe time:", ms, "ms");
}

void WebrtcConnect::probePeers() {
  for (const auto& link : LinksIn({PeerPosition::Established})) link->SendProbe();
  // Waits ProbePeerTimeout seconds for responses before reading probeTime from each established
  // link.
  std::this_thread::sleep_for(std::chrono::seconds(GetPeerConfig().ProbePeerTimeout));
  std::lock_guard lock(outGoingCandidateSliceMux);
  outGoingCandidateSlice.clear();
  for (const auto& link : LinksIn({PeerPosition::Established})) {
    const std::int64_t t = link->probeTime;
    if (t != Peer::kNoProbeTime) outGoingCandidateSlice.push_back({link, t});
  }
  // stable_sort orders links by rising round-trip time and keeps map order on ties. TryPrimary is
  // then called from the fastest link down, with outGoingCandidateSliceMux still held.
  std::stable_sort(
      outGoingCandidateSlice.begin(), outGoingCandidateSlice.end(),
      [](const ProbePeer& a, const ProbePeer& b) { return a.ProbeTimeMilli < b.ProbeTimeMilli; });
  for (const auto& p : outGoingCandidateSlice) p.peer->TryPrimary();
}

}  // namespace navo
