// Media tracks of the WebRTC transport layer on 127.0.0.1: a live source
// relayed through a middle connection in one process, concurrent writers,
// removal of outgoing tracks before answering a renegotiation, read
// deadlines, and the media source tool as a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "links/transport/data_channel.h"
#include "links/transport/media_track.h"
#include "links/transport/peer_connection.h"
#include "links/websocket_client.h"
#include "media_source.h"
#include "support/json.h"
#include "support/logger.h"

namespace navo::transport {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const IceSettings kLoopback{"", {"127.0.0.1"}};

// ---- RTP helpers ----

struct Rtp {
  bool marker = false;
  int payload_type = 0;
  std::uint16_t seq = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  Bytes after_header;  // everything after the first 12 bytes
};

Rtp Parse(const Bytes& packet) {
  Rtp rtp;
  if (packet.size() < 12) return rtp;
  rtp.marker = (packet[1] & 0x80) != 0;
  rtp.payload_type = packet[1] & 0x7f;
  rtp.seq = static_cast<std::uint16_t>((packet[2] << 8) | packet[3]);
  rtp.timestamp = (std::uint32_t{packet[4]} << 24) | (std::uint32_t{packet[5]} << 16) |
                  (std::uint32_t{packet[6]} << 8) | packet[7];
  rtp.ssrc = (std::uint32_t{packet[8]} << 24) | (std::uint32_t{packet[9]} << 16) |
             (std::uint32_t{packet[10]} << 8) | packet[11];
  rtp.after_header.assign(packet.begin() + 12, packet.end());
  return rtp;
}

Bytes MakeRtp(int pt, std::uint16_t seq, std::uint32_t timestamp, std::uint32_t ssrc,
              const Bytes& payload) {
  // Sized once, then filled: growing a 12-byte list trips a false
  // array-bounds warning of GCC 12 at -O2.
  Bytes packet(12 + payload.size());
  packet[0] = 0x80;
  packet[1] = static_cast<std::uint8_t>(pt);
  packet[2] = static_cast<std::uint8_t>(seq >> 8);
  packet[3] = static_cast<std::uint8_t>(seq);
  for (int i = 0; i < 4; ++i) {
    packet[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
    packet[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
  }
  std::copy(payload.begin(), payload.end(), packet.begin() + 12);
  return packet;
}

Bytes PayloadFor(std::uint16_t seq, std::size_t size) {
  Bytes payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(seq * 7 + i);
  return payload;
}

RtpCodec TestVideoCodec() {
  RtpCodec codec;
  codec.mime_type = "video/VP8";
  codec.clock_rate = 90000;
  codec.rtcp_feedback = {{"nack", ""}, {"nack", "pli"}};
  codec.payload_type = 96;
  return codec;
}

RtpCodec TestAudioCodec() {
  RtpCodec codec;
  codec.mime_type = "audio/OPUS";
  codec.clock_rate = 48000;
  codec.channels = 2;
  codec.sdp_fmtp_line = "minptime=10;useinbandfec=1";
  codec.payload_type = 111;
  return codec;
}

// RTP timestamp of packet `seq` of a stream that sends one packet every
// 5 ms (receivers' jitter buffers expect timestamps to follow real time).
std::uint32_t TimestampFor(std::uint16_t seq, std::uint32_t clock_rate) {
  return seq * (clock_rate / 200);
}

// Writes synthetic packets into a track from its own thread until stopped,
// one every `period` (5 ms unless told); every packet's payload is derived
// from its sequence number.
class Writer {
 public:
  Writer(std::shared_ptr<LocalTrack> track, int pt, std::uint16_t first_seq = 1000,
         std::chrono::microseconds period = 5ms)
      : track_(std::move(track)), pt_(pt), seq_(first_seq) {
    thread_ = std::thread([this, period] {
      const std::uint32_t rate = track_->Codec().clock_rate;
      while (!stop_.load()) {
        const auto seq = static_cast<std::uint16_t>(seq_++);
        std::string error;
        EXPECT_TRUE(track_->WriteRtp(
            MakeRtp(pt_, seq, TimestampFor(seq, rate), 0x1234, PayloadFor(seq, 300)), error))
            << error;
        std::this_thread::sleep_for(period);
      }
    });
  }
  ~Writer() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The sequence number the next packet would have had.
  int NextSeq() const { return seq_.load(); }

 private:
  std::shared_ptr<LocalTrack> track_;
  int pt_;
  std::atomic<int> seq_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads a remote track on its own task until told to stop or the track
// ends, keeping every packet.
class TrackReader {
 public:
  void Run(std::shared_ptr<RemoteTrack> track, std::function<void(const Bytes&)> each = nullptr) {
    {
      std::lock_guard lock(mu_);
      track_ = track;
    }
    Bytes packet;
    std::string error;
    while (!stop_.load()) {
      if (!track->ReadRtp(packet, 200ms, error)) {
        if (error == "deadline exceeded") continue;
        break;
      }
      if (each) each(packet);
      std::lock_guard lock(mu_);
      packets_.push_back(packet);
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    end_error_ = error;
    cv_.notify_all();
  }
  bool WaitPackets(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return packets_.size() >= n; });
  }
  bool WaitEnd(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }
  std::vector<Bytes> Packets() {
    std::lock_guard lock(mu_);
    return packets_;
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return packets_.size();
  }
  std::shared_ptr<RemoteTrack> Track() {
    std::lock_guard lock(mu_);
    return track_;
  }
  std::string EndError() {
    std::lock_guard lock(mu_);
    return end_error_;
  }
  void Stop() { stop_ = true; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<RemoteTrack> track_;
  std::vector<Bytes> packets_;
  bool ended_ = false;
  std::string end_error_;
  std::atomic<bool> stop_{false};
};

// One end of a link in this process, with what it reports. Candidates go
// straight to the other end.
class Side {
 public:
  explicit Side(std::string name) : name_(std::move(name)) {}
  ~Side() {
    StopReaders();
    if (pc) pc->Close();
  }

  void Create(Side* remote) {
    remote_ = remote;
    PeerConnection::Callbacks cb;
    cb.on_local_candidate = [this](const std::string& candidate) {
      std::string error;
      EXPECT_TRUE(remote_->pc->AddRemoteCandidate(candidate, error)) << error;
    };
    cb.on_data_channel = [this](std::shared_ptr<DataChannel> channel) {
      channel->SetCallbacks(ChannelCallbacks());
      std::lock_guard lock(mu_);
      channel_ = channel;
    };
    cb.on_track = [this](std::shared_ptr<RemoteTrack> track) {
      auto reader = std::make_shared<TrackReader>();
      {
        std::lock_guard lock(mu_);
        readers_.push_back(reader);
        cv_.notify_all();
      }
      if (on_track) {
        on_track(track, reader);
      } else {
        reader->Run(track);
      }
    };
    std::string error;
    pc = PeerConnection::Create(kLoopback, std::move(cb), name_, error);
    ASSERT_TRUE(pc) << error;
  }

  void OpenChannel() {
    std::string error;
    auto channel = pc->CreateDataChannel("data", ChannelCallbacks(), error);
    ASSERT_TRUE(channel) << error;
    std::lock_guard lock(mu_);
    channel_ = channel;
  }

  DataChannel::Callbacks ChannelCallbacks() {
    DataChannel::Callbacks cb;
    cb.on_open = [this] {
      std::lock_guard lock(mu_);
      open_ = true;
      cv_.notify_all();
    };
    cb.on_message = [this](Bytes data, bool) {
      std::lock_guard lock(mu_);
      messages_.emplace_back(data.begin(), data.end());
      cv_.notify_all();
    };
    return cb;
  }

  bool WaitOpen() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return open_; });
  }
  bool WaitMessage(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      for (const auto& m : messages_) {
        if (m == text) return true;
      }
      return false;
    });
  }
  bool Send(const std::string& text) {
    std::shared_ptr<DataChannel> channel;
    {
      std::lock_guard lock(mu_);
      channel = channel_;
    }
    std::string error;
    if (!channel) return false;
    bool ok = channel->Send(Bytes(text.begin(), text.end()), false, error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }

  // The reader of the n-th track that arrived (0-based), once it arrived.
  std::shared_ptr<TrackReader> Reader(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return readers_.size() > n; });
    return readers_.size() > n ? readers_[n] : nullptr;
  }
  // The reader of the first track of `kind`.
  std::shared_ptr<TrackReader> ReaderOf(const std::string& kind) {
    for (std::size_t i = 0;; ++i) {
      auto reader = Reader(i);
      if (!reader) return nullptr;
      for (int tries = 0; tries < 100 && !reader->Track(); ++tries)
        std::this_thread::sleep_for(10ms);
      if (reader->Track() && reader->Track()->Kind() == kind) return reader;
    }
  }
  std::size_t TrackCount() {
    std::lock_guard lock(mu_);
    return readers_.size();
  }
  void StopReaders() {
    std::lock_guard lock(mu_);
    for (auto& reader : readers_) reader->Stop();
  }

  std::unique_ptr<PeerConnection> pc;
  // Replaces the default reader (which just keeps the packets).
  std::function<void(std::shared_ptr<RemoteTrack>, std::shared_ptr<TrackReader>)> on_track;

 private:
  std::string name_;
  Side* remote_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<DataChannel> channel_;
  std::vector<std::string> messages_;
  std::vector<std::shared_ptr<TrackReader>> readers_;
  bool open_ = false;
};

