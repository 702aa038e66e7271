// Common: the session state of one agent.
//
// Identity, configuration, the overlay record, link bookkeeping, keys, the
// application callbacks and the join-peer registry, with the locks the link
// procedures share. The overlay engine derives from it, so every operation
// here is an operation of the engine.
//
// Concurrency: the overlay and peer records and the peer configuration are
// guarded by one record lock and handed out as copies; the link counters are
// guarded by their own lock and every report sends a consistent snapshot, in
// the order the changes were made. The flags shared between tasks are atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/connect.h"
#include "session/peer_position.h"
#include "support/homp.h"

namespace navo {

class Common : public Connect {
 public:
  Common();
  ~Common() override;

  // Start-up of the state: identity, configuration files, logging, defaults.
  void CommonInit(const std::string& peerId, const std::string& configPath);

  // Link bookkeeping; both end with a report to the overlay server.
  void AddConnectionInfo(PeerPosition position, const std::string& peerId);
  void DelConnectionInfo(PeerPosition position, const std::string& peerId);
  // Removes the first entry equal to `peerId` (the last entry takes its
  // place); true when one was found.
  static bool RemoveCostMapPeer(std::vector<std::string>& list, const std::string& peerId);

  // Changes only the incoming-candidate counter: the reservation a peer makes
  // for a link it is about to open back to a joining peer.
  void ReserveInCandidate(int delta);

  std::string GetGrandParentId() const;
  void SetGrandParentId(const std::string& peerId);

  // A text of n letters drawn uniformly from a-z and A-Z by a secure source.
  std::string RandStringRunes(std::size_t n) const;

  // ---- Connect: overlay session ----
  bool CheckOwner(const std::string& peerId) const override;
  navo::OverlayInfo CreateOverlay(const HybridOverlayCreation& creation) override;
  bool OverlayQuery(const std::string* overlayId, const std::string* title,
                    const std::string* description) override;
  std::optional<HybridOverlayQueryResponse> QueryOverlay(const std::string* overlayId,
                                                         const std::string* title,
                                                         const std::string* description) override;
  std::optional<HybridOverlayModification> OverlayModification(
      const HybridOverlayModification& modification) override;
  std::optional<HybridOverlayRemovalResponse> OverlayRemove(
      const HybridOverlayRemoval& removal) override;
  std::optional<HybridOverlayRemovalResponse> OverlayRemoval(const HybridOverlayRemoval& removal) {
    return OverlayRemove(removal);
  }
  std::optional<HybridOverlayRefreshResponse> OverlayRefresh(
      const HybridOverlayRefresh& refresh) override;
  void OverlayReport() override;
  std::optional<HybridOverlayReportOverlay> OverlayReportBy(const std::string& overlayId) override;
  std::optional<HybridOverlayLeaveResponse> OverlayLeave() override;
  std::optional<HybridOverlayLeaveResponse> OverlayLeaveBy(const std::string& overlayId) override;
  std::optional<HybridOverlayUserQueryResponse> UserQuery(
      const HybridOverlayUserQuery& query) override;

  // Joins at the overlay server with a request built from the session state.
  std::optional<HybridOverlayJoinResponse> OverlayJoin(bool recovery);
  std::optional<HybridOverlayJoinResponse> OverlayJoinBy(const HybridOverlayJoin& join,
                                                         bool recovery);

  // ---- Connect: identity, records, settings ----
  std::string PeerId() const override;
  std::string PeerOriginId() const override;
  std::string GetOriginId(const std::string& peerId) const override { return OriginId(peerId); }
  navo::PeerInfo GetPeerInfo() const override;
  void UpdatePeerInfo(const std::function<void(navo::PeerInfo&)>& change) override;
  navo::OverlayInfo GetOverlayInfo() const override;
  void UpdateOverlayInfo(const std::function<void(navo::OverlayInfo&)>& change) override;
  navo::ServiceInfo GetServiceInfo() const override;
  navo::PeerStatus GetPeerStatus() const override;
  ClientConfig GetClientConfig() const override;
  PeerConfig GetPeerConfig() const override;
  std::int64_t GetHeartbeatInterval() const override { return HeartbeatInterval.load(); }
  void SetHeartbeatInterval(std::int64_t s) override { HeartbeatInterval = s; }
  std::int64_t GetHeartbeatTimeout() const override { return HeartbeatTimeout.load(); }
  void SetHeartbeatTimeout(std::int64_t s) override { HeartbeatTimeout = s; }
  std::string GetPeerIndex() const override;
  void SetPeerIndex(const std::string& index) override;
  std::string ControlChannelId() const;
  std::string VideoChannelId() const;

