// Media tracks of the transport layer: RTP streams that arrive on a
// PeerConnection (RemoteTrack) and RTP streams this side sends on one or more
// PeerConnections (LocalTrack). Packets are carried as they are, without
// decoding or re-packetising, so a relay reads a RemoteTrack and writes the
// same packets into a LocalTrack of the same codec.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace navo::transport {

class PeerConnection;

namespace internal {
struct RemoteTrackCore;
struct LocalTrackCore;
}  // namespace internal

// One RTCP feedback mechanism of a codec, as in "a=rtcp-fb:<pt> <type> <parameter>".
struct RtcpFeedback {
  std::string type;       // "nack", "ccm", "goog-remb", "transport-cc", ...
  std::string parameter;  // "pli", "fir" or "" when the mechanism has none
  bool operator==(const RtcpFeedback&) const = default;
};

// The capability of an RTP codec as negotiated in SDP; enough to make a
// LocalTrack that matches a RemoteTrack.
struct RtpCodec {
  // Kind and encoding name, for example "video/VP8" or "audio/OPUS". The
  // encoding name is compared without regard to case.
  std::string mime_type;
  std::uint32_t clock_rate = 0;
  // Audio channels (the rtpmap encoding parameter); 0 when absent (video).
  std::uint16_t channels = 0;
  // The format parameters ("a=fmtp" without the payload type), for example
  // "minptime=10;useinbandfec=1"; empty when there are none.
  std::string sdp_fmtp_line;
  std::vector<RtcpFeedback> rtcp_feedback;
  // The payload type the codec is carried with (96-127). For a LocalTrack, 0
  // lets each connection choose one; otherwise this one is used where it is
  // free, so a relay keeps the payload types of its incoming link.
  std::uint8_t payload_type = 0;
  bool operator==(const RtpCodec&) const = default;
};

// An RTP stream arriving on a connection, handed to the connection's on_track
// callback. Every method is thread-safe. The handle stays valid after the
// connection closed; reads then fail.
class RemoteTrack {
 public:
  explicit RemoteTrack(std::shared_ptr<internal::RemoteTrackCore> core);
  ~RemoteTrack();
  RemoteTrack(const RemoteTrack&) = delete;
  RemoteTrack& operator=(const RemoteTrack&) = delete;

  // "video" or "audio".
  std::string Kind() const;
  // The sender's SSRC as announced for the stream (0 when the stack did not
  // say; then the SSRC of the packets themselves).
  std::uint32_t Ssrc() const;
  // The codec the stream was negotiated with, its payload type included.
  RtpCodec Codec() const;

  // Takes the next RTP packet, byte for byte as received, into `out`, waiting
  // at most `deadline`. False with `error` "deadline exceeded" when nothing
  // arrived in time, and with another error once the connection closed or the
  // stream was removed. Packets not read are kept up to a bound (the oldest
  // are dropped beyond it), so a track nobody reads costs little.
  bool ReadRtp(std::vector<std::uint8_t>& out, std::chrono::milliseconds deadline,
               std::string& error);

  // True once the stream can deliver nothing more (its connection closed or
  // the stream was removed); reads then fail at once.
  bool Ended() const;

  // Asks the sender of the stream for a key frame (an RTCP Picture Loss
  // Indication on the stream's SSRC). Does not block on the network. False
  // with `error` when the connection is closed or the stack refused the
  // request. The stack drops repeats that follow within a fraction of a
  // second.
  bool SendPictureLossIndication(std::string& error);

 private:
  std::shared_ptr<internal::RemoteTrackCore> core_;
};

// A local RTP stream of one codec ("local static RTP track") that the
// application writes finished RTP packets into. It can be added to several
// connections (PeerConnection::AddTrack); every packet written is sent on
// each of them. Every method is thread-safe; WriteRtp may be called from
// several threads at once.
class LocalTrack {
 public:
  // `kind` "video" or "audio"; `codec` the capability to announce (its kind
  // part must equal `kind`); `track_id` and `stream_id` name the track and
  // its media stream (the stream id is announced in the SDP as the msid
  // where the stack supports it). nullptr (with an ERROR log line) for an
  // unknown kind or a codec without encoding name or clock rate.
  static std::shared_ptr<LocalTrack> Create(const std::string& kind, const RtpCodec& codec,
                                            const std::string& track_id,
                                            const std::string& stream_id);

  explicit LocalTrack(std::shared_ptr<internal::LocalTrackCore> core);
  ~LocalTrack();
  LocalTrack(const LocalTrack&) = delete;
  LocalTrack& operator=(const LocalTrack&) = delete;

  std::string Kind() const;
  std::string Id() const;
  std::string StreamId() const;
  RtpCodec Codec() const;

  // Sends one RTP packet on every connection the track was added to, with
  // sequence number, timestamp, marker, extensions and payload unchanged.
  // Replaced are the SSRC, by one the layer chose for the connection (fixed
  // as long as the track is sent there, so receivers see one stream however
  // the writer's source changes), and, where the connection negotiated
  // another number, the payload type. Never blocks: a connection that cannot
  // keep up (or is not yet connected) drops its oldest queued packets. True
  // also when the track is on no connection. False with `error` for a
  // buffer that is not an RTP packet.
  bool WriteRtp(std::span<const std::uint8_t> packet, std::string& error);

  // `fn` is called whenever a receiver of this track asks for a key frame
  // (an RTCP PLI or FIR on any connection the track is on). Calls are made
  // one at a time on a task of the track, never on a thread of the WebRTC
  // stack; a relay forwards them with RemoteTrack::SendPictureLossIndication.
  void SetOnKeyFrameRequest(std::function<void()> fn);

  // The number of connections the track is currently sent on.
  std::size_t ConnectionCount() const;

 private:
  friend class PeerConnection;
  std::shared_ptr<internal::LocalTrackCore> core_;
};

}  // namespace navo::transport