// Two sides; the offerer has the channel "data".
struct Pair {
  Side offerer;
  Side answerer;
  Pair(const std::string& a, const std::string& b) : offerer(a), answerer(b) {}
  void Create() {
    ASSERT_NO_FATAL_FAILURE(offerer.Create(&answerer));
    ASSERT_NO_FATAL_FAILURE(answerer.Create(&offerer));
    ASSERT_NO_FATAL_FAILURE(offerer.OpenChannel());
  }
};

// One offer/answer round from `from` to `to`; `before_answer` runs on the
// answering side after the offer was applied.
void Negotiate(Side& from, Side& to, const std::function<void()>& before_answer = nullptr) {
  std::string offer, answer, error;
  ASSERT_TRUE(from.pc->CreateOffer(offer, error)) << error;
  if (before_answer) before_answer();
  ASSERT_TRUE(to.pc->SetRemoteDescription("offer", offer, error)) << error;
  ASSERT_TRUE(to.pc->CreateAnswer(answer, error)) << error;
  ASSERT_TRUE(to.pc->SetLocalDescription("answer", answer, error)) << error;
  ASSERT_TRUE(from.pc->SetRemoteDescription("answer", answer, error)) << error;
}

bool IsKeyFrame(const Bytes& packet) {
  return mediasrc::IsVp8KeyFrameStart(packet.data(), packet.size());
}

// ---- relay ----

