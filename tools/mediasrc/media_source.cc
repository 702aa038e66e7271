/*
 * Builds one GStreamer pipeline with two live branches: a test picture encoded to VP8 and a test
 * tone encoded to Opus, each packetised into RTP and ending in a named appsink. Each appsink's
 * sample callback writes every packet into the matching LocalTrack and counts it in the shared
 * Impl. Start makes the tracks and the pipeline, attaches both sinks, and routes the tracks'
 * key-frame requests to an upstream force-key-unit event before it sets the pipeline playing. The
 * track handlers hold Impl only weakly, so a request that arrives after the source is gone does
 * nothing. IsVp8KeyFrameStart separately parses one RTP packet.
 */
#include "media_source.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <mutex>

#include "support/logger.h"

namespace navo::mediasrc {

// Payload type 96 must match pt=96 of rtpvp8pay in the pipeline. The announced nack pli and ccm
// fir feedback are the RTCP types through which a far side can ask for a key frame.
transport::RtpCodec Vp8Codec() {
  transport::RtpCodec codec;
  codec.mime_type = "video/VP8";
  codec.clock_rate = 90000;
  codec.rtcp_feedback = {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}};
  codec.payload_type = 96;
  return codec;
}

// Payload type 111, 48000 Hz and two channels match rtpopuspay pt=111 and the audio caps of the
// pipeline.
transport::RtpCodec OpusCodec() {
  transport::RtpCodec codec;
  codec.mime_type = "audio/OPUS";
  codec.clock_rate = 48000;
  codec.channels = 2;
  codec.sdp_fmtp_line = "minptime=10;useinbandfec=1";
  codec.payload_type = 111;
  return codec;
}

struct MediaSource::Impl {
  GstElement* pipeline = nullptr;    // owned
  GstElement* video_sink = nullptr;  // owned by the pipeline
  // These counters are raised on the streaming threads and read from other threads through
  // PacketsWritten and KeyFrameRequests, hence atomic.
  std::atomic<std::uint64_t> video_packets{0};
  std::atomic<std::uint64_t> audio_packets{0};
  std::atomic<std::uint64_t> key_frame_requests{0};
  // Guards on_key_frame_request between SetOnKeyFrameRequest and the request handler, which runs
  // on the tracks' tasks.
  std::mutex callback_mu;
  std::function<void(const std::string&)> on_key_frame_request;

  ~Impl() {
    if (pipeline != nullptr) {
      // The pipeline goes to NULL before its last reference is dropped, so the streaming threads
      // stop before the elements are freed.
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
  }
};

namespace {

// One per appsink, heap-copied by AttachSink and deleted by the appsink's destroy notify. The
// track is held weakly so the pipeline does not keep a track alive, and counter points into Impl.
struct SinkContext {
  std::string kind;
  std::weak_ptr<transport::LocalTrack> track;
  std::atomic<std::uint64_t>* counter;
  std::function<void(const std::string&, std::span<const std::uint8_t>)> on_packet;
};

// If the track is gone or the buffer cannot be mapped, the sample is dropped without a count. The
// callback returns GST_FLOW_OK on every path, so a failed write is only logged and never stops the
// pipeline.
GstFlowReturn OnSample(GstAppSink* sink, gpointer data) {
  auto* context = static_cast<SinkContext*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_OK;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (auto track = context->track.lock();
      track && buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    std::string error;
    const std::span<const std::uint8_t> packet(map.data, map.size);
    // Reported first, so a packet is never seen at a receiver before here.
    if (context->on_packet) context->on_packet(context->kind, packet);
    if (track->WriteRtp(packet, error)) {
      ++*context->counter;
    } else {
      Println(ERROR, "media source write error:", error);
    }
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// gst_bin_get_by_name returns a new reference, released once the callbacks are set. It returns
// false when the pipeline has no element of that name.
bool AttachSink(GstElement* pipeline, const char* name, SinkContext context) {
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), name);
  if (sink == nullptr) return false;
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &OnSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new SinkContext(std::move(context)),
                             [](gpointer p) { delete static_cast<SinkContext*>(p); });
  gst_object_unref(sink);
  return true;
}

}  // namespace

