/*
 * Implements Common, the engine's shared session state. CommonInit loads the client and peer
 * configuration, configures logging, then resets identity, flags, keys, the cost lists and the
 * join-peer registry. Link bookkeeping goes through ApplyConnectionChange, which updates the cost
 * map and counters under the status lock and then reports the overlay to the server. Nearly
 * everything else is an accessor that copies records in or out under recordMux_, statusMux_ or
 * callbackMux_, so callers never keep a reference into guarded state.
 */
#include "session/common.h"

#include <sys/random.h>

#include <chrono>

#include "support/logger.h"

namespace navo {
namespace {

// The 52 letters that RandStringRunes draws from.
constexpr char kLetterRunes[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Wall-clock microseconds since the epoch, used as the peer ID suffix.
std::int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Names each position; a value outside the enumerators falls through to "Unknown".
std::string String(PeerPosition position) {
  switch (position) {
    case PeerPosition::Init:
      return "Init";
    case PeerPosition::InComing:
      return "InComing";
    case PeerPosition::OutGoing:
      return "OutGoing";
    case PeerPosition::SendHello:
      return "SendHello";
    case PeerPosition::Established:
      return "Established";
    case PeerPosition::InComingCandidate:
      return "InComingCandidate";
    case PeerPosition::OutGoingCandidate:
      return "OutGoingCandidate";
    case PeerPosition::InComingPrimary:
      return "InComingPrimary";
    case PeerPosition::OutGoingPrimary:
      return "OutGoingPrimary";
    case PeerPosition::Stable:
      return "Stable";
  }
  return "Unknown";
}

Common::Common() = default;
Common::~Common() = default;

void Common::CommonInit(const std::string& peerId, const std::string& configPath) {
  ClientConfig client = ReadClientConfig(configPath);
  // Logging is configured before anything else is printed, so the configuration dump below already
  // follows the file's log settings.
  log::logPath = configPath;
  log::LEVEL = static_cast<int>(client.LogLevel);
  log::FileLog = client.FileLog;
  log::StdoutLog = client.StdoutLog;
  log::LogInit();
  PrintJson(INFO, "ClientConfig", client.ToJson());
  PeerConfig peer = ReadPeerConfig(configPath);

  std::string password;
  {
    std::lock_guard lock(recordMux_);
    password = peerInfo_.Auth.Password;
  }
  if (password.empty()) password = RandStringRunes(16);

  {
    std::lock_guard lock(recordMux_);
    peerOriginId_ = peerId;
    // The public ID appends the start time, so "alice" at 123456 µs becomes "alice;123456";
    // peerOriginId_ keeps the bare ID.
    peerInfo_.PeerId = peerId + ";" + std::to_string(NowMicros());
    clientConfig_ = client;
    peerConfig_ = peer;
    homp_.OverlayAddr = client.OverlayServerAddr;
    homp_.TimeoutSeconds = static_cast<int>(client.OverlayRequestTimeout);
    peerInfo_.TicketId = -1;
    peerInfo_.Auth.Password = password;
    grandParentId_.clear();
  }
  {
    std::lock_guard lock(statusMux_);
    // The cost lists are reset to present but empty.
    peerStatus_.CostMap.Primary = StringList{};
    peerStatus_.CostMap.OutgoingCandidate = StringList{};
    peerStatus_.CostMap.IncomingCandidate = StringList{};
  }
  // Flags and heartbeat values return to defaults, so heartbeat setters take effect only if called
  // after CommonInit.
  EstabPeerCount = 0;
  HaveOutGoingPrimary = false;
  LeaveOverlay = false;
  HeartbeatInterval = 10;
  HeartbeatTimeout = 15;
  IsFirstPrimary = true;
  {
    std::lock_guard lock(keyMux_);
    // Keys are dropped, so SetPrivateKey has to follow each init.
    privateKey_.reset();
    publicKeyPEM_.clear();
  }
  {
    std::lock_guard lock(JoinPeerMux);
    joinPeerMap_.clear();
  }
}

// Reads 64 random bytes at a time until n letters exist; n of 0 returns an empty string at once. A
// failed or empty read is simply retried. For example, byte 60 gives 60 % 52 = 8, the letter 'i',
// while byte 210 is skipped.
std::string Common::RandStringRunes(std::size_t n) const {
  constexpr std::size_t kRunes = sizeof(kLetterRunes) - 1;  // 52
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    unsigned char buf[64];
    ssize_t got = getrandom(buf, sizeof buf, 0);
    if (got <= 0) continue;
    for (ssize_t i = 0; i < got && out.size() < n; ++i) {
      // 208 = 4 * 52: reject the tail so every letter is equally likely.
      if (buf[i] < 208) out += kLetterRunes[buf[i] % kRunes];
    }
  }
  return out;
}

// Order is not kept: removing "a" from {"a","b","c"} leaves {"c","b"}. Only the first match is
// removed, so a peer added twice needs two removals.
bool Common::RemoveCostMapPeer(std::vector<std::string>& list, const std::string& peerId) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == peerId) {
      list[i] = list.back();
      list.pop_back();
      return true;
    }
  }
  return false;
}

