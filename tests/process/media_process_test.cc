// Media paths between real processes through navo-devserver's signaling
// server on loopback: navo-mediasrc sends a VP8 and an Opus track, and
// media_sink writes what arrives. Both keep an RTP log (one line per packet:
// kind, sequence number, timestamp, payload hash), and a path is shown
// sound when the packets at its end are packets the source sent, unchanged.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "harness.h"

using namespace navo::test;
using namespace std::chrono_literals;

namespace {

// One line of an RTP log.
struct RtpLogEntry {
  std::string kind;  // "video" or "audio"
  std::uint32_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::string hash;

  auto Key() const { return std::tie(kind, sequence, timestamp, hash); }
  bool operator<(const RtpLogEntry& other) const { return Key() < other.Key(); }
};

// The complete lines of the log at `path` (a line still being written is
// left out); empty when the file does not exist yet.
std::vector<RtpLogEntry> ReadRtpLog(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<RtpLogEntry> entries;
  std::string line;
  while (std::getline(text, line)) {
    if (text.eof()) break;  // no newline yet
    std::istringstream fields(line);
    RtpLogEntry entry;
    if (fields >> entry.kind >> entry.sequence >> entry.timestamp >> entry.hash) {
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

// How the packets logged at the end of a path compare with the source's log.
struct PacketMatch {
  std::map<std::string, std::size_t> matched;  // per kind: sink packets the source sent
  std::vector<RtpLogEntry> foreign;            // sink packets the source never sent
  std::size_t Matched(const std::string& kind) const {
    auto it = matched.find(kind);
    return it == matched.end() ? 0 : it->second;
  }
};

PacketMatch MatchedPackets(const std::vector<RtpLogEntry>& source,
                           const std::vector<RtpLogEntry>& sink) {
  const std::set<RtpLogEntry> sent(source.begin(), source.end());
  PacketMatch match;
  for (const auto& entry : sink) {
    if (sent.count(entry) != 0) {
      ++match.matched[entry.kind];
    } else {
      match.foreign.push_back(entry);
    }
  }
  return match;
}

std::string Describe(const PacketMatch& match) {
  std::string text = "matched video " + std::to_string(match.Matched("video")) + ", audio " +
                     std::to_string(match.Matched("audio")) + ", foreign " +
                     std::to_string(match.foreign.size());
  for (std::size_t i = 0; i < match.foreign.size() && i < 5; ++i) {
    const auto& e = match.foreign[i];
    text += "\n  foreign: " + e.kind + " " + std::to_string(e.sequence) + " " +
            std::to_string(e.timestamp) + " " + e.hash;
  }
  return text;
}

class MediaProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Start({}, error)) << error;
  }

  // navo-mediasrc registered as `id`, offering to `to`, logging what it
  // sends to `rtp_log`.
  void StartMediaSource(ChildProcess& process, const std::string& id, const std::string& to,
                        const std::string& rtp_log) {
    std::string error;
    ASSERT_TRUE(process.Start(NAVO_MEDIASRC_PATH,
                              SpawnOptions{{"--signal", server_.signaling_url(), "--to", to, "--id",
                                            id, "--rtp-log", rtp_log, "--log-level", "1"},
                                           {},
                                           "",
                                           ""},
                              error))
        << error;
    ASSERT_TRUE(process.WaitForLine("send offer to " + to, 20s)) << process.Output();
  }

  // media_sink registered as `id`: a child offering to agent `to`, or with
  // `answer` waiting for an offer from `to`. Logs what arrives to `rtp_log`.
  void StartMediaSink(ChildProcess& process, const std::string& id, const std::string& to,
                      const std::string& rtp_log, bool answer) {
    std::vector<std::string> args{
        "--signal", server_.signaling_url(), "--id", id, "--to", to, "--rtp-log", rtp_log};
    if (answer) args.push_back("--answer");
    std::string error;
    ASSERT_TRUE(process.Start(NAVO_MEDIA_SINK_PATH, SpawnOptions{args, {}, "", ""}, error))
        << error;
  }

  // Waits until the sink has logged at least `count` packets of each kind
  // that the source sent; the last comparison.
  PacketMatch WaitForPackets(const std::string& source_log, const std::string& sink_log,
                             std::size_t count, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // The sink's log first: the source logs a packet before sending it, so
      // everything the sink has logged is then in the source's log.
      std::vector<RtpLogEntry> received = ReadRtpLog(sink_log);
      PacketMatch match = MatchedPackets(ReadRtpLog(source_log), received);
      if ((match.Matched("video") >= count && match.Matched("audio") >= count) ||
          std::chrono::steady_clock::now() > deadline) {
        return match;
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  DevServer server_;
  TempDir dir_;
};

}  // namespace

TEST_F(MediaProcessTest, SourceToSinkDeliversBothTracksUnchanged) {
  ChildProcess sink, source;
  const std::string sink_id = "sink;1", source_id = "mediasrc;1";
  const std::string sink_log = dir_.File("sink.log"), source_log = dir_.File("source.log");
  ASSERT_NO_FATAL_FAILURE(StartMediaSink(sink, sink_id, source_id, sink_log, /*answer=*/true));
  ASSERT_NO_FATAL_FAILURE(StartMediaSource(source, source_id, sink_id, source_log));
  ASSERT_TRUE(sink.WaitForLine("OPEN", 20s)) << sink.Output() << "\n----\n" << source.Output();
  EXPECT_TRUE(sink.WaitForLine("TRACK video", 20s)) << sink.Output();
  EXPECT_TRUE(sink.WaitForLine("TRACK audio", 20s)) << sink.Output();

  PacketMatch match = WaitForPackets(source_log, sink_log, 50, 30s);
  EXPECT_GE(match.Matched("video"), 50u) << Describe(match);
  EXPECT_GE(match.Matched("audio"), 50u) << Describe(match);
  // Every packet that arrived is one the source sent, byte for byte in its
  // payload and with its sequence number and timestamp.
  EXPECT_TRUE(match.foreign.empty()) << Describe(match);

  // The sink stops on SIGTERM with status 0.
  ASSERT_TRUE(sink.Signal(SIGTERM));
  EXPECT_EQ(sink.Wait(10s), 0) << sink.Output();
}