// The middle of source -> A -> B: reads each track arriving from the source
// and writes it into a local track of the same codec, forwarding key-frame
// requests upstream.
class Relay {
 public:
  void OnTrack(std::shared_ptr<RemoteTrack> track, std::shared_ptr<TrackReader> reader) {
    auto local = LocalTrack::Create(track->Kind(), track->Codec(), track->Kind(), "relay");
    ASSERT_TRUE(local);
    if (track->Kind() == "video") {
      std::weak_ptr<RemoteTrack> weak = track;
      local->SetOnKeyFrameRequest([this, weak] {
        ++requests_;
        std::string error;
        if (auto upstream = weak.lock()) {
          EXPECT_TRUE(upstream->SendPictureLossIndication(error)) << error;
        }
      });
    }
    {
      std::lock_guard lock(mu_);
      tracks_[track->Kind()] = local;
      cv_.notify_all();
    }
    reader->Run(track, [local](const Bytes& packet) {
      std::string error;
      EXPECT_TRUE(local->WriteRtp(packet, error)) << error;
    });
  }

  bool WaitBoth() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return tracks_.size() == 2; });
  }
  std::shared_ptr<LocalTrack> Track(const std::string& kind) {
    std::lock_guard lock(mu_);
    return tracks_.count(kind) ? tracks_[kind] : nullptr;
  }
  int Requests() const { return requests_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<LocalTrack>> tracks_;
  std::atomic<int> requests_{0};
};

// Every packet B got must be a packet A got: same sequence number, timestamp,
// marker and bytes after the fixed header, with one SSRC (the one B's track
// announces) and the relay track's payload type.
void ExpectRelayedUnchanged(const std::vector<Bytes>& at_a, const std::vector<Bytes>& at_b,
                            const LocalTrack& relay_track, std::uint32_t ssrc_at_b,
                            std::size_t at_least) {
  std::map<std::uint16_t, Rtp> by_seq;
  for (const auto& packet : at_a) {
    Rtp rtp = Parse(packet);
    by_seq[rtp.seq] = std::move(rtp);
  }
  ASSERT_GE(at_b.size(), at_least);
  for (const auto& packet : at_b) {
    Rtp got = Parse(packet);
    auto it = by_seq.find(got.seq);
    ASSERT_NE(it, by_seq.end()) << relay_track.Kind() << " seq " << got.seq << " not seen at A";
    EXPECT_EQ(got.timestamp, it->second.timestamp) << got.seq;
    EXPECT_EQ(got.marker, it->second.marker) << got.seq;
    ASSERT_EQ(got.after_header, it->second.after_header) << relay_track.Kind() << " " << got.seq;
    EXPECT_EQ(got.ssrc, ssrc_at_b);
    EXPECT_EQ(got.payload_type, relay_track.Codec().payload_type);
  }
}

