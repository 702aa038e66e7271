// WebrtcConnect: the overlay engine.
//
// Extends the session state with what runs the peer links, and drives the
// join at the overlay server. Built once by the peer process and held for the
// life of the process through the Connect interface.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/common.h"

namespace navo {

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

 protected:
  // One connecting pass over the peers of a join answer; true when this peer
  // ended it with an outgoing primary link.
  virtual bool ConnectToPeers(const std::vector<navo::PeerInfo>& peers, bool recovery);
};

}  // namespace navo
