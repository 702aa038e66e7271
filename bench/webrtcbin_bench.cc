// One end of a bare webrtcbin pair: GStreamer's webrtcbin driven directly,
// with no layer of ours on the data path, as the reference the agent's links
// are compared with. Same roles, message protocol (bare_protocol.h) and
// acknowledged-window pacing as link_bench_layer; the sender can also pace on
// the channel's "buffered-amount" (1 MiB high, 256 KiB low), the stack's own
// flow control (--buffered 1). Signaling goes through navo-devserver.
//
// webrtcbin calls back on its own thread; the handlers only count, answer on
// the channel (safe there) or hand texts to the main thread, which does all
// signaling.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <sys/prctl.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "bare_protocol.h"
#include "bare_signal.h"
#include "bench_common.h"
#include "support/logger.h"
#include "support/queue.h"

using namespace navo;
using namespace navo::bench;
using namespace std::chrono_literals;

namespace {

// Calls a GLib or GStreamer release function and skips null, so a unique_ptr can own these
// reference-counted or allocated objects.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};
using ObjectPtr = std::unique_ptr<GObject, Deleter<g_object_unref>>;
using ElementPtr = std::unique_ptr<GstElement, Deleter<gst_object_unref>>;
using ChannelPtr = std::unique_ptr<GstWebRTCDataChannel, Deleter<g_object_unref>>;
using BytesPtr = std::unique_ptr<GBytes, Deleter<g_bytes_unref>>;
using ErrorPtr = std::unique_ptr<GError, Deleter<g_error_free>>;
using TextPtr = std::unique_ptr<gchar, Deleter<g_free>>;
using PromisePtr = std::unique_ptr<GstPromise, Deleter<gst_promise_unref>>;
using DescriptionPtr =
    std::unique_ptr<GstWebRTCSessionDescription, Deleter<gst_webrtc_session_description_free>>;

// The paced sender stops sending at 1 MiB buffered and waits for on-buffered-amount-low, which
// fires when the amount drops to the 256 KiB threshold set on the channel.
constexpr guint64 kHighWater = 1024 * 1024;
constexpr guint64 kLowWater = 256 * 1024;

// A signaling message produced on webrtcbin's thread for the main thread.
struct Outgoing {
  bool description = false;  // else a candidate
  std::string type;          // "offer" / "answer"
  std::string text;
};

struct End {
  ElementPtr pipeline;
  GstElement* webrtc = nullptr;  // owned by the pipeline
  // Bounded at 4096 entries; Pump drains it on every pass.
  Queue<Outgoing> outgoing{4096};

  std::mutex mu;
  std::condition_variable cv;
  ChannelPtr channel;  // guarded by mu
  bool open = false;
  bool ended = false;
  std::atomic<std::uint64_t> acks{0};   // read by a polling wait
  std::atomic<std::uint64_t> pongs{0};  // read by a spinning wait
  // Counts on-buffered-amount-low signals. It is changed and read only under mu, so the paced
  // sender can wait for it to move.
  std::uint64_t low_events = 0;
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> received_bytes{0};

