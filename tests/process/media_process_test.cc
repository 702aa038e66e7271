// Media paths between real processes through navo-devserver's signaling
// server on loopback: navo-mediasrc sends a VP8 and an Opus track, and
// media_sink writes what arrives. Both keep an RTP log (one line per packet:
// kind, sequence number, timestamp, payload hash), and a path is shown
// sound when the packets at its end are packets the source sent, unchanged.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "harness.h"

using navo::Json;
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
  std::map<std::string, std::size_t> sent;     // per kind: packets in the source's log
  std::map<std::string, std::size_t> matched;  // per kind: sink packets the source sent
  std::vector<RtpLogEntry> foreign;            // sink packets the source never sent
  std::size_t Matched(const std::string& kind) const { return Count(matched, kind); }
  std::size_t Sent(const std::string& kind) const { return Count(sent, kind); }
  static std::size_t Count(const std::map<std::string, std::size_t>& counts,
                           const std::string& kind) {
    auto it = counts.find(kind);
    return it == counts.end() ? 0 : it->second;
  }
};

PacketMatch MatchedPackets(const std::vector<RtpLogEntry>& source,
                           const std::vector<RtpLogEntry>& sink) {
  const std::set<RtpLogEntry> sent(source.begin(), source.end());
  PacketMatch match;
  for (const auto& entry : source) ++match.sent[entry.kind];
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
                     std::to_string(match.foreign.size()) + "; sent video " +
                     std::to_string(match.Sent("video")) + ", audio " +
                     std::to_string(match.Sent("audio"));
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
                                           KeptOutputPath("source")},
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
    ASSERT_TRUE(process.Start(NAVO_MEDIA_SINK_PATH,
                              SpawnOptions{args, {}, "", KeptOutputPath("sink")}, error))
        << error;
  }

  // Waits until the sink has logged at least `video` and `audio` packets
  // that the source sent; the last comparison.
  PacketMatch WaitForPackets(const std::string& source_log, const std::string& sink_log,
                             std::size_t video, std::size_t audio, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // The sink's log first: the source logs a packet before sending it, so
      // everything the sink has logged is then in the source's log.
      std::vector<RtpLogEntry> received = ReadRtpLog(sink_log);
      PacketMatch match = MatchedPackets(ReadRtpLog(source_log), received);
      if ((match.Matched("video") >= video && match.Matched("audio") >= audio) ||
          std::chrono::steady_clock::now() > deadline) {
        return match;
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  // One navo-peer process with a configuration folder of its own; `peer`
  // is merged into its peerconfig.json. Returns its full peer id, read from
  // its "Peer Id :" line.
  std::string StartAgent(ChildProcess& process, const std::string& id,
                         const std::vector<std::string>& args, const Json& peer = Json::object()) {
    const std::string folder = dir_.File(id);
    std::filesystem::create_directories(folder);
    Json client = {{"OVERLAY_SERVER_ADDR", server_.overlay_url()},
                   {"SIGNALING_SERVER_ADDR", server_.signaling_url()},
                   {"ICE_HOST_ADDRESSES", Json::array({"127.0.0.1"})}};
    Json config = {{"PEER_ESTAB_TIMEOUT", 2},
                   {"RETRY_OVERLAY_JOIN_INTERVAL", 2},
                   {"RETRY_OVERLAY_RECOVERY_INTERVAL", 2}};
    config.update(peer);
    std::ofstream(folder + "/clientconfig.json") << navo::DumpJson(client);
    std::ofstream(folder + "/peerconfig.json") << navo::DumpJson(config);
    std::vector<std::string> all{"-id", id};
    all.insert(all.end(), args.begin(), args.end());
    // The agent makes its own folder the current one: the path is absolute.
    all.insert(all.end(), {"-cp", folder});
    std::string error;
    EXPECT_TRUE(process.Start(NAVO_PEER_PATH, SpawnOptions{all, {}, "", KeptOutputPath(id)}, error))
        << error;
    auto m = process.WaitForMatch(std::regex(R"(Peer Id : (\S+))"), 20s);
    EXPECT_TRUE(m) << process.Output();
    return m ? (*m)[1] : "";
  }

  // The owner of an overlay titled kTitle with at most `maxPrimary` children.
  std::string StartOwner(ChildProcess& process, std::int64_t maxPrimary) {
    std::string id = StartAgent(process, "owner", {"-c", "-t", kTitle},
                                {{"MAX_PRIMARY_CONNECTION", maxPrimary}});
    EXPECT_TRUE(process.WaitForLine("Report Overlay resp", 30s)) << process.Output();
    return id;
  }

  // A member joining kTitle; returns once its first primary link is made.
  // A join that takes a second pass ends with "Success primary with <peer>"
  // instead of "Success to make primary".
  std::string StartMember(ChildProcess& process, const std::string& id,
                          const Json& peer = Json::object()) {
    std::string full = StartAgent(process, id, {"-j", "-t", kTitle}, peer);
    EXPECT_TRUE(
        process.WaitForMatch(std::regex("Success to make primary|Success primary with"), 60s))
        << process.Output();
    return full;
  }

  static constexpr const char* kTitle = "media";
  DevServer server_;
  TempDir dir_;
};

std::size_t CountLines(const ChildProcess& process, const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : process.Lines()) n += line.find(text) != std::string::npos;
  return n;
}