TEST(TransportMediaTest, RelayForwardsPacketsUnchangedAndKeyFrameRequestsReachTheSource) {
  mediasrc::MediaSourceOptions options;
  options.key_frame_distance = 100000;  // key frames only on request
  std::string error;
  auto source = mediasrc::MediaSource::Start(options, error);
  ASSERT_TRUE(source) << error;

  Pair upstream("source", "relay-in");     // source -> A
  Pair downstream("relay-out", "sink-b");  // A -> B
  Relay relay;
  upstream.answerer.on_track = [&relay](auto track, auto reader) { relay.OnTrack(track, reader); };
  ASSERT_NO_FATAL_FAILURE(upstream.Create());
  ASSERT_NO_FATAL_FAILURE(downstream.Create());

  // A data-only link A -> B first.
  ASSERT_NO_FATAL_FAILURE(Negotiate(downstream.offerer, downstream.answerer));
  ASSERT_TRUE(downstream.offerer.WaitOpen());
  ASSERT_TRUE(downstream.answerer.WaitOpen());

  // The source offers its data channel and both tracks.
  ASSERT_TRUE(upstream.offerer.pc->AddTrack(source->Video(), error)) << error;
  ASSERT_TRUE(upstream.offerer.pc->AddTrack(source->Audio(), error)) << error;
  ASSERT_NO_FATAL_FAILURE(Negotiate(upstream.offerer, upstream.answerer));
  ASSERT_TRUE(upstream.answerer.WaitOpen());
  ASSERT_TRUE(relay.WaitBoth());
  auto at_a_video = upstream.answerer.ReaderOf("video");
  auto at_a_audio = upstream.answerer.ReaderOf("audio");
  ASSERT_TRUE(at_a_video && at_a_audio);
  EXPECT_EQ(at_a_video->Track()->Codec().mime_type, "video/VP8");
  EXPECT_EQ(at_a_video->Track()->Codec().payload_type, 96);
  EXPECT_NE(at_a_video->Track()->Ssrc(), at_a_audio->Track()->Ssrc());
  const RtpCodec audio_codec = at_a_audio->Track()->Codec();
  EXPECT_EQ(audio_codec.mime_type, "audio/OPUS");
  EXPECT_EQ(audio_codec.clock_rate, 48000u);
  EXPECT_EQ(audio_codec.channels, 2);
  EXPECT_EQ(audio_codec.payload_type, 111);
  EXPECT_NE(audio_codec.sdp_fmtp_line.find("useinbandfec=1"), std::string::npos)
      << audio_codec.sdp_fmtp_line;
  bool has_pli = false;
  for (const auto& fb : at_a_video->Track()->Codec().rtcp_feedback) {
    has_pli = has_pli || (fb.type == "nack" && fb.parameter == "pli");
  }
  EXPECT_TRUE(has_pli);

  // Renegotiate the live A -> B link with both relay tracks in one offer.
  ASSERT_TRUE(downstream.offerer.pc->AddTrack(relay.Track("video"), error)) << error;
  ASSERT_TRUE(downstream.offerer.pc->AddTrack(relay.Track("audio"), error)) << error;
  EXPECT_FALSE(downstream.offerer.pc->AddTrack(relay.Track("audio"), error));
  ASSERT_NO_FATAL_FAILURE(Negotiate(downstream.offerer, downstream.answerer));
  auto at_b_video = downstream.answerer.ReaderOf("video");
  auto at_b_audio = downstream.answerer.ReaderOf("audio");
  ASSERT_TRUE(at_b_video && at_b_audio);
  ASSERT_TRUE(at_b_video->WaitPackets(40));
  ASSERT_TRUE(at_b_audio->WaitPackets(40));
  EXPECT_EQ(at_b_video->Track()->Codec().mime_type, "video/VP8");
  EXPECT_EQ(at_b_audio->Track()->Codec().mime_type, "audio/OPUS");

  // The data channel kept flowing through the renegotiation.
  ASSERT_TRUE(downstream.offerer.Send("after renegotiation, A to B"));
  ASSERT_TRUE(downstream.answerer.Send("after renegotiation, B to A"));
  EXPECT_TRUE(downstream.answerer.WaitMessage("after renegotiation, A to B"));
  EXPECT_TRUE(downstream.offerer.WaitMessage("after renegotiation, B to A"));

  ExpectRelayedUnchanged(at_a_video->Packets(), at_b_video->Packets(), *relay.Track("video"),
                         at_b_video->Track()->Ssrc(), 40);
  ExpectRelayedUnchanged(at_a_audio->Packets(), at_b_audio->Packets(), *relay.Track("audio"),
                         at_b_audio->Track()->Ssrc(), 40);

  // A key-frame request from B crosses A and reaches the source's encoder,
  // whose key frame then arrives at B.
  auto key_frames = [&] {
    int n = 0;
    for (const auto& packet : at_b_video->Packets()) n += IsKeyFrame(packet) ? 1 : 0;
    return n;
  };
  const int key_frames_before = key_frames();
  const auto requests_before = source->KeyFrameRequests();
  ASSERT_TRUE(at_b_video->Track()->SendPictureLossIndication(error)) << error;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((source->KeyFrameRequests() == requests_before || key_frames() == key_frames_before) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(relay.Requests(), 1) << "the request reached the relay's local track";
  EXPECT_GT(source->KeyFrameRequests(), requests_before) << "the request reached the source";
  EXPECT_GT(key_frames(), key_frames_before) << "a key frame followed at B";

  downstream.answerer.StopReaders();
  upstream.answerer.StopReaders();
}

// Two threads write into one track at once: every packet arrives intact.
TEST(TransportMediaTest, ConcurrentWritesFromTwoThreadsAllArrive) {
  Pair link("writer", "reader");
  ASSERT_NO_FATAL_FAILURE(link.Create());
  auto track = LocalTrack::Create("video", TestVideoCodec(), "video", "stream");
  ASSERT_TRUE(track);
  std::string error;
  ASSERT_TRUE(link.offerer.pc->AddTrack(track, error)) << error;
  EXPECT_EQ(track->ConnectionCount(), 1u);
  ASSERT_NO_FATAL_FAILURE(Negotiate(link.offerer, link.answerer));
  ASSERT_TRUE(link.answerer.WaitOpen());

  // Packets before the receiver is ready may be dropped; a warm-up stream
  // makes the track appear at the receiver.
  Writer warm_up(track, 96, 1);
  ASSERT_TRUE(link.answerer.Reader(0));
  ASSERT_TRUE(link.answerer.Reader(0)->WaitPackets(5));
  warm_up.Stop();
  auto reader = link.answerer.Reader(0);
  std::this_thread::sleep_for(200ms);
  const std::size_t before = reader->Count();

  constexpr int kPerThread = 150;
  std::atomic<int> next{warm_up.NextSeq()};
  auto write = [&] {
    for (int i = 0; i < kPerThread; ++i) {
      const auto seq = static_cast<std::uint16_t>(next++);
      std::string write_error;
      EXPECT_TRUE(track->WriteRtp(
          MakeRtp(96, seq, TimestampFor(seq, 90000), 77, PayloadFor(seq, 500)), write_error))
          << write_error;
      std::this_thread::sleep_for(10ms);
    }
  };
  std::thread first(write);
  std::thread second(write);
  first.join();
  second.join();
  // RTP is not retransmitted: the two writers' packets can reach the wire out
  // of order, and under sanitizer load one can arrive later than the
  // receiver's 50 ms jitter buffer waits for it and be dropped there. All
  // should arrive; a loss of a few is tolerated, corruption or duplicates not.
  constexpr std::size_t kAll = 2 * kPerThread;
  reader->WaitPackets(before + kAll, 5s);
  ASSERT_GE(reader->Count() - before, kAll - kAll / 50) << reader->Count() - before;
  auto packets = reader->Packets();
  std::map<std::uint16_t, int> seen;
  for (std::size_t i = before; i < packets.size(); ++i) {
    Rtp rtp = Parse(packets[i]);
    ASSERT_EQ(rtp.after_header, PayloadFor(rtp.seq, 500)) << rtp.seq;
    EXPECT_EQ(rtp.timestamp, TimestampFor(rtp.seq, 90000));
    EXPECT_EQ(rtp.ssrc, reader->Track()->Ssrc());
    ++seen[rtp.seq];
  }
  EXPECT_EQ(seen.size(), packets.size() - before);  // no packet twice
  for (const auto& [seq, n] : seen) EXPECT_EQ(n, 1) << seq;
  link.answerer.StopReaders();
}

// Packets written while a connection starts (its tracks added, the offer not
// yet made) hold no stream back: a packet that reaches the stack while the
// pipeline is still handing out its clock would carry the clock's absolute
// time and stall its whole stream for good. The window is short; four
// streams written to every 200 us over several connections hit it often.
TEST(TransportMediaTest, TracksWrittenWhileTheConnectionStartsAllArrive) {
  constexpr std::size_t kTracks = 4;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Pair link("busy-writer", "reader");
    ASSERT_NO_FATAL_FAILURE(link.Create());
    std::vector<std::unique_ptr<Writer>> writers;
    for (std::size_t i = 0; i < kTracks; ++i) {
      const bool video = i % 2 == 0;
      auto track =
          LocalTrack::Create(video ? "video" : "audio", video ? TestVideoCodec() : TestAudioCodec(),
                             "track" + std::to_string(i), "stream");
      std::string error;
      ASSERT_TRUE(link.offerer.pc->AddTrack(track, error)) << error;
      writers.push_back(std::make_unique<Writer>(track, video ? 96 : 111, 1, 200us));
    }
    ASSERT_NO_FATAL_FAILURE(Negotiate(link.offerer, link.answerer));
    for (std::size_t i = 0; i < kTracks; ++i) {
      auto reader = link.answerer.Reader(i);
      ASSERT_TRUE(reader) << link.answerer.TrackCount() << " of " << kTracks << " tracks arrived";
      EXPECT_TRUE(reader->WaitPackets(20)) << "track " << i << ": " << reader->Count();
    }
    writers.clear();
    link.answerer.StopReaders();
  }
}

