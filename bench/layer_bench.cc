// One end of a bare transport-layer pair: transport::PeerConnection and its
// DataChannel without the overlay engine above them. The sending end
// (--mode send) offers, times the set-up, the round trip of 200-byte pings and
// the one-way throughput of each message size, then closes; the receiving end
// (--mode recv) answers barriers and pings (bare_protocol.h) and counts what
// arrives until the link closes. Signaling goes through navo-devserver
// (--signal URL) between --name and --peer.
#include <sys/prctl.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>

#include "bare_protocol.h"
#include "bare_signal.h"
#include "bench_common.h"
#include "links/transport/peer_connection.h"
#include "links/transport/transport.h"
#include "support/logger.h"

using namespace navo;
using namespace navo::bench;
using namespace std::chrono_literals;

namespace {

// What both ends share with the callbacks of their channel.
struct End {
  // Guards open, ended and channel. The channel callbacks set these fields through Notify, while
  // the run loops and Reply read them under this lock.
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<std::uint64_t> acks{0};   // read by a polling wait
  std::atomic<std::uint64_t> pongs{0};  // read by a spinning wait
  bool open = false;
  bool ended = false;
  // Every non-empty message is counted here, acks and pongs included; only the receiving end
  // reports these totals.
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> received_bytes{0};
  // Set by the sender after CreateDataChannel and by the receiver in on_data_channel. Reply copies
  // it under mu, and while it is null Reply sends nothing.
  std::shared_ptr<transport::DataChannel> channel;

  // Runs the change under mu and wakes waiters only after the lock is released, so a woken waiter
  // sees the new state.
  void Notify(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu);
      change();
    }
    cv.notify_all();
  }

  // Builds a reply of `size` bytes: the kind byte, then 'x'. Size must be at least 1, which
  // OnMessage guarantees by dropping empty messages. The channel pointer is copied under mu and
  // sent on outside it, so a slow Send does not hold the lock.
  void Reply(std::uint8_t kind, std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 'x');
    bytes[0] = kind;
    std::string error;
    std::shared_ptr<transport::DataChannel> ch;
    {
      std::lock_guard lock(mu);
      ch = channel;
    }
    if (ch && !ch->Send(bytes, true, error)) Println(ERROR, "reply refused:", error);
  }

  // Counts the message, then dispatches on its first byte. A barrier gets a 1-byte ack; a ping
  // gets a pong of the same length, so a 200-byte ping gives a 200-byte pong. Acks and pongs raise
  // the counters the sender waits on; other kinds, such as data frames, are only counted.
  void OnMessage(const std::vector<std::uint8_t>& data) {
    if (data.empty()) return;
    received.fetch_add(1, std::memory_order_relaxed);
    received_bytes.fetch_add(data.size(), std::memory_order_relaxed);
    switch (data[0]) {
      case kBarrier:
        Reply(kAck, 1);
        break;
      case kPing:
        Reply(kPong, data.size());
        break;
      case kAck:
        acks.fetch_add(1);
        break;
      case kPong:
        pongs.fetch_add(1);
        break;
      default:
        break;
    }
  }

  // These callbacks hold `this`, so the End must outlive the channel's calls. In both runs the
  // PeerConnection is declared after its End and so is destroyed before it.
  transport::DataChannel::Callbacks Callbacks() {
    transport::DataChannel::Callbacks cb;
    cb.on_open = [this] { Notify([this] { open = true; }); };
    cb.on_message = [this](std::vector<std::uint8_t> data, bool) { OnMessage(data); };
    cb.on_close = [this] { Notify([this] { ended = true; }); };
    return cb;
  }
};

// ICE settings whose address list holds only 127.0.0.1.
transport::IceSettings LoopbackIce() { return transport::IceSettings{"", {"127.0.0.1"}}; }

