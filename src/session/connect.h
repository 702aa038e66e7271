// Connect: the engine's contract with the peer process and the API handler.
//
// One implementation (the overlay engine) holds the session state and the
// links. Records of the session are handed out as copies and changed through
// Update... calls, so readers on other tasks never see a half-written record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "session/crypto.h"
#include "session/join_peer.h"
#include "session/session_change.h"
#include "support/config.h"
#include "support/queue.h"
#include "support/records.h"

namespace navo {

namespace transport {
class LocalTrack;
}

// Application callbacks; an absent callback means the event is not passed on.
using SessionTerminationCallback =
    std::function<bool(const std::string& overlayId, const std::string& peerId)>;
using PeerChangeCallback =
    std::function<bool(const std::string& overlayId, const std::string& peerId,
                       const std::string& displayName, bool isLeave)>;
using SessionChangeCallback = std::function<bool(const SessionChangeInfo& change)>;
using ExpulsionCallback =
    std::function<bool(const std::string& overlayId, const std::string& peerId)>;
using DataCallback = std::function<bool(const std::string& overlayId, const std::string& channelId,
                                        const std::string& senderId, const std::string& dataType,
                                        const std::vector<std::uint8_t>& data)>;

using LeaveResponseQueue = Queue<std::optional<HybridOverlayLeaveResponse>>;

class Connect {
 public:
  virtual ~Connect() = default;

  // ---- overlay session (server side) ----
  virtual bool CheckOwner(const std::string& peerId) const = 0;
  virtual OverlayInfo CreateOverlay(const HybridOverlayCreation& creation) = 0;
  virtual bool OverlayQuery(const std::string* overlayId, const std::string* title,
                            const std::string* description) = 0;
  virtual std::optional<HybridOverlayQueryResponse> QueryOverlay(
      const std::string* overlayId, const std::string* title, const std::string* description) = 0;
  virtual std::optional<HybridOverlayModification> OverlayModification(
      const HybridOverlayModification& modification) = 0;
  virtual std::optional<HybridOverlayRemovalResponse> OverlayRemove(
      const HybridOverlayRemoval& removal) = 0;
  virtual std::optional<HybridOverlayRefreshResponse> OverlayRefresh(
      const HybridOverlayRefresh& refresh) = 0;
  virtual void OverlayReport() = 0;
  virtual std::optional<HybridOverlayReportOverlay> OverlayReportBy(
      const std::string& overlayId) = 0;
  virtual std::optional<HybridOverlayLeaveResponse> OverlayLeave() = 0;
  virtual std::optional<HybridOverlayLeaveResponse> OverlayLeaveBy(
      const std::string& overlayId) = 0;
  virtual std::optional<HybridOverlayUserQueryResponse> UserQuery(
      const HybridOverlayUserQuery& query) = 0;

  // ---- engine: start, join, leave ----
  virtual void Init(const std::string& peerId, const std::string& configPath) = 0;
  virtual std::optional<HybridOverlayJoinResponse> Join(bool recovery,
                                                        const std::string& accessKey) = 0;
  virtual void JoinAndConnect(bool recovery, const std::string& accessKey) = 0;
  // Connects after a join made by the application (runs as a task).
  virtual void ConnectAfterJoin(std::vector<navo::PeerInfo> peers,
                                const std::string& accessKey) = 0;
  // True when at least one primary link exists.
  virtual bool HasConnection() = 0;
  // Leaves the overlay and releases every link; puts one result on `result`
  // and closes it.
  virtual void Release(std::shared_ptr<LeaveResponseQueue> result) = 0;

