// Hello and establishment: a joining peer announces itself with a hello that
// travels down the tree; peers with room connect back and offer themselves
// with an estab request.
#include <cmath>
#include <thread>

#include "links/peer.h"
#include "links/webrtc_connect.h"
#include "support/codes.h"
#include "support/logger.h"
#include "support/task_runner.h"

namespace navo {
namespace {

// How long SendHelloAndWait and SendEstab wait for an answer before giving up.
constexpr auto kResponseWait = std::chrono::seconds(5);
// The pause recvHello takes after answering, before it reads the link's position.
constexpr auto kHelloCheckPause = std::chrono::milliseconds(200);
constexpr auto kVerticalHelloPause = std::chrono::seconds(4);
constexpr auto kVerticalHelloRetry = std::chrono::seconds(5);

// Renders a response as JSON text for the log. For PrimaryPeerResponseAll only its header is
// rendered.
std::string PlainResponse(const PPResponse& r) {
  return std::visit(
      [](const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, PrimaryPeerResponseAll>) {
          return DumpJson(v.Header.ToJson());
        } else {
          return DumpJson(v.ToJson());
        }
      },
      r);
}

}  // namespace

// ---- the joining side ----

bool Peer::SendHelloAndWait(const HelloPeer& hello, const char* sendText, bool logWrongResponse) {
  // Stale responses are dropped first, so that an earlier reply is not taken as the answer to this
  // hello.
  DrainResponses();
  Json header = hello.ToJson();
  SendHeader(header);
  Println(WORK, ToPeerId, sendText, DumpJson(header));
  auto rsp = WaitResponse(kResponseWait);
  if (!rsp) {
    // A closed queue (the link ended) is a wrong answer; a time-out is silent.
    if (releasePeer && logWrongResponse) Println(ERROR, ToPeerId, "Wrong response:", "closed");
    return false;
  }
  // Only a HelloPeerResponse with RspCode_Hello counts as success. A hello response with any other
  // code returns false without an error log.
  if (auto* h = std::get_if<HelloPeerResponse>(&*rsp)) {
    Println(WORK, ToPeerId, "Recv Hello response:", DumpJson(h->ToJson()));
    return h->RspCode == RspCode_Hello;
  }
  Println(ERROR, ToPeerId, "Wrong response:", PlainResponse(*rsp));
  return false;
}

// Builds this agent's own hello from its config and identity. ConnNum starts at EstabPeerMaxCount
// and Ttl at HelloPeerTTL.
static HelloPeer OwnHello(WebrtcConnect& e) {
  const PeerConfig config = e.GetPeerConfig();
  const navo::PeerInfo self = e.GetPeerInfo();
  HelloPeer hello;
  hello.ReqParams.Operation.OverlayId = e.GetOverlayInfo().OverlayId;
  hello.ReqParams.Operation.ConnNum = config.EstabPeerMaxCount;
  hello.ReqParams.Operation.Ttl = config.HelloPeerTTL;
  hello.ReqParams.Peer.PeerId = self.PeerId;
  hello.ReqParams.Peer.Address = self.Address;
  hello.ReqParams.Peer.TicketId = self.TicketId;
  return hello;
}

bool Peer::sendHello() { return SendHelloAndWait(OwnHello(*ConnectObj), "Send Hello :", true); }

bool Peer::sendVerticalHello() {
  HelloPeer hello = OwnHello(*ConnectObj);
  // With a TTL of 1, the receiver's broadcastHello lowers it to 0 and relays it no further. The
  // vertical flag makes the receiver's estab forbid a primary request.
  hello.ReqParams.Operation.Ttl = 1;
  hello.ReqParams.Operation.VerticalCandidate = true;
  return SendHelloAndWait(hello, "Send vertical-hello :", true);
}

bool Peer::RelayHello(const HelloPeer& hello) {
  return SendHelloAndWait(hello, "Send Hello :", true);
}