// The answering side of a renegotiation stops sending its tracks first: its
// media stops, the remote's new media (of the same kind too) arrives, the
// data channel keeps flowing, and the track can be offered again later.
TEST(TransportMediaTest, RemoveSenderTracksBeforeAnsweringKeepsTheLink) {
  Pair link("x", "y");
  ASSERT_NO_FATAL_FAILURE(link.Create());
  Side& x = link.offerer;
  Side& y = link.answerer;
  auto x_video = LocalTrack::Create("video", TestVideoCodec(), "video", "x-stream");
  auto y_video = LocalTrack::Create("video", TestVideoCodec(), "video", "y-stream");
  auto y_audio = LocalTrack::Create("audio", TestAudioCodec(), "audio", "y-stream");
  ASSERT_TRUE(x_video && y_video && y_audio);
  std::string error;
  ASSERT_TRUE(x.pc->AddTrack(x_video, error)) << error;
  ASSERT_NO_FATAL_FAILURE(Negotiate(x, y));
  ASSERT_TRUE(y.WaitOpen());
  Writer x_writer(x_video, 96, 1000);
  Writer y_video_writer(y_video, 96, 20000);
  Writer y_audio_writer(y_audio, 111, 40000);
  auto y_reads_x = y.Reader(0);
  ASSERT_TRUE(y_reads_x);
  ASSERT_TRUE(y_reads_x->WaitPackets(10));

  // Y turns the link around: it offers its own tracks; X removes its
  // outgoing track before answering.
  ASSERT_TRUE(y.pc->AddTrack(y_video, error)) << error;
  ASSERT_TRUE(y.pc->AddTrack(y_audio, error)) << error;
  ASSERT_NO_FATAL_FAILURE(Negotiate(y, x, [&] { x.pc->RemoveSenderTracks(); }));
  EXPECT_EQ(x_video->ConnectionCount(), 0u);
  EXPECT_EQ(y_video->ConnectionCount(), 1u);

  for (const char* kind : {"video", "audio"}) {
    auto reader = x.ReaderOf(kind);
    ASSERT_TRUE(reader) << "Y's " << kind << " track reaches X";
    ASSERT_TRUE(reader->WaitPackets(10)) << kind;
    for (const auto& packet : reader->Packets()) {
      Rtp rtp = Parse(packet);
      ASSERT_EQ(rtp.after_header, PayloadFor(rtp.seq, 300)) << kind;
      EXPECT_EQ(rtp.ssrc, reader->Track()->Ssrc());
    }
  }

  // X's media has stopped although its writer goes on.
  std::this_thread::sleep_for(300ms);
  const std::size_t stopped_at = y_reads_x->Count();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(y_reads_x->Count(), stopped_at);

  ASSERT_TRUE(x.Send("x after the turn"));
  ASSERT_TRUE(y.Send("y after the turn"));
  EXPECT_TRUE(y.WaitMessage("x after the turn"));
  EXPECT_TRUE(x.WaitMessage("y after the turn"));

  // X offers its track again; Y removes its own before answering.
  ASSERT_TRUE(x.pc->AddTrack(x_video, error)) << error;
  EXPECT_FALSE(x.pc->AddTrack(x_video, error)) << "already sent";
  ASSERT_NO_FATAL_FAILURE(Negotiate(x, y, [&] { y.pc->RemoveSenderTracks(); }));
  EXPECT_EQ(y_video->ConnectionCount(), 0u);
  EXPECT_EQ(y_audio->ConnectionCount(), 0u);
  EXPECT_EQ(x_video->ConnectionCount(), 1u);
  // X's packets are numbered from 1000, Y's from 20000 on.
  auto x_packets_at_y = [&] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < y.TrackCount(); ++i) {
      for (const auto& packet : y.Reader(i)->Packets()) n += Parse(packet).seq < 20000 ? 1 : 0;
    }
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (x_packets_at_y() < stopped_at + 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(x_packets_at_y(), stopped_at + 10) << "X's media flows again";
  ASSERT_TRUE(x.Send("x after the second turn"));
  EXPECT_TRUE(y.WaitMessage("x after the second turn"));
  x.StopReaders();
  y.StopReaders();
}