// Holding reportMux_ across both the update and the report keeps reports in the order of the
// changes. Locks are taken as reportMux_ then statusMux_, and recordMux_ only after statusMux_ is
// released.
void Common::ApplyConnectionChange(bool add, PeerPosition position, const std::string& peerId) {
  std::lock_guard report(reportMux_);
  std::string overlayId;
  {
    std::lock_guard lock(statusMux_);
    auto& s = peerStatus_;
    auto& primary = s.CostMap.Primary;
    auto& outgoing = s.CostMap.OutgoingCandidate;
    auto& incoming = s.CostMap.IncomingCandidate;
    // The lists are optional, so each is created empty on first use to let the code below
    // dereference it.
    if (!primary) primary = StringList{};
    if (!outgoing) outgoing = StringList{};
    if (!incoming) incoming = StringList{};
    if (add) {
      switch (position) {
        case PeerPosition::InComingCandidate:
          ++s.NumInCandidate;
          incoming->push_back(peerId);
          break;
        case PeerPosition::OutGoingCandidate:
          ++s.NumOutCandidate;
          outgoing->push_back(peerId);
          break;
        // On promotion, the candidate entry and its counter are dropped only if the peer was
        // listed; then the peer is added to the primary list.
        case PeerPosition::InComingPrimary:
          if (RemoveCostMapPeer(*incoming, peerId)) --s.NumInCandidate;
          ++s.NumPrimary;
          primary->push_back(peerId);
          break;
        case PeerPosition::OutGoingPrimary:
          if (RemoveCostMapPeer(*outgoing, peerId)) --s.NumOutCandidate;
          ++s.NumPrimary;
          primary->push_back(peerId);
          HaveOutGoingPrimary = true;
          break;
        // Other positions change nothing, but the report below is still sent.
        default:
          break;
      }
    } else {
      switch (position) {
        case PeerPosition::InComingCandidate:
          if (RemoveCostMapPeer(*incoming, peerId)) --s.NumInCandidate;
          break;
        case PeerPosition::OutGoingCandidate:
          if (RemoveCostMapPeer(*outgoing, peerId)) --s.NumOutCandidate;
          break;
        case PeerPosition::InComingPrimary:
        case PeerPosition::OutGoingPrimary:
          if (RemoveCostMapPeer(*primary, peerId)) --s.NumPrimary;
          // The flag is cleared even when the peer was not found in the list.
          if (position == PeerPosition::OutGoingPrimary) HaveOutGoingPrimary = false;
          break;
        default:
          break;
      }
    }
  }
  {
    std::lock_guard lock(recordMux_);
    overlayId = overlayInfo_.OverlayId;
  }
  // Sent after the status lock is released but while reportMux_ is still held.
  OverlayReportBy(overlayId);
}

void Common::AddConnectionInfo(PeerPosition position, const std::string& peerId) {
  ApplyConnectionChange(true, position, peerId);
}

void Common::DelConnectionInfo(PeerPosition position, const std::string& peerId) {
  ApplyConnectionChange(false, position, peerId);
}

// Moves NumInCandidate without touching the incoming list, so the counter can exceed the list
// length while a reservation is open; a negative delta releases it.
void Common::ReserveInCandidate(int delta) {
  std::lock_guard lock(statusMux_);
  peerStatus_.NumInCandidate += delta;
}

std::shared_ptr<transport::LocalTrack> Common::GetTrack(const std::string& kind) const {
  // Any kind other than "video" yields the audio track.
  return kind == "video" ? VideoTrack.load() : AudioTrack.load();
}

