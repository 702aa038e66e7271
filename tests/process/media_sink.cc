// media_sink: the far end of a media path in process tests. It registers at
// a signaling server, holds one WebRTC link with a data channel "data" and
// writes every RTP packet that arrives on an incoming track to an RTP log
// (rtp_log.h, the same lines navo-mediasrc writes for what it sends; the
// last field is the wall clock just after the packet was read).
//
// Two modes:
//   --to PEER (default): offers the link to the agent PEER and, once the
//     channel is open, asks it to become its parent (primary request), like
//     a child member. Sends a heartbeat every 2 seconds and answers the
//     agent's heartbeats; other requests are ignored.
//   --answer: waits for an offer (from PEER when --to is given, else from
//     anyone: the first offer picks the peer) and answers it; no primary
//     request and no heartbeats.
// Every offer the far side sends on the live link (renegotiation) is
// answered. Events go to standard output, one line each:
//   OPEN            the data channel is open
//   PRIMARY yes|no  the agent's answer to the primary request
//   STATE <state>   the connection state changed
//   TRACK <kind>    an incoming track started (video or audio)
//   TRACK-END <kind> <packets>  the track ended; packets logged from it
//   CLOSE           the data channel closed
//   ERROR <what>    a description or candidate of the far side was refused
// Runs until SIGINT or SIGTERM (exit 0), or until the signaling connection
// ends (exit 1).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "links/link_messages.h"
#include "links/pp_message.h"
#include "links/transport/peer_connection.h"
#include "peer_signal.h"
#include "rtp_log.h"
#include "support/json.h"
#include "support/logger.h"
#include "support/queue.h"
#include "support/task_runner.h"

namespace {

using namespace std::chrono_literals;
using navo::Json;
using navo::transport::DataChannel;
using navo::transport::PeerConnection;
using navo::transport::RemoteTrack;

constexpr const char* kUsage =
    "usage: media_sink --signal ws://HOST:PORT --id ID (--to PEER_ID | --answer [--to PEER_ID])\n"
    "                  --rtp-log FILE [--address IP] [--log-level 0-2]\n";

std::atomic<bool> g_stop{false};

void Say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::cout << line << std::endl;
}

using Signal = navo::mediasrc::PeerSignal;

bool SendHeader(DataChannel& channel, const Json& header) {
  auto message = navo::GetPPMessage(header, std::nullopt, {});
  if (!message) return false;
  std::string error;
  if (!channel.Send(navo::Encode(*message), true, error)) {
    navo::Println(navo::ERROR, "data channel send error:", error);
    return false;
  }
  return true;
}

// Requests of the far side: heartbeats are answered; the answer to the
// primary request is reported. Everything else is ignored.
void OnPeerMessage(DataChannel& channel, const std::vector<std::uint8_t>& data) {
  std::string reason;
  auto frame = navo::ParseFrame(data, reason);
  if (!frame) {
    navo::Println(navo::ERROR, "not a peer-protocol frame:", reason);
    return;
  }
  if (frame->reqCode == navo::ReqCode_HeartBeat) {
    SendHeader(channel, navo::HeartBeatResponse{}.ToJson());
  } else if (frame->rspCode == navo::RspCode_Primary_Yes) {
    Say("PRIMARY yes");
  } else if (frame->rspCode == navo::RspCode_Primary_No) {
    Say("PRIMARY no");
  }
}

// Callbacks of the link's data channel. As a child (`child`), the open
// channel carries the primary request and then a heartbeat every 2 seconds
// until `heartbeat_stop` closes or the channel does.
DataChannel::Callbacks ChannelCallbacks(std::shared_ptr<std::weak_ptr<DataChannel>> view,
                                        bool child,
                                        std::shared_ptr<navo::Queue<bool>> heartbeat_stop) {
  DataChannel::Callbacks callbacks;
  callbacks.on_open = [view, child, heartbeat_stop] {
    Say("OPEN");
    auto open = view->lock();
    if (!open || !child) return;
    if (!SendHeader(*open, navo::PrimaryPeer{}.ToJson())) Say("PRIMARY send-failed");
    navo::Go([view, heartbeat_stop] {
      while (true) {
        std::optional<bool> unused;
        if (heartbeat_stop->TakeFor(2s, unused) != navo::QueueStatus::kTimeout) return;
        auto live = view->lock();
        if (!live || live->ReadyState() != "open") return;
        SendHeader(*live, navo::HeartBeat{}.ToJson());
      }
    });
  };
  callbacks.on_message = [view](std::vector<std::uint8_t> data, bool /*binary*/) {
    if (auto live = view->lock()) OnPeerMessage(*live, data);
  };
  callbacks.on_close = [] { Say("CLOSE"); };
  return callbacks;
}

void ReadTrack(std::shared_ptr<RemoteTrack> track, navo::mediasrc::RtpLog& log) {
  const std::string kind = track->Kind();
  Say("TRACK " + kind);
  std::vector<std::uint8_t> packet;
  std::string error;
  std::uint64_t packets = 0;
  while (!g_stop.load()) {
    if (!track->ReadRtp(packet, 1s, error)) {
      if (error == "deadline exceeded") continue;
      break;
    }
    if (log.Append(kind, packet)) ++packets;
  }
  Say("TRACK-END " + kind + " " + std::to_string(packets));
}

}  // namespace