TEST(TransportMediaTest, DeadlinesClosedConnectionsAndBadInput) {
  // Tracks that cannot be made.
  EXPECT_FALSE(LocalTrack::Create("data", TestVideoCodec(), "t", "s"));
  EXPECT_FALSE(LocalTrack::Create("audio", TestVideoCodec(), "t", "s"));
  RtpCodec no_rate = TestVideoCodec();
  no_rate.clock_rate = 0;
  EXPECT_FALSE(LocalTrack::Create("video", no_rate, "t", "s"));
  RtpCodec no_name = TestVideoCodec();
  no_name.mime_type = "video/";
  EXPECT_FALSE(LocalTrack::Create("video", no_name, "t", "s"));

  Pair link("deadline-a", "deadline-b");
  ASSERT_NO_FATAL_FAILURE(link.Create());
  auto track = LocalTrack::Create("video", TestVideoCodec(), "video", "stream");
  ASSERT_TRUE(track);
  std::string error;
  EXPECT_TRUE(track->WriteRtp(MakeRtp(96, 1, 1, 1, {1, 2, 3}), error)) << "on no connection";
  for (const Bytes& bad :
       {Bytes{}, Bytes(11, 0x80), Bytes(20, 0x00), Bytes{0x8f, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}}) {
    error.clear();
    EXPECT_FALSE(track->WriteRtp(bad, error)) << bad.size();
    EXPECT_NE(error.find("not an RTP packet"), std::string::npos) << error;
  }
  ASSERT_TRUE(link.offerer.pc->AddTrack(track, error)) << error;
  EXPECT_FALSE(link.offerer.pc->AddTrack(nullptr, error));
  ASSERT_NO_FATAL_FAILURE(Negotiate(link.offerer, link.answerer));
  ASSERT_TRUE(link.answerer.WaitOpen());

  // The receiving side reads by hand here.
  std::shared_ptr<RemoteTrack> remote;
  {
    Writer writer(track, 96);
    auto reader = link.answerer.Reader(0);
    ASSERT_TRUE(reader && reader->WaitPackets(3));
    remote = reader->Track();
    reader->Stop();
    ASSERT_TRUE(reader->WaitEnd());
  }
  // Drain what is queued, then nothing arrives.
  Bytes packet;
  while (remote->ReadRtp(packet, 300ms, error)) {
  }
  EXPECT_EQ(error, "deadline exceeded");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(remote->ReadRtp(packet, 250ms, error));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error, "deadline exceeded");
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 2s);

  // A reader waiting when the connection closes wakes at once.
  std::atomic<bool> done{false};
  std::string waiting_error;
  std::thread waiting([&] {
    Bytes p;
    EXPECT_FALSE(remote->ReadRtp(p, 30s, waiting_error));
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  const auto closing = std::chrono::steady_clock::now();
  link.answerer.pc->Close();
  waiting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 3s);
  EXPECT_EQ(waiting_error, "connection is closed");
  EXPECT_FALSE(remote->ReadRtp(packet, 10ms, error));
  EXPECT_EQ(error, "connection is closed");
  EXPECT_FALSE(remote->SendPictureLossIndication(error));

  // The sending side lets go of a closed connection's track.
  link.offerer.pc->Close();
  EXPECT_EQ(track->ConnectionCount(), 0u);
  EXPECT_TRUE(track->WriteRtp(MakeRtp(96, 2, 2, 1, {1}), error));
  EXPECT_FALSE(link.offerer.pc->AddTrack(track, error));
}

// ---- the media source tool as a child process ----

// A child process with its standard input and output on pipes; output lines
// are kept.
class ChildProcess {
 public:
  bool Start(const char* path, const std::vector<std::string>& args) {
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<char*> argv{const_cast<char*>(path)};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, path, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    if (rc != 0) return false;
    in_ = to_child[1];
    out_ = fdopen(from_child[0], "r");
    reader_ = std::thread([this] { Read(); });
    return true;
  }

  ~ChildProcess() {
    Stop(SIGTERM, 0s);
    if (reader_.joinable()) reader_.join();
    if (out_ != nullptr) fclose(out_);
  }

