// Heartbeats, release and recovery of links.
#include <thread>

#include "links/peer.h"
#include "links/webrtc_connect.h"
#include "support/logger.h"
#include "support/task_runner.h"

namespace navo {

// Until the link is marked released, sends a heartbeat each period. A failed send drops the
// connection record and disconnects the link, and the loop then goes on to its next sleep.
void Peer::sendHeartBeat() {
  const float interval = static_cast<float>(ConnectObj->GetOverlayInfo().HeartbeatInterval);
  // The period is 90% of the interval, truncated to whole seconds. An interval of 10 gives 9 s,
  // and an interval of 2 gives 1 s.
  const auto period = static_cast<std::int64_t>(0.9f * interval);
  if (period <= 0) return;  // an interval of 1 s or less sends no heartbeats
  while (true) {
    std::this_thread::sleep_for(std::chrono::seconds(period));
    if (releasePeer) return;
    auto msg = GetPPMessage(HeartBeat{}.ToJson(), std::nullopt, {});
    if (!msg) continue;
    if (auto error = sendPPMessage(*msg)) {
      Println(WORK, ToPeerId, "Send heartbeat failed!", *error);
      ConnectObj->DelConnectionInfo(Position, ToPeerId);
      ConnectObj->DisconnectFrom(shared_from_this());
    }
  }
}

void Peer::CheckHeartBeatRecved() {
  // The task holds its own shared pointer, so this Peer stays alive for as long as the check loop
  // runs.
  std::shared_ptr<Peer> self = shared_from_this();
  Go([self] {
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (self->releasePeer) return;
      const std::int64_t timeout = self->ConnectObj->GetOverlayInfo().HeartbeatTimeout;
      // The count rises by one on each one-second tick. With a timeout of 10, the link is dropped
      // once the count reaches 11.
      if (++self->heartbeatCount > timeout) {
        Println(WORK, self->ToPeerId, "Heartbeat timeout!");
        self->ConnectObj->DelConnectionInfo(self->Position, self->ToPeerId);
        self->ConnectObj->DisconnectFrom(self);
        return;
      }
    }
  });
}

// Tries to regain a primary parent from the outgoing candidates: first the first vertical
// candidate, then the others in list order. It rejoins with the stored access key only if no
// candidate becomes primary and the overlay is not being left.
void WebrtcConnect::Recovery() {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Println(WORK, "Start recovery.");
  const std::string accessKey = GetOverlayInfo().Auth.AccessKey;
  auto candidates = outGoingCandidate();
  if (!candidates.empty()) {
    for (const auto& link : candidates) {
      if (link->isVerticalCandidate) {
        if (link->setPrimary()) return;
        break;  // only the first vertical candidate is tried
      }
    }
    for (const auto& link : candidates) {
      if (link->isVerticalCandidate) continue;
      if (HaveOutGoingPrimary || LeaveOverlay) break;
      if (link->setPrimary()) break;
    }
    if (HaveOutGoingPrimary) return;
  }
  if (LeaveOverlay) return;
  JoinAndConnect(true, accessKey);
}

}  // namespace navo