// The lines of `process` that contain `text`, for failure messages.
std::string LinesWith(const ChildProcess& process, const std::string& text) {
  std::string out;
  for (const auto& line : process.Lines()) {
    if (line.find(text) != std::string::npos) out += line + "\n";
  }
  return out;
}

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

  PacketMatch match = WaitForPackets(source_log, sink_log, 50, 50, 30s);
  EXPECT_GE(match.Matched("video"), 50u) << Describe(match);
  EXPECT_GE(match.Matched("audio"), 50u) << Describe(match);
  // Every packet that arrived is one the source sent, byte for byte in its
  // payload and with its sequence number and timestamp.
  EXPECT_TRUE(match.foreign.empty()) << Describe(match);

  // The sink stops on SIGTERM with status 0.
  ASSERT_TRUE(sink.Signal(SIGTERM));
  EXPECT_EQ(sink.Wait(10s), 0) << sink.Output();
}

// source -> A -> B -> C -> sink, with the owner above A. Every packet at the
// end of the chain is one the source sent; key-frame requests reach the
// source; the owner gets A's tracks offered but reads none of them; a pause of
// the source shows as read time-outs and the relay goes on after it.
TEST_F(MediaProcessTest, ChainRelaysBothTracksUnchangedAndTheOwnerReadsNothing) {
  ChildProcess owner, a, b, c, sink, source;
  // One child for the owner and the default two primary links for members
  // (a parent and one child) make the overlay a chain in joining order.
  StartOwner(owner, 1);
  const std::string aId = StartMember(a, "a");
  StartMember(b, "b");
  const std::string cId = StartMember(c, "c");
  ASSERT_FALSE(HasFailure());

  const std::string sinkLog = dir_.File("sink.rtp"), sourceLog = dir_.File("source.rtp");
  ASSERT_NO_FATAL_FAILURE(StartMediaSink(sink, "sink;1", cId, sinkLog, /*answer=*/false));
  ASSERT_TRUE(sink.WaitForLine("PRIMARY yes", 30s)) << sink.Output() << c.Output();
  ASSERT_NO_FATAL_FAILURE(StartMediaSource(source, "mediasrc;1", aId, sourceLog));

  PacketMatch match = WaitForPackets(sourceLog, sinkLog, 100, 100, 60s);
  if (match.Matched("video") < 100 || match.Matched("audio") < 100) {
    ADD_FAILURE() << Describe(match) << "\nincoming tracks at a:\n"
                  << LinesWith(a, "incoming") << "at b:\n"
                  << LinesWith(b, "incoming") << "at c:\n"
                  << LinesWith(c, "incoming") << "sink:\n"
                  << sink.Output();
  }
  EXPECT_TRUE(match.foreign.empty()) << Describe(match);
  // The relays ask for key frames every 3 s; A's requests reach the source.
  EXPECT_TRUE(source.WaitForLine("key-frame request for the video track", 10s)) << source.Output();

  // Each relay made its local tracks from the first pair and offered them
  // once.
  for (ChildProcess* member : {&a, &b, &c}) {
    EXPECT_EQ(CountLines(*member, "OnTrack!!!!!!!!!!!!!!!!!! webrtc video"), 1u)
        << member->Output();
    EXPECT_EQ(CountLines(*member, "Change Video Track"), 0u);
  }
  // A offered its tracks to the owner too: they arrived, and were not read.
  // (Either side of the link may have opened it: the handler's line of the
  // offering side says "create".)
  EXPECT_TRUE(owner.WaitForMatch(std::regex("OnTrack!{37}( create)? video"), 30s))
      << owner.Output() << "\n---- a ----\n"
      << a.Output();
  EXPECT_EQ(CountLines(owner, "OnTrack!!!!!!!!!!!!!!!!!! webrtc"), 0u) << owner.Output();
  EXPECT_EQ(CountLines(owner, "localtrack"), 0u);
  EXPECT_EQ(CountLines(owner, "WriteRTCP"), 0u);

  // While the source is stopped, A's readers time out every 5 s (the link
  // itself stays up for 10 s without packets); they read on once it goes on.
  const std::size_t aLines = a.Lines().size();
  ASSERT_TRUE(source.Signal(SIGSTOP));
  EXPECT_TRUE(a.WaitForLine("localtrack read error: deadline exceeded", 8s, aLines)) << a.Output();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(source.Signal(SIGCONT));
  const std::size_t timeouts = CountLines(a, "localtrack read error: deadline exceeded");
  EXPECT_GE(timeouts, 1u);
  EXPECT_LE(timeouts, 2u) << a.Output();  // one per track at most
  PacketMatch resumed = WaitForPackets(sourceLog, sinkLog, match.Matched("video") + 50,
                                       match.Matched("audio") + 50, 60s);
  EXPECT_GE(resumed.Matched("video"), match.Matched("video") + 50) << Describe(resumed);
  EXPECT_GE(resumed.Matched("audio"), match.Matched("audio") + 50) << Describe(resumed);
  EXPECT_TRUE(resumed.foreign.empty()) << Describe(resumed);
}

