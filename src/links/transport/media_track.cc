/*
 * Carries RTP packets between the application and webrtcbin. Outgoing, AttachSender builds caps
 * from a LocalTrack's codec, links a new appsrc to a webrtcbin request pad and registers the
 * binding on the track; WriteRtp copies each packet into every playing binding, rewriting payload
 * type and SSRC per connection; RetireSender undoes this and leaves the m-line inactive. Incoming,
 * AttachRemoteTrack reads the codec from a new src pad's caps and links it to an appsink, whose
 * callback pushes packets into a bounded queue that RemoteTrack::ReadRtp drains. Key-frame
 * requests travel both ways as force-key-unit video events.
 */
#include "links/transport/media_track.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <cctype>
#include <random>
#include <utility>

#include "links/transport/media_core.h"
#include "support/logger.h"

namespace navo::transport {
namespace internal {
namespace {

// Packets a RemoteTrack keeps for its reader; beyond this the oldest go.
constexpr std::size_t kReadQueue = 512;
// Packets an appsrc queues while its connection cannot send (not yet
// negotiated, or slow); beyond this the oldest go.
constexpr guint64 kSendQueue = 256;
// The fixed RTP header; the SSRC sits in its bytes 8 to 11.
constexpr std::size_t kRtpHeader = 12;

struct CapsUnref {
  void operator()(GstCaps* c) const {
    if (c != nullptr) gst_caps_unref(c);
  }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;

// The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// A name GStreamer accepts as a structure field.
bool IsFieldName(const std::string& name) {
  // Example: "foo-bar" passes; "1x" and "a b" fail.
  if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '+' &&
        c != '.') {
      return false;
    }
  }
  return true;
}

// Caps fields that are not format parameters.
bool IsReservedField(std::string_view name) {
  static constexpr std::string_view kExact[] = {"media",
                                                "payload",
                                                "clock-rate",
                                                "encoding-name",
                                                "encoding-params",
                                                "ssrc",
                                                "timestamp-offset",
                                                "seqnum-offset",
                                                "rtp-profile",
                                                "mid",
                                                "rid",
                                                "msid"};
  for (std::string_view exact : kExact) {
    if (name == exact) return true;
  }
  static constexpr std::string_view kPrefixes[] = {"a-",    "x-",    "rtcp-fb-", "extmap-",
                                                   "ssrc-", "srtp-", "srtcp-",   "rid-"};
  for (std::string_view prefix : kPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// Gets the field name with "rtcp-fb-" already removed. Only nack and ccm are split: "nack-pli"
// gives {"nack","pli"}, "ccm-fir" gives {"ccm","fir"}, while "goog-remb" stays whole as a type
// with no parameter.
RtcpFeedback FeedbackFromField(std::string_view rest) {
  // "nack", "nack-pli", "ccm-fir", "goog-remb", "transport-cc"
  for (std::string_view type : {std::string_view("nack"), std::string_view("ccm")}) {
    if (rest == type) return {std::string(type), ""};
    if (rest.starts_with(type) && rest.size() > type.size() && rest[type.size()] == '-') {
      return {std::string(type), std::string(rest.substr(type.size() + 1))};
    }
  }
  return {std::string(rest), ""};
}

// One engine for the process, behind a mutex; zero is drawn again because 0 elsewhere means no
// SSRC known.
std::uint32_t RandomSsrc() {
  static std::mutex mu;
  static std::mt19937 engine{std::random_device{}()};
  std::lock_guard lock(mu);
  std::uint32_t ssrc = 0;
  while (ssrc == 0) ssrc = static_cast<std::uint32_t>(engine());
  return ssrc;
}

// Big-endian: bytes 01 02 03 04 give 0x01020304.
std::uint32_t ReadU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// ---- incoming streams ----

GstFlowReturn OnNewSample(GstAppSink* sink, gpointer data) {
  // The sample is pulled and freed even when the track is gone; returning OK keeps the stream
  // flowing.
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_OK;
  auto core = Unbox<std::weak_ptr<RemoteTrackCore>>(data).lock();
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (core && buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    core->Push(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// A sink for a stream the layer cannot use: linked all the same, since an
// unlinked pad stops the whole connection.
void LinkDiscard(GstElement* bin, GstPad* pad) {
  // Failures here are not reported; sync and async off keep the sink from waiting on the clock or
  // on state changes.
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (sink == nullptr) return;
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(bin), sink);
  GstRef<GstPad> sink_pad(gst_element_get_static_pad(sink, "sink"));
  gst_pad_link(pad, sink_pad.get());
  gst_element_sync_state_with_parent(sink);
}

// ---- outgoing streams ----

GstPadProbeReturn OnUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  // A probe on the appsrc's src pad sees events coming up from webrtcbin; every event passes on,
  // and only force-key-unit requests reach the track.
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM &&
      gst_video_event_is_force_key_unit(event)) {
    if (auto track = Unbox<std::weak_ptr<LocalTrackCore>>(data).lock()) track->OnKeyFrameRequest();
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

// Examples: "video/VP8" gives "VP8"; "/VP8", "video/" and "VP8" give "".
std::string EncodingName(const std::string& mime_type) {
  std::size_t slash = mime_type.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 >= mime_type.size()) return "";
  return mime_type.substr(slash + 1);
}

// Reads only the first structure and needs media, encoding-name and a positive clock-rate. A
// payload outside 1 to 127 leaves payload_type at its default.
bool CodecFromCaps(const GstCaps* caps, std::string& kind, RtpCodec& codec, std::uint32_t& ssrc) {
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return false;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  if (!gst_structure_has_name(s, "application/x-rtp")) return false;
  const char* media = gst_structure_get_string(s, "media");
  const char* encoding = gst_structure_get_string(s, "encoding-name");
  gint clock_rate = 0;
  gint payload = 0;
  if (media == nullptr || encoding == nullptr ||
      !gst_structure_get_int(s, "clock-rate", &clock_rate) || clock_rate <= 0) {
    return false;
  }
  kind = media;
  codec = RtpCodec{};
  codec.mime_type = kind + "/" + encoding;
  codec.clock_rate = static_cast<std::uint32_t>(clock_rate);
  if (gst_structure_get_int(s, "payload", &payload) && payload > 0 && payload < 128) {
    codec.payload_type = static_cast<std::uint8_t>(payload);
  }
  // The string form is read with atoi, so a non-numeric value gives 0 channels.
  if (const char* params = gst_structure_get_string(s, "encoding-params")) {
    codec.channels = static_cast<std::uint16_t>(std::atoi(params));
  } else if (gint channels = 0; gst_structure_get_int(s, "encoding-params", &channels)) {
    codec.channels = static_cast<std::uint16_t>(channels);
  }
  guint caps_ssrc = 0;
  // 0 when the caps carry none; Push then takes it from the first packet.
  ssrc = gst_structure_get_uint(s, "ssrc", &caps_ssrc) ? caps_ssrc : 0;
  std::string fmtp;
  const gint n = gst_structure_n_fields(s);
  for (gint i = 0; i < n; ++i) {
    std::string_view name = gst_structure_nth_field_name(s, static_cast<guint>(i));
    if (name.starts_with("rtcp-fb-")) {
      gboolean on = FALSE;
      // The view comes from a NUL-terminated field name, so data() is a valid C string; substr(8)
      // removes "rtcp-fb-".
      if (gst_structure_get_boolean(s, name.data(), &on) && on) {
        codec.rtcp_feedback.push_back(FeedbackFromField(name.substr(8)));
      }
      continue;
    }
    if (IsReservedField(name)) continue;
    // Fields that are not strings are left out of the fmtp line. Example: string fields foo="1"
    // and bar="2" give "foo=1;bar=2".
    const char* value = gst_structure_get_string(s, name.data());
    if (value == nullptr) continue;
    if (!fmtp.empty()) fmtp += ';';
    fmtp += std::string(name) + "=" + value;
  }
  codec.sdp_fmtp_line = std::move(fmtp);
  return true;
}

// The reverse of CodecFromCaps: "video/vp8" becomes encoding-name "VP8", with payload and SSRC
// from the caller.
GstCaps* LocalTrackCore::MakeCaps(std::uint8_t pt, std::uint32_t ssrc) const {
  const std::string encoding = Upper(EncodingName(codec.mime_type));
  GstStructure* s = gst_structure_new(
      "application/x-rtp", "media", G_TYPE_STRING, kind.c_str(), "encoding-name", G_TYPE_STRING,
      encoding.c_str(), "clock-rate", G_TYPE_INT, static_cast<gint>(codec.clock_rate), "payload",
      G_TYPE_INT, static_cast<gint>(pt), "ssrc", G_TYPE_UINT, ssrc, nullptr);
  if (codec.channels > 0) {
    gst_structure_set(s, "encoding-params", G_TYPE_STRING, std::to_string(codec.channels).c_str(),
                      nullptr);
  }
  std::string_view fmtp = codec.sdp_fmtp_line;
  // Splits on ';', then each item at its first '='; keys and values are trimmed. Example: "a=1; b
  // = 2;;c" sets a="1", b="2" and c=""; the empty item is skipped because an empty key fails
  // IsFieldName.
  while (!fmtp.empty()) {
    std::size_t end = fmtp.find(';');
    std::string_view item = fmtp.substr(0, end);
    fmtp = end == std::string_view::npos ? std::string_view() : fmtp.substr(end + 1);
    std::size_t eq = item.find('=');
    std::string key = Trim(item.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : Trim(item.substr(eq + 1));
    if (!IsFieldName(key) || IsReservedField(key)) continue;
    gst_structure_set(s, key.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
  }
  // Example: {"nack","pli"} becomes rtcp-fb-nack-pli=TRUE; spaces in a parameter turn into '-';
  // names that fail IsFieldName are dropped.
  for (const RtcpFeedback& feedback : codec.rtcp_feedback) {
    std::string name = "rtcp-fb-" + Trim(feedback.type);
    if (std::string parameter = Trim(feedback.parameter); !parameter.empty()) {
      for (char& c : parameter) {
        if (c == ' ') c = '-';
      }
      name += "-" + parameter;
    }
    if (IsFieldName(name)) gst_structure_set(s, name.c_str(), G_TYPE_BOOLEAN, TRUE, nullptr);
  }
  GstCaps* caps = gst_caps_new_empty();
  // The caps take over `s`; the caller owns the returned caps.
  gst_caps_append_structure(caps, s);
  return caps;
}

void LocalTrackCore::Attach(const std::shared_ptr<SenderBinding>& binding) {
  // The exclusive lock waits for writers in WriteRtp to finish, so once Detach returns no packet
  // is pushed into that binding's appsrc.
  std::unique_lock lock(bindings_mu);
  bindings.push_back(binding);
}

void LocalTrackCore::Detach(const SenderBinding* binding) {
  std::unique_lock lock(bindings_mu);
  // Matched by pointer; nothing happens when the binding is not present.
  std::erase_if(bindings, [binding](const auto& b) { return b.get() == binding; });
}

void LocalTrackCore::OnKeyFrameRequest() {
  // Captures a weak pointer so a queued request does not keep the track alive; the callback is
  // copied under the lock and run outside it, so it may call SetOnKeyFrameRequest.
  events->Post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::function<void()> fn;
    {
      std::lock_guard lock(self->callback_mu);
      fn = self->on_key_frame;
    }
    if (fn) fn();
  });
}

void RemoteTrackCore::Push(const std::uint8_t* data, std::size_t size) {
  // The first packet of at least 12 bytes supplies the SSRC when the caps gave none.
  if (size >= kRtpHeader && ssrc.load() == 0) ssrc = ReadU32(data + 8);
  bool first_drop = false;
  {
    std::lock_guard lock(mu);
    if (ended) return;
    // With 512 packets waiting, the oldest goes. Example: the 513th packet drops the first,
    // `dropped` goes from 0 to 1 and one line is logged; later drops are counted without logging.
    if (packets.size() >= kReadQueue) {
      packets.pop_front();
      first_drop = dropped++ == 0;
    }
    packets.emplace_back(data, data + size);
  }
  cv.notify_one();
  if (first_drop) {
    Println(INFO, link_name, "incoming", kind, "track is not read fast enough: dropping packets");
  }
}

// The first error is kept; the sink and pad are moved out, so the sink comes back once. The pad is
// released after the mutex, and every waiting ReadRtp wakes to report the error.
GstRef<GstElement> RemoteTrackCore::End(const std::string& error) {
  GstRef<GstElement> sink;
  GstRef<GstPad> stream_pad;
  {
    std::lock_guard lock(mu);
    if (!ended) {
      ended = true;
      end_error = error;
      packets.clear();
    }
    sink = std::move(appsink);
    stream_pad = std::move(pad);
  }
  cv.notify_all();
  return sink;
}

std::shared_ptr<RemoteTrackCore> AttachRemoteTrack(GstElement* webrtc, GstPad* pad,
                                                   const std::string& link_name,
                                                   std::string& error) {
  // A new reference on webrtcbin's parent, into which the appsink or fakesink is added.
  GstRef<GstElement> bin(GST_ELEMENT(gst_element_get_parent(webrtc)));
  if (!bin) {
    error = "the WebRTC element has no pipeline";
    return nullptr;
  }
  CapsPtr caps(gst_pad_get_current_caps(pad));
  if (!caps) caps.reset(gst_pad_query_caps(pad, nullptr));
  auto core = std::make_shared<RemoteTrackCore>();
  core->link_name = link_name;
  std::uint32_t ssrc = 0;
  // Streams that are not audio or video RTP still get a fakesink, so the pad is linked before
  // "pad-added" returns.
  if (!CodecFromCaps(caps.get(), core->kind, core->codec, ssrc) ||
      (core->kind != "video" && core->kind != "audio")) {
    GCharPtr text(caps ? gst_caps_to_string(caps.get()) : nullptr);
    error = std::string("incoming stream is not audio or video RTP: ") +
            (text ? text.get() : "no caps");
    LinkDiscard(bin.get(), pad);
    return nullptr;
  }
  core->ssrc = ssrc;

  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (sink == nullptr) {
    error = "cannot create an appsink";
    LinkDiscard(bin.get(), pad);
    return nullptr;
  }
  // Takes the floating reference, so `owned` keeps the element alive even after the bin holds its
  // own.
  GstRef<GstElement> owned(GST_ELEMENT(gst_object_ref_sink(sink)));
  g_object_set(sink, "sync", FALSE, "async", FALSE, "enable-last-sample", FALSE, "emit-signals",
               FALSE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &OnNewSample;
  // The appsink owns the boxed weak pointer and frees it with FreeBoxNotify.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks,
                             Box(std::weak_ptr<RemoteTrackCore>(core)),
                             &FreeBoxNotify<std::weak_ptr<RemoteTrackCore>>);
  if (!gst_bin_add(GST_BIN(bin.get()), sink)) {
    error = "cannot add an appsink to the pipeline";
    LinkDiscard(bin.get(), pad);
    return nullptr;
  }
  GstRef<GstPad> sink_pad(gst_element_get_static_pad(sink, "sink"));
  GstPadLinkReturn linked = gst_pad_link(pad, sink_pad.get());
  gst_element_sync_state_with_parent(sink);
  if (linked != GST_PAD_LINK_OK) {
    error = "cannot link the incoming stream (" + std::to_string(static_cast<int>(linked)) + ")";
    return nullptr;
  }
  // The pad is kept for SendPictureLossIndication, and the appsink so that End can hand it back
  // for removal.
  core->pad.reset(GST_PAD(gst_object_ref(pad)));
  core->appsink = std::move(owned);
  return core;
}

std::shared_ptr<SenderBinding> AttachSender(GstElement* pipeline, GstElement* webrtc,
                                            const std::shared_ptr<LocalTrackCore>& track,
                                            std::uint8_t pt, const std::string& link_name,
                                            std::string& error) {
  // Drawn per binding, so each connection carries its own SSRC even for the same track.
  const std::uint32_t ssrc = RandomSsrc();
  CapsPtr caps(track->MakeCaps(pt, ssrc));
  GstElement* raw_src = gst_element_factory_make("appsrc", nullptr);
  if (raw_src == nullptr) {
    error = "cannot create an appsrc";
    return nullptr;
  }
  auto binding = std::make_shared<SenderBinding>();
  binding->track = track;
  binding->link_name = link_name;
  binding->payload_type = pt;
  binding->ssrc = ssrc;
  binding->appsrc.reset(GST_ELEMENT(gst_object_ref_sink(raw_src)));
  GstAppSrc* src = GST_APP_SRC(raw_src);
  gst_app_src_set_caps(src, caps.get());
  gst_app_src_set_stream_type(src, GST_APP_STREAM_TYPE_STREAM);
  // No byte limit; at most 256 buffers, with the oldest dropped, and block off so WriteRtp never
  // waits on a slow connection.
  gst_app_src_set_max_bytes(src, 0);
  gst_app_src_set_max_buffers(src, kSendQueue);
  gst_app_src_set_leaky_type(src, GST_APP_LEAKY_TYPE_DOWNSTREAM);
  g_object_set(raw_src, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE, "block",
               FALSE, nullptr);
  if (!gst_bin_add(GST_BIN(pipeline), raw_src)) {
    error = "cannot add an appsrc to the pipeline";
    return nullptr;
  }
  GstPadTemplate* templ =
      gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc), "sink_%u");
  GstPad* sink_pad =
      templ != nullptr ? gst_element_request_pad(webrtc, templ, nullptr, caps.get()) : nullptr;
  if (sink_pad == nullptr) {
    gst_bin_remove(GST_BIN(pipeline), raw_src);
    error = "the WebRTC stack refused a new media stream";
    return nullptr;
  }
  binding->sink_pad.reset(sink_pad);
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sink_pad, "transceiver", &transceiver, nullptr);
  binding->transceiver.reset(transceiver);
  if (transceiver != nullptr) {
    // The offer takes the codec from here; the caps of the appsrc alone
    // were not always found in time.
    g_object_set(transceiver, "codec-preferences", caps.get(), nullptr);
    GstWebRTCRTPTransceiverDirection direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE;
    g_object_get(transceiver, "direction", &direction, nullptr);
    // Forced to sendrecv unless it already sends (sendrecv or sendonly).
    if (direction != GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV &&
        direction != GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY) {
      g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV,
                   nullptr);
    }
  }
  // Set only when the pad has an "msid" property.
  if (!track->stream_id.empty() &&
      g_object_class_find_property(G_OBJECT_GET_CLASS(sink_pad), "msid") != nullptr) {
    g_object_set(sink_pad, "msid", track->stream_id.c_str(), nullptr);
  }
  GstRef<GstPad> src_pad(gst_element_get_static_pad(raw_src, "src"));
  gst_pad_add_probe(src_pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &OnUpstreamEvent,
                    Box(std::weak_ptr<LocalTrackCore>(track)),
                    &FreeBoxNotify<std::weak_ptr<LocalTrackCore>>);
  // On failure the appsrc is removed and the request pad released.
  if (gst_pad_link(src_pad.get(), sink_pad) != GST_PAD_LINK_OK) {
    gst_bin_remove(GST_BIN(pipeline), raw_src);
    gst_element_release_request_pad(webrtc, sink_pad);
    error = "cannot link the media stream to the WebRTC stack";
    return nullptr;
  }
  gst_element_sync_state_with_parent(raw_src);
  // Registered only once fully linked; WriteRtp still skips it until it plays.
  track->Attach(binding);
  return binding;
}

void RetireSender(GstElement* pipeline, SenderBinding& binding) {
  // Retiring twice does nothing. The binding leaves its track first, under the exclusive lock, so
  // no writer pushes while the appsrc goes to NULL and is removed; pad and transceiver are kept.
  if (!binding.active) return;
  binding.active = false;
  if (auto track = binding.track.lock()) track->Detach(&binding);
  if (binding.transceiver) {
    g_object_set(binding.transceiver.get(), "direction",
                 GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
  }
  if (binding.appsrc) {
    gst_element_set_state(binding.appsrc.get(), GST_STATE_NULL);
    if (pipeline != nullptr) gst_bin_remove(GST_BIN(pipeline), binding.appsrc.get());
    binding.appsrc.reset();
  }
}

}  // namespace internal

// ---- RemoteTrack ----

RemoteTrack::RemoteTrack(std::shared_ptr<internal::RemoteTrackCore> core)
    : core_(std::move(core)) {}

RemoteTrack::~RemoteTrack() = default;

std::string RemoteTrack::Kind() const { return core_->kind; }

std::uint32_t RemoteTrack::Ssrc() const { return core_->ssrc.load(); }

RtpCodec RemoteTrack::Codec() const { return core_->codec; }

// Waits up to `deadline` for a packet or for the end; packets come oldest first. After End the
// queue is empty, so the end error is returned.
bool RemoteTrack::ReadRtp(std::vector<std::uint8_t>& out, std::chrono::milliseconds deadline,
                          std::string& error) {
  std::unique_lock lock(core_->mu);
  if (!core_->cv.wait_for(lock, deadline,
                          [&] { return core_->ended || !core_->packets.empty(); })) {
    error = "deadline exceeded";
    return false;
  }
  if (core_->ended) {
    error = core_->end_error;
    return false;
  }
  out = std::move(core_->packets.front());
  core_->packets.pop_front();
  return true;
}

bool RemoteTrack::Ended() const {
  std::lock_guard lock(core_->mu);
  return core_->ended;
}

bool RemoteTrack::SendPictureLossIndication(std::string& error) {
  internal::GstRef<GstPad> pad;
  {
    std::lock_guard lock(core_->mu);
    // The pad is referenced under the lock and the event sent outside it, so End and Push are not
    // held up while the stack handles the event.
    if (core_->ended || !core_->pad) {
      error = core_->ended ? core_->end_error : "track is not attached";
      return false;
    }
    pad.reset(GST_PAD(gst_object_ref(core_->pad.get())));
  }
  // all-headers FALSE asks for a PLI (TRUE would ask for a FIR).
  GstEvent* event = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0);
  if (!gst_pad_send_event(pad.get(), event)) {
    error = "the WebRTC stack did not take the key-frame request";
    return false;
  }
  return true;
}

