// Internal state of media tracks and their attachment to a connection's
// pipeline. Internal to the layer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "links/transport/event_queue.h"
#include "links/transport/gst_ptr.h"
#include "links/transport/media_track.h"

namespace navo::transport::internal {

struct LocalTrackCore;

// One LocalTrack sent on one connection: an appsrc in the connection's
// pipeline linked to a request sink pad of its webrtcbin.
struct SenderBinding {
  std::weak_ptr<LocalTrackCore> track;
  GstRef<GstElement> appsrc;
  GstRef<GstPad> sink_pad;  // the webrtcbin request pad
  GstRef<GstWebRTCRTPTransceiver> transceiver;
  // The payload type packets carry on this connection.
  std::atomic<std::uint8_t> payload_type{0};
  // The SSRC packets carry on this connection.
  std::uint32_t ssrc = 0;
  std::string link_name;
  // Fed by its track (control thread only). A retired sender keeps its
  // pad, and its m-line stays inactive for good: webrtcbin 1.22 refuses any
  // later change of a negotiated m-line's direction other than to inactive,
  // so a track sent again gets a new pad and m-line.
  bool active = true;
};

struct LocalTrackCore : std::enable_shared_from_this<LocalTrackCore> {
  std::string kind;
  std::string id;
  std::string stream_id;
  RtpCodec codec;

  // Writers share it; attaching and detaching a connection take it alone, so
  // no packet is pushed into an appsrc after its binding was removed.
  mutable std::shared_mutex bindings_mu;
  std::vector<std::shared_ptr<SenderBinding>> bindings;

  std::mutex callback_mu;
  std::function<void()> on_key_frame;
  std::shared_ptr<EventQueue> events = EventQueue::Make();

  // Caps for an appsrc that sends this track with payload type `pt` and
  // SSRC `ssrc`.
  GstCaps* MakeCaps(std::uint8_t pt, std::uint32_t ssrc) const;
  void Attach(const std::shared_ptr<SenderBinding>& binding);
  void Detach(const SenderBinding* binding);
  // A receiver asked for a key frame (any thread).
  void OnKeyFrameRequest();
};

struct RemoteTrackCore {
  std::string kind;
  RtpCodec codec;
  std::atomic<std::uint32_t> ssrc{0};
  std::string link_name;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<std::uint8_t>> packets;
  std::uint64_t dropped = 0;
  bool ended = false;
  std::string end_error;
  GstRef<GstPad> pad;          // webrtcbin's src pad; reset when ended
  GstRef<GstElement> appsink;  // in the connection's pipeline; reset when ended

  // One received packet (the appsink's streaming thread).
  void Push(const std::uint8_t* data, std::size_t size);
  // Reads fail from now on with `error`; returns the sink element (to be
  // removed from its pipeline by the caller) and drops the pad.
  GstRef<GstElement> End(const std::string& error);
};

// Makes a RemoteTrackCore for a src pad that webrtcbin just added and links
// the pad to an appsink in the pad's pipeline. Runs inside "pad-added" on a
// streaming thread of the stack: the pad must be linked before the handler
// returns. nullptr (with `error`) when the pad is not an RTP stream or
// linking failed.
std::shared_ptr<RemoteTrackCore> AttachRemoteTrack(GstElement* webrtc, GstPad* pad,
                                                   const std::string& link_name,
                                                   std::string& error);

// Control thread: adds `track` to the connection as a new sender with
// payload type `pt`. nullptr with `error` when the stack refuses.
std::shared_ptr<SenderBinding> AttachSender(GstElement* pipeline, GstElement* webrtc,
                                            const std::shared_ptr<LocalTrackCore>& track,
                                            std::uint8_t pt, const std::string& link_name,
                                            std::string& error);

// Control thread: takes the sender off its track and its appsrc out of the
// pipeline; from the next negotiation on its m-line is inactive.
void RetireSender(GstElement* pipeline, SenderBinding& binding);

// Codec, kind and SSRC read from the caps of an incoming RTP pad.
bool CodecFromCaps(const GstCaps* caps, std::string& kind, RtpCodec& codec, std::uint32_t& ssrc);

// The encoding name of a mime type ("video/VP8" -> "VP8"); "" when malformed.
std::string EncodingName(const std::string& mime_type);

}  // namespace navo::transport::internal
