// Signaling for the bare benchmark pairs (the transport layer alone and
// webrtcbin alone): the agent's signaling client on navo-devserver's relay,
// carrying offers, answers and candidates between two named ends. Only the
// set-up goes this way; the figures are taken on the data channel.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "links/signaling.h"

namespace navo::bench {

class BareSignal {
 public:
  // Dials `url` and registers as `self`; messages go to `peer`. A server that
  // cannot be reached is logged; nothing arrives then.
  void Start(const std::string& url, const std::string& self, const std::string& peer);

  void SendDescription(const std::string& type, const std::string& sdp);
  void SendCandidate(const std::string& candidate);

  // The next item for this end, waiting at most `timeout`.
  std::optional<SignalItem> Next(std::chrono::milliseconds timeout);

 private:
  // Never destroyed: its reader tasks run until the process ends.
  SignalHandler* handler_ = nullptr;
  std::shared_ptr<SignalQueue> queue_;
  std::string self_;
  std::string peer_;
};

}  // namespace navo::bench
