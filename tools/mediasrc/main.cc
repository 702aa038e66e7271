// navo-mediasrc: a WebRTC media source for tests and demos. It encodes a
// test picture (VP8) and a test tone (Opus) at a low bit rate and offers one
// connection with a data channel "data", one video and one audio track. It
// logs every key-frame request that reaches it and makes a key frame for
// each video request.
//
// Two ways to reach the far side:
//   stdio (default): signaling as JSON lines. Standard output carries
//     {"type":"offer"|"answer","sdp":...} and {"type":"candidate",
//     "candidate":...} plus event lines ({"type":"state"|"open"|"message"|
//     "track"|"keyframe-request",...}); standard input takes
//     {"type":"answer"|"offer","sdp":...} and {"type":"candidate",
//     "candidate":...}. Ends at the end of its input.
//   --signal URL --to PEER: registers at a signaling server under --id and
//     connects to peer PEER like a parent member would. Runs until SIGINT or
//     SIGTERM, or until the connection ends.
//
// --rtp-log FILE writes one line per RTP packet written into either track
// (see rtp_log.h), flushed as written, so a test can match what arrives at
// the far end of a path against what was sent, and a benchmark can time it.
#include <signal.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "links/transport/peer_connection.h"
#include "media_source.h"
#include "peer_signal.h"
#include "rtp_log.h"
#include "support/json.h"
#include "support/logger.h"
#include "support/task_runner.h"