// Keeps trying to deliver a vertical hello to the given peer until it succeeds, the overlay is
// left, or a link to that peer already holds an outgoing position.
void WebrtcConnect::sendVerticalHello(const std::string& toPeerId) {
  while (!LeaveOverlay) {
    std::this_thread::sleep_for(kVerticalHelloPause);
    Println(WORK, "start sendVerticalHello to", toPeerId);
    // When opened is false, the returned link, if any, was not newly opened by this call.
    auto [link, opened] = ConnectTo(toPeerId, PeerPosition::SendHello);
    if (opened) {
      Println(WORK, link->sendVerticalHello() ? "Success to send vertical-hello"
                                              : "Failed to send vertical-hello");
      DisconnectFrom(link);
      return;
    }
    // An existing live link to the peer as an outgoing candidate is marked vertical instead of
    // sending a hello. An outgoing primary needs nothing more.
    if (link && !link->releasePeer) {
      const PeerPosition position = link->Position;
      Println(INFO, "connect position:", String(position));
      if (position == PeerPosition::OutGoingCandidate) {
        link->isVerticalCandidate = true;
        return;
      }
      if (position == PeerPosition::OutGoingPrimary) return;
    }
    Println(WORK, "retry after 5sec - sendVerticalHello to", toPeerId);
    std::this_thread::sleep_for(kVerticalHelloRetry);
  }
}

// ---- the receiving side ----

void Peer::sendHelloResponse() {
  Json rsp = HelloPeerResponse{}.ToJson();
  Println(WORK, ToPeerId, "Send Hello resp :", DumpJson(rsp));
  SendHeader(rsp);
}

// Answers a hello, releases an InComing link, then queues the hello for relaying and possible
// connection. Hellos with a smaller ticket, or from a blocked peer, are dropped without a
// response.
void Peer::recvHello(const Json& header) {
  Println(WORK, ToPeerId, "Recv Hello :", DumpJson(header));
  HelloPeer hello = HelloPeer::FromJson(header);
  WebrtcConnect& e = *ConnectObj;
  if (hello.ReqParams.Peer.TicketId < e.GetPeerInfo().TicketId) {
    Println(WORK, "TicketId less then mine. ignore.");
    if (Position == PeerPosition::InComing) {
      SendRelease();
      e.DisconnectFrom(shared_from_this());
    }
    return;
  }
  const ServiceInfo service = e.GetServiceInfo();
  if (service.BlockList) {
    for (const auto& blocked : *service.BlockList) {
      if (blocked == hello.ReqParams.Peer.PeerId) {
        Println(WORK, ToPeerId, "PeerId is blocked. send release.");
        SendRelease();
        e.DisconnectFrom(shared_from_this());
        return;
      }
    }
  }
  // After answering and a short pause, a link still in the InComing position is released. The
  // hello is queued whether or not that happens.
  sendHelloResponse();
  std::this_thread::sleep_for(kHelloCheckPause);
  Println(INFO, ToPeerId, "position :", String(Position));
  if (Position == PeerPosition::InComing) {
    SendRelease();
    e.DisconnectFrom(shared_from_this());
  }
  e.QueueHello(hello);
}

// Hellos are handed to broadcastTask through the channel, so recvHello does not wait for relaying
// and estab to finish.
void WebrtcConnect::QueueHello(const HelloPeer& hello) { broadcastChan_->Put(hello); }

void WebrtcConnect::broadcastTask() {
  // Processes hellos one at a time, in arrival order, until Take yields nothing.
  while (auto hello = broadcastChan_->Take()) {
    Println(INFO, "broadcast:", DumpJson(hello->ToJson()));
    broadcastHello(std::move(*hello));
  }
}