int RunSender(const PairOptions& o, BareSignal& sig) {
  End end;
  transport::PeerConnection::Callbacks callbacks;
  callbacks.on_local_candidate = [&sig](const std::string& c) { sig.SendCandidate(c); };
  // A failed or closed connection sets ended, so the set-up wait below stops early instead of
  // running to its 20 s deadline.
  callbacks.on_state_change = [&end](const std::string& state) {
    if (state == "failed" || state == "closed") end.Notify([&end] { end.ended = true; });
  };
  // t0 is taken before Create, so _setup_ms covers creating the connection, the offer, signaling
  // and ICE, up to the moment the channel opens.
  const Clock::time_point t0 = Clock::now();
  std::string error;
  auto pc = transport::PeerConnection::Create(LoopbackIce(), callbacks, "bench-send", error);
  if (!pc) {
    Result(o.prefix + "_error", error);
    return 1;
  }
  auto channel = pc->CreateDataChannel("data", end.Callbacks(), error);
  std::string sdp;
  if (!channel || !pc->CreateOffer(sdp, error)) {
    Result(o.prefix + "_error", error);
    return 1;
  }
  {
    std::lock_guard lock(end.mu);
    // The channel is published to End before the offer goes out, so Reply can find it as soon as
    // messages arrive.
    end.channel = channel;
  }
  sig.SendDescription("offer", sdp);
  // Waits up to 20 s, checking open and ended on each pass and reading signaling for at most 20 ms
  // at a time. Only an answer is applied; any other description is ignored.
  const Clock::time_point deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(end.mu);
      if (end.open || end.ended) break;
    }
    auto item = sig.Next(20ms);
    if (!item) continue;
    if (auto* d = std::get_if<RTCSessionDescription>(&*item); d && d->type == "answer") {
      if (!pc->SetRemoteDescription("answer", d->sdp.sdp, error)) Println(ERROR, error);
    } else if (auto* c = std::get_if<RTCIceCandidate>(&*item)) {
      if (!pc->AddRemoteCandidate(c->candidate, error)) Println(ERROR, error);
    }
  }
  {
    std::lock_guard lock(end.mu);
    // Reached after the deadline or a failed or closed state; either one without an open channel
    // becomes an error result.
    if (!end.open) {
      Result(o.prefix + "_error", "the data channel did not open");
      return 1;
    }
  }
  Result(o.prefix + "_setup_ms", Millis(Clock::now() - t0));

  // Round trips.
  std::vector<double> rtt;
  std::vector<std::uint8_t> ping(kPingSize, 'x');
  ping[0] = kPing;
  // Sends o.pings + 50 pings, one at a time. The first 50 are untimed warm-ups, so o.pings = 200
  // gives 250 sends and up to 200 samples. The loop stops at the first refused send or at a pong
  // not seen within 2 s.
  for (int i = 0; i < o.pings + 50; ++i) {
    // The target is read before the send, so the pong of this very ping is the one awaited.
    const std::uint64_t target = end.pongs.load() + 1;
    auto answered = [&end, target] { return end.pongs.load() >= target; };
    const Clock::time_point s = Clock::now();
    if (!channel->Send(ping, true, error) || !SpinUntil(answered, 2000ms)) break;
    if (i >= 50) rtt.push_back(Millis(Clock::now() - s));
  }
  Result(o.prefix + "_rtt_samples", static_cast<double>(rtt.size()));
  Result(o.prefix + "_rtt_median_ms", Quantile(rtt, 0.5));
  Result(o.prefix + "_rtt_p99_ms", Quantile(rtt, 0.99));

  // Throughput per size.
  for (std::size_t size : o.sizes) {
    std::vector<std::uint8_t> data(size, 'x');
    data[0] = kData;
    const std::vector<std::uint8_t> barrier{kBarrier};
    std::uint64_t ack_target = 0;
    WindowRun run;
    // A window holds 256 KiB worth of messages: 256 messages of 1024 bytes, 16 of 16384 bytes, or
    // 1 message for any size of 256 KiB or more.
    run.batch = std::max<std::size_t>(1, (256 * 1024) / size);
    run.duration = o.run_time;
    run.receiver_pid = o.peer_pid;
    run.send = [&](std::uint64_t) {
      std::string e;
      return channel->Send(data, true, e);
    };
    run.barrier = [&] {
      // The ack to wait for is fixed before the barrier is sent, so an ack that arrives quickly is
      // not missed.
      ack_target = end.acks.load() + 1;
      std::string e;
      return channel->Send(barrier, true, e);
    };
    run.wait_ack = [&](std::chrono::milliseconds timeout) {
      return PollUntil([&] { return end.acks.load() >= ack_target; }, kAckPoll, timeout);
    };
    // Keys use whole KiB, so 1024 gives _tp_1k and 16384 gives _tp_16k. Only a size of exactly
    // 1024 is repeated kRepeats1k times.
    MeasureWindow(o.prefix + "_tp_" + std::to_string(size / 1024) + "k", size, run,
                  size == 1024 ? kRepeats1k : 1);
  }
  const Clock::time_point close_start = Clock::now();
  pc->Close();
  Result(o.prefix + "_close_ms", Millis(Clock::now() - close_start));
  return 0;
}