// ---- LocalTrack ----

std::shared_ptr<LocalTrack> LocalTrack::Create(const std::string& kind, const RtpCodec& codec,
                                               const std::string& track_id,
                                               const std::string& stream_id) {
  // The mime type's part before '/' must match the kind regardless of case, and needs an encoding
  // and a non-zero clock rate. Example: kind "video" with "VIDEO/vp8" at 90000 is accepted;
  // "audio/opus" for kind "video" is refused.
  if (kind != "video" && kind != "audio") {
    Println(ERROR, "cannot make a local track of kind", kind);
    return nullptr;
  }
  const std::string encoding = internal::EncodingName(codec.mime_type);
  if (encoding.empty() || codec.clock_rate == 0 ||
      internal::Upper(codec.mime_type.substr(0, codec.mime_type.find('/'))) !=
          internal::Upper(kind)) {
    Println(ERROR, "cannot make a local", kind, "track for codec", codec.mime_type,
            "with clock rate", codec.clock_rate);
    return nullptr;
  }
  auto core = std::make_shared<internal::LocalTrackCore>();
  core->kind = kind;
  core->id = track_id;
  core->stream_id = stream_id;
  core->codec = codec;
  return std::make_shared<LocalTrack>(std::move(core));
}

LocalTrack::LocalTrack(std::shared_ptr<internal::LocalTrackCore> core) : core_(std::move(core)) {}