// Relays a hello to the children, and when there is room, connects back to the joiner and offers
// an estab. An incoming-candidate slot is reserved before relaying and released on every path
// after the connect attempt.
void WebrtcConnect::broadcastHello(HelloPeer hello) {
  auto& op = hello.ReqParams.Operation;
  const std::string joiner = hello.ReqParams.Peer.PeerId;
  Println(INFO, joiner, "broadcasthello:");
  // A received TTL of 1 becomes 0 here, so the hello is not relayed.
  op.Ttl -= 1;
  const PeerConfig config = GetPeerConfig();
  const PeerStatus status = GetPeerStatus();
  bool connect = false;
  // There is room if either the primary count or the incoming-candidate count is below its limit.
  // Taking room uses up one of the joiner's requested connections.
  if (status.NumPrimary < config.MaxPrimaryConnection ||
      status.NumInCandidate < config.MaxIncomingCandidate) {
    op.ConnNum -= 1;
    ReserveInCandidate(+1);
    Println(INFO, joiner, "estab true, ConnNum:", op.ConnNum);
    connect = true;
  }
  if (op.Ttl > 0) {
    auto children = inComingPrimary();
    if (!children.empty()) {
      Println(INFO, "before connNum:", op.ConnNum);
      // The remaining ConnNum is split across the children. For example, 5 over 2 children gives 3
      // each, and -5 over 2 gives -2. Every child receives the same count.
      const auto n = static_cast<std::int64_t>(children.size());
      // Ceiling of a division that stays right for negative counts too.
      op.ConnNum = op.ConnNum >= 0 ? (op.ConnNum + n - 1) / n : -((-op.ConnNum) / n);
      Println(INFO, "after connNum:", op.ConnNum);
      for (const auto& child : children) {
        // The joiner is skipped if it is already one of the children. Each relay waits for its own
        // response before the next begins.
        if (child->ToPeerId == joiner) continue;
        child->RelayHello(hello);
      }
    }
  }
  if (!connect) return;
  Println(INFO, "estab:");
  auto [link, opened] = ConnectTo(joiner, PeerPosition::Established);
  // The estab is sent only on a link that this call freshly opened and that is still alive in the
  // Established position. Otherwise the reservation is returned.
  if (!opened || !link || link->releasePeer || link->Position != PeerPosition::Established) {
    ReserveInCandidate(-1);
    return;
  }
  // CommunicationMux is held across the estab exchange and the position change that follows.
  std::lock_guard lock(CommunicationMux);
  // A hello marked as a vertical candidate gets an estab that does not allow a primary request.
  const bool allowPrimary = !op.VerticalCandidate.value_or(false);
  if (link->SendEstab(allowPrimary)) {
    // The reservation is returned here because AddConnectionInfo now records the link as an
    // incoming candidate.
    ReserveInCandidate(-1);
    link->ToTicketId = hello.ReqParams.Peer.TicketId;
    link->Position = PeerPosition::InComingCandidate;
    AddConnectionInfo(PeerPosition::InComingCandidate, joiner);
    link->CheckHeartBeatRecved();
  } else {
    DisconnectFrom(link);
    ReserveInCandidate(-1);
  }
}

// Returns true only for an EstabPeerResponse with RspCode_Estab_Yes. A time-out, a closed queue or
// another response type gives false.
bool Peer::SendEstab(bool allowPrimary) {
  WebrtcConnect& e = *ConnectObj;
  EstabPeer estab;
  estab.ReqParams.Operation.OverlayId = e.GetOverlayInfo().OverlayId;
  estab.ReqParams.AllowPrimaryReq = allowPrimary;
  const navo::PeerInfo self = e.GetPeerInfo();
  estab.ReqParams.Peer.PeerId = self.PeerId;
  estab.ReqParams.Peer.TicketId = self.TicketId;
  DrainResponses();
  Json header = estab.ToJson();
  SendHeader(header);
  Println(WORK, ToPeerId, "Send Estab :", DumpJson(header));
  auto rsp = WaitResponse(kResponseWait);
  if (!rsp) return false;
  auto* r = std::get_if<EstabPeerResponse>(&*rsp);
  if (r == nullptr) return false;
  Println(WORK, ToPeerId, "Recv Estab response:", DumpJson(r->ToJson()));
  return r->RspCode == RspCode_Estab_Yes;
}