// A member whose parent leaves finds another parent that relays the same
// source; its child keeps receiving through it, and is not renegotiated.
TEST_F(MediaProcessTest, ChildKeepsReceivingAfterItsParentChangesParents) {
  ChildProcess owner, a, p1, p2, m, sink, source;
  StartOwner(owner, 1);
  // A takes two children besides its parent; P1 and P2 are those children,
  // so M's parent is P1 or P2, and both relay what A relays.
  const std::string aId = StartMember(a, "a", {{"MAX_PRIMARY_CONNECTION", 3}});
  const std::string p1Id = StartMember(p1, "p1");
  const std::string p2Id = StartMember(p2, "p2");
  const std::string mId = StartMember(m, "m");
  ASSERT_FALSE(HasFailure());

  const std::string sinkLog = dir_.File("sink.rtp"), sourceLog = dir_.File("source.rtp");
  ASSERT_NO_FATAL_FAILURE(StartMediaSink(sink, "sink;1", mId, sinkLog, /*answer=*/false));
  ASSERT_TRUE(sink.WaitForLine("PRIMARY yes", 30s)) << sink.Output() << m.Output();
  ASSERT_NO_FATAL_FAILURE(StartMediaSource(source, "mediasrc;1", aId, sourceLog));
  PacketMatch before = WaitForPackets(sourceLog, sinkLog, 50, 50, 60s);
  ASSERT_GE(before.Matched("video"), 50u) << Describe(before) << "\n" << m.Output();
  ASSERT_GE(before.Matched("audio"), 50u) << Describe(before);

  // M's parent is the one whose offer gave M its tracks.
  auto from = m.WaitForMatch(std::regex(R"((\S+) OnTrack!{37} (video|audio))"), 1s);
  ASSERT_TRUE(from) << m.Output();
  const bool parentIsP1 = (*from)[1] == p1Id;
  ASSERT_TRUE(parentIsP1 || (*from)[1] == p2Id) << (*from)[1];
  ChildProcess& parent = parentIsP1 ? p1 : p2;
  const std::size_t mLines = m.Lines().size();
  ASSERT_TRUE(parent.Signal(SIGINT));
  EXPECT_TRUE(parent.Wait(15s)) << parent.Output();

  // M makes a new primary link, gets the same media from its new parent and
  // counts it as a change of tracks.
  ASSERT_TRUE(m.WaitForLine("Disconnected from OutGoingPrimary. Try recovery.", 30s, mLines))
      << m.Output();
  EXPECT_TRUE(m.WaitForLine("Change Video Track!!!!!!!!", 60s, mLines)) << m.Output();
  EXPECT_TRUE(m.WaitForLine("Change Audio Track!!!!!!!!", 30s, mLines)) << m.Output();
  const std::size_t sinkPackets = ReadRtpLog(sinkLog).size();
  PacketMatch after = WaitForPackets(sourceLog, sinkLog, before.Matched("video") + 50,
                                     before.Matched("audio") + 100, 60s);
  EXPECT_GE(after.Matched("video"), before.Matched("video") + 50) << Describe(after);
  EXPECT_GE(after.Matched("audio"), before.Matched("audio") + 100) << Describe(after);
  EXPECT_GT(ReadRtpLog(sinkLog).size(), sinkPackets + 100);
  EXPECT_TRUE(after.foreign.empty()) << Describe(after);
  // The child's link was never renegotiated: one track of each kind.
  EXPECT_EQ(CountLines(sink, "TRACK video"), 1u) << sink.Output();
  EXPECT_EQ(CountLines(sink, "TRACK audio"), 1u) << sink.Output();
}