  // ---- identity, records and settings ----
  virtual std::string PeerId() const = 0;
  virtual std::string PeerOriginId() const = 0;
  virtual std::string GetOriginId(const std::string& peerId) const = 0;
  virtual navo::PeerInfo GetPeerInfo() const = 0;
  virtual void UpdatePeerInfo(const std::function<void(navo::PeerInfo&)>& change) = 0;
  virtual navo::OverlayInfo GetOverlayInfo() const = 0;
  virtual void UpdateOverlayInfo(const std::function<void(navo::OverlayInfo&)>& change) = 0;
  virtual navo::ServiceInfo GetServiceInfo() const = 0;
  virtual navo::PeerStatus GetPeerStatus() const = 0;
  virtual ClientConfig GetClientConfig() const = 0;
  virtual PeerConfig GetPeerConfig() const = 0;
  virtual std::int64_t GetHeartbeatInterval() const = 0;
  virtual void SetHeartbeatInterval(std::int64_t seconds) = 0;
  virtual std::int64_t GetHeartbeatTimeout() const = 0;
  virtual void SetHeartbeatTimeout(std::int64_t seconds) = 0;
  virtual std::string GetPeerIndex() const = 0;
  virtual void SetPeerIndex(const std::string& index) = 0;

  // ---- keys, signatures and the join-peer registry ----
  virtual bool SetPrivateKey(const RsaPrivateKey& key) = 0;
  virtual bool SetPrivateKeyFromFile(const std::string& path) = 0;
  virtual std::string GetPublicKeyString() const = 0;
  virtual std::optional<RsaPublicKey> ParsePublicKey(const std::string& pem) const = 0;
  virtual std::vector<std::uint8_t> SignStruct(const Json& record) const = 0;
  virtual std::vector<std::uint8_t> SignData(std::span<const std::uint8_t> data) const = 0;
  virtual bool VerifyData(std::span<const std::uint8_t> data,
                          std::span<const std::uint8_t> signature,
                          const std::optional<RsaPublicKey>& key) const = 0;
  virtual std::optional<RsaPublicKey> GetJoinPeerPublicKey(const std::string& peerId) = 0;
  // The registry itself; hold JoinPeersLock while reading or changing it.
  virtual JoinPeerMap& GetJoinPeers() = 0;
  virtual void JoinPeersLock() = 0;
  virtual void JoinPeersUnlock() = 0;

  // ---- data and control notices ----
  // Signs and broadcasts application data on a channel; 200 when sent, 403
  // when this peer is not a permitted source of the channel, 500 otherwise.
  virtual std::int32_t SendData(const std::string& channelId, const std::string& dataType,
                                const std::vector<std::uint8_t>& data) = 0;
  // Owner notices after a modification the overlay server accepted.
  virtual void SendTransmissionNoti(const HybridOverlayModification& modification) = 0;
  virtual void SendOwnershipNoti(const HybridOverlayModification& modification) = 0;
  virtual void SendSessionInfoNoti(const HybridOverlayModification& modification) = 0;
  virtual void SendExpulsionNoti(const std::vector<std::string>& peerIds) = 0;
  // Owner notice after the overlay was removed.
  virtual void SendSessionTerminationNoti() = 0;

  // Starts a tree scan (results are logged); returns its cseq.
  virtual std::int64_t SendScanTree() = 0;

  // ---- media relay ----
  // The local track of a kind: the video track for exactly "video", the
  // audio track for anything else; null until the first remote track of the
  // kind arrived.
  virtual std::shared_ptr<transport::LocalTrack> GetTrack(const std::string& kind) const = 0;
  // A remote track of `kind` arrived on the link to `toPeerId` and is
  // written into `track`; offers the local tracks to the other primary links
  // once both kinds are there.
  virtual void OnTrack(const std::string& toPeerId, const std::string& kind,
                       std::shared_ptr<transport::LocalTrack> track) = 0;

  // ---- application callbacks ----
  virtual void SetSessionTerminationCallback(SessionTerminationCallback cb) = 0;
  virtual void SetPeerChangeCallback(PeerChangeCallback cb) = 0;
  virtual void SetSessionChangeCallback(SessionChangeCallback cb) = 0;
  virtual void SetExpulsionCallback(ExpulsionCallback cb) = 0;
  virtual void SetDataCallback(DataCallback cb) = 0;
};

}  // namespace navo
