#include "links/transport/peer_connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "links/transport/channel_core.h"
#include "links/transport/control_loop.h"
#include "links/transport/gst_ptr.h"
#include "links/transport/media_core.h"
#include "links/transport/sdp_text.h"
#include "links/transport/transport.h"
#include "links/transport/warm_up.h"
#include "support/logger.h"
#include "support/task_runner.h"

namespace navo::transport {
namespace internal {
namespace {

using namespace std::chrono_literals;

// Liveness. The stack reports nothing for minutes when the remote peer dies,
// and libnice 0.1.21 cannot be told to check consent (RFC 7675) through
// webrtcbin: its "consent-freshness" is construct-only and off, and its own
// keepalive checks run every 25 s. So the layer watches inbound packets
// itself: every packet that reaches the ICE source element counts. Each
// connection has a hidden keepalive channel (negotiated out of band on a fixed
// stream id, so neither side announces it); a link that has received nothing
// for kKeepaliveAfter sends one byte on it, which the remote SCTP stack
// acknowledges, so a live remote is heard from every ~2 s even when both
// applications are idle. kDeadAfter without any packet is a dead remote: the
// state becomes "failed". The keepalive channel is closed only by Close(), so
// its closing by the remote side is reported as "closed" at once.
// (Empty messages would be the natural keepalive, but webrtcbin 1.22 fails
// the whole link on one.) Measured on loopback: a killed remote is reported
// failed 9.5-10.2 s after its death; an idle link stayed up for 70 s.
constexpr std::chrono::milliseconds kTick = 500ms;
constexpr std::chrono::milliseconds kKeepaliveAfter = 2s;
constexpr std::chrono::milliseconds kDeadAfter = 10s;
constexpr int kKeepaliveChannelId = 1023;
constexpr const char* kKeepaliveLabel = "keepalive";

// Longest wait for the stack's answer to one negotiation step.
constexpr std::chrono::milliseconds kReplyTimeout = 10s;
// How long Close waits for its channel-close messages to reach the remote.
constexpr std::chrono::milliseconds kCloseGrace = 300ms;
// Shortest wait for the keepalive channel's close, which goes last.
constexpr std::chrono::milliseconds kKeepaliveCloseMin = 20ms;

// The a=max-message-size this side announces in every description it makes,
// and the largest message it sends. webrtcbin 1.22 writes no such attribute
// itself (so both sides assume 65536), but it honours the announcements: it
// lets a side send up to the smaller of the two. Measured with both sides
// announcing 262144: such messages leave, but the receiving 1.22 stack hands
// anything over 66304 bytes to the application in pieces of at most 66304
// bytes, each as a message of its own (its SCTP partial delivery), with
// nothing to join them by. So more than 64 KiB cannot be carried intact; the
// layer announces 65536 explicitly, and a remote that announces less is
// honoured.
constexpr std::size_t kAnnouncedMaxMessageSize = 65536;

// Jitter buffer of incoming media. Packets in order pass at once; the
// latency is only how long a gap is waited for (reordering, retransmission)
// and the hold of a stream's first packet, so it is kept low: on a relay it
// adds up hop by hop.
constexpr guint kJitterLatencyMs = 50;

enum class ConnState { kNew = 0, kConnecting, kConnected, kDisconnected, kFailed, kClosed };

const char* StateName(ConnState state) {
  switch (state) {
    case ConnState::kNew:
      return "new";
    case ConnState::kConnecting:
      return "connecting";
    case ConnState::kConnected:
      return "connected";
    case ConnState::kDisconnected:
      return "disconnected";
    case ConnState::kFailed:
      return "failed";
    case ConnState::kClosed:
      return "closed";
  }
  return "closed";
}

ConnState FromStack(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return ConnState::kNew;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return ConnState::kConnecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return ConnState::kConnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return ConnState::kDisconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return ConnState::kFailed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return ConnState::kClosed;
  }
  return ConnState::kFailed;
}

// Waits on a caller's thread for a promise that the stack answers on its own
// thread.
struct PromiseWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  GstPromiseResult result = GST_PROMISE_RESULT_PENDING;
  StructurePtr reply;

  bool Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [this] { return done; });
  }
};
using WaiterPtr = std::shared_ptr<PromiseWaiter>;

void OnPromiseChanged(GstPromise* promise, gpointer data) {
  WaiterPtr& waiter = Unbox<WaiterPtr>(data);
  GstPromiseResult result = gst_promise_wait(promise);  // already decided
  const GstStructure* reply =
      result == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
  std::lock_guard lock(waiter->mu);
  waiter->result = result;
  if (reply != nullptr) waiter->reply.reset(gst_structure_copy(reply));
  waiter->done = true;
  waiter->cv.notify_all();
}

PromisePtr MakePromise(const WaiterPtr& waiter) {
  return PromisePtr(
      gst_promise_new_with_change_func(&OnPromiseChanged, Box(waiter), &FreeBoxNotify<WaiterPtr>));
}

// The error text in a promise's reply, or "" when there is none.
std::string ReplyError(const GstStructure* reply) {
  if (reply == nullptr || !gst_structure_has_field(reply, "error")) return "";
  const GValue* value = gst_structure_get_value(reply, "error");
  if (value != nullptr && G_VALUE_HOLDS(value, G_TYPE_ERROR)) {
    auto* error = static_cast<const GError*>(g_value_get_boxed(value));
    if (error != nullptr && error->message != nullptr) return error->message;
  }
  return "the WebRTC stack reported an error";
}