  // Applies the change under mu, then wakes all waiters after the lock is released.
  template <typename F>
  void Notify(F change) {
    {
      std::lock_guard lock(mu);
      change();
    }
    cv.notify_all();
  }
};

// g_bytes_new copies the bytes, so `data` may go away once this returns. Any GError is freed
// unread, and only success or failure is returned.
bool SendBytes(GstWebRTCDataChannel* channel, const std::uint8_t* data, std::size_t size) {
  BytesPtr bytes(g_bytes_new(data, size));
  GError* raw = nullptr;
  const gboolean ok = gst_webrtc_data_channel_send_data_full(channel, bytes.get(), &raw);
  ErrorPtr error(raw);
  return ok != FALSE;
}

// ---- channel handlers (webrtcbin's thread) ----

void OnOpen(GstWebRTCDataChannel*, gpointer data) {
  auto* end = static_cast<End*>(data);
  end->Notify([end] { end->open = true; });
}

void OnClose(GstWebRTCDataChannel*, gpointer data) {
  auto* end = static_cast<End*>(data);
  end->Notify([end] { end->ended = true; });
}

void OnLow(GstWebRTCDataChannel*, gpointer data) {
  auto* end = static_cast<End*>(data);
  end->Notify([end] { ++end->low_events; });
}

// Empty messages are dropped before counting. A barrier gets a 1-byte ack; a ping is copied whole
// with its first byte set to kPong, so a 200-byte ping returns 200 bytes with the same payload.
// Replies go out on the channel that came with the signal, not on End::channel.
void OnMessage(GstWebRTCDataChannel* channel, GBytes* bytes, gpointer data) {
  auto* end = static_cast<End*>(data);
  gsize size = 0;
  const auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
  if (p == nullptr || size == 0) return;
  end->received.fetch_add(1, std::memory_order_relaxed);
  end->received_bytes.fetch_add(size, std::memory_order_relaxed);
  switch (p[0]) {
    case kBarrier: {
      const std::uint8_t ack = kAck;
      SendBytes(channel, &ack, 1);
      break;
    }
    case kPing: {
      std::vector<std::uint8_t> pong(p, p + size);
      pong[0] = kPong;
      SendBytes(channel, pong.data(), pong.size());
      break;
    }
    case kAck:
      end->acks.fetch_add(1);
      break;
    case kPong:
      end->pongs.fetch_add(1);
      break;
    default:
      break;
  }
}

// Connects all four channel signals with the End as user data, so the End must outlive the
// channel's signals.
void WatchChannel(End& end, GstWebRTCDataChannel* channel) {
  g_signal_connect(channel, "on-open", G_CALLBACK(OnOpen), &end);
  g_signal_connect(channel, "on-close", G_CALLBACK(OnClose), &end);
  g_signal_connect(channel, "on-message-data", G_CALLBACK(OnMessage), &end);
  g_signal_connect(channel, "on-buffered-amount-low", G_CALLBACK(OnLow), &end);
}

// ---- webrtcbin handlers (webrtcbin's thread) ----

void OnCandidate(GstElement*, guint, gchar* candidate, gpointer data) {
  auto* end = static_cast<End*>(data);
  // The m-line index is not passed on; Pump adds every remote candidate with index 0, which fits
  // max-bundle's single transport.
  if (candidate != nullptr) end->outgoing.TryPut(Outgoing{false, "", candidate});
}

void OnDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto* end = static_cast<End*>(data);
  // The channel arrives open and "on-open" may follow in this very call.
  WatchChannel(*end, channel);
  // The signal only lends its channel, so a reference is taken before the End owns it.
  end->Notify(
      [end, channel] { end->channel.reset(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel))); });
}

// Sets a description made by create-offer / create-answer as the local one
// and hands its text to the main thread.
void OnDescriptionMade(GstPromise* raw, gpointer data) {
  auto* end = static_cast<End*>(data);
  // This function owns the promise; PromisePtr releases it on every return path.
  PromisePtr promise(raw);
  if (gst_promise_wait(promise.get()) != GST_PROMISE_RESULT_REPLIED) return;
  const GstStructure* reply = gst_promise_get_reply(promise.get());
  GstWebRTCSessionDescription* raw_desc = nullptr;
  // The reply holds either an offer or an answer. The field that is present decides both which
  // value is read and the type sent to the peer.
  const char* field = gst_structure_has_field(reply, "offer") ? "offer" : "answer";
  gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw_desc, nullptr);
  DescriptionPtr desc(raw_desc);
  if (!desc) return;
  // Set as the local description without waiting for the outcome, since no promise is given.
  g_signal_emit_by_name(end->webrtc, "set-local-description", desc.get(), nullptr);
  TextPtr text(gst_sdp_message_as_text(desc->sdp));
  end->outgoing.TryPut(Outgoing{true, field, text.get()});
}

void OnNegotiationNeeded(GstElement* webrtc, gpointer data) {
  // Connected only on the offering end. The offer is finished in OnDescriptionMade.
  GstPromise* promise = gst_promise_new_with_change_func(&OnDescriptionMade, data, nullptr);
  g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
}

void OnRemoteOfferSet(GstPromise* raw, gpointer data) {
  auto* end = static_cast<End*>(data);
  PromisePtr promise(raw);
  // On the answering end: the remote offer is set, then create-answer runs, then OnDescriptionMade
  // sets the answer locally and queues it for Pump.
  GstPromise* next = gst_promise_new_with_change_func(&OnDescriptionMade, data, nullptr);
  g_signal_emit_by_name(end->webrtc, "create-answer", nullptr, next);
}