  // ---- Connect: keys, signatures, join-peer registry ----
  bool SetPrivateKey(const RsaPrivateKey& key) override;
  bool SetPrivateKeyFromFile(const std::string& path) override;
  std::string GetPublicKeyString() const override;
  std::optional<RsaPublicKey> ParsePublicKey(const std::string& pem) const override;
  std::vector<std::uint8_t> SignStruct(const Json& record) const override;
  std::vector<std::uint8_t> SignData(std::span<const std::uint8_t> data) const override;
  bool VerifyData(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature,
                  const std::optional<RsaPublicKey>& key) const override;
  std::optional<RsaPublicKey> GetJoinPeerPublicKey(const std::string& peerId) override;
  JoinPeerMap& GetJoinPeers() override { return joinPeerMap_; }
  void JoinPeersLock() override { JoinPeerMux.lock(); }
  void JoinPeersUnlock() override { JoinPeerMux.unlock(); }

  // ---- Connect: callbacks ----
  void SetSessionTerminationCallback(SessionTerminationCallback cb) override;
  void SetPeerChangeCallback(PeerChangeCallback cb) override;
  void SetSessionChangeCallback(SessionChangeCallback cb) override;
  void SetExpulsionCallback(ExpulsionCallback cb) override;
  void SetDataCallback(DataCallback cb) override;
  SessionTerminationCallback GetSessionTerminationCallback() const;
  PeerChangeCallback GetPeerChangeCallback() const;
  SessionChangeCallback GetSessionChangeCallback() const;
  ExpulsionCallback GetExpulsionCallback() const;
  DataCallback GetDataCallback() const;

  // ---- shared flags and locks of the link procedures ----
  std::atomic<bool> LeaveOverlay{false};
  std::atomic<bool> HaveOutGoingPrimary{false};
  std::atomic<std::int64_t> EstabPeerCount{0};
  std::atomic<bool> IsFirstPrimary{true};
  std::atomic<std::int64_t> HeartbeatInterval{10};
  std::atomic<std::int64_t> HeartbeatTimeout{15};
  const bool UDPConnection = false;
  bool IsUDPConnection() const { return UDPConnection; }

  // ---- media relay ----
  std::shared_ptr<transport::LocalTrack> GetTrack(const std::string& kind) const override;
  // Local tracks, made once per run from the first remote track of each kind
  // and never replaced; a track is stored by whichever reader gets there
  // first (compare-and-swap), so concurrent readers share one track.
  std::atomic<std::shared_ptr<transport::LocalTrack>> VideoTrack;
  std::atomic<std::shared_ptr<transport::LocalTrack>> AudioTrack;
  // A further remote track of the kind arrived while the local one existed.
  std::atomic<bool> ChangeVideoTrack{false};
  std::atomic<bool> ChangeAudioTrack{false};

  std::mutex OutGoingPrimaryMux;
  std::mutex PeerMapMux;
  std::mutex CommunicationMux;
  std::mutex JoinPeerMux;

 protected:
  HOMP homp_;

  // Guards the records below.
  mutable std::mutex recordMux_;
  ClientConfig clientConfig_;
  PeerConfig peerConfig_;
  navo::PeerInfo peerInfo_;
  std::string peerOriginId_;
  navo::OverlayInfo overlayInfo_;
  std::string peerIndex_;
  std::string controlChannelId_;
  std::string videoChannelId_;
  std::string grandParentId_;

 private:
  void ApplyConnectionChange(bool add, PeerPosition position, const std::string& peerId);
  void RefreshLoop();
  std::atomic<bool> refreshLoopRunning_{false};
  std::atomic<std::int64_t> refreshPeriodMs_{0};
  void EndOfServiceWatch();

  mutable std::mutex statusMux_;  // guards peerStatus_
  navo::PeerStatus peerStatus_;
  std::mutex reportMux_;  // keeps snapshot-and-send of reports in order

  mutable std::mutex keyMux_;  // guards the key pair
  std::optional<RsaPrivateKey> privateKey_;
  std::string publicKeyPEM_;

  mutable std::mutex callbackMux_;
  SessionTerminationCallback sessionTerminationCallback_;
  PeerChangeCallback peerChangeCallback_;
  SessionChangeCallback sessionChangeCallback_;
  ExpulsionCallback expulsionCallback_;
  DataCallback dataCallback_;

  JoinPeerMap joinPeerMap_;  // guarded by JoinPeerMux
};

}  // namespace navo
