// WebrtcConnect: the overlay engine.
//
// Extends the session state with what runs the peer links, and drives the
// join at the overlay server. Built once by the peer process and held for the
// life of the process through the Connect interface.
#pragma once

#include <chrono>
#include <map>
#include <utility>
#include <initializer_list>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "links/link_messages.h"
#include "links/signaling.h"
#include "links/transport/ice_settings.h"
#include "session/common.h"

namespace navo {

class Peer;

class WebrtcConnect : public Common {
 public:
  WebrtcConnect();
  ~WebrtcConnect() override;

  // Starts the engine; called once, before anything else.
  void Init(const std::string& peerId, const std::string& configPath) override;

  // Stores a non-empty access key in the overlay record, then joins at the
  // overlay server. Absent (logged) when the server gave no answer.
  std::optional<HybridOverlayJoinResponse> Join(bool recovery,
                                                const std::string& accessKey) override;

  // Joins and connects, with the configured retries; with `recovery` set it
  // retries until it succeeds, hits a stopping case or the peer leaves.
  void JoinAndConnect(bool recovery, const std::string& accessKey) override;

  // Leaves the overlay at the server and releases every link. The result is
  // offered on `result` for at most kReleaseHandOver, then the queue closes.
  void Release(std::shared_ptr<LeaveResponseQueue> result) override;

  static constexpr std::chrono::seconds kReleaseHandOver{15};

  // Opens an outgoing link to `toPeerId` in `position`, or returns the
  // existing one. The flag is true when a new link's data channel opened;
  // false for an existing link, and for a new link that closed or did not
  // open within PEER_CONNECT_TIMEOUT (it is then disconnected).
  std::pair<std::shared_ptr<Peer>, bool> ConnectTo(const std::string& toPeerId,
                                                   PeerPosition position);
  // Ends a link: out of the link table and the join-peer registry, closed.
  // Must not be called with PeerMapMux held.
  void DisconnectFrom(const std::shared_ptr<Peer>& peer);

  // The link to `peerId`, if any.
  std::shared_ptr<Peer> FindPeer(const std::string& peerId);
  // A copy of the link table.
  std::vector<std::shared_ptr<Peer>> Links();

  // Applies one item from the signaling server, as the receiving task does.
  void HandleSignal(const SignalItem& item);

  // ---- the tree ----
  // Links by role (each scans the link table under PeerMapMux).
  std::vector<std::shared_ptr<Peer>> inComingPrimary();
  std::shared_ptr<Peer> outGoingPrimary();
  std::vector<std::shared_ptr<Peer>> allPrimary();
  std::vector<std::shared_ptr<Peer>> outGoingCandidate();
  std::vector<std::shared_ptr<Peer>> allPeer() { return Links(); }
  // The outgoing candidate with the largest ticket id (the first met on ties).
  std::shared_ptr<Peer> lowestOutGoingCandidate();
  void closeLowestOutGoingCandidate();
  void probePeers();

  // Hands a received hello to the broadcast task (waits until it is taken).
  void QueueHello(const HelloPeer& hello);
  // Announces this peer to its grandparent; retries until done.
  void sendVerticalHello(const std::string& toPeerId);
  // Finds a new parent after the outgoing primary was lost.
  void Recovery();
  // Connecting after a join made by the application.
  void ConnectAfterJoin(std::vector<navo::PeerInfo> peers, const std::string& accessKey);
  // True when at least one primary link exists.
  bool HasConnection();
  // This peer's links by role, as {"peer", "primary", "in_coming_candidate",
  // "out_going_candidate"}.
  Json ConnectionInfo();

  // ---- data-plane operations used by the tree procedures ----
  // This peer's buffermap (the data it holds, per source).
  Json GetBuffermap();
  // Pushes to a new child what its buffermap shows it lacks.
  void checkBuffermapForBroadcast(const std::optional<Json>& buffermap);
  // Pulls missed data from the parent.
  void recoveryDataForPull();
  // Learns the members and keys listed in a primary answer.
  void checkJoinPeers(const PrimaryPeerResponseExtensionHeader& peers,
                      std::span<const std::uint8_t> payload);
  // Announces this peer to the overlay with a signed join notification.
  void sendJoinNoti();
  // Fetches cached media items this peer lacks.
  void checkMedia();
  // Requests that carry data (broadcast data, scan tree, buffermap, get-data).
  void HandleDataRequest(const std::shared_ptr<Peer>& link, std::int64_t code, const Json& header,
                         const std::vector<std::uint8_t>& rest);

  // The overlay's recovery policy: "push", "pull" or "" when none.
  std::string RecoveryBy() const;

  const std::shared_ptr<SignalQueue>& SendChan() const { return sendChan_; }
  // ICE settings of every link, from the client configuration.
  transport::IceSettings LinkIceSettings() const;

 protected:
  // One connecting pass over the peers of a join answer; true when this peer
  // ended it with an outgoing primary link.
  virtual bool ConnectToPeers(const std::vector<navo::PeerInfo>& peers, bool recovery);

 private:
  void signalSend();
  void signalReceive();
  // Called with PeerMapMux held.
  void newPeerReceiveOffer(const RTCSessionDescription& offer);
  void ReceiveDescription(const RTCSessionDescription& d);
  void broadcastTask();
  void broadcastHello(HelloPeer hello);
  std::vector<std::shared_ptr<Peer>> LinksIn(std::initializer_list<PeerPosition> positions);

  std::shared_ptr<Queue<HelloPeer>> broadcastChan_;
  std::mutex outGoingCandidateSliceMux;
  struct ProbePeer {
    std::shared_ptr<Peer> peer;
    std::int64_t ProbeTimeMilli = 0;
  };
  std::vector<ProbePeer> outGoingCandidateSlice;  // guarded by outGoingCandidateSliceMux

  std::shared_ptr<SignalQueue> recvChan_;
  std::shared_ptr<SignalQueue> sendChan_;
  SignalHandler signalHandler_;
  std::map<std::string, std::shared_ptr<Peer>> peerMap_;  // guarded by PeerMapMux
};

}  // namespace navo