// ---- set-up (main thread) ----

bool MakePipeline(End& end, bool offering, std::string& error) {
  end.pipeline.reset(gst_pipeline_new("bench"));
  end.webrtc = gst_element_factory_make("webrtcbin", "webrtc");
  if (!end.pipeline || end.webrtc == nullptr) {
    error = "webrtcbin is not available";
    return false;
  }
  // The bin takes ownership of webrtcbin; End::webrtc stays a borrowed pointer.
  gst_bin_add(GST_BIN(end.pipeline.get()), end.webrtc);
  gst_util_set_object_arg(G_OBJECT(end.webrtc), "bundle-policy", "max-bundle");
  // ICE on loopback only: no TCP candidates, no UPnP discovery.
  GObject* ice_raw = nullptr;
  g_object_get(end.webrtc, "ice-agent", &ice_raw, nullptr);
  ObjectPtr ice(ice_raw);
  if (!ice) {
    error = "webrtcbin has no ICE agent";
    return false;
  }
  g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
  GObject* agent_raw = nullptr;
  g_object_get(ice.get(), "agent", &agent_raw, nullptr);
  ObjectPtr agent(agent_raw);
  if (agent) g_object_set(agent.get(), "upnp", FALSE, nullptr);
  gboolean added = FALSE;
  g_signal_emit_by_name(ice.get(), "add-local-ip-address", "127.0.0.1", &added);

  g_signal_connect(end.webrtc, "on-ice-candidate", G_CALLBACK(OnCandidate), &end);
  if (offering) {
    g_signal_connect(end.webrtc, "on-negotiation-needed", G_CALLBACK(OnNegotiationNeeded), &end);
    // The channel is made in READY, before negotiation can start.
    gst_element_set_state(end.pipeline.get(), GST_STATE_READY);
    GstWebRTCDataChannel* raw = nullptr;
    g_signal_emit_by_name(end.webrtc, "create-data-channel", "data", nullptr, &raw);
    if (raw == nullptr) {
      error = "create-data-channel failed";
      return false;
    }
    WatchChannel(end, raw);
    // Sets the 256 KiB threshold at which on-buffered-amount-low fires for the paced run.
    g_object_set(raw, "buffered-amount-low-threshold", kLowWater, nullptr);
    std::lock_guard lock(end.mu);
    // ChannelPtr takes over the reference that create-data-channel returned, under mu just like
    // the answering end's channel.
    end.channel.reset(raw);
  } else {
    // The answering end learns of the channel only when the peer's channel arrives.
    g_signal_connect(end.webrtc, "on-data-channel", G_CALLBACK(OnDataChannel), &end);
  }
  if (gst_element_set_state(end.pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    error = "the pipeline did not start";
    return false;
  }
  return true;
}

void SetRemote(End& end, GstWebRTCSDPType type, const std::string& text, GstPromise* promise) {
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK) {
    Println(ERROR, "bad SDP from the remote end");
    // The promise will never be used, so its reference is dropped here.
    if (promise != nullptr) gst_promise_unref(promise);
    return;
  }
  DescriptionPtr desc(gst_webrtc_session_description_new(type, sdp));  // takes the SDP
  g_signal_emit_by_name(end.webrtc, "set-remote-description", desc.get(), promise);
}

// Moves signaling both ways until `done` says so or `deadline` passes.
template <typename Done>
void Pump(End& end, BareSignal& sig, Clock::time_point deadline, Done done) {
  // Each pass sends every queued outgoing message, then waits up to 5 ms for one incoming item, so
  // `done` is checked at least every few milliseconds.
  while (Clock::now() < deadline && !done()) {
    while (auto out = end.outgoing.TryTake()) {
      if (out->description) {
        sig.SendDescription(out->type, out->text);
      } else {
        sig.SendCandidate(out->text);
      }
    }
    auto item = sig.Next(5ms);
    if (!item) continue;
    if (auto* d = std::get_if<RTCSessionDescription>(&*item)) {
      if (d->type == "offer") {
        // An offer sets the remote description with OnRemoteOfferSet as its promise, which
        // produces the answer; an answer needs no follow-up.
        SetRemote(end, GST_WEBRTC_SDP_TYPE_OFFER, d->sdp.sdp,
                  gst_promise_new_with_change_func(&OnRemoteOfferSet, &end, nullptr));
      } else if (d->type == "answer") {
        SetRemote(end, GST_WEBRTC_SDP_TYPE_ANSWER, d->sdp.sdp, nullptr);
      }
    } else if (auto* c = std::get_if<RTCIceCandidate>(&*item)) {
      g_signal_emit_by_name(end.webrtc, "add-ice-candidate", 0u, c->candidate.c_str());
    }
  }
}