std::string SafeName(const std::string& name) {
  std::string out = name.empty() ? std::string("link") : name;
  for (char& c : out) {
    if (!g_ascii_isalnum(c) && c != '-' && c != '_' && c != '.') c = '_';
  }
  return out;
}

std::string StunUri(const std::string& url) {
  // webrtcbin wants "stun://host:port"; the usual form is "stun:host:port".
  if (url.starts_with("stun://")) return url;
  if (url.starts_with("stun:")) return "stun://" + url.substr(5);
  return "";
}

gint64 NowMicros() { return g_get_monotonic_time(); }

}  // namespace

struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
  using Weak = std::weak_ptr<ConnectionCore>;

  IceSettings settings;
  PeerConnection::Callbacks callbacks;
  std::shared_ptr<LinkShared> link = std::make_shared<LinkShared>();

  // Control thread only.
  GstRef<GstElement> pipeline;
  GstElement* webrtc = nullptr;  // owned by `pipeline`
  SourcePtr ticker;
  bool playing = false;
  std::set<GstPad*> probed;
  gint64 last_keepalive = 0;

  std::atomic<bool> negotiation_started{false};
  std::mutex state_mu;  // taken by SetState only
  std::atomic<ConnState> state{ConnState::kNew};
  std::atomic<bool> closed{false};
  // Monotonic time of the last inbound packet; written by the ICE source's
  // streaming thread.
  std::shared_ptr<std::atomic<gint64>> last_inbound = std::make_shared<std::atomic<gint64>>(0);

  std::mutex channels_mu;
  std::vector<std::shared_ptr<ChannelCore>> channels;  // the keepalive channel too
  std::shared_ptr<ChannelCore> keepalive;              // set once by Setup

  // Outgoing tracks; control thread only.
  std::vector<std::shared_ptr<SenderBinding>> senders;
  // Incoming tracks; `tracks_mu` also orders their arrival against Close.
  std::mutex tracks_mu;
  std::vector<std::shared_ptr<RemoteTrackCore>> remote_tracks;

  std::mutex close_mu;
  bool close_done = false;

  // No log lines for the connection's own events (the start-up warm-up
  // link). Set before Setup.
  bool quiet = false;

  const std::string& Name() const { return link->name; }

  std::vector<std::shared_ptr<ChannelCore>> Channels() {
    std::lock_guard lock(channels_mu);
    return channels;
  }

  // ---- set-up (control thread) ----

  bool Setup(std::string& error);
  bool CreateKeepaliveChannel(std::string& error);
  bool ConfigureIce(std::string& error);
  bool EnsurePlaying(std::string& error);
  void Teardown();

  // ---- events (any thread) ----

  void SetState(ConnState next) {
    // Serialised so that the callbacks see the changes in the order made.
    std::lock_guard lock(state_mu);
    if (closed.load()) return;
    ConnState previous = state.load();
    // failed and closed are final
    if (previous == ConnState::kFailed || previous == ConnState::kClosed || previous == next) {
      return;
    }
    state = next;
    if (!quiet) Println(INFO, Name(), "transport state:", StateName(next));
    if (next == ConnState::kFailed || next == ConnState::kClosed) {
      // The channels' close is delivered ahead of the link's state.
      for (auto& channel : Channels()) channel->MarkClosed(true);
    }
    link->events->Post([self = shared_from_this(), next] {
      if (self->callbacks.on_state_change) self->callbacks.on_state_change(StateName(next));
    });
    if (next == ConnState::kConnected) {
      ControlLoop::Get().Post([weak = Weak(shared_from_this())] {
        if (auto self = weak.lock()) self->WatchInbound();
      });
    }
  }

  void OnLocalCandidate(const char* text) {
    if (text == nullptr || !g_str_has_prefix(text, "candidate:") || closed.load()) return;
    link->events->Post([self = shared_from_this(), candidate = std::string(text)] {
      if (self->callbacks.on_local_candidate) self->callbacks.on_local_candidate(candidate);
    });
  }

  void OnRemoteChannel(GstWebRTCDataChannel* stack_channel) {
    if (closed.load()) return;
    auto core = ChannelCore::Attach(stack_channel, link, "");
    {
      std::lock_guard lock(channels_mu);
      channels.push_back(core);
    }
    link->events->Post([self = shared_from_this(), handle = std::make_shared<DataChannel>(core)] {
      if (self->callbacks.on_data_channel) self->callbacks.on_data_channel(handle);
    });
  }

  // ---- media ----

  // "pad-added" of webrtcbin, on a streaming thread for incoming streams.
  void OnPadAdded(GstElement* element, GstPad* pad) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;  // our own request pads
    std::string error;
    auto track = AttachRemoteTrack(element, pad, Name(), error);
    if (!track) {
      Println(ERROR, Name(), "incoming media stream dropped:", error);
      return;
    }
    {
      std::lock_guard lock(tracks_mu);
      if (closed.load()) {
        track->End("connection is closed");
        return;
      }
      remote_tracks.push_back(track);
    }
    Println(INFO, Name(), "incoming", track->kind, "track", track->codec.mime_type, "payload type",
            static_cast<int>(track->codec.payload_type), "ssrc", track->ssrc.load());
    auto handle = std::make_shared<RemoteTrack>(track);
    Go([self = shared_from_this(), handle] {
      if (!self->closed.load() && self->callbacks.on_track) self->callbacks.on_track(handle);
    });
  }

  // "pad-removed": the stream's track ends and its sink leaves the pipeline.
  void OnPadRemoved(GstPad* pad) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    std::shared_ptr<RemoteTrackCore> removed;
    {
      std::lock_guard lock(tracks_mu);
      for (auto it = remote_tracks.begin(); it != remote_tracks.end(); ++it) {
        std::lock_guard track_lock((*it)->mu);
        if ((*it)->pad.get() == pad) {
          removed = *it;
          remote_tracks.erase(it);
          break;
        }
      }
    }
    if (!removed) return;
    Println(INFO, Name(), "incoming", removed->kind, "track removed");
    std::shared_ptr<GstRef<GstElement>> sink =
        std::make_shared<GstRef<GstElement>>(removed->End("track was removed"));
    ControlLoop::Get().Post([self = shared_from_this(), sink] {
      if (!*sink || !self->pipeline) return;
      gst_element_set_state(sink->get(), GST_STATE_NULL);
      gst_bin_remove(GST_BIN(self->pipeline.get()), sink->get());
    });
  }

  void EndRemoteTracks(const std::string& error) {
    std::vector<std::shared_ptr<RemoteTrackCore>> ending;
    {
      std::lock_guard lock(tracks_mu);
      ending.swap(remote_tracks);
    }
    for (auto& track : ending) track->End(error);
  }

  // Control thread.
  bool AddSender(const std::shared_ptr<LocalTrackCore>& track, std::string& error) {
    for (const auto& sender : senders) {
      if (sender->active && sender->track.lock() == track) {
        error = "the track is already sent on this connection";
        return false;
      }
    }
    // Every m-line of a connection gets payload types of its own: with
    // bundling the receiving stack tells streams apart by them, and a
    // number shared by two m-lines (an inactive one, say) can send a stream
    // to the wrong one.
    std::set<int> used;
    for (const auto& sender : senders) used.insert(sender->payload_type.load());
    for (const std::string& sdp : {CurrentDescription("current-local-description"),
                                   CurrentDescription("current-remote-description")}) {
      for (const SdpRtpMap& map : SdpRtpMaps(sdp)) used.insert(map.payload_type);
    }
    int pt = track->codec.payload_type;
    if (pt <= 0 || pt >= 128 || used.contains(pt)) {
      pt = 0;
      for (int candidate = 96; candidate < 128 && pt == 0; ++candidate) {
        if (!used.contains(candidate)) pt = candidate;
      }
    }
    if (pt == 0) {
      error = "no free payload type on this connection";
      return false;
    }
    auto binding =
        AttachSender(pipeline.get(), webrtc, track, static_cast<std::uint8_t>(pt), Name(), error);
    if (!binding) return false;
    senders.push_back(binding);
    Println(INFO, Name(), "sending", track->kind, "track", track->id, "as", track->codec.mime_type,
            "payload type", pt, "ssrc", binding->ssrc);
    return true;
  }

  // Control thread.
  void RemoveSenders() {
    std::size_t stopped = 0;
    for (auto& sender : senders) {
      if (!sender->active) continue;
      RetireSender(pipeline.get(), *sender);
      ++stopped;
    }
    if (stopped > 0) Println(INFO, Name(), "stopped sending", stopped, "tracks");
  }

  // Control thread, once a negotiation completed: each sender uses the
  // payload type its m-line got in the local description (an answer follows
  // the remote offer's numbers).
  void RefreshSenderPayloadTypes() {
    if (senders.empty()) return;
    // Streams added to a playing pipeline need the latency distributed
    // again (live sources).
    if (pipeline) gst_bin_recalculate_latency(GST_BIN(pipeline.get()));
    const std::vector<SdpRtpMap> maps = SdpRtpMaps(CurrentDescription("current-local-description"));
    for (auto& sender : senders) {
      auto track = sender->track.lock();
      if (!track || !sender->transceiver) continue;
      gchar* raw_mid = nullptr;
      g_object_get(sender->transceiver.get(), "mid", &raw_mid, nullptr);
      GCharPtr mid(raw_mid);
      if (!mid) continue;
      const std::string encoding = SdpEncoding(EncodingName(track->codec.mime_type));
      for (const SdpRtpMap& map : maps) {
        if (map.mid != mid.get() || map.encoding != encoding ||
            map.clock_rate != track->codec.clock_rate) {
          continue;
        }
        if (map.payload_type != sender->payload_type.load()) {
          Println(INFO, Name(), track->kind, "track", track->id, "now sent with payload type",
                  map.payload_type);
          sender->payload_type = static_cast<std::uint8_t>(map.payload_type);
        }
        break;
      }
    }
  }

  static std::string SdpEncoding(const std::string& name) {
    std::string out = name;
    for (char& ch : out) ch = static_cast<char>(g_ascii_toupper(ch));
    return out;
  }

  // Control thread: the SDP text of a description property, "" when none.
  std::string CurrentDescription(const char* property) {
    GstWebRTCSessionDescription* raw = nullptr;
    g_object_get(webrtc, property, &raw, nullptr);
    SessionDescriptionPtr description(raw);
    if (!description || description->sdp == nullptr) return "";
    GCharPtr text(gst_sdp_message_as_text(description->sdp));
    return text ? std::string(text.get()) : std::string();
  }

  // ---- liveness (control thread) ----

  void WatchInbound() {
    if (closed.load() || webrtc == nullptr) return;
    last_inbound->store(NowMicros());
    ProbeIceSources();
  }

  // Counts every packet that leaves an ICE source element of the link.
  void ProbeIceSources() {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
    GValue item = G_VALUE_INIT;
    bool more = true;
    while (more) {
      switch (gst_iterator_next(it, &item)) {
        case GST_ITERATOR_OK: {
          auto* element = GST_ELEMENT(g_value_get_object(&item));
          GstElementFactory* factory = gst_element_get_factory(element);
          if (factory != nullptr &&
              g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "nicesrc") == 0) {
            GstRef<GstPad> pad(gst_element_get_static_pad(element, "src"));
            if (pad && probed.insert(pad.get()).second) {
              gst_pad_add_probe(
                  pad.get(),
                  GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                  [](GstPad*, GstPadProbeInfo*, gpointer data) {
                    Unbox<std::shared_ptr<std::atomic<gint64>>>(data)->store(NowMicros());
                    return GST_PAD_PROBE_OK;
                  },
                  Box(last_inbound), &FreeBoxNotify<std::shared_ptr<std::atomic<gint64>>>);
            }
          }
          g_value_reset(&item);
          break;
        }
        case GST_ITERATOR_RESYNC:
          gst_iterator_resync(it);
          break;
        default:
          more = false;
          break;
      }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }

  bool Tick() {
    if (closed.load()) return false;
    ConnState current = state.load();
    if (current != ConnState::kConnected && current != ConnState::kDisconnected) return true;
    if (probed.empty()) ProbeIceSources();
    const gint64 now = NowMicros();
    const gint64 silent = now - last_inbound->load();
    if (silent > std::chrono::microseconds(kDeadAfter).count()) {
      Println(WORK, Name(), "no packet from the remote peer for", silent / 1000,
              "ms: connection failed");
      SetState(ConnState::kFailed);
      return true;
    }
    if (silent >= std::chrono::microseconds(kKeepaliveAfter).count() &&
        now - last_keepalive >= std::chrono::microseconds(kKeepaliveAfter).count()) {
      last_keepalive = now;
      keepalive->SendKeepalive();
    }
    return true;
  }

  // ---- negotiation (caller threads) ----

  // Runs `fn` on the control thread unless the connection is closed; false
  // with `error` when closed.
  bool OnControl(const std::function<bool(std::string&)>& fn, std::string& error) {
    bool ok = false;
    ControlLoop::Get().Run([&] {
      if (closed.load() || webrtc == nullptr) {
        error = "connection is closed";
        return;
      }
      ok = fn(error);
    });
    return ok;
  }

  // Emits create-offer or create-answer and returns the SDP text made.
  bool MakeDescription(const char* action, const char* field, std::string& sdp,
                       std::string& error) {
    auto waiter = std::make_shared<PromiseWaiter>();
    bool emitted = OnControl(
        [&](std::string& err) {
          if (!EnsurePlaying(err)) return false;
          negotiation_started = true;
          PromisePtr promise = MakePromise(waiter);
          g_signal_emit_by_name(webrtc, action, nullptr, promise.get());
          return true;
        },
        error);
    if (!emitted) return false;
    if (!waiter->Wait(kReplyTimeout)) {
      error = std::string(action) + " timed out";
      return false;
    }
    std::lock_guard lock(waiter->mu);
    if (waiter->result != GST_PROMISE_RESULT_REPLIED) {
      error = std::string(action) + " was interrupted";
      return false;
    }
    if (std::string reply_error = ReplyError(waiter->reply.get()); !reply_error.empty()) {
      error = reply_error;
      return false;
    }
    GstWebRTCSessionDescription* raw = nullptr;
    if (waiter->reply == nullptr ||
        !gst_structure_get(waiter->reply.get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw,
                           nullptr) ||
        raw == nullptr) {
      error = std::string(action) + " gave no description";
      return false;
    }
    SessionDescriptionPtr description(raw);
    GCharPtr text(gst_sdp_message_as_text(description->sdp));
    if (!text) {
      error = std::string(action) + " gave an unprintable description";
      return false;
    }
    sdp = text.get();
    return true;
  }

  bool ApplyDescription(bool local, const std::string& type, const std::string& sdp,
                        std::string& error) {
    GstWebRTCSDPType sdp_type;
    if (type == "offer") {
      sdp_type = GST_WEBRTC_SDP_TYPE_OFFER;
    } else if (type == "answer") {
      sdp_type = GST_WEBRTC_SDP_TYPE_ANSWER;
    } else {
      error = "unknown session description type \"" + type + "\"";
      return false;
    }
    std::string shape_error;
    if (!SdpLooksValid(sdp, shape_error)) {
      error = "bad session description: " + shape_error;
      return false;
    }
    const std::string text = local ? SdpAnnounceMaxMessageSize(sdp, kAnnouncedMaxMessageSize) : sdp;
    GstSDPMessage* raw = nullptr;
    if (gst_sdp_message_new_from_text(text.c_str(), &raw) != GST_SDP_OK || raw == nullptr) {
      SdpMessagePtr discard(raw);
      error = "bad session description: cannot parse";
      return false;
    }
    SessionDescriptionPtr description(gst_webrtc_session_description_new(sdp_type, raw));
    auto waiter = std::make_shared<PromiseWaiter>();
    const char* action = local ? "set-local-description" : "set-remote-description";
    bool emitted = OnControl(
        [&](std::string& err) {
          if (!EnsurePlaying(err)) return false;
          negotiation_started = true;
          PromisePtr promise = MakePromise(waiter);
          g_signal_emit_by_name(webrtc, action, description.get(), promise.get());
          return true;
        },
        error);
    if (!emitted) return false;
    if (!waiter->Wait(kReplyTimeout)) {
      error = std::string(action) + " timed out";
      return false;
    }
    {
      std::lock_guard lock(waiter->mu);
      if (waiter->result != GST_PROMISE_RESULT_REPLIED) {
        error = std::string(action) + " was interrupted";
        return false;
      }
      if (std::string reply_error = ReplyError(waiter->reply.get()); !reply_error.empty()) {
        error = reply_error;
        return false;
      }
    }
    if (type == "answer") {
      std::string ignored;
      OnControl(
          [&](std::string&) {
            RefreshSenderPayloadTypes();
            return true;
          },
          ignored);
    }
    if (!local) {
      // What the remote side accepts, bounded by what this side announced
      // (webrtcbin applies the same minimum).
      std::optional<std::uint64_t> remote = SdpMaxMessageSize(sdp);
      std::uint64_t limit = remote.value_or(kDefaultMaxMessageSize);
      if (limit == 0 || limit > kAnnouncedMaxMessageSize) limit = kAnnouncedMaxMessageSize;
      link->max_message_size = static_cast<std::size_t>(limit);
    }
    return true;
  }
};

