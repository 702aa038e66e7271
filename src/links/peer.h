// Peer: this agent's link to one remote peer.
//
// One WebRTC connection with the data channel "data" that carries the peer
// protocol. Links are created by the engine (ConnectTo for outgoing links,
// a received offer for incoming ones), kept in its link table, and ended only
// through the engine's DisconnectFrom, which calls Close.
//
// Threading: transport callbacks arrive on the connection's event task, one
// at a time. The flags read by several tasks are atomic; the connection and
// channel handles are guarded by their own lock; `candidatesMux` makes the
// choice between holding and sending a local candidate one step.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "links/link_messages.h"
#include "links/pp_message.h"
#include "links/signaling.h"
#include "links/transport/peer_connection.h"
#include "session/peer_position.h"
#include "support/queue.h"

namespace navo {

class WebrtcConnect;
class Common;

// A response handed from the receiving task to the one request waiting on
// the link.
using PPResponse = std::variant<HelloPeerResponse, EstabPeerResponse, PrimaryPeerResponseAll>;

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // Makes a link record; touches no network.
  static std::shared_ptr<Peer> NewPeer(const std::string& toPeerId, PeerPosition position,
                                       std::shared_ptr<Queue<bool>> connectChan,
                                       WebrtcConnect* engine);
  ~Peer();

  // Outgoing link (or renegotiation): make the connection if needed, offer.
  // False (and the link is scheduled for disconnection) when the stack refuses.
  bool CreateOffer();
  // Answers an offer; false (link scheduled for disconnection) on refusal.
  bool ReceiveOffer(const RTCSessionDescription& offer);
  // Applies the answer to this link's offer.
  bool SetSdp(const RTCSessionDescription& answer);
  // Adds a remote candidate; ignored once released.
  void AddIceCandidate(const RTCIceCandidate& candidate);

  // Frames and sends one message; an error text on failure.
  std::optional<std::string> sendPPMessage(const PPMessage& msg);
  // Builds and sends a message from a header; false when it could not be
  // built or sent.
  bool SendHeader(const Json& header);
  std::optional<std::string> SendDataChannelBytes(std::span<const std::uint8_t> bytes);

  // Waits up to `timeout` for a response to the request just sent. Responses
  // left over from earlier requests are discarded by DrainResponses, which
  // callers run before sending a request.
  std::optional<PPResponse> WaitResponse(std::chrono::milliseconds timeout);
  void DrainResponses();

  // Parses and dispatches one received data-channel message.
  void OnDataChannelMessage(std::span<const std::uint8_t> data);

  // Ends the link: released, connection closed, both queues closed.
  // A second call does nothing.
  void Close();

  // The link's largest message, 0 before the channel exists.
  std::size_t MaxMessageSize() const;
  bool DataChannelOpen() const;
  std::string ConnectionState() const;

  // ---- link record ----
  const std::string ToPeerId;
  const std::string ToOriginId;
  std::atomic<std::int64_t> ToTicketId{0};
  std::atomic<PeerPosition> Position;
  std::atomic<std::int64_t> heartbeatCount{0};
  std::atomic<bool> releasePeer{false};
  std::atomic<bool> MediaReceive{false};
  static constexpr std::int64_t kNoProbeTime = INT64_MIN;
  std::atomic<std::int64_t> probeTime{kNoProbeTime};  // milliseconds
  std::atomic<bool> isVerticalCandidate{false};

  // The pull recovery's queue while a buffermap request is outstanding.
  void SetBuffermapResChan(std::shared_ptr<Queue<Json>> chan);
  std::shared_ptr<Queue<Json>> BuffermapResChan();

  WebrtcConnect* const ConnectObj;

  // ---- hello and establishment ----
  bool sendHello();
  bool sendVerticalHello();
  bool RelayHello(const HelloPeer& hello);
  void recvHello(const Json& header);
  void sendHelloResponse();
  bool SendEstab(bool allowPrimary);
  void recvEstab(const Json& header);
  void SendEstabResponse(bool accept);

  // ---- primary and candidate roles, probing ----
  void TryPrimary();
  bool setPrimary();
  void recvPrimary(const Json& header);
  void sendPrimaryResponse(bool accept);
  bool candidateCheck(bool respond);
  void setCandidate();
  void recvCandidate(const Json& header);
  void SendProbe();
  void recvProbe(const Json& header);
  void recvProbeResponse(const Json& header);

  // ---- media ----
  // Reads RTP from a track that arrived on this link and writes it into this
  // peer's local track of the same kind until the link is released or
  // MediaReceive is cleared. Runs on the track's own task; the overlay owner
  // returns at once and reads nothing.
  void setLocalTrack(std::shared_ptr<transport::RemoteTrack> tr);
  // Sends `track` on this link from the next offer on; false (with a WORK
  // line) when the connection refused, for example because the track is
  // already sent here.
  bool AddTrack(const std::shared_ptr<transport::LocalTrack>& track);
  // Size of the relay's read buffer: larger packets are not forwarded.
  static constexpr std::size_t kRtpBufferSize = 1400;

  // ---- heartbeat and release ----
  void sendHeartBeat();
  void CheckHeartBeatRecved();
  void recvHeartBeat(const Json& header);
  void recvRelease(const Json& header);
  void SendRelease();

 private:
  Peer(const std::string& toPeerId, PeerPosition position, std::shared_ptr<Queue<bool>> connectChan,
       WebrtcConnect* engine);

  bool newPeerConnection(bool createDataChannel, std::string& error);
  void InstallChannel(std::shared_ptr<transport::DataChannel> channel);
  void OnLocalCandidate(const std::string& candidate);
  void signalCandidate(const std::string& candidate);
  void FlushPendingCandidates();
  void OnStateChange(const std::string& state, bool offering);
  void OnDataChannelOpen();
  void OnRemoteTrack(std::shared_ptr<transport::RemoteTrack> tr, bool offering);
  // Asks the sender of `tr` for a key frame every 3 s while it is read.
  void requestKeyFrames(std::shared_ptr<transport::RemoteTrack> tr);
  // Called once the answer to this link's offer is applied.
  void OfferAnswered();
  void ScheduleDisconnect(const std::string& why);
  void HandOverResponse(PPResponse response);
  void RunRequest(std::int64_t code, Json header, std::vector<std::uint8_t> rest);
  bool SendHelloAndWait(const HelloPeer& hello, const char* sendText, bool logWrongResponse);
  // Sets the position and records it in the link counters.
  void TakePosition(PeerPosition position);

  std::shared_ptr<Queue<PPResponse>> ppChan_;
  std::shared_ptr<Queue<bool>> connectChan_;

  mutable std::mutex connMux_;  // guards the two handles
  std::shared_ptr<transport::PeerConnection> peerConnection_;
  std::shared_ptr<transport::DataChannel> dataChannel_;
  bool closed_ = false;
  std::shared_ptr<Queue<Json>> buffermapResChan_;  // guarded by connMux_

  // One offer at a time on a link: an offer asked for while the previous
  // one is unanswered is made once the answer is in.
  std::mutex negotiationMux_;
  bool offerOutstanding_ = false;  // guarded by negotiationMux_
  bool reofferPending_ = false;    // guarded by negotiationMux_

  std::mutex candidatesMux;
  std::vector<std::string> pendingCandidates_;
  bool remoteDescriptionSet_ = false;
};

}  // namespace navo