guint64 BufferedAmount(GstWebRTCDataChannel* channel) {
  guint64 amount = 0;
  g_object_get(channel, "buffered-amount", &amount, nullptr);
  return amount;
}

int RunSender(const PairOptions& o, BareSignal& sig) {
  End end;
  const Clock::time_point t0 = Clock::now();
  std::string error;
  if (!MakePipeline(end, true, error)) {
    Result(o.prefix + "_error", error);
    return 1;
  }
  // Set-up ends when the channel opens or closes, or after 20 s. t0 is taken before MakePipeline,
  // so _setup_ms includes building the pipeline.
  Pump(end, sig, Clock::now() + 20s, [&] {
    std::lock_guard lock(end.mu);
    return end.open || end.ended;
  });
  GstWebRTCDataChannel* channel = nullptr;
  {
    std::lock_guard lock(end.mu);
    if (!end.open) {
      Result(o.prefix + "_error", "the data channel did not open");
      return 1;
    }
    // A raw pointer for the sends below; End::channel keeps the channel alive for as long as the
    // End exists.
    channel = end.channel.get();
  }
  Result(o.prefix + "_setup_ms", Millis(Clock::now() - t0));

  std::vector<double> rtt;
  std::vector<std::uint8_t> ping(kPingSize, 'x');
  ping[0] = kPing;
  // Same schedule as the layer pair: 50 untimed warm-ups, then o.pings timed round trips, stopping
  // at the first refused send or at a pong missing after 2 s.
  for (int i = 0; i < o.pings + 50; ++i) {
    const std::uint64_t target = end.pongs.load() + 1;
    auto answered = [&end, target] { return end.pongs.load() >= target; };
    const Clock::time_point s = Clock::now();
    if (!SendBytes(channel, ping.data(), ping.size()) || !SpinUntil(answered, 2000ms)) {
      break;
    }
    if (i >= 50) rtt.push_back(Millis(Clock::now() - s));
  }
  Result(o.prefix + "_rtt_samples", static_cast<double>(rtt.size()));
  Result(o.prefix + "_rtt_median_ms", Quantile(rtt, 0.5));
  Result(o.prefix + "_rtt_p99_ms", Quantile(rtt, 0.99));

  const std::uint8_t barrier = kBarrier;
  for (std::size_t size : o.sizes) {
    std::vector<std::uint8_t> data(size, 'x');
    data[0] = kData;
    std::uint64_t ack_target = 0;
    WindowRun run;
    // Same 256 KiB windows as the layer run: 256 messages of 1 KiB, or 16 of 16 KiB.
    run.batch = std::max<std::size_t>(1, (256 * 1024) / size);
    run.duration = o.run_time;
    run.receiver_pid = o.peer_pid;
    run.send = [&](std::uint64_t) { return SendBytes(channel, data.data(), data.size()); };
    run.barrier = [&] {
      ack_target = end.acks.load() + 1;
      return SendBytes(channel, &barrier, 1);
    };
    run.wait_ack = [&](std::chrono::milliseconds timeout) {
      return PollUntil([&] { return end.acks.load() >= ack_target; }, kAckPoll, timeout);
    };
    MeasureWindow(o.prefix + "_tp_" + std::to_string(size / 1024) + "k", size, run,
                  size == 1024 ? kRepeats1k : 1);
  }

  if (o.buffered) {
    // Paced by the stack's buffered amount instead of acknowledgements; one
    // barrier at the end proves everything arrived.
    const std::size_t size = 1024;
    std::vector<std::uint8_t> data(size, 'x');
    data[0] = kData;
    std::uint64_t sent = 0;
    bool failed = false;
    const Clock::time_point start = Clock::now();
    const double sender_cpu0 = CpuSeconds();
    const double receiver_cpu0 = o.peer_pid != 0 ? CpuSeconds(o.peer_pid) : 0;
    // Sends 1 KiB messages until run_time passes or a send is refused. Whenever 1 MiB or more is
    // buffered, it waits up to 5 ms for a new low event or the end, then checks again.
    while (Clock::now() - start < o.run_time && !failed) {
      if (BufferedAmount(channel) >= kHighWater) {
        std::unique_lock lock(end.mu);
        // The count is read under the lock that OnLow's Notify takes, so a low event after this
        // read ends the wait.
        const std::uint64_t seen = end.low_events;
        end.cv.wait_for(lock, 5ms, [&] { return end.low_events != seen || end.ended; });
        continue;
      }
      failed = !SendBytes(channel, data.data(), data.size());
      if (!failed) ++sent;
    }
    const std::uint64_t target = end.acks.load() + 1;
    WindowResult r;
    // The final ack proves every message arrived. Seconds run until that ack, so draining what was
    // still buffered counts in the rate.
    if (failed || !SendBytes(channel, &barrier, 1) ||
        !PollUntil([&] { return end.acks.load() >= target; }, kAckPoll, 20000ms)) {
      r.error = "send refused or no final acknowledgement";
    } else {
      r.ok = true;
      r.messages = sent;
      r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      r.sender_cpu = CpuSeconds() - sender_cpu0;
      if (o.peer_pid != 0) r.receiver_cpu = CpuSeconds(o.peer_pid) - receiver_cpu0;
    }
    // Reported under <prefix>_buffered_tp_1k, the key the driver's summary reads.
    ReportWindow(o.prefix + "_buffered_tp_1k", size, r);
  }

  // How long webrtcbin takes to report the close of a channel closed here
  // ("on-close" on this side), for comparison with the layer's Close().
  const Clock::time_point close_start = Clock::now();
  gst_webrtc_data_channel_close(channel);
  bool closed = false;
  {
    std::unique_lock lock(end.mu);
    // Waits up to 2 s for on-close to set ended. If it never comes, the result is text, which the
    // driver prints as it stands.
    closed = end.cv.wait_for(lock, 2000ms, [&] { return end.ended; });
  }
  if (closed) {
    Result(o.prefix + "_local_close_ms", Millis(Clock::now() - close_start));
  } else {
    Result(o.prefix + "_local_close_ms", "none within 2000 ms");
  }
  // Taking the pipeline to NULL stops webrtcbin before the End and its pipeline are destroyed.
  gst_element_set_state(end.pipeline.get(), GST_STATE_NULL);
  return 0;
}