namespace {

using WeakCore = ConnectionCore::Weak;

std::shared_ptr<ConnectionCore> LockCore(gpointer data) { return Unbox<WeakCore>(data).lock(); }

void HandleIceCandidate(GstElement*, guint, gchar* candidate, gpointer data) {
  if (auto core = LockCore(data)) core->OnLocalCandidate(candidate);
}

void HandleStateNotify(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto core = LockCore(data);
  if (!core) return;
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  core->SetState(FromStack(state));
}

void HandleDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  if (auto core = LockCore(data)) core->OnRemoteChannel(channel);
}

void HandlePadAdded(GstElement* element, GstPad* pad, gpointer data) {
  if (auto core = LockCore(data)) core->OnPadAdded(element, pad);
}

void HandlePadRemoved(GstElement*, GstPad* pad, gpointer data) {
  if (auto core = LockCore(data)) core->OnPadRemoved(pad);
}

GstBusSyncReply HandleBusMessage(GstBus*, GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* raw_error = nullptr;
    gchar* raw_debug = nullptr;
    gst_message_parse_error(message, &raw_error, &raw_debug);
    GErrorPtr error(raw_error);
    GCharPtr debug(raw_debug);
    if (auto core = LockCore(data); core && !core->closed.load()) {
      Println(ERROR, core->Name(), "transport error:", error ? error->message : "unknown");
      core->SetState(ConnState::kFailed);
    }
  }
  // Nothing else reads this bus: dropping keeps messages from piling up. A
  // sync handler that drops a message owns it.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