std::string Common::GetGrandParentId() const {
  std::lock_guard lock(recordMux_);
  return grandParentId_;
}

void Common::SetGrandParentId(const std::string& peerId) {
  std::lock_guard lock(recordMux_);
  grandParentId_ = peerId;
}

// Returns the timestamped ID set by CommonInit; PeerOriginId returns the bare one.
std::string Common::PeerId() const {
  std::lock_guard lock(recordMux_);
  return peerInfo_.PeerId;
}

std::string Common::PeerOriginId() const {
  std::lock_guard lock(recordMux_);
  return peerOriginId_;
}

PeerInfo Common::GetPeerInfo() const {
  std::lock_guard lock(recordMux_);
  return peerInfo_;
}

// The change runs while recordMux_ is held, so it must not call another method that takes that
// lock, or it deadlocks.
void Common::UpdatePeerInfo(const std::function<void(navo::PeerInfo&)>& change) {
  std::lock_guard lock(recordMux_);
  change(peerInfo_);
}

OverlayInfo Common::GetOverlayInfo() const {
  std::lock_guard lock(recordMux_);
  return overlayInfo_;
}

// The same locking rule as UpdatePeerInfo applies to this change.
void Common::UpdateOverlayInfo(const std::function<void(navo::OverlayInfo&)>& change) {
  std::lock_guard lock(recordMux_);
  change(overlayInfo_);
}

// Copies out only the service part of the overlay record.
ServiceInfo Common::GetServiceInfo() const {
  std::lock_guard lock(recordMux_);
  return overlayInfo_.ServiceInfo;
}

PeerStatus Common::GetPeerStatus() const {
  std::lock_guard lock(statusMux_);
  return peerStatus_;
}

ClientConfig Common::GetClientConfig() const {
  std::lock_guard lock(recordMux_);
  return clientConfig_;
}

PeerConfig Common::GetPeerConfig() const {
  std::lock_guard lock(recordMux_);
  return peerConfig_;
}

std::string Common::GetPeerIndex() const {
  std::lock_guard lock(recordMux_);
  return peerIndex_;
}

void Common::SetPeerIndex(const std::string& index) {
  std::lock_guard lock(recordMux_);
  peerIndex_ = index;
}

std::string Common::ControlChannelId() const {
  std::lock_guard lock(recordMux_);
  return controlChannelId_;
}

std::string Common::VideoChannelId() const {
  std::lock_guard lock(recordMux_);
  return videoChannelId_;
}

// Each setter replaces the previous callback under callbackMux_.
void Common::SetSessionTerminationCallback(SessionTerminationCallback cb) {
  std::lock_guard lock(callbackMux_);
  sessionTerminationCallback_ = std::move(cb);
}
void Common::SetPeerChangeCallback(PeerChangeCallback cb) {
  std::lock_guard lock(callbackMux_);
  peerChangeCallback_ = std::move(cb);
}
void Common::SetSessionChangeCallback(SessionChangeCallback cb) {
  std::lock_guard lock(callbackMux_);
  sessionChangeCallback_ = std::move(cb);
}
void Common::SetExpulsionCallback(ExpulsionCallback cb) {
  std::lock_guard lock(callbackMux_);
  expulsionCallback_ = std::move(cb);
}
void Common::SetDataCallback(DataCallback cb) {
  std::lock_guard lock(callbackMux_);
  dataCallback_ = std::move(cb);
}
// The getters return copies, so callers can invoke a callback without holding callbackMux_.
SessionTerminationCallback Common::GetSessionTerminationCallback() const {
  std::lock_guard lock(callbackMux_);
  return sessionTerminationCallback_;
}

PeerChangeCallback Common::GetPeerChangeCallback() const {
  std::lock_guard lock(callbackMux_);
  return peerChangeCallback_;
}
SessionChangeCallback Common::GetSessionChangeCallback() const {
  std::lock_guard lock(callbackMux_);
  return sessionChangeCallback_;
}
ExpulsionCallback Common::GetExpulsionCallback() const {
  std::lock_guard lock(callbackMux_);
  return expulsionCallback_;
}
DataCallback Common::GetDataCallback() const {
  std::lock_guard lock(callbackMux_);
  return dataCallback_;
}

}  // namespace navo