  // Ends the input, then sends `sig` unless the child ends by itself within
  // `grace`, then kills it after 5 more seconds. The exit status, or -1.
  int Stop(int sig, std::chrono::milliseconds grace = 3s) {
    if (in_ >= 0) {
      close(in_);
      in_ = -1;
    }
    if (pid_ <= 0) return status_;
    auto wait_for = [&](int tenths) {
      int status = 0;
      for (int i = 0; i < tenths; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) return std::optional<int>(status);
        std::this_thread::sleep_for(100ms);
      }
      return std::optional<int>();
    };
    std::optional<int> status = wait_for(static_cast<int>(grace.count() / 100));
    if (!status) {
      kill(pid_, sig);
      status = wait_for(50);
    }
    if (!status) {
      kill(pid_, SIGKILL);
      int raw = 0;
      waitpid(pid_, &raw, 0);
      status = raw;
    }
    pid_ = -1;
    status_ = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return status_;
  }

  void Send(const Json& message) {
    std::string line = DumpJson(message) + "\n";
    std::lock_guard lock(write_mu_);
    if (in_ < 0 || write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      ADD_FAILURE() << "cannot write to the child";
    }
  }

  // The first unclaimed output line `match` accepts (it is claimed), or
  // nullopt after the timeout.
  std::optional<std::string> Line(const std::function<bool(const std::string&)>& match,
                                  std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (match(*it)) {
          found = *it;
          lines_.erase(it);
          return true;
        }
      }
      return eof_;
    });
    return found;
  }
  std::optional<std::string> LineWith(const std::string& text,
                                      std::chrono::milliseconds timeout = 10s) {
    return Line([&](const std::string& line) { return line.find(text) != std::string::npos; },
                timeout);
  }
  // The first unclaimed JSON line of `type`.
  std::optional<Json> Next(const std::string& type, std::chrono::milliseconds timeout = 10s) {
    std::optional<std::string> line = Line(
        [&](const std::string& text) {
          std::optional<Json> message = ParseJson(text);
          std::string t;
          return message && ReadString(*message, "type", t) && t == type;
        },
        timeout);
    if (!line) return std::nullopt;
    return ParseJson(*line);
  }

  // Output JSON lines of type "candidate" go here instead of being kept.
  std::function<void(const std::string&)> on_candidate;

 private:
  void Read() {
    char* raw = nullptr;
    size_t cap = 0;
    ssize_t n = 0;
    while ((n = getline(&raw, &cap, out_)) > 0) {
      std::string line(raw, static_cast<std::size_t>(n));
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (on_candidate) {
        std::optional<Json> message = ParseJson(line);
        std::string type, text;
        if (message && ReadString(*message, "type", type) && type == "candidate" &&
            ReadString(*message, "candidate", text)) {
          on_candidate(text);
          continue;
        }
      }
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
      cv_.notify_all();
    }
    free(raw);
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int status_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
  std::thread reader_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// The receiving end of the tool's connection: answers its offer and reads
// both tracks.
class ToolPeer {
 public:
  // `send_candidate` hands a local candidate to the tool.
  void Create(std::function<void(const std::string&)> send_candidate) {
    PeerConnection::Callbacks cb;
    cb.on_local_candidate = std::move(send_candidate);
    cb.on_data_channel = [this](std::shared_ptr<DataChannel> arrived) {
      DataChannel::Callbacks ccb;
      ccb.on_open = [this] {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
      };
      arrived->SetCallbacks(std::move(ccb));
      std::lock_guard lock(mu_);
      channel_ = arrived;
    };
    cb.on_track = [this](std::shared_ptr<RemoteTrack> track) {
      auto reader = std::make_shared<TrackReader>();
      {
        std::lock_guard lock(mu_);
        readers_.push_back(reader);
        cv_.notify_all();
      }
      reader->Run(track);
    };
    std::string error;
    auto created = PeerConnection::Create(kLoopback, std::move(cb), "tool-peer", error);
    ASSERT_TRUE(created) << error;
    std::lock_guard lock(mu_);
    pc_ = std::move(created);
    for (const auto& candidate : early_) {
      EXPECT_TRUE(pc_->AddRemoteCandidate(candidate, error)) << error;
    }
    early_.clear();
  }

  // A candidate of the tool; held until the connection exists.
  void AddCandidate(const std::string& candidate) {
    std::lock_guard lock(mu_);
    if (!pc_) {
      early_.push_back(candidate);
      return;
    }
    std::string error;
    EXPECT_TRUE(pc_->AddRemoteCandidate(candidate, error)) << error;
  }

  // Applies the offer and returns the answer, sent with `send_answer` before
  // it is set locally.
  void Answer(const std::string& offer,
              const std::function<void(const std::string&)>& send_answer) {
    std::string answer, error;
    ASSERT_TRUE(pc_->SetRemoteDescription("offer", offer, error)) << error;
    ASSERT_TRUE(pc_->CreateAnswer(answer, error)) << error;
    send_answer(answer);
    ASSERT_TRUE(pc_->SetLocalDescription("answer", answer, error)) << error;
  }

  // Waits for the channel and both tracks; checks the codecs and that
  // packets flow. Returns the video reader.
  std::shared_ptr<TrackReader> ExpectChannelAndMedia() {
    {
      std::unique_lock lock(mu_);
      EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return open_ && readers_.size() == 2; }));
      if (!open_ || readers_.size() != 2) return nullptr;
      EXPECT_EQ(channel_->Label(), "data");
    }
    std::shared_ptr<TrackReader> video;
    std::set<std::string> codecs;
    for (auto& reader : Readers()) {
      EXPECT_TRUE(reader->WaitPackets(10));
      codecs.insert(reader->Track()->Codec().mime_type);
      if (reader->Track()->Kind() == "video") video = reader;
    }
    EXPECT_EQ(codecs, (std::set<std::string>{"video/VP8", "audio/OPUS"}));
    return video;
  }

  void SendText(const std::string& text) {
    std::string error;
    EXPECT_TRUE(channel_->Send(Bytes(text.begin(), text.end()), false, error)) << error;
  }

  // Sends a PLI on the video track and waits for a key frame to follow.
  void ExpectKeyFrameAfterRequest(const std::shared_ptr<TrackReader>& video,
                                  const std::function<void()>& check_request_seen) {
    auto key_frames = [&] {
      int n = 0;
      for (const auto& packet : video->Packets()) n += IsKeyFrame(packet) ? 1 : 0;
      return n;
    };
    const int before = key_frames();
    std::string error;
    ASSERT_TRUE(video->Track()->SendPictureLossIndication(error)) << error;
    check_request_seen();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (key_frames() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(key_frames(), before) << "a key frame followed the request";
  }

  void Close() {
    for (auto& reader : Readers()) reader->Stop();
    std::unique_ptr<PeerConnection> pc;
    {
      std::lock_guard lock(mu_);
      pc = std::move(pc_);
    }
    if (pc) pc->Close();
  }
  ~ToolPeer() { Close(); }

 private:
  std::vector<std::shared_ptr<TrackReader>> Readers() {
    std::lock_guard lock(mu_);
    return readers_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<PeerConnection> pc_;
  std::vector<std::string> early_;
  std::shared_ptr<DataChannel> channel_;
  std::vector<std::shared_ptr<TrackReader>> readers_;
  bool open_ = false;
};

TEST(TransportMediaTest, MediaSourceToolOffersChannelAndTracksAndLogsKeyFrameRequests) {
  ChildProcess tool;
  ToolPeer peer;
  tool.on_candidate = [&peer](const std::string& candidate) { peer.AddCandidate(candidate); };
  ASSERT_TRUE(tool.Start(NAVO_MEDIASRC, {"--key-frame-distance", "100000"}));
  auto offer = tool.Next("offer");
  ASSERT_TRUE(offer) << "the tool offers";
  std::string offer_sdp;
  ASSERT_TRUE(ReadString(*offer, "sdp", offer_sdp));
  for (const char* line : {"m=video", "m=audio", "m=application", "VP8/90000", "OPUS/48000/2"}) {
    EXPECT_NE(offer_sdp.find(line), std::string::npos) << line;
  }
  ASSERT_NO_FATAL_FAILURE(peer.Create([&tool](const std::string& candidate) {
    tool.Send({{"type", "candidate"}, {"candidate", candidate}});
  }));
  ASSERT_NO_FATAL_FAILURE(peer.Answer(offer_sdp, [&tool](const std::string& answer) {
    tool.Send({{"type", "answer"}, {"sdp", answer}});
  }));
  auto video = peer.ExpectChannelAndMedia();
  ASSERT_TRUE(video);
  EXPECT_TRUE(tool.Next("open")) << "the tool saw its channel open";
  peer.SendText("hi");
  auto message = tool.Next("message");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->value("text", ""), "hi");
  peer.ExpectKeyFrameAfterRequest(video, [&] {
    auto request = tool.Next("keyframe-request");
    ASSERT_TRUE(request) << "the tool reports the request";
    EXPECT_EQ(request->value("kind", ""), "video");
  });
  peer.Close();
  EXPECT_EQ(tool.Stop(SIGTERM), 0) << "the tool ends at the end of its input";
}