std::unique_ptr<MediaSource> MediaSource::Start(const MediaSourceOptions& options,
                                                std::string& error) {
  GError* raw_error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &raw_error)) {
    error = raw_error != nullptr ? raw_error->message : "cannot initialise GStreamer";
    if (raw_error != nullptr) g_error_free(raw_error);
    return nullptr;
  }
  std::unique_ptr<MediaSource> source(new MediaSource());
  source->impl_ = std::make_shared<Impl>();
  source->video_ = transport::LocalTrack::Create("video", Vp8Codec(), "video", options.stream_id);
  source->audio_ = transport::LocalTrack::Create("audio", OpusCodec(), "audio", options.stream_id);
  if (!source->video_ || !source->audio_) {
    error = "cannot make the local tracks";
    return nullptr;
  }
  // A distance of 30 gives " keyframe-max-dist=30", which is appended right after target-bitrate
  // in the vp8enc part. A distance of 0 adds nothing.
  const std::string key_frames =
      options.key_frame_distance > 0
          ? " keyframe-max-dist=" + std::to_string(options.key_frame_distance)
          : std::string();
  const std::string description = fmt::format(
      "videotestsrc is-live=true pattern={} ! video/x-raw,width={},height={},framerate={}/1 ! "
      "vp8enc deadline=1 cpu-used=8 lag-in-frames=0 end-usage=cbr target-bitrate={}{} ! "
      "rtpvp8pay pt=96 mtu=1200 picture-id-mode=15-bit ! "
      "appsink name=video sync=false async=false enable-last-sample=false "
      "audiotestsrc is-live=true wave=sine freq=440 volume=0.2 ! audioconvert ! audioresample ! "
      "audio/x-raw,rate=48000,channels=2 ! opusenc bitrate={} ! rtpopuspay pt=111 ! "
      "appsink name=audio sync=false async=false enable-last-sample=false",
      options.video_pattern, options.width, options.height, options.frame_rate,
      options.video_bitrate, key_frames, options.audio_bitrate);
  GstElement* pipeline = gst_parse_launch(description.c_str(), &raw_error);
  // The error is tested rather than the result, because gst_parse_launch can return a partly built
  // pipeline together with an error.
  if (raw_error != nullptr) {
    error = std::string("cannot build the media pipeline: ") + raw_error->message;
    g_error_free(raw_error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return nullptr;
  }
  // From here on a failed return destroys the source, and Impl's destructor stops and frees the
  // pipeline.
  source->impl_->pipeline = pipeline;
  if (!AttachSink(pipeline, "video",
                  {"video", source->video_, &source->impl_->video_packets, options.on_packet}) ||
      !AttachSink(pipeline, "audio",
                  {"audio", source->audio_, &source->impl_->audio_packets, options.on_packet})) {
    error = "the media pipeline has no sinks";
    return nullptr;
  }
  // A borrowed pointer that stays valid as long as the pipeline holds the element; the handler
  // sends its force-key-unit event through it.
  source->impl_->video_sink = gst_bin_get_by_name(GST_BIN(pipeline), "video");
  gst_object_unref(source->impl_->video_sink);  // the pipeline keeps it

  // Requests are handled on the tracks' tasks; the encoder is reached with
  // an upstream force-key-unit event from the end of the video branch.
  std::weak_ptr<Impl> weak = source->impl_;
  // Every request is counted, but only a video request reaches the encoder. The callback is copied
  // under the lock and called outside it, so it may itself call SetOnKeyFrameRequest without
  // deadlock.
  auto handler = [weak](const std::string& kind) {
    auto impl = weak.lock();
    if (!impl) return;
    ++impl->key_frame_requests;
    if (kind == "video" && impl->video_sink != nullptr) {
      gst_element_send_event(impl->video_sink, gst_video_event_new_upstream_force_key_unit(
                                                   GST_CLOCK_TIME_NONE, TRUE, 0));
    }
    std::function<void(const std::string&)> fn;
    {
      std::lock_guard lock(impl->callback_mu);
      fn = impl->on_key_frame_request;
    }
    if (fn) fn(kind);
  };
  source->video_->SetOnKeyFrameRequest([handler] { handler("video"); });
  source->audio_->SetOnKeyFrameRequest([handler] { handler("audio"); });

  // Only an outright failure is refused; an asynchronous state change is accepted and encoding
  // begins once it completes.
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    error = "the media pipeline does not start";
    return nullptr;
  }
  return source;
}

MediaSource::~MediaSource() {
  // The tracks may outlive the source: they stop calling into it.
  if (video_) video_->SetOnKeyFrameRequest(nullptr);
  if (audio_) audio_->SetOnKeyFrameRequest(nullptr);
}

void MediaSource::SetOnKeyFrameRequest(std::function<void(const std::string& kind)> fn) {
  std::lock_guard lock(impl_->callback_mu);
  impl_->on_key_frame_request = std::move(fn);
}

std::uint64_t MediaSource::KeyFrameRequests() const { return impl_->key_frame_requests.load(); }

// Any kind other than "video" reads the audio counter.
std::uint64_t MediaSource::PacketsWritten(const std::string& kind) const {
  return kind == "video" ? impl_->video_packets.load() : impl_->audio_packets.load();
}

// Example: version bits 2, no CSRC and no extension put the descriptor at byte 12. A descriptor of
// 0x90 sets X and S with partition 0, and an extension byte of 0x80 announces a picture id. A
// picture id starting 0x80 takes two bytes, so the payload header sits at byte 16, and a clear low
// bit there means a key frame.
bool IsVp8KeyFrameStart(const std::uint8_t* packet, std::size_t size) {
  if (size < 12 || (packet[0] >> 6) != 2) return false;
  std::size_t pos = 12 + 4u * (packet[0] & 0x0f);
  if (packet[0] & 0x10) {  // header extension
    if (size < pos + 4) return false;
    // The extension length counts 32-bit words after its 4-byte header: a length of 2 moves pos
    // forward by 12.
    pos += 4 + 4u * ((std::size_t{packet[pos + 2]} << 8) | packet[pos + 3]);
  }
  std::size_t end = size;
  if (packet[0] & 0x20) {  // padding
    if (packet[size - 1] > size) return false;
    end -= packet[size - 1];
  }
  if (end <= pos) return false;
  const std::uint8_t descriptor = packet[pos];
  const bool start = (descriptor & 0x10) != 0;
  const int partition = descriptor & 0x07;
  ++pos;
  if (descriptor & 0x80) {  // extended control bits
    if (end <= pos) return false;
    const std::uint8_t extension = packet[pos++];
    if (extension & 0x80) {  // picture id, one or two bytes
      if (end <= pos) return false;
      pos += (packet[pos] & 0x80) ? 2 : 1;
    }
    if (extension & 0x40) ++pos;  // TL0PICIDX
    if (extension & 0x30) ++pos;  // TID / KEYIDX
  }
  // This final bound check also covers the TL0PICIDX and TID/KEYIDX steps, which advance pos
  // without their own checks.
  if (!start || partition != 0 || end <= pos) return false;
  return (packet[pos] & 0x01) == 0;  // P bit clear: key frame
}

}  // namespace navo::mediasrc