LocalTrack::~LocalTrack() = default;

std::string LocalTrack::Kind() const { return core_->kind; }
std::string LocalTrack::Id() const { return core_->id; }
std::string LocalTrack::StreamId() const { return core_->stream_id; }
RtpCodec LocalTrack::Codec() const { return core_->codec; }

namespace {

// An appsrc stamps each packet with the pipeline's running time as it is
// pushed. While a pipeline starts playing, its elements get the clock before
// their base time: a packet pushed in between carries the clock's absolute
// time, and webrtcbin then holds that stream back for good (the other
// streams of the connection flow on). A packet goes into a connection only
// once its appsrc plays; before that the stack would not send it anyway.
bool Playing(GstElement* element) {
  // The state is read under the element's object lock.
  GST_OBJECT_LOCK(element);
  const bool playing = GST_STATE(element) == GST_STATE_PLAYING;
  GST_OBJECT_UNLOCK(element);
  return playing;
}

}  // namespace

bool LocalTrack::WriteRtp(std::span<const std::uint8_t> packet, std::string& error) {
  // Needs version 2 and room for the CSRC list: first byte 0x82 (version 2, two CSRCs) needs at
  // least 12 + 8 = 20 bytes.
  if (packet.size() < internal::kRtpHeader || (packet[0] >> 6) != 2 ||
      packet.size() < internal::kRtpHeader + 4u * (packet[0] & 0x0f)) {
    error = "not an RTP packet (" + std::to_string(packet.size()) + " bytes)";
    return false;
  }
  // Shared: writers run side by side, while attaching or detaching a connection waits.
  std::shared_lock lock(core_->bindings_mu);
  for (const auto& binding : core_->bindings) {
    if (!Playing(binding->appsrc.get())) continue;
    const std::uint32_t ssrc = binding->ssrc;
    GstBuffer* buffer = gst_buffer_new_memdup(packet.data(), packet.size());
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
      gst_buffer_unref(buffer);
      continue;
    }
    // Each binding gets its own copy: byte 1 keeps the marker bit and takes this connection's
    // payload type, bytes 8 to 11 its SSRC, big-endian.
    map.data[1] = static_cast<std::uint8_t>((map.data[1] & 0x80) | (binding->payload_type & 0x7f));
    map.data[8] = static_cast<std::uint8_t>(ssrc >> 24);
    map.data[9] = static_cast<std::uint8_t>(ssrc >> 16);
    map.data[10] = static_cast<std::uint8_t>(ssrc >> 8);
    map.data[11] = static_cast<std::uint8_t>(ssrc);
    gst_buffer_unmap(buffer, &map);
    // Refused only while the connection is closing: the packet is dropped
    // for that connection.
    gst_app_src_push_buffer(GST_APP_SRC(binding->appsrc.get()), buffer);
  }
  // True even when no binding plays yet; the packet then goes nowhere.
  return true;
}

void LocalTrack::SetOnKeyFrameRequest(std::function<void()> fn) {
  std::lock_guard lock(core_->callback_mu);
  core_->on_key_frame = std::move(fn);
}

std::size_t LocalTrack::ConnectionCount() const {
  // Counts every binding, including appsrcs that are not yet playing.
  std::shared_lock lock(core_->bindings_mu);
  return core_->bindings.size();
}

}  // namespace navo::transport