template <typename Handler>
void ConnectCore(gpointer instance, const char* signal, Handler handler,
                 const std::shared_ptr<ConnectionCore>& core) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), Box(WeakCore(core)),
                        &FreeBox<WeakCore>, GConnectFlags(0));
}

}  // namespace

bool ConnectionCore::Setup(std::string& error) {
  const std::string name = SafeName(Name());
  pipeline.reset(gst_pipeline_new(name.c_str()));
  if (!pipeline) {
    error = "cannot create a pipeline";
    return false;
  }
  gst_object_ref_sink(pipeline.get());
  webrtc = gst_element_factory_make("webrtcbin", (name + "-webrtc").c_str());
  if (webrtc == nullptr) {
    error = "cannot create webrtcbin";
    return false;
  }
  if (!gst_bin_add(GST_BIN(pipeline.get()), webrtc)) {
    gst_object_unref(webrtc);
    webrtc = nullptr;
    error = "cannot add webrtcbin to its pipeline";
    return false;
  }
  // One transport for every m-line, so candidates always belong to m-line 0.
  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
  g_object_set(webrtc, "latency", kJitterLatencyMs, nullptr);
  if (!ConfigureIce(error)) return false;

  auto self = shared_from_this();
  ConnectCore(webrtc, "on-ice-candidate", HandleIceCandidate, self);
  ConnectCore(webrtc, "notify::connection-state", HandleStateNotify, self);
  ConnectCore(webrtc, "on-data-channel", HandleDataChannel, self);
  // Incoming streams are linked inside "pad-added" itself: a pad left
  // unlinked for a moment stops the whole connection.
  ConnectCore(webrtc, "pad-added", HandlePadAdded, self);
  ConnectCore(webrtc, "pad-removed", HandlePadRemoved, self);
  GstRef<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline.get())));
  gst_bus_set_sync_handler(bus.get(), HandleBusMessage, Box(WeakCore(self)),
                           &FreeBoxNotify<WeakCore>);

  // Data channels must be created before the pipeline plays (see
  // CreateDataChannel); READY is enough for the stack to accept them.
  if (gst_element_set_state(pipeline.get(), GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
    error = "the pipeline refused to start";
    return false;
  }
  if (!CreateKeepaliveChannel(error)) return false;
  ticker = ControlLoop::Get().AddTimer(kTick, [weak = Weak(self)] {
    auto core = weak.lock();
    return core && core->Tick();
  });
  return true;
}