int RunReceiver(const PairOptions& o, BareSignal& sig) {
  End end;
  std::string error;
  if (!MakePipeline(end, false, error)) {
    Result(o.prefix + "_recv_error", error);
    return 1;
  }
  // Runs until the channel reports closed or 150 s pass; meanwhile webrtcbin's thread answers
  // barriers and pings.
  Pump(end, sig, Clock::now() + 150s, [&] {
    std::lock_guard lock(end.mu);
    return end.ended;
  });
  Result(o.prefix + "_recv_messages", static_cast<double>(end.received.load()));
  Result(o.prefix + "_recv_bytes", static_cast<double>(end.received_bytes.load()));
  gst_element_set_state(end.pipeline.get(), GST_STATE_NULL);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  PairOptions o;
  o.prefix = "webrtcbin";
  if (!ParsePairOptions(argc, argv, o)) {
    std::cerr << "usage: link_bench_webrtcbin --mode send|recv --signal URL --name ID --peer ID\n"
                 "         [--sizes 1024,16384] [--pings N] [--run-ms MS] [--buffered 1]\n"
                 "         [--prefix P]\n";
    return 2;
  }
  log::LEVEL = ERROR;
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  // GStreamer is initialized, without command-line arguments, before any element is made.
  gst_init(nullptr, nullptr);
  BareSignal sig;
  sig.Start(o.signal, o.name, o.peer);
  Say("READY " + o.name);
  const int rc = o.mode == "send" ? RunSender(o, sig) : RunReceiver(o, sig);
  Say("DONE");
  std::cout.flush();
  std::_Exit(rc);  // the signaling tasks are still blocked on their socket
}