namespace {

using namespace std::chrono_literals;
using navo::Json;
using navo::transport::DataChannel;
using navo::transport::PeerConnection;
using navo::transport::RemoteTrack;

// Printed to standard output with exit code 0 for -h or --help, and to standard error after the
// parse error with exit code 2.
constexpr const char* kUsage =
    "usage: navo-mediasrc [--signal ws://HOST:PORT --to PEER_ID [--id ID]]\n"
    "                     [--address IP] [--stun stun:HOST:PORT] [--key-frame-distance N]\n"
    "                     [--video-bitrate BPS] [--audio-bitrate BPS] [--video-pattern NAME]\n"
    "                     [--rtp-log FILE]\n"
    "                     [--log-level 0-2]\n"
    "  (no --signal)          signaling as JSON lines on standard input and output\n"
    "  --signal URL           register at this signaling server (ws:// or wss://)\n"
    "  --to PEER_ID           the full peer id to connect to (with --signal)\n"
    "  --id ID                own peer id (default mediasrc); \";<start time>\" is added\n"
    "                         when it has no \";\"\n"
    "  --address IP           gather ICE candidates on this address only (default 127.0.0.1;\n"
    "                         \"any\" for every interface)\n"
    "  --stun URL             STUN server (default none)\n"
    "  --key-frame-distance N frames between unrequested key frames (default: encoder's)\n"
    "  --video-pattern NAME   videotestsrc pattern of the picture (default ball, which the\n"
    "                         encoder makes far less than its bit rate of; snow fills it)\n"
    "  --rtp-log FILE         write one line per RTP packet sent, both tracks, flushed as\n"
    "                         written: <video|audio> <seq> <timestamp> <payload-hash>\n"
    "                         <wall-us>, the hash a 64-bit FNV-1a (16 hex digits) of the\n"
    "                         RTP payload, wall-us the wall clock (CLOCK_REALTIME, us)\n"
    "                         just before the packet is written into its track\n"
    "  -h, --help             this text\n";

// An empty signal_url selects stdio mode; an address of "any" leaves the ICE host addresses unset.
struct Options {
  std::string signal_url;
  std::string to;
  std::string id = "mediasrc";
  std::string address = "127.0.0.1";
  std::string stun;
  std::string rtp_log;
  navo::mediasrc::MediaSourceOptions media;
  int log_level = navo::INFO;
};

// The whole text must be a number: "15x" fails because from_chars stops before the 'x', and an
// empty text fails as well. "-3" parses here and is refused by the caller.
bool ParseInt(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Walks argv once. A repeated option keeps its last value, and the first bad option ends parsing
// with `error` set. Help options are not known here, because main handles them before calling
// this.
bool ParseArgs(int argc, char** argv, Options& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Advances i past the value so the value is not read as an option; "--to" as the last argument
    // fails with "--to needs a value".
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = std::string(arg) + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    auto number = [&](int& out) {
      std::string text;
      if (!value(text)) return false;
      // Negative numbers are refused, so "--video-bitrate -1" fails, while 0 passes, and for
      // --key-frame-distance 0 keeps the encoder's default.
      if (!ParseInt(text, out) || out < 0) {
        error = std::string(arg) + " needs a number";
        return false;
      }
      return true;
    };
    bool ok = true;
    if (arg == "--signal") {
      ok = value(options.signal_url);
    } else if (arg == "--to") {
      ok = value(options.to);
    } else if (arg == "--id") {
      ok = value(options.id);
    } else if (arg == "--address") {
      ok = value(options.address);
    } else if (arg == "--stun") {
      ok = value(options.stun);
    } else if (arg == "--key-frame-distance") {
      ok = number(options.media.key_frame_distance);
    } else if (arg == "--video-bitrate") {
      ok = number(options.media.video_bitrate);
    } else if (arg == "--audio-bitrate") {
      ok = number(options.media.audio_bitrate);
    } else if (arg == "--video-pattern") {
      ok = value(options.media.video_pattern);
      // It goes into a pipeline description: a bare name only.
      if (ok && (options.media.video_pattern.empty() ||
                 options.media.video_pattern.find_first_not_of(
                     "abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos)) {
        // "snow" passes, while "ball ! fakesink" fails on its spaces and '!', as does an empty
        // name or one with upper-case letters.
        error = "--video-pattern needs a pattern name";
        return false;
      }
    } else if (arg == "--rtp-log") {
      ok = value(options.rtp_log);
    } else if (arg == "--log-level") {
      ok = number(options.log_level);
    } else {
      error = "unknown option " + std::string(arg);
      return false;
    }
    if (!ok) return false;
  }
  // --to without --signal is accepted and has no effect, since stdio mode never reads it.
  if (!options.signal_url.empty() && options.to.empty()) {
    error = "--signal needs --to";
    return false;
  }
  return true;
}

// Set by the SIGINT/SIGTERM handler and at the end of main; both the main loop and every
// DrainTrack loop poll it.
std::atomic<bool> g_stop{false};

// Where descriptions and candidates go, and where events are reported.
class Channel {
 public:
  virtual ~Channel() = default;
  // In stdio mode these lines go to the far side; in signal mode they are wrapped into frames
  // addressed to the peer.
  virtual void SendDescription(const std::string& type, const std::string& sdp) = 0;
  virtual void SendCandidate(const std::string& candidate) = 0;
  virtual void Report(const Json& event) = 0;
  // The next inbound message as {"type", "sdp"} or {"type", "candidate"};
  // nullopt at the end (or after a second without anything: `idle` set).
  virtual std::optional<Json> Next(bool& idle) = 0;
};

// Serves as both the outbound and the inbound side over one process's standard streams.
class StdioChannel : public Channel {
 public:
  void SendDescription(const std::string& type, const std::string& sdp) override {
    Emit({{"type", type}, {"sdp", sdp}});
  }
  void SendCandidate(const std::string& candidate) override {
    Emit({{"type", "candidate"}, {"candidate", candidate}});
  }
  void Report(const Json& event) override { Emit(event); }
  // Blocks until a line that parses as JSON arrives and skips every other line. `idle` is never
  // set, so the main loop ends at the end of input.
  std::optional<Json> Next(bool& idle) override {
    idle = false;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (auto message = navo::ParseJson(line)) return message;
    }
    return std::nullopt;
  }

 private:
  // Called from main and from the connection's callbacks; the lock keeps lines whole, and endl
  // flushes each line so a reader sees it at once.
  void Emit(const Json& message) {
    std::lock_guard lock(mu_);
    std::cout << navo::DumpJson(message) << std::endl;
  }
  std::mutex mu_;
};

// Converts the server's frames to the shape StdioChannel reads. Descriptions arrive nested as
// {"sdp":{"type","sdp"}} and are flattened to {"type","sdp"}.
class SignalChannel : public Channel {
 public:
  SignalChannel(std::string self, std::string to) : signal_(std::move(self), std::move(to)) {}

  bool Start(const std::string& url, std::string& error) { return signal_.Start(url, error); }
  void SendDescription(const std::string& type, const std::string& sdp) override {
    signal_.SendDescription(type, sdp);
    navo::Println(navo::WORK, "send", type, "to", signal_.Peer());
  }
  void SendCandidate(const std::string& candidate) override { signal_.SendCandidate(candidate); }
  // Events are logged rather than sent to the peer. Key-frame requests log at WORK level and the
  // rest at INFO.
  void Report(const Json& event) override {
    navo::Println(event.value("type", "") == "keyframe-request" ? navo::WORK : navo::INFO, "event",
                  event);
  }
  std::optional<Json> Next(bool& idle) override {
    bool ended = false;
    std::optional<Json> message = signal_.Next(ended);
    // Idle only on a timeout: no message and a connection that has not ended.
    idle = !message && !ended;
    if (!message) return std::nullopt;
    std::string type, from;
    // An empty object rather than nullopt, so the main loop skips the frame instead of ending.
    // Frames PeerSignal marks as addressed elsewhere arrive here empty too and land on this line.
    if (!navo::ReadString(*message, "type", type)) return Json::object();
    navo::ReadString(*message, "fromid", from);
    // The peer is fixed from --to, so a frame from any other sender, or one with no "fromid", is
    // skipped.
    if (from != signal_.Peer()) return Json::object();  // not for this connection
    if (type == "candidate") {
      std::string candidate;
      navo::ReadString(*message, "candidate", candidate);
      return Json{{"type", type}, {"candidate", candidate}};
    }
    if (type == "offer" || type == "answer") {
      std::string sdp;
      // If "sdp" is missing or not an object, an empty sdp is passed on and SetRemoteDescription
      // decides.
      if (auto inner = navo::FindKey(*message, "sdp"); inner && inner->is_object()) {
        navo::ReadString(*inner, "sdp", sdp);
      }
      navo::Println(navo::WORK, "receive", type, "from", from);
      return Json{{"type", type}, {"sdp", sdp}};
    }
    return Json::object();
  }

 private:
  navo::mediasrc::PeerSignal signal_;
};

// Reads an incoming track to its end so it does not pile up; reports it.
void DrainTrack(std::shared_ptr<RemoteTrack> track, Channel* channel) {
  auto codec = track->Codec();
  channel->Report({{"type", "track"}, {"kind", track->Kind()}, {"codec", codec.mime_type}});
  std::vector<std::uint8_t> packet;
  std::string error;
  while (!g_stop.load()) {
    if (!track->ReadRtp(packet, 1s, error) && error != "deadline exceeded") break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  // Help is looked for before parsing, so "-h" wins even when it follows an invalid option.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "-h" || std::string_view(argv[i]) == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (!ParseArgs(argc, argv, options, error)) {
    std::fprintf(stderr, "navo-mediasrc: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  const bool stdio = options.signal_url.empty();
  navo::log::LEVEL = options.log_level;
  navo::log::StdoutLog = !stdio;  // in stdio mode standard output carries the signaling
  navo::log::LogInit();
  // With SIGPIPE ignored, a write to a closed pipe or socket returns an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction stop {};
  // The handler only sets the flag; the loops notice it on their next check.
  stop.sa_handler = [](int) { g_stop = true; };
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);

  std::unique_ptr<Channel> channel;
  if (stdio) {
    channel = std::make_unique<StdioChannel>();
  } else {
    // "mediasrc" becomes "mediasrc;" followed by the microseconds since the epoch, so each run
    // registers under its own id. An --id that already has a ';' is used unchanged.
    std::string self = options.id;
    if (self.find(';') == std::string::npos) {
      self += ";" + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    }
    auto signal_channel = std::make_unique<SignalChannel>(self, options.to);
    if (!signal_channel->Start(options.signal_url, error)) {
      navo::Println(navo::ERROR, "signal server error :", error);
      return 1;
    }
    navo::Println(navo::INFO, "registered as", self, "at", options.signal_url);
    channel = std::move(signal_channel);
  }

  // The lambda shares ownership of the log, so it stays open while the media source's sinks hold
  // on_packet. Without --rtp-log, on_packet stays empty and OnSample skips it.
  auto rtp_log = std::make_shared<navo::mediasrc::RtpLog>();
  if (!options.rtp_log.empty()) {
    if (!rtp_log->Open(options.rtp_log)) {
      navo::Println(navo::ERROR, "cannot open the RTP log", options.rtp_log);
      return 1;
    }
    options.media.on_packet = [rtp_log](const std::string& kind,
                                        std::span<const std::uint8_t> packet) {
      rtp_log->Append(kind, packet);
    };
  }
  auto source = navo::mediasrc::MediaSource::Start(options.media, error);
  if (!source) {
    navo::Println(navo::ERROR, "media source:", error);
    channel->Report({{"type", "error"}, {"error", error}});
    return 1;
  }
  // The callbacks hold a raw pointer. This works because channel was declared before source and pc
  // and is destroyed after them, as `ended` also outlives pc for on_state_change.
  Channel* out = channel.get();
  // Set before the tracks are added to the connection, as MediaSource requires.
  source->SetOnKeyFrameRequest([out](const std::string& kind) {
    navo::Println(navo::WORK, "key-frame request for the", kind, "track");
    out->Report({{"type", "keyframe-request"}, {"kind", kind}});
  });

  std::atomic<bool> ended{false};
  PeerConnection::Callbacks callbacks;
  callbacks.on_local_candidate = [out](const std::string& c) { out->SendCandidate(c); };
  // Only signal mode ends on failed or closed. In stdio mode such states are reported and the loop
  // runs until the end of input.
  callbacks.on_state_change = [out, &ended, stdio](const std::string& state) {
    out->Report({{"type", "state"}, {"state", state}});
    if (!stdio && (state == "failed" || state == "closed")) ended = true;
  };
  callbacks.on_track = [out](std::shared_ptr<RemoteTrack> track) { DrainTrack(track, out); };
  navo::transport::IceSettings ice;
  ice.stun_url = options.stun;
  // "any" leaves host_addresses empty, which the usage text describes as every interface.
  if (options.address != "any") ice.host_addresses = {options.address};
  auto pc = PeerConnection::Create(ice, std::move(callbacks), "mediasrc", error);
  if (!pc) {
    channel->Report({{"type", "error"}, {"error", error}});
    return 1;
  }
  DataChannel::Callbacks data_callbacks;
  data_callbacks.on_open = [out] { out->Report({{"type", "open"}}); };
  data_callbacks.on_message = [out](std::vector<std::uint8_t> data, bool binary) {
    Json event{{"type", "message"}, {"size", data.size()}, {"binary", binary}};
    if (!binary) event["text"] = std::string(data.begin(), data.end());
    out->Report(event);
  };
  // The data channel and both tracks are added before CreateOffer, so the first offer carries all
  // three.
  auto data = pc->CreateDataChannel("data", std::move(data_callbacks), error);
  std::string offer;
  if (!data || !pc->AddTrack(source->Video(), error) || !pc->AddTrack(source->Audio(), error) ||
      !pc->CreateOffer(offer, error)) {
    channel->Report({{"type", "error"}, {"error", error}});
    return 1;
  }
  // This side always makes the first offer; the far side answers, and may later send offers of its
  // own.
  channel->SendDescription("offer", offer);

  while (!g_stop.load() && !ended.load()) {
    bool idle = false;
    std::optional<Json> message = channel->Next(idle);
    if (!message) {
      // A signal-mode timeout: loop again so g_stop and `ended` are checked about once a second.
      if (idle) continue;
      break;
    }
    std::string type, text;
    // Empty objects from SignalChannel, and lines without a text "type", are skipped here.
    if (!navo::ReadString(*message, "type", type)) continue;
    bool ok = true;
    if (type == "answer") {
      navo::ReadString(*message, "sdp", text);
      ok = pc->SetRemoteDescription("answer", text, error);
    } else if (type == "offer") {
      // The far side renegotiates (adds its own media): answer it and keep
      // sending.
      std::string answer;
      navo::ReadString(*message, "sdp", text);
      ok = pc->SetRemoteDescription("offer", text, error) && pc->CreateAnswer(answer, error);
      if (ok) {
        channel->SendDescription("answer", answer);
        ok = pc->SetLocalDescription("answer", answer, error);
      }
    } else if (type == "candidate") {
      navo::ReadString(*message, "candidate", text);
      ok = pc->AddRemoteCandidate(text, error);
    }
    // A refused message is reported and the loop goes on; it does not end the program.
    if (!ok) {
      navo::Println(navo::ERROR, "signaling", type, "refused:", error);
      channel->Report({{"type", "error"}, {"error", error}});
    }
  }
  // Makes the DrainTrack loops stop within about a second, then the connection is closed.
  g_stop = true;
  pc->Close();
  navo::Println(navo::INFO, "media source ends; packets written: video",
                source->PacketsWritten("video"), "audio", source->PacketsWritten("audio"),
                "key-frame requests", source->KeyFrameRequests());
  return 0;
}