void Peer::SendEstabResponse(bool accept) {
  EstabPeerResponse rsp;
  rsp.RspCode = accept ? RspCode_Estab_Yes : RspCode_Estab_No;
  Json header = rsp.ToJson();
  Println(WORK, ToPeerId, "Send Estab resp :", DumpJson(header));
  SendHeader(header);
}

// Handles an offered estab. A different overlay id is refused. Without probing, the link becomes
// primary or a candidate at once. With probing, it is accepted up to a lifetime count.
void Peer::recvEstab(const Json& header) {
  WebrtcConnect& e = *ConnectObj;
  Println(WORK, ToPeerId, "Recv Estab :", DumpJson(header));
  EstabPeer estab = EstabPeer::FromJson(header);
  if (estab.ReqParams.Operation.OverlayId != e.GetOverlayInfo().OverlayId) {
    Println(WORK, ToPeerId, "Estab OverlayId not match");
    SendEstabResponse(false);
    e.DisconnectFrom(shared_from_this());
    return;
  }
  ToTicketId = estab.ReqParams.Peer.TicketId;
  const std::string grandParent = e.GetGrandParentId();
  // The offering peer counts as a vertical candidate exactly when it is this agent's grandparent.
  isVerticalCandidate = estab.ReqParams.Peer.PeerId == grandParent;
  const std::string rule(64, '-');
  Println(INFO, ToPeerId, rule);
  Println(INFO, ToPeerId, "estab.ReqParams.Peer.PeerId:", estab.ReqParams.Peer.PeerId);
  Println(INFO, ToPeerId, "self.Info.GrandParentId:", grandParent);
  Println(INFO, ToPeerId, "self.isVerticalCandidate:", isVerticalCandidate.load());
  Println(INFO, ToPeerId, rule);

  const PeerConfig config = e.GetPeerConfig();
  std::shared_ptr<Peer> self = shared_from_this();
  // OutGoingPrimaryMux keeps the check of HaveOutGoingPrimary and the setPrimary attempt together.
  if (config.ProbePeerTimeout <= 0) {
    std::lock_guard lock(e.OutGoingPrimaryMux);
    bool ok = false;
    if (!e.HaveOutGoingPrimary) {
      SendEstabResponse(true);
      if (estab.ReqParams.AllowPrimaryReq) ok = setPrimary();
      if (!ok) ok = candidateCheck(false);
    } else {
      ok = candidateCheck(true);
    }
    // Heartbeats start only when the link took a primary or candidate role.
    if (ok) Go([self] { self->sendHeartBeat(); });
    return;
  }
  // With probing the primary is chosen later; accept up to the configured
  // number of estabs in the engine's life (the grandparent always).
  std::int64_t count = e.EstabPeerCount.load();
  bool accepted = false;
  // compare_exchange_weak reloads count when it fails, so the limit is rechecked before each
  // retry. With a maximum of 3, counts 0, 1 and 2 are accepted and a fourth estab is refused, but
  // the grandparent is still accepted and pushes the count past 3.
  while (count < config.EstabPeerMaxCount || isVerticalCandidate) {
    if (e.EstabPeerCount.compare_exchange_weak(count, count + 1)) {
      accepted = true;
      break;
    }
  }
  if (accepted) {
    Position = PeerPosition::Established;
    SendEstabResponse(true);
    Go([self] { self->sendHeartBeat(); });
  } else {
    Println(WORK, ToPeerId, "EstabPeerMaxCount <= EstabPeerCount");
    SendEstabResponse(false);
    e.DisconnectFrom(self);
  }
}

}  // namespace navo
