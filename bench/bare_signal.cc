/*
 * Wraps the agent's signaling client for one fixed pair of ends. Start stores both names, creates
 * the queue and handler and registers. After that the Send calls address `peer_` from `self_`, and
 * Next takes incoming items from the shared queue. Start must come before every other call, since
 * they all dereference `handler_` or `queue_`.
 */
#include "bare_signal.h"

namespace navo::bench {

void BareSignal::Start(const std::string& url, const std::string& self, const std::string& peer) {
  self_ = self;
  peer_ = peer;
  queue_ = std::make_shared<SignalQueue>(1024);
  handler_ = new SignalHandler();
  handler_->Start(url, queue_);
  // The registration and everything after it travel in order on one socket.
  handler_->Send(DumpJson(SignalRegistration{self}.ToJson()));
}

void BareSignal::SendDescription(const std::string& type, const std::string& sdp) {
  RTCSessionDescription d;
  d.fromid = self_;
  d.toid = peer_;
  d.type = type;
  d.sdp = {type, sdp};
  handler_->Send(DumpJson(d.ToJson()));
}

void BareSignal::SendCandidate(const std::string& candidate) {
  RTCIceCandidate c;
  c.fromid = self_;
  c.toid = peer_;
  c.candidate = candidate;
  handler_->Send(DumpJson(c.ToJson()));
}

std::optional<SignalItem> BareSignal::Next(std::chrono::milliseconds timeout) {
  std::optional<SignalItem> out;
  // `out` starts empty and stays so unless TakeFor fills it, so an empty result means no item was
  // taken.
  queue_->TakeFor(timeout, out);
  return out;
}

}  // namespace navo::bench