bool ConnectionCore::CreateKeepaliveChannel(std::string& error) {
  StructurePtr options(gst_structure_new("options", "negotiated", G_TYPE_BOOLEAN, TRUE, "id",
                                         G_TYPE_INT, kKeepaliveChannelId, nullptr));
  GstWebRTCDataChannel* raw = nullptr;
  g_signal_emit_by_name(webrtc, "create-data-channel", kKeepaliveLabel, options.get(), &raw);
  if (raw == nullptr) {
    error = "the WebRTC stack refused the keepalive channel";
    return false;
  }
  GObjectRef<GstWebRTCDataChannel> owned(raw);
  keepalive = ChannelCore::Attach(raw, link, kKeepaliveLabel);
  // Its messages only feed the inbound watch; its close means the remote
  // closed the connection.
  DataChannel::Callbacks keepalive_callbacks;
  keepalive_callbacks.on_close = [weak = Weak(shared_from_this())] {
    if (auto self = weak.lock(); self && !self->closed.load()) {
      if (!self->quiet) Println(WORK, self->Name(), "the remote peer closed the connection");
      self->SetState(ConnState::kClosed);
    }
  };
  keepalive->SetCallbacks(std::move(keepalive_callbacks));
  std::lock_guard lock(channels_mu);
  channels.push_back(keepalive);
  return true;
}

