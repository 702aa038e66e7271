// The answering side of one transport link, run as a child process by
// transport_test. Signaling travels as JSON lines: the offer and the parent's
// candidates on standard input, the answer and this side's candidates on
// standard output. Every message received on the data channel is sent back.
// Ends at the end of its input.
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "links/transport/peer_connection.h"
#include "support/json.h"
#include "support/logger.h"

namespace {

std::mutex out_mu;

void Emit(const navo::Json& message) {
  std::lock_guard lock(out_mu);
  std::cout << navo::DumpJson(message) << std::endl;
}

}  // namespace

int main() {
  navo::log::StdoutLog = false;  // standard output carries the signaling
  using navo::transport::DataChannel;
  using navo::transport::PeerConnection;

  std::mutex channel_mu;
  std::shared_ptr<DataChannel> channel;

  PeerConnection::Callbacks callbacks;
  callbacks.on_local_candidate = [](const std::string& candidate) {
    Emit({{"type", "candidate"}, {"candidate", candidate}});
  };
  callbacks.on_state_change = [](const std::string& state) {
    Emit({{"type", "state"}, {"state", state}});
  };
  callbacks.on_data_channel = [&](std::shared_ptr<DataChannel> arrived) {
    DataChannel::Callbacks cb;
    std::weak_ptr<DataChannel> weak = arrived;
    cb.on_open = [] { Emit({{"type", "open"}}); };
    cb.on_message = [weak](std::vector<std::uint8_t> data, bool binary) {
      if (auto self = weak.lock()) {
        std::string error;
        if (!self->Send(data, binary, error)) Emit({{"type", "error"}, {"error", error}});
      }
    };
    arrived->SetCallbacks(std::move(cb));
    std::lock_guard lock(channel_mu);
    channel = arrived;
  };

  std::string error;
  auto pc = PeerConnection::Create({"", {"127.0.0.1"}}, std::move(callbacks), "remote", error);
  if (!pc) {
    Emit({{"type", "error"}, {"error", error}});
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::optional<navo::Json> message = navo::ParseJson(line);
    std::string type;
    std::string text;
    if (!message || !navo::ReadString(*message, "type", type)) continue;
    if (type == "offer") {
      std::string answer;
      navo::ReadString(*message, "sdp", text);
      if (!pc->SetRemoteDescription("offer", text, error) || !pc->CreateAnswer(answer, error)) {
        Emit({{"type", "error"}, {"error", error}});
        continue;
      }
      Emit({{"type", "answer"}, {"sdp", answer}});
      if (!pc->SetLocalDescription("answer", answer, error)) {
        Emit({{"type", "error"}, {"error", error}});
      }
    } else if (type == "candidate") {
      navo::ReadString(*message, "candidate", text);
      if (!pc->AddRemoteCandidate(text, error)) {
        Emit({{"type", "error"}, {"error", error}});
      }
    }
  }
  pc->Close();
  return 0;
}