int main(int argc, char** argv) {
  std::string signal_url, self, to, rtp_log_path, address = "127.0.0.1";
  bool answer = false;
  int log_level = navo::ERROR;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--answer") {
      answer = true;
    } else if (arg == "--signal" && has_value) {
      signal_url = argv[++i];
    } else if (arg == "--id" && has_value) {
      self = argv[++i];
    } else if (arg == "--to" && has_value) {
      to = argv[++i];
    } else if (arg == "--rtp-log" && has_value) {
      rtp_log_path = argv[++i];
    } else if (arg == "--address" && has_value) {
      address = argv[++i];
    } else if (arg == "--log-level" && has_value) {
      log_level = std::atoi(argv[++i]);
    } else {
      std::cerr << "media_sink: bad argument " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (signal_url.empty() || self.empty() || rtp_log_path.empty() || (!answer && to.empty())) {
    std::cerr << kUsage;
    return 2;
  }
  navo::log::LEVEL = log_level;
  navo::log::LogInit();
  signal(SIGPIPE, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = [](int) { g_stop = true; };
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);

  navo::mediasrc::RtpLog rtp_log;
  if (!rtp_log.Open(rtp_log_path)) {
    std::cerr << "media_sink: cannot open " << rtp_log_path << "\n";
    return 1;
  }
  Signal signaling(self, to);
  std::string error;
  if (!signaling.Start(signal_url, error)) {
    std::cerr << "media_sink: signaling: " << error << "\n";
    return 1;
  }

  // Stops the heartbeat task when closed.
  auto heartbeat_stop = std::make_shared<navo::Queue<bool>>();
  // The link's channel: held here, seen weakly by its own callbacks.
  std::mutex channel_mu;
  std::shared_ptr<DataChannel> channel;
  auto channel_view = std::make_shared<std::weak_ptr<DataChannel>>();
  DataChannel::Callbacks channel_callbacks =
      ChannelCallbacks(channel_view, /*child=*/!answer, heartbeat_stop);

  PeerConnection::Callbacks callbacks;
  callbacks.on_local_candidate = [&signaling](const std::string& c) { signaling.SendCandidate(c); };
  callbacks.on_state_change = [](const std::string& state) { Say("STATE " + state); };
  callbacks.on_track = [&rtp_log](std::shared_ptr<RemoteTrack> track) {
    ReadTrack(std::move(track), rtp_log);
  };
  callbacks.on_data_channel = [&, channel_view](std::shared_ptr<DataChannel> incoming) {
    std::lock_guard lock(channel_mu);
    if (channel) return;  // only the first channel is used
    *channel_view = incoming;
    channel = incoming;
    incoming->SetCallbacks(channel_callbacks);
  };
  navo::transport::IceSettings ice;
  if (address != "any") ice.host_addresses = {address};
  auto pc = PeerConnection::Create(ice, std::move(callbacks), "media-sink", error);
  if (!pc) {
    std::cerr << "media_sink: " << error << "\n";
    return 1;
  }
  if (!answer) {
    std::string offer;
    {
      // Nothing of the channel happens before the offer is out.
      std::lock_guard lock(channel_mu);
      channel = pc->CreateDataChannel("data", channel_callbacks, error);
      *channel_view = channel;
    }
    if (!channel || !pc->CreateOffer(offer, error)) {
      std::cerr << "media_sink: " << error << "\n";
      return 1;
    }
    signaling.SendDescription("offer", offer);
  }

  int status = 0;
  while (!g_stop.load()) {
    bool ended = false;
    std::optional<Json> message = signaling.Next(ended);
    if (!message) {
      if (!ended) continue;
      status = 1;
      break;
    }
    std::string type, from, text;
    if (!navo::ReadString(*message, "type", type) || !navo::ReadString(*message, "fromid", from)) {
      continue;
    }
    const bool description = type == "offer" || type == "answer";
    if (description) {
      if (const Json* inner = navo::FindKey(*message, "sdp"); inner && inner->is_object()) {
        navo::ReadString(*inner, "sdp", text);
      }
    }
    // Only an offer may pick the peer in answer mode.
    if (type == "offer" ? !signaling.Accept(from) : from != signaling.Peer()) continue;
    bool ok = true;
    if (type == "offer") {
      std::string sdp;
      ok = pc->SetRemoteDescription("offer", text, error) && pc->CreateAnswer(sdp, error);
      if (ok) {
        signaling.SendDescription("answer", sdp);
        ok = pc->SetLocalDescription("answer", sdp, error);
      }
    } else if (type == "answer") {
      ok = pc->SetRemoteDescription("answer", text, error);
    } else if (type == "candidate") {
      navo::ReadString(*message, "candidate", text);
      ok = pc->AddRemoteCandidate(text, error);
    }
    if (!ok) Say("ERROR " + type + ": " + error);
  }
  heartbeat_stop->Close();
  g_stop = true;
  pc->Close();
  return status;
}