bool ConnectionCore::ConfigureIce(std::string& error) {
  if (!settings.stun_url.empty()) {
    std::string uri = StunUri(settings.stun_url);
    if (uri.empty()) {
      error = "STUN server URL must start with stun: (" + settings.stun_url + ")";
      return false;
    }
    g_object_set(webrtc, "stun-server", uri.c_str(), nullptr);
  }
  GstWebRTCICE* ice_raw = nullptr;
  g_object_get(webrtc, "ice-agent", &ice_raw, nullptr);
  GstRef<GstWebRTCICE> ice(ice_raw);
  if (!ice) {
    error = "webrtcbin has no ICE agent";
    return false;
  }
  // No ICE-TCP and no UPnP discovery: only the UDP host candidates asked for
  // (and, with a STUN server, their server-reflexive twins).
  g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "agent") != nullptr) {
    GObject* agent_raw = nullptr;
    g_object_get(ice.get(), "agent", &agent_raw, nullptr);
    GObjectRef<GObject> agent(agent_raw);
    if (agent && g_object_class_find_property(G_OBJECT_GET_CLASS(agent.get()), "upnp") != nullptr) {
      g_object_set(agent.get(), "upnp", FALSE, nullptr);
    }
  }
  for (const std::string& address : settings.host_addresses) {
    gboolean added = FALSE;
    g_signal_emit_by_name(ice.get(), "add-local-ip-address", address.c_str(), &added);
    if (!added) {
      error = "cannot gather on address " + address;
      return false;
    }
  }
  return true;
}

bool ConnectionCore::EnsurePlaying(std::string& error) {
  if (playing) return true;
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    error = "the pipeline refused to play";
    return false;
  }
  playing = true;
  return true;
}

void ConnectionCore::Teardown() {
  ticker.reset();
  // No packet is written into the pipeline once it stops.
  for (auto& sender : senders) {
    if (auto track = sender->track.lock()) track->Detach(sender.get());
  }
  EndRemoteTracks("connection is closed");
  for (auto& channel : Channels()) channel->Quiesce();
  if (pipeline) {
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    GstRef<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline.get())));
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
  }
  webrtc = nullptr;
  senders.clear();
  pipeline.reset();
  probed.clear();
  for (auto& channel : Channels()) channel->Detach();
}

struct ConnectionFactory {
  static std::unique_ptr<PeerConnection> Make(const IceSettings& settings,
                                              PeerConnection::Callbacks callbacks,
                                              const std::string& name, bool quiet,
                                              std::string& error) {
    if (!InitBase(error)) return nullptr;
    auto core = std::make_shared<ConnectionCore>();
    core->settings = settings;
    core->callbacks = std::move(callbacks);
    core->link->name = name;
    core->quiet = quiet;
    bool ok = false;
    ControlLoop::Get().Run([&] {
      ok = core->Setup(error);
      if (!ok) {
        core->closed = true;
        core->Teardown();
      }
    });
    if (!ok) {
      core->link->events->Stop();
      Println(ERROR, name, "cannot create the peer connection:", error);
      return nullptr;
    }
    return std::unique_ptr<PeerConnection>(new PeerConnection(std::move(core)));
  }
};