// The tool registers at the development signaling server and connects to a
// given peer id with the agents' signaling messages.
TEST(TransportMediaTest, MediaSourceToolConnectsThroughTheSignalingServer) {
  ChildProcess server;
  ASSERT_TRUE(server.Start(
      NAVO_DEVSERVER, {"--overlay-listen", "127.0.0.1:0", "--signaling-listen", "127.0.0.1:0"}));
  auto listening = server.LineWith("signaling server listening on ");
  ASSERT_TRUE(listening);
  const std::string url = "ws://" + listening->substr(listening->rfind(' ') + 1) + "/";

  const std::string self = "sink;1700000000000000";
  WebSocketClient ws;
  std::string error;
  ASSERT_TRUE(ws.Dial(url, error, 5)) << error;
  ASSERT_TRUE(ws.SendText(DumpJson(Json{{"action", "hello"}, {"peer-id", self}}), error));
  // Bound once a message to ourselves comes back.
  ASSERT_TRUE(ws.SendText(DumpJson(Json{{"toid", self}, {"type", "probe"}}), error));
  bool timed_out = false;
  ASSERT_TRUE(ws.ReadMessageFor(5s, error, timed_out)) << error;

  ChildProcess tool;
  ASSERT_TRUE(tool.Start(NAVO_MEDIASRC, {"--signal", url, "--id", "mediasrc", "--to", self,
                                         "--key-frame-distance", "100000"}));
  std::optional<Json> offer;
  while (!offer) {
    auto frame = ws.ReadMessageFor(10s, error, timed_out);
    ASSERT_TRUE(frame) << "no offer: " << error;
    auto message = ParseJson(*frame);
    if (message && message->value("type", "") == "offer") offer = message;
  }
  const std::string tool_id = offer->value("fromid", "");
  EXPECT_TRUE(tool_id.starts_with("mediasrc;")) << tool_id;
  EXPECT_EQ(offer->value("toid", ""), self);
  EXPECT_EQ(offer->value("fromticketid", "?"), "");
  ASSERT_TRUE(offer->contains("sdp") && (*offer)["sdp"].is_object());
  EXPECT_EQ((*offer)["sdp"].value("type", ""), "offer");
  const std::string offer_sdp = (*offer)["sdp"].value("sdp", "");

  ToolPeer peer;
  std::atomic<bool> stop{false};
  std::thread candidates([&] {
    while (!stop.load()) {
      std::string read_error;
      bool idle = false;
      auto frame = ws.ReadMessageFor(100ms, read_error, idle);
      if (!frame) {
        if (idle) continue;
        return;
      }
      auto message = ParseJson(*frame);
      if (message && message->value("type", "") == "candidate" &&
          message->value("fromid", "") == tool_id) {
        peer.AddCandidate(message->value("candidate", ""));
      }
    }
  });
  auto send = [&](const Json& message) {
    std::string send_error;
    EXPECT_TRUE(ws.SendText(DumpJson(message), send_error)) << send_error;
  };
  ASSERT_NO_FATAL_FAILURE(peer.Create([&](const std::string& candidate) {
    send({{"fromid", self}, {"toid", tool_id}, {"candidate", candidate}, {"type", "candidate"}});
  }));
  ASSERT_NO_FATAL_FAILURE(peer.Answer(offer_sdp, [&](const std::string& answer) {
    send({{"fromid", self},
          {"toid", tool_id},
          {"fromticketid", ""},
          {"sdp", {{"type", "answer"}, {"sdp", answer}}},
          {"type", "answer"}});
  }));
  auto video = peer.ExpectChannelAndMedia();
  ASSERT_TRUE(video);
  peer.ExpectKeyFrameAfterRequest(video, [&] {
    EXPECT_TRUE(tool.LineWith("key-frame request for the video track"))
        << "the tool logs the request";
  });
  // The tool ends when its connection closes.
  peer.Close();
  EXPECT_EQ(tool.Stop(SIGKILL), 0);
  stop = true;
  candidates.join();
}

}  // namespace
}  // namespace navo::transport
