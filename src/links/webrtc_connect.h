// WebrtcConnect: the overlay engine.
//
// Extends the session state with what runs the peer links, and drives the
// join at the overlay server. Built once by the peer process and held for the
// life of the process through the Connect interface.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "links/broadcast_messages.h"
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
  void ConnectAfterJoin(std::vector<navo::PeerInfo> peers, const std::string& accessKey) override;
  // True when at least one primary link exists.
  bool HasConnection() override;
  // This peer's links by role, as {"peer", "primary", "in_coming_candidate",
  // "out_going_candidate"}.
  Json ConnectionInfo();

  // ---- broadcast data ----
  // Signs and broadcasts application data: 200, 400 (unknown data type) or
  // 403 (this peer may not send on the channel).
  std::int32_t SendData(const std::string& channelId, const std::string& dataType,
                        const std::vector<std::uint8_t>& data) override;
  // May `senderId` send on `channelId` (channel list first, then service list).
  bool CheckSource(const std::string& senderId, const std::string& channelId);
  // Sends one message to the neighbours: the primary links (and candidate
  // links with candidate-path), skipping `senderId` and the originator.
  // `extHeader` holds the exact extension-header bytes to send.
  void BroadcastData(const BroadcastDataParams& params, const std::optional<std::string>& extHeader,
                     const std::vector<std::uint8_t>& payload, const std::string& senderId,
                     bool caching, bool includeOGP);
  // Hands received application data to the application.
  void NotiData(const std::string& overlayId, const std::string& channelId,
                const std::string& senderId, const std::string& dataType,
                const std::vector<std::uint8_t>& data);
  // The next sequence number of this peer's own broadcasts.
  std::int64_t getBroadcastDataSeq() { return ++broadcastDataSeq_; }
  void recvBroadcastData(const std::shared_ptr<Peer>& link, const Json& header,
                         const std::vector<std::uint8_t>& rest);

  // ---- control notices ----
  void sendJoinNoti(const std::shared_ptr<Peer>& link);
  void sendLeaveNoti();
  void SendTransmissionNoti(const HybridOverlayModification& modification) override;
  void SendOwnershipNoti(const HybridOverlayModification& modification) override;
  void SendSessionInfoNoti(const HybridOverlayModification& modification) override;
  void SendExpulsionNoti(const std::vector<std::string>& peerIds) override;
  void SendSessionTerminationNoti() override;
  void ApplyTransmissionNoti(const Json& noti, bool notiToApp);
  void ApplyOwnershipNoti(const Json& noti, bool notiToApp);
  void ApplySessionInfoNoti(const Json& noti, bool notiToApp);
  void ApplyExpulsionNoti(const std::vector<std::string>& peers, bool notiToApp);
  void ApplyTerminationNoti(bool notiToApp);
  void checkJoinPeer(const std::shared_ptr<Peer>& link, const Json& joiner);
  void leaveJoinPeer(const std::shared_ptr<Peer>& link, const Json& leaver);
  // Learns the members and keys listed in a primary answer.
  void checkJoinPeers(const PrimaryPeerResponseExtensionHeader& peers,
                      std::span<const std::uint8_t> payload);

  // ---- tree scan ----
  // Starts a scan on every primary link; the cseq identifying it.
  std::int64_t SendScanTree() override;
  void RecvScanTree(const std::shared_ptr<Peer>& link, const Json& header);
  void RecvScanTreeResponse(const std::shared_ptr<Peer>& link, const Json& header);

  // ---- media relay ----
  void OnTrack(const std::string& toPeerId, const std::string& kind,
               std::shared_ptr<transport::LocalTrack> track) override;
  // Offers the local tracks, once both exist, on a link that just became a
  // child of this peer (media flows down the tree, so a child that arrives
  // after the media started, or after its own parent was lost, receives it
  // as well). Does nothing on a link that delivers media to this peer.
  // The offer follows kChildOfferDelay after the primary answer.
  void OfferLocalTracks(const std::shared_ptr<Peer>& link);
  static constexpr std::chrono::seconds kChildOfferDelay{2};

  // ---- data cache and recovery ----
  Json GetBuffermap();
  Buffermap GetBuffermapList();
  void checkBuffermapForBroadcast(const std::optional<Json>& buffermap);
  int checkBuffermapForGetData(const std::shared_ptr<Peer>& link, const Buffermap& buffermap);
  void recoveryDataForPull();
  void BroadcastCachingData(const std::string& sourcePeerId, std::int64_t sequence);
  // Stores the latest "data-cache" item of a member's channel; true when new
  // or newer than the one held.
  bool CachingMedia(const std::string& channelId, std::int64_t sequence,
                    const std::vector<std::uint8_t>& media, const std::vector<std::uint8_t>& sign,
                    const std::string& peerId);
  std::optional<JoinPeerInfoCachingMedia> GetCachingMedia(const std::string& peerId,
                                                          const std::string& channelId);
  // Asks `link` (the new parent) for every announced media item not held yet.
  void checkMedia(const std::shared_ptr<Peer>& link);
  void sendBuffermap(const std::shared_ptr<Peer>& link, std::shared_ptr<Queue<Json>> resChan);
  void recvBuffermap(const std::shared_ptr<Peer>& link, const Json& header);
  void recvBuffermapResponse(const std::shared_ptr<Peer>& link, const Json& header);
  void sendGetData(const std::shared_ptr<Peer>& link, const std::string& sourceId,
                   std::int64_t sequence, const std::string& channelId);
  void recvGetData(const std::shared_ptr<Peer>& link, const Json& header,
                   const std::vector<std::uint8_t>& rest);
  void recvGetDataResponse(const std::shared_ptr<Peer>& link, const Json& header,
                           const std::vector<std::uint8_t>& rest);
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
  void OfferTracksNow(const std::shared_ptr<Peer>& link);
  std::vector<std::shared_ptr<Peer>> LinksIn(std::initializer_list<PeerPosition> positions);

  // Signs `record` as encoded once and broadcasts it as a control notice.
  // `sequence` is one taken earlier (the transmission notice uses its number
  // up even when it sends nothing); `beforeSend` runs after a successful
  // signature, before the notice leaves.
  bool SendNotice(const Json& record, bool caching, const char* logHeader,
                  const std::string& linkId = "", std::optional<std::int64_t> sequence = {},
                  const std::function<void()>& beforeSend = {});
  void dataCaching(const BroadcastDataParams& params, const std::optional<std::string>& ext,
                   const std::vector<std::uint8_t>& payload, const std::string& senderId);

  struct DataPacket {
    std::int64_t Sequence = 0;
    std::chrono::system_clock::time_point DateTime;
    BroadcastDataParams Header;
    // The extension header as first sent: a re-broadcast or a get-data answer
    // from the cache is then exactly the original message.
    std::optional<std::string> ExtHeader;
    std::vector<std::uint8_t> Payload;
  };
  struct CachingBuffer {
    std::string SourcePeerId;
    std::deque<DataPacket> DataPackets;
    std::mutex BufferMutax;
  };
  void checkCachingBuffer(CachingBuffer& buf);
  std::optional<DataPacket> GetCachingData(const std::string& sourceId, std::int64_t sequence);

  std::shared_ptr<Queue<HelloPeer>> broadcastChan_;
  std::atomic<std::int64_t> broadcastDataSeq_{0};
  std::atomic<std::int64_t> currentScanTreeCSeq_{0};
  std::mutex peerDataSeqMux_;
  std::map<std::string, std::int64_t> peerDataSeqMap_;  // guarded by peerDataSeqMux_
  std::mutex CachingBufferMapMutex;
  std::map<std::string, std::shared_ptr<CachingBuffer>> CachingBufferMap;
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