namespace {

// The two ends of the warm-up link and what they have seen. The callbacks
// hold this record; it holds the connections until the warm-up ends, which
// then drops them (so no cycle outlives it).
struct WarmPair {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<PeerConnection> offerer;
  std::shared_ptr<PeerConnection> answerer;
  std::shared_ptr<DataChannel> answer_channel;
  bool received = false;
  std::string failure;

  std::shared_ptr<PeerConnection> End(bool offering) {
    std::lock_guard lock(mu);
    return offering ? offerer : answerer;
  }
  void Fail(const std::string& why) {
    std::lock_guard lock(mu);
    if (failure.empty()) failure = why;
    cv.notify_all();
  }
};

}  // namespace

bool WarmUpLoopback(std::chrono::milliseconds budget, std::string& error) {
  const IceSettings loopback{"", {"127.0.0.1"}};
  auto pair = std::make_shared<WarmPair>();
  const std::weak_ptr<WarmPair> weak = pair;

  // The candidates of each end go straight to the other end.
  auto candidates_to = [weak](bool offering) {
    return [weak, offering](const std::string& candidate) {
      auto p = weak.lock();
      if (!p) return;
      if (auto other = p->End(offering)) {
        std::string ignored;
        other->AddRemoteCandidate(candidate, ignored);
      }
    };
  };
  auto watch_state = [weak](const std::string& state) {
    if (state != "failed" && state != "closed") return;
    if (auto p = weak.lock()) p->Fail("the link " + state);
  };

  PeerConnection::Callbacks answering;
  answering.on_local_candidate = candidates_to(true);
  answering.on_state_change = watch_state;
  answering.on_data_channel = [weak](std::shared_ptr<DataChannel> channel) {
    DataChannel::Callbacks cb;
    cb.on_message = [weak](std::vector<std::uint8_t>, bool) {
      if (auto p = weak.lock()) {
        std::lock_guard lock(p->mu);
        p->received = true;
        p->cv.notify_all();
      }
    };
    channel->SetCallbacks(std::move(cb));
    if (auto p = weak.lock()) {
      std::lock_guard lock(p->mu);
      p->answer_channel = std::move(channel);
    }
  };
  PeerConnection::Callbacks offering;
  offering.on_local_candidate = candidates_to(false);
  offering.on_state_change = watch_state;

  std::shared_ptr<PeerConnection> a =
      ConnectionFactory::Make(loopback, std::move(offering), "warm-up-a", true, error);
  if (!a) return false;
  std::shared_ptr<PeerConnection> b =
      ConnectionFactory::Make(loopback, std::move(answering), "warm-up-b", true, error);
  if (!b) {
    a->Close();
    return false;
  }
  {
    std::lock_guard lock(pair->mu);
    pair->offerer = a;
    pair->answerer = b;
  }
  // One message through the open channel: the data path is used once too.
  std::shared_ptr<DataChannel> channel = a->CreateDataChannel("warm-up", {}, error);
  bool ok = channel != nullptr;
  if (ok) {
    std::weak_ptr<DataChannel> weak_channel = channel;
    DataChannel::Callbacks cb;
    cb.on_open = [weak, weak_channel] {
      static const std::uint8_t kByte = 1;
      std::string send_error;
      auto c = weak_channel.lock();
      if (c && !c->Send(std::span<const std::uint8_t>(&kByte, 1), true, send_error)) {
        if (auto p = weak.lock()) p->Fail(send_error);
      }
    };
    channel->SetCallbacks(std::move(cb));
  }
  std::string offer, answer;
  ok = ok && a->CreateOffer(offer, error) && b->SetRemoteDescription("offer", offer, error) &&
       b->CreateAnswer(answer, error) && b->SetLocalDescription("answer", answer, error) &&
       a->SetRemoteDescription("answer", answer, error);
  if (ok) {
    std::unique_lock lock(pair->mu);
    pair->cv.wait_for(lock, budget, [&] { return pair->received || !pair->failure.empty(); });
    if (!pair->received) {
      ok = false;
      error = pair->failure.empty() ? "timed out" : pair->failure;
    }
  }
  // The offering end first: the answering end then completes its close.
  a->Close();
  b->Close();
  {
    std::lock_guard lock(pair->mu);
    pair->offerer.reset();
    pair->answerer.reset();
    pair->answer_channel.reset();
  }
  return ok;
}

}  // namespace internal

using internal::ConnectionCore;
using internal::ControlLoop;

PeerConnection::PeerConnection(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}

PeerConnection::~PeerConnection() { Close(); }

std::unique_ptr<PeerConnection> PeerConnection::Create(const IceSettings& settings,
                                                       Callbacks callbacks, const std::string& name,
                                                       std::string& error) {
  if (!InitTransport(error)) return nullptr;
  return internal::ConnectionFactory::Make(settings, std::move(callbacks), name, false, error);
}

