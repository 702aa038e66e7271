// A live test media source: a VP8 test picture and an Opus test tone,
// encoded at a low bit rate and packetised into RTP, written into one video
// and one audio LocalTrack of the transport layer. Key-frame requests that
// reach the video track make the encoder produce a key frame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "links/transport/media_track.h"

namespace navo::mediasrc {

struct MediaSourceOptions {
  int width = 320;
  int height = 240;
  int frame_rate = 15;
  // videotestsrc pattern of the picture. The default ball is so simple that
  // the encoder stays far below its target rate; snow (noise) fills it.
  std::string video_pattern = "ball";
  int video_bitrate = 150000;  // bits per second
  int audio_bitrate = 32000;   // bits per second
  // Frames between key frames made without a request; 0 leaves the
  // encoder's default.
  int key_frame_distance = 0;
  // The stream id both tracks announce.
  std::string stream_id = "navo-mediasrc";
  // Called with "video" or "audio" and the packet for every RTP packet just
  // before it is written into a track, on the encoder's streaming thread of
  // that kind (the two kinds may call at once).
  std::function<void(const std::string& kind, std::span<const std::uint8_t> packet)> on_packet;
};

// The codecs the source sends (payload types 96 and 111).
transport::RtpCodec Vp8Codec();
transport::RtpCodec OpusCodec();

class MediaSource {
 public:
  // Starts encoding at once. nullptr with `error` when an element is missing
  // or the pipeline does not start.
  static std::unique_ptr<MediaSource> Start(const MediaSourceOptions& options, std::string& error);
  ~MediaSource();  // stops the encoders
  MediaSource(const MediaSource&) = delete;
  MediaSource& operator=(const MediaSource&) = delete;

  const std::shared_ptr<transport::LocalTrack>& Video() const { return video_; }
  const std::shared_ptr<transport::LocalTrack>& Audio() const { return audio_; }

  // Called with "video" or "audio" for every key-frame request that reaches
  // a track (on the track's task). Set it before adding the tracks to a
  // connection.
  void SetOnKeyFrameRequest(std::function<void(const std::string& kind)> fn);

  std::uint64_t KeyFrameRequests() const;
  std::uint64_t PacketsWritten(const std::string& kind) const;

  struct Impl;

 private:
  MediaSource() = default;
  std::shared_ptr<transport::LocalTrack> video_;
  std::shared_ptr<transport::LocalTrack> audio_;
  std::shared_ptr<Impl> impl_;
};

// True when `packet` is an RTP packet of a VP8 stream that starts a key
// frame (RFC 7741 payload descriptor and payload header).
bool IsVp8KeyFrameStart(const std::uint8_t* packet, std::size_t size);

}  // namespace navo::mediasrc