int RunReceiver(const PairOptions& o, BareSignal& sig) {
  End end;
  std::unique_ptr<transport::PeerConnection> pc;
  std::vector<std::string> early;  // candidates that came before the offer
  std::string error;
  // Waits up to 150 s in all and ends early once the channel or the connection reports its end;
  // the counts are reported either way.
  const Clock::time_point deadline = Clock::now() + 150s;
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(end.mu);
      if (end.ended) break;
    }
    auto item = sig.Next(50ms);
    if (!item) continue;
    // Only the first offer builds a connection; later offers fall through and are ignored.
    if (auto* d = std::get_if<RTCSessionDescription>(&*item); d && d->type == "offer" && !pc) {
      transport::PeerConnection::Callbacks callbacks;
      callbacks.on_local_candidate = [&sig](const std::string& c) { sig.SendCandidate(c); };
      callbacks.on_state_change = [&end](const std::string& state) {
        if (state == "failed" || state == "closed") end.Notify([&end] { end.ended = true; });
      };
      // Callbacks are attached before the channel is published to End, so Reply and the counters
      // work from its first message on.
      callbacks.on_data_channel = [&end](std::shared_ptr<transport::DataChannel> channel) {
        channel->SetCallbacks(end.Callbacks());
        std::lock_guard lock(end.mu);
        end.channel = std::move(channel);
      };
      pc = transport::PeerConnection::Create(LoopbackIce(), callbacks, "bench-recv", error);
      std::string answer;
      if (!pc || !pc->SetRemoteDescription("offer", d->sdp.sdp, error) ||
          !pc->CreateAnswer(answer, error)) {
        Result(o.prefix + "_recv_error", error);
        return 1;
      }
      // The answer text is sent before it is set locally; a failed SetLocalDescription is only
      // logged.
      sig.SendDescription("answer", answer);
      if (!pc->SetLocalDescription("answer", answer, error)) Println(ERROR, error);
      // Candidates held back until now are applied once the remote offer is set; their errors are
      // not checked.
      for (const auto& c : early) pc->AddRemoteCandidate(c, error);
      early.clear();
    } else if (auto* c = std::get_if<RTCIceCandidate>(&*item)) {
      if (pc) {
        if (!pc->AddRemoteCandidate(c->candidate, error)) Println(ERROR, error);
      } else {
        early.push_back(c->candidate);
      }
    }
  }
  Result(o.prefix + "_recv_messages", static_cast<double>(end.received.load()));
  Result(o.prefix + "_recv_bytes", static_cast<double>(end.received_bytes.load()));
  if (pc) pc->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  PairOptions o;
  o.prefix = "layer";
  if (!ParsePairOptions(argc, argv, o)) {
    std::cerr << "usage: link_bench_layer --mode send|recv --signal URL --name ID --peer ID\n"
                 "         [--sizes 1024,16384] [--pings N] [--run-ms MS] [--prefix P]\n";
    return 2;
  }
  log::LEVEL = ERROR;
  // Timer slack of 1000 ns (1 µs) lets short sleeps and timed waits wake close to their due time.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  std::string error;
  if (!transport::InitTransport(error)) {
    Result(o.prefix + "_error", error);
    return 1;
  }
  BareSignal sig;
  sig.Start(o.signal, o.name, o.peer);
  Say("READY " + o.name);
  // Any mode other than "send" runs the receiver.
  const int rc = o.mode == "send" ? RunSender(o, sig) : RunReceiver(o, sig);
  Say("DONE");
  // std::_Exit neither flushes stdio nor runs destructors, so output is flushed by hand first.
  std::cout.flush();
  std::_Exit(rc);  // the signaling tasks are still blocked on their socket
}