std::shared_ptr<DataChannel> PeerConnection::CreateDataChannel(const std::string& label,
                                                               DataChannel::Callbacks callbacks,
                                                               std::string& error) {
  if (core_->negotiation_started.load()) {
    error = "data channels are created before the first offer";
    return nullptr;
  }
  GstWebRTCDataChannel* raw = nullptr;
  bool ok = core_->OnControl(
      [&](std::string& err) {
        // Ordered, reliable, negotiated in band: the stack's defaults.
        g_signal_emit_by_name(core_->webrtc, "create-data-channel", label.c_str(), nullptr, &raw);
        if (raw == nullptr) {
          err = "the WebRTC stack refused to create data channel \"" + label + "\"";
          return false;
        }
        return true;
      },
      error);
  if (!ok) return nullptr;
  internal::GObjectRef<GstWebRTCDataChannel> owned(raw);
  auto channel = internal::ChannelCore::Attach(raw, core_->link, label);
  channel->SetCallbacks(std::move(callbacks));
  {
    std::lock_guard lock(core_->channels_mu);
    core_->channels.push_back(channel);
  }
  return std::make_shared<DataChannel>(channel);
}

bool PeerConnection::CreateOffer(std::string& sdp, std::string& error) {
  std::string offer;
  if (!core_->MakeDescription("create-offer", "offer", offer, error)) return false;
  offer = internal::SdpAnnounceMaxMessageSize(offer, internal::kAnnouncedMaxMessageSize);
  if (!core_->ApplyDescription(true, "offer", offer, error)) return false;
  sdp = std::move(offer);
  return true;
}

bool PeerConnection::SetRemoteDescription(const std::string& type, const std::string& sdp,
                                          std::string& error) {
  return core_->ApplyDescription(false, type, sdp, error);
}

bool PeerConnection::CreateAnswer(std::string& sdp, std::string& error) {
  std::string answer;
  if (!core_->MakeDescription("create-answer", "answer", answer, error)) return false;
  sdp = internal::SdpAnnounceMaxMessageSize(answer, internal::kAnnouncedMaxMessageSize);
  return true;
}

bool PeerConnection::SetLocalDescription(const std::string& type, const std::string& sdp,
                                         std::string& error) {
  return core_->ApplyDescription(true, type, sdp, error);
}

bool PeerConnection::AddRemoteCandidate(const std::string& candidate, std::string& error) {
  std::string text = candidate;
  if (text.starts_with("a=")) text.erase(0, 2);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (text.empty()) return true;  // end of candidates
  if (!text.starts_with("candidate:")) {
    error = "not an ICE candidate: " + text.substr(0, 40);
    return false;
  }
  return core_->OnControl(
      [&](std::string&) {
        g_signal_emit_by_name(core_->webrtc, "add-ice-candidate", 0u, text.c_str());
        return true;
      },
      error);
}

bool PeerConnection::AddTrack(const std::shared_ptr<LocalTrack>& track, std::string& error) {
  if (!track) {
    error = "no track";
    return false;
  }
  return core_->OnControl([&](std::string& err) { return core_->AddSender(track->core_, err); },
                          error);
}

void PeerConnection::RemoveSenderTracks() {
  std::string ignored;
  core_->OnControl(
      [&](std::string&) {
        core_->RemoveSenders();
        return true;
      },
      ignored);
}

std::string PeerConnection::State() const { return internal::StateName(core_->state.load()); }

void PeerConnection::Close() {
  std::lock_guard lock(core_->close_mu);
  if (core_->close_done) return;
  core_->close_done = true;
  bool was_connected = false;
  {
    std::lock_guard state_lock(core_->state_mu);
    core_->closed = true;
    was_connected = core_->state.load() == internal::ConnState::kConnected;
    core_->state = internal::ConnState::kClosed;
  }
  core_->link->events->Stop();
  core_->EndRemoteTracks("connection is closed");

  // Close the open channels first so the remote side sees them close: a
  // stopped pipeline sends nothing the remote would notice. The application
  // channels go first and the keepalive channel last: the remote layer
  // reports the keepalive channel's close as the end of the connection, and
  // a remote that then stops its pipeline at once never answers the close
  // of a channel still in progress (this side would wait out the whole
  // grace for it).
  auto close_and_wait = [&](bool keepalive, std::chrono::milliseconds grace) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<internal::ChannelCore>> closing;
    for (auto& channel : core_->Channels()) {
      if ((channel == core_->keepalive) != keepalive) continue;
      if (channel->state.load() == internal::ChannelState::kOpen) {
        closing.push_back(channel);
        channel->RequestClose();
      }
    }
    if (!was_connected || closing.empty()) return std::chrono::milliseconds(0);
    std::unique_lock wait_lock(core_->link->mu);
    core_->link->channel_closed.wait_for(wait_lock, grace, [&] {
      return std::all_of(closing.begin(), closing.end(), [](const auto& c) {
        return c->state.load() == internal::ChannelState::kClosed;
      });
    });
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  };
  const std::chrono::milliseconds answered = close_and_wait(false, internal::kCloseGrace);
  // The keepalive channel's close reaches the remote as fast as the others
  // did; the remote may end its connection without answering it, so this
  // wait is only a few of those round trips.
  close_and_wait(true,
                 std::clamp(answered * 4, internal::kKeepaliveCloseMin, internal::kCloseGrace));
  ControlLoop::Get().Run([&] { core_->Teardown(); });
}

}  // namespace navo::transport
