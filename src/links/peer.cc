/*
 * Runs one WebRTC link to a remote peer: it builds the peer connection and the "data" channel,
 * negotiates offers and answers with one offer in flight at a time, and holds local ICE candidates
 * until a remote description is set. Offers, answers and candidates leave through the engine's
 * send queue as SignalItem values. Requests found in received frames run on tasks of their own
 * through Go. Responses to hello, establishment and primary requests pass through a one-slot queue
 * to the caller waiting in WaitResponse. Three locks split the shared state: connMux_ for the
 * handles, negotiationMux_ for the offer flags and candidatesMux for the candidate buffer.
 */
#include "links/peer.h"

#include <cstdio>

#include "links/webrtc_connect.h"
#include "support/codes.h"
#include "support/logger.h"
#include "support/task_runner.h"

namespace navo {

// ToOriginId is derived from the peer id once. ppChan_ is made with room for a single response,
// the slot that HandOverResponse relies on.
Peer::Peer(const std::string& toPeerId, PeerPosition position,
           std::shared_ptr<Queue<bool>> connectChan, WebrtcConnect* engine)
    : ToPeerId(toPeerId),
      ToOriginId(OriginId(toPeerId)),
      Position(position),
      ConnectObj(engine),
      ppChan_(std::make_shared<Queue<PPResponse>>(1)),
      connectChan_(std::move(connectChan)) {}

Peer::~Peer() = default;

// Uses new because the constructor is private. The result must live in a shared_ptr, since the
// callbacks and tasks below take weak_from_this and shared_from_this.
std::shared_ptr<Peer> Peer::NewPeer(const std::string& toPeerId, PeerPosition position,
                                    std::shared_ptr<Queue<bool>> connectChan,
                                    WebrtcConnect* engine) {
  return std::shared_ptr<Peer>(new Peer(toPeerId, position, std::move(connectChan), engine));
}

// The offering side passes true and creates the channel itself; the answering side gets it through
// on_data_channel. The callbacks hold weak pointers, so they keep no Peer alive and do nothing
// once it is gone. If creating the channel fails, the connection handle stays published and false
// is returned with the error text.
bool Peer::newPeerConnection(bool createDataChannel, std::string& error) {
  std::weak_ptr<Peer> weak = weak_from_this();
  transport::PeerConnection::Callbacks callbacks;
  callbacks.on_local_candidate = [weak](const std::string& c) {
    if (auto self = weak.lock()) self->OnLocalCandidate(c);
  };
  callbacks.on_state_change = [weak, createDataChannel](const std::string& state) {
    if (auto self = weak.lock()) self->OnStateChange(state, createDataChannel);
  };
  callbacks.on_track = [weak, createDataChannel](std::shared_ptr<transport::RemoteTrack> tr) {
    if (auto self = weak.lock()) self->OnRemoteTrack(std::move(tr), createDataChannel);
  };
  if (!createDataChannel) {
    callbacks.on_data_channel = [weak](std::shared_ptr<transport::DataChannel> channel) {
      if (auto self = weak.lock()) self->InstallChannel(std::move(channel));
    };
  }
  std::unique_ptr<transport::PeerConnection> pc =
      transport::PeerConnection::Create(ConnectObj->LinkIceSettings(), callbacks, ToPeerId, error);
  if (!pc) return false;
  // Held as shared_ptr so that other methods can copy it under connMux_ and use it after releasing
  // the lock.
  std::shared_ptr<transport::PeerConnection> shared(std::move(pc));
  {
    std::lock_guard lock(connMux_);
    peerConnection_ = shared;
  }
  if (createDataChannel) {
    auto channel = shared->CreateDataChannel("data", {}, error);
    if (!channel) return false;
    InstallChannel(channel);
  }
  return true;
}

// The callbacks are set before the handle is published under connMux_. The binary flag of incoming
// messages is ignored.
void Peer::InstallChannel(std::shared_ptr<transport::DataChannel> channel) {
  std::weak_ptr<Peer> weak = weak_from_this();
  transport::DataChannel::Callbacks cb;
  cb.on_open = [weak] {
    if (auto self = weak.lock()) self->OnDataChannelOpen();
  };
  cb.on_message = [weak](std::vector<std::uint8_t> data, bool /*binary*/) {
    if (auto self = weak.lock()) self->OnDataChannelMessage(data);
  };
  channel->SetCallbacks(std::move(cb));
  std::lock_guard lock(connMux_);
  dataChannel_ = std::move(channel);
}

// The copied shared_ptr keeps this Peer alive until the disconnect task has run.
void Peer::ScheduleDisconnect(const std::string& why) {
  Println(ERROR, ToPeerId, why);
  // Callers may hold the link-table lock: disconnect from a task of its own.
  std::shared_ptr<Peer> self = shared_from_this();
  Go([self] { self->ConnectObj->DisconnectFrom(self); });
}

// Example: a second call before the first offer is answered only sets reofferPending_ and returns
// true. When SetSdp applies the answer, OfferAnswered clears offerOutstanding_ and calls this
// again.
bool Peer::CreateOffer() {
  {
    std::lock_guard lock(negotiationMux_);
    if (offerOutstanding_) {
      // The stack takes one offer at a time; this one follows the answer.
      reofferPending_ = true;
      Println(WORK, ToPeerId, "offer deferred until the previous offer is answered");
      return true;
    }
    offerOutstanding_ = true;
  }
  std::string error;
  std::shared_ptr<transport::PeerConnection> pc;
  {
    std::lock_guard lock(connMux_);
    pc = peerConnection_;
  }
  // No connection yet, so this side offers: newPeerConnection(true) also creates the data channel.
  if (!pc) {
    if (!newPeerConnection(true, error)) {
      ScheduleDisconnect("cannot create peer connection: " + error);
      return false;
    }
    std::lock_guard lock(connMux_);
    pc = peerConnection_;
  }
  std::string sdp;
  if (!pc->CreateOffer(sdp, error)) {
    ScheduleDisconnect("cannot create offer: " + error);
    return false;
  }
  // A link released while the offer was being made sends nothing and reports false.
  if (releasePeer) return false;
  RTCSessionDescription offer;
  offer.toid = ToPeerId;
  offer.type = "offer";
  offer.sdp = {"offer", sdp};
  ConnectObj->SendChan()->Put(SignalItem{offer});
  return true;
}

// The order is: set the remote offer, create the answer, queue it for signalling, then set it as
// local description and release the held candidates. If the local description fails, the answer is
// already queued when the link is scheduled for disconnection.
bool Peer::ReceiveOffer(const RTCSessionDescription& offer) {
  std::string error;
  std::shared_ptr<transport::PeerConnection> pc;
  {
    std::lock_guard lock(connMux_);
    pc = peerConnection_;
  }
  if (pc) {
    // A renegotiation of a live link: the remote offer decides the media
    // anew, and the local tracks come back only through a new offer of ours.
    pc->RemoveSenderTracks();
  } else {
    if (!newPeerConnection(false, error)) {
      ScheduleDisconnect("cannot create peer connection: " + error);
      return false;
    }
    std::lock_guard lock(connMux_);
    pc = peerConnection_;
  }
  if (!pc->SetRemoteDescription("offer", offer.sdp.sdp, error)) {
    ScheduleDisconnect("cannot set remote description: " + error);
    return false;
  }
  std::string sdp;
  if (!pc->CreateAnswer(sdp, error)) {
    ScheduleDisconnect("cannot create answer: " + error);
    return false;
  }
  RTCSessionDescription answer;
  answer.toid = ToPeerId;
  answer.type = "answer";
  answer.sdp = {"answer", sdp};
  ConnectObj->SendChan()->Put(SignalItem{answer});
  if (!pc->SetLocalDescription("answer", sdp, error)) {
    ScheduleDisconnect("cannot set local description: " + error);
    return false;
  }
  FlushPendingCandidates();
  return true;
}

// The error text is preset because a missing connection skips SetRemoteDescription and leaves it
// untouched. On success, held candidates go out and any deferred offer is made.
bool Peer::SetSdp(const RTCSessionDescription& answer) {
  std::shared_ptr<transport::PeerConnection> pc;
  {
    std::lock_guard lock(connMux_);
    pc = peerConnection_;
  }
  std::string error = "no peer connection";
  if (!pc || !pc->SetRemoteDescription("answer", answer.sdp.sdp, error)) {
    ScheduleDisconnect("cannot set remote description: " + error);
    return false;
  }
  FlushPendingCandidates();
  OfferAnswered();
  return true;
}

// The flags change under the lock, but CreateOffer is called after it is released, because
// CreateOffer takes negotiationMux_ itself and std::mutex is not recursive.
void Peer::OfferAnswered() {
  {
    std::lock_guard lock(negotiationMux_);
    offerOutstanding_ = false;
    if (!reofferPending_) return;
    reofferPending_ = false;
  }
  // A deferred offer is dropped once the link is released.
  if (!releasePeer) CreateOffer();
}

// Setting remoteDescriptionSet_ under candidatesMux makes every later OnLocalCandidate send
// directly. Sending while holding the lock keeps the held candidates ahead of new ones.
void Peer::FlushPendingCandidates() {
  std::lock_guard lock(candidatesMux);
  remoteDescriptionSet_ = true;
  // The list keeps its entries: a renegotiation sends them again.
  for (const auto& c : pendingCandidates_) {
    if (releasePeer) break;
    signalCandidate(c);
  }
}

// Empty candidates and any candidate after release are dropped. Otherwise the candidate is sent,
// or held until a remote description is set.
void Peer::OnLocalCandidate(const std::string& candidate) {
  if (candidate.empty() || releasePeer) return;
  std::lock_guard lock(candidatesMux);
  if (remoteDescriptionSet_) {
    signalCandidate(candidate);
  } else {
    pendingCandidates_.push_back(candidate);
  }
}

void Peer::signalCandidate(const std::string& candidate) {
  RTCIceCandidate c;
  c.toid = ToPeerId;
  c.candidate = candidate;
  Println(INFO, "send iceCandidate to", ToPeerId);
  ConnectObj->SendChan()->Put(SignalItem{c});
}

// A candidate that cannot be added is only logged; the link stays up.
void Peer::AddIceCandidate(const RTCIceCandidate& candidate) {
  if (releasePeer) return;
  std::shared_ptr<transport::PeerConnection> pc;
  {
    std::lock_guard lock(connMux_);
    pc = peerConnection_;
  }
  std::string error = "no peer connection";
  if (!pc || !pc->AddRemoteCandidate(candidate.candidate, error)) Println(ERROR, error);
}

// The offering flag only picks the log text. Close sets releasePeer before closing the connection,
// so the "closed" state it causes does not call DisconnectFrom again. Here the disconnect is
// direct, on the callback's task, rather than scheduled.
void Peer::OnStateChange(const std::string& state, bool offering) {
  if (offering) {
    Println(WORK, ToPeerId, "Peer Connection State has changed: ", state);
  } else {
    Println(WORK, ToPeerId, "Connection State has changed:", state);
  }
  if (releasePeer) return;
  if (state == "failed" || state == "closed") {
    ConnectObj->DelConnectionInfo(Position.load(), ToPeerId);
    ConnectObj->DisconnectFrom(shared_from_this());
  }
}

// Reports the open channel to the connectChan_ queue given at construction; nothing is sent after
// release.
void Peer::OnDataChannelOpen() {
  std::shared_ptr<transport::DataChannel> channel;
  {
    std::lock_guard lock(connMux_);
    channel = dataChannel_;
  }
  if (!channel) return;
  Printf(INFO, "Data channel '{}'-'{}' open.\n", channel->Label(), channel->Id());
  // Close() closes the queue, so this never blocks past the link's end.
  if (!releasePeer) connectChan_->Put(true);
}

std::size_t Peer::MaxMessageSize() const {
  std::lock_guard lock(connMux_);
  return dataChannel_ ? dataChannel_->MaxMessageSize() : 0;
}

bool Peer::DataChannelOpen() const {
  std::lock_guard lock(connMux_);
  return dataChannel_ && dataChannel_->ReadyState() == "open";
}

std::string Peer::ConnectionState() const {
  std::lock_guard lock(connMux_);
  return peerConnection_ ? peerConnection_->State() : "new";
}

// Returns nullopt on success and an error text otherwise. Example: 70000 bytes against a limit of
// 65536 gives "message of 70000 bytes exceeds the link's limit of 65536 bytes" and sends nothing.
// Every message is sent as binary.
std::optional<std::string> Peer::SendDataChannelBytes(std::span<const std::uint8_t> bytes) {
  std::shared_ptr<transport::DataChannel> channel;
  {
    std::lock_guard lock(connMux_);
    channel = dataChannel_;
  }
  if (!channel) return std::string("dataChannel is nil");
  if (bytes.size() > channel->MaxMessageSize()) {
    std::string error = "message of " + std::to_string(bytes.size()) +
                        " bytes exceeds the link's limit of " +
                        std::to_string(channel->MaxMessageSize()) + " bytes";
    Println(ERROR, ToPeerId, "message not sent:", error);
    return error;
  }
  std::string error;
  if (!channel->Send(bytes, true, error)) return error;
  return std::nullopt;
}

// Only "closing" and "closed" are refused here, so a channel still connecting gets the send
// attempt and its error.
std::optional<std::string> Peer::sendPPMessage(const PPMessage& msg) {
  std::string state;
  {
    std::lock_guard lock(connMux_);
    if (!dataChannel_) {
      Println(ERROR, ToPeerId, "dataChannel is nil");
      return std::string("dataChannel is nil");
    }
    state = dataChannel_->ReadyState();
  }
  if (state == "closing" || state == "closed") {
    Println(ERROR, ToPeerId, "dataChannel closed");
    return std::string("dataChannel closed");
  }
  std::vector<std::uint8_t> bytes = Encode(msg);
  return SendDataChannelBytes(bytes);
}

// True only when the message was built and SendDataChannelBytes reported no error.
bool Peer::SendHeader(const Json& header) {
  auto msg = GetPPMessage(header, std::nullopt, {});
  if (!msg) return false;
  return !sendPPMessage(*msg).has_value();
}

void Peer::SetBuffermapResChan(std::shared_ptr<Queue<Json>> chan) {
  std::lock_guard lock(connMux_);
  buffermapResChan_ = std::move(chan);
}

std::shared_ptr<Queue<Json>> Peer::BuffermapResChan() {
  std::lock_guard lock(connMux_);
  return buffermapResChan_;
}

// Empties the response slot so that a late answer to an earlier request cannot be taken as the
// answer to the next one.
void Peer::DrainResponses() {
  while (auto stale = ppChan_->TryTake()) {
    Println(WORK, ToPeerId, "stale response dropped");
  }
}

// Returns whatever TakeFor stored, empty when nothing was taken within the timeout.
std::optional<PPResponse> Peer::WaitResponse(std::chrono::milliseconds timeout) {
  std::optional<PPResponse> out;
  ppChan_->TakeFor(timeout, out);
  return out;
}

void Peer::HandOverResponse(PPResponse response) {
  // Capacity one: a response that finds an earlier one still unclaimed is a
  // late or duplicate answer that nobody waits for.
  if (!ppChan_->TryPut(std::move(response))) {
    Println(WORK, ToPeerId, "response dropped: nobody is waiting for it");
  }
}

// One frame may carry a request code, a response code or both. The request part runs on a new
// task. Most response parts are handled here on the channel's callback task, while scan-tree and
// get-data responses go to tasks of their own.
void Peer::OnDataChannelMessage(std::span<const std::uint8_t> data) {
  std::string reason;
  auto frame = ParseFrame(data, reason);
  if (!frame) {
    Println(ERROR, "datachannel msg parsing error :", reason);
    return;
  }
  if (frame->reqCode) {
    std::shared_ptr<Peer> self = shared_from_this();
    std::int64_t code = *frame->reqCode;
    // Moved out of the frame unless the response branch below reads it.
    Json header = frame->rspCode ? frame->header : std::move(frame->header);
    // Copied because `data` is valid only for the duration of this callback, while the task runs
    // later.
    std::vector<std::uint8_t> rest(frame->rest.begin(), frame->rest.end());
    Go([self, code, header = std::move(header), rest = std::move(rest)]() mutable {
      self->RunRequest(code, std::move(header), std::move(rest));
    });
  }
  if (!frame->rspCode) return;
  const Json& h = frame->header;
  switch (*frame->rspCode) {
    case RspCode_Hello: {
      Println(WORK, ToPeerId, "recvHelloResponse:", DumpJson(h));
      HandOverResponse(HelloPeerResponse::FromJson(h));
      break;
    }
    case RspCode_Estab_Yes:
    case RspCode_Estab_No:
      HandOverResponse(EstabPeerResponse::FromJson(h));
      break;
    case RspCode_Primary_Yes:
    // The frame's rest is split by ExtHeaderLen into an extension header and a payload. A length
    // past the end drops the whole response. An extension header that does not parse as JSON
    // leaves ExtensionHeader at its default.
    case RspCode_Primary_No: {
      PrimaryPeerResponseAll all;
      all.Header = PrimaryPeerResponse::FromJson(h);
      auto parts = SplitExtension(frame->rest, all.Header.RspParams.ExtHeaderLen);
      if (!parts) {
        Println(ERROR, "datachannel msg parsing error :", "ext-header-len past the end");
        return;
      }
      if (!parts->extHeader.empty()) {
        if (auto ext = ParseJson(std::string(parts->extHeader.begin(), parts->extHeader.end()))) {
          all.ExtensionHeader = PrimaryPeerResponseExtensionHeader::FromJson(*ext);
        }
      }
      all.Payload.assign(parts->payload.begin(), parts->payload.end());
      HandOverResponse(std::move(all));
      break;
    }
    case RspCode_Probe:
      recvProbeResponse(h);
      break;
    case RspCode_ScanTreeNonLeaf:
    case RspCode_ScanTreeLeaf: {
      std::shared_ptr<Peer> self = shared_from_this();
      Json header = h;
      Go([self, header = std::move(header)] {
        self->ConnectObj->RecvScanTreeResponse(self, header);
      });
      break;
    }
    case RspCode_Buffermap:
      ConnectObj->recvBuffermapResponse(shared_from_this(), h);
      break;
    case RspCode_GetData: {
      std::shared_ptr<Peer> self = shared_from_this();
      Json header = h;
      std::vector<std::uint8_t> rest(frame->rest.begin(), frame->rest.end());
      Go([self, header = std::move(header), rest = std::move(rest)] {
        self->ConnectObj->recvGetDataResponse(self, header, rest);
      });
      break;
    }
    case RspCode_Candidate:
      Println(WORK, ToPeerId, "Recv candidate resp:", DumpJson(h));
      break;
    case RspCode_BroadcastData:
      Println(WORK, ToPeerId, "Recv broadcast data response:", DumpJson(h));
      break;
    // Setting releasePeer here stops later offers, candidate sends and open signals on this link,
    // before Close runs.
    case RspCode_Release:
      Println(WORK, ToPeerId, "Recv release ack:", DumpJson(h));
      releasePeer = true;
      break;
    default:
      break;  // 8200 needs nothing; unknown codes are dropped
  }
}

// Runs on its own task, apart from the channel callback. Protocol requests go to this Peer's
// handlers; data requests go to the engine together with the frame's remaining bytes.
void Peer::RunRequest(std::int64_t code, Json header, std::vector<std::uint8_t> rest) {
  switch (code) {
    case ReqCode_Hello:
      recvHello(header);
      break;
    case ReqCode_Estab:
      recvEstab(header);
      break;
    case ReqCode_Probe:
      recvProbe(header);
      break;
    case ReqCode_Primary:
      recvPrimary(header);
      break;
    case ReqCode_Candidate:
      recvCandidate(header);
      break;
    case ReqCode_Release:
      recvRelease(header);
      break;
    case ReqCode_HeartBeat:
      recvHeartBeat(header);
      break;
    case ReqCode_BroadcastData:
    case ReqCode_ScanTree:
    case ReqCode_Buffermap:
    case ReqCode_GetData:
      ConnectObj->HandleDataRequest(shared_from_this(), code, header, rest);
      break;
    default:
      break;  // other codes are dropped
  }
}

// Any heartbeat request resets the counter to zero and is answered at once; its header is not
// read.
void Peer::recvHeartBeat(const Json& /*header*/) {
  heartbeatCount = 0;
  SendHeader(HeartBeatResponse{}.ToJson());
}

// The configured Ack flag decides whether the remote side answers with a release acknowledgement,
// as recvRelease shows.
void Peer::SendRelease() {
  ReleasePeer req;
  req.ReqParams.Operation.Ack = ConnectObj->GetPeerConfig().ReleaseOperationAck;
  Json header = req.ToJson();
  SendHeader(header);
  Println(WORK, ToPeerId, "Send release peer:", DumpJson(header));
}

// The acknowledgement is sent before DisconnectFrom, while the channel still exists. The
// connection info is removed for the position the link holds at that moment.
void Peer::recvRelease(const Json& header) {
  Println(WORK, ToPeerId, "Recv release peer:", DumpJson(header));
  ReleasePeer req = ReleasePeer::FromJson(header);
  if (req.ReqParams.Operation.Ack) {
    Json ack = ReleasePeerResponse{}.ToJson();
    SendHeader(ack);
    Println(WORK, ToPeerId, "Send release ack:", DumpJson(ack));
  }
  ConnectObj->DelConnectionInfo(Position.load(), ToPeerId);
  ConnectObj->DisconnectFrom(shared_from_this());
}

// releasePeer is set before the lock is taken, so callbacks running at the same time stop sending
// at once. closed_ is checked under connMux_, which lets only the first call go on, and pc->Close
// runs outside the lock. Closing both queues ends any wait on the response queue and any Put on
// connectChan_.
void Peer::Close() {
  releasePeer = true;
  std::shared_ptr<transport::PeerConnection> pc;
  {
    std::lock_guard lock(connMux_);
    if (closed_) return;
    closed_ = true;
    pc = peerConnection_;
  }
  // A release acknowledgement marks the link released before it is closed;
  // the connection is closed all the same so that its resources go.
  if (pc) pc->Close();
  connectChan_->Close();
  ppChan_->Close();
}

}  // namespace navo
