// The engine's handling of signaling items: which offers, answers and
// candidates create, replace or leave links. Items are handed to the engine
// directly; the remote side is a transport connection made by the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "links/peer.h"
#include "links/transport/peer_connection.h"
#include "links/webrtc_connect.h"
#include "support/logger.h"

namespace fs = std::filesystem;
using namespace navo;
using namespace std::chrono_literals;

namespace {

// Reads a whole file into one string so tests can look for log lines.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One engine serves the whole suite, so every test uses its own peer ids and disconnects the links
// it leaves behind.
class EngineSignalingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/navo-engine-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // No servers: the signaling dial fails (logged) and the engine goes on.
    std::ofstream(dir_ + "/clientconfig.json")
        << R"({"OVERLAY_SERVER_ADDR": "http://127.0.0.1:1", "SIGNALING_SERVER_ADDR":
              "ws://127.0.0.1:1", "FILE_LOG": true, "STDOUT_LOG": false,
              "ICE_HOST_ADDRESSES": ["127.0.0.1"]})";
    // The peer config only sets PEER_CONNECT_TIMEOUT; the loopback-only ICE host list above
    // applies to the engine's links.
    std::ofstream(dir_ + "/peerconfig.json") << R"({"PEER_CONNECT_TIMEOUT": 4})";
    engine_ = new WebrtcConnect();  // background tasks keep using it
    engine_->Init("engine", dir_);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // A real offer made by a connection of the test's own.
  static std::string MakeOffer(std::unique_ptr<transport::PeerConnection>& pc) {
    std::string error;
    pc = transport::PeerConnection::Create({"", {"127.0.0.1"}}, {}, "remote", error);
    EXPECT_TRUE(pc) << error;
    EXPECT_TRUE(pc->CreateDataChannel("data", {}, error)) << error;
    std::string sdp;
    EXPECT_TRUE(pc->CreateOffer(sdp, error)) << error;
    return sdp;
  }

  static RTCSessionDescription Description(const std::string& from, const std::string& to,
                                           const std::string& type, const std::string& sdp) {
    // sdp repeats type next to the text, the same nested form seen in the decode test at the end.
    RTCSessionDescription d;
    d.fromid = from;
    d.toid = to;
    d.type = type;
    d.sdp = {type, sdp};
    return d;
  }

  // Starts ConnectTo in the background and waits until the link is listed.
  static std::future<std::pair<std::shared_ptr<Peer>, bool>> Pending(const std::string& peer,
                                                                     PeerPosition position) {
    // ConnectTo blocks, so it runs on its own thread. The loop polls for up to about one second
    // (100 × 10 ms) until the link is listed. If it never appears, the future is still returned
    // and the caller's ASSERT fails.
    auto f = std::async(std::launch::async, [=] { return engine_->ConnectTo(peer, position); });
    for (int i = 0; i < 100 && !engine_->FindPeer(peer); ++i) std::this_thread::sleep_for(10ms);
    return f;
  }

  static inline std::string dir_;
  static inline WebrtcConnect* engine_ = nullptr;
};

}  // namespace

TEST_F(EngineSignalingTest, OfferToEstablishedLinkReplacesIt) {
  auto pending = Pending("remote;1", PeerPosition::Established);
  auto old = engine_->FindPeer("remote;1");
  ASSERT_TRUE(old);
  std::unique_ptr<transport::PeerConnection> remote;
  // The offer comes from the very peer that the engine's own ConnectTo is waiting on.
  engine_->HandleSignal(
      SignalItem{Description("remote;1", engine_->PeerId(), "offer", MakeOffer(remote))});
  auto fresh = engine_->FindPeer("remote;1");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, old);
  // The replacement is an incoming link, not the established one the pending ConnectTo made.
  EXPECT_EQ(fresh->Position, PeerPosition::InComing);
  EXPECT_TRUE(old->releasePeer) << "the old link was closed";
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(pending.get().second) << "its ConnectTo ends as a closed link";
  EXPECT_NE(ReadAll(log::CurrentLogFile()).find("!!!!!!!!!!!!! cancel estab !!!!!!!!!!!!"),
            std::string::npos);
  // Disconnecting keeps the link from lingering into later tests that share the engine.
  engine_->DisconnectFrom(fresh);
}

TEST_F(EngineSignalingTest, NewOfferReplacesAnIncomingLinkThatDidNotOpen) {
  // The first offer's link never opens: its answer and candidates go nowhere.
  std::unique_ptr<transport::PeerConnection> first, second;
  engine_->HandleSignal(
      SignalItem{Description("stale;1", engine_->PeerId(), "offer", MakeOffer(first))});
  auto old = engine_->FindPeer("stale;1");
  ASSERT_TRUE(old);
  ASSERT_EQ(old->Position, PeerPosition::InComing);
  ASSERT_FALSE(old->DataChannelOpen());
  engine_->HandleSignal(
      SignalItem{Description("stale;1", engine_->PeerId(), "offer", MakeOffer(second))});
  auto fresh = engine_->FindPeer("stale;1");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(fresh->Position, PeerPosition::InComing);
  EXPECT_TRUE(old->releasePeer) << "the old link was closed";
  EXPECT_FALSE(fresh->releasePeer);
  EXPECT_NE(ReadAll(log::CurrentLogFile())
                .find("stale;1 new offer replaces the incoming link that did not open"),
            std::string::npos);
  engine_->DisconnectFrom(fresh);
}

// A link in OutGoingCandidate position is left alone by an incoming offer from the same peer.
TEST_F(EngineSignalingTest, OfferToCandidateLinkIsIgnored) {
  auto pending = Pending("cand;1", PeerPosition::OutGoingCandidate);
  auto link = engine_->FindPeer("cand;1");
  ASSERT_TRUE(link);
  std::unique_ptr<transport::PeerConnection> remote;
  engine_->HandleSignal(
      SignalItem{Description("cand;1", engine_->PeerId(), "offer", MakeOffer(remote))});
  EXPECT_EQ(engine_->FindPeer("cand;1"), link);
  EXPECT_FALSE(link->releasePeer);
  EXPECT_NE(ReadAll(log::CurrentLogFile())
                .find("cand;1 Already connect. ignore. position: OutGoingCandidate"),
            std::string::npos);
  engine_->DisconnectFrom(link);
  // Disconnecting the link lets the background ConnectTo return.
  EXPECT_EQ(pending.wait_for(5s), std::future_status::ready);
}

TEST_F(EngineSignalingTest, ItemsThatMakeNoLink) {
  std::unique_ptr<transport::PeerConnection> remote;
  const std::string offer = MakeOffer(remote);
  // Addressed to somebody else; an answer from a stranger; a candidate first.
  engine_->HandleSignal(SignalItem{Description("x;1", "someone-else;1", "offer", offer)});
  // An answer with no link of ours waiting for it creates nothing.
  engine_->HandleSignal(SignalItem{Description("y;1", engine_->PeerId(), "answer", offer)});
  RTCIceCandidate early;
  early.fromid = "z;1";
  early.toid = engine_->PeerId();
  early.candidate = "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host";
  // A candidate that arrives before any offer from z;1 creates no link either.
  engine_->HandleSignal(SignalItem{early});
  for (const char* id : {"x;1", "y;1", "z;1"}) EXPECT_FALSE(engine_->FindPeer(id)) << id;
}

TEST_F(EngineSignalingTest, BadOfferDisconnectsTheNewLinkAndTheEngineGoesOn) {
  engine_->HandleSignal(
      SignalItem{Description("bad;1", engine_->PeerId(), "offer", "v=0\r\nthis is no sdp\r\n")});
  // The failed link is removed in the background, so the test polls for up to about two seconds
  // (200 × 10 ms) for it to go.
  for (int i = 0; i < 200 && engine_->FindPeer("bad;1"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(engine_->FindPeer("bad;1"));
  EXPECT_NE(ReadAll(log::CurrentLogFile()).find("cannot set remote description"),
            std::string::npos);
  // The engine still answers a good offer afterwards.
  std::unique_ptr<transport::PeerConnection> remote;
  engine_->HandleSignal(
      SignalItem{Description("good;1", engine_->PeerId(), "offer", MakeOffer(remote))});
  auto link = engine_->FindPeer("good;1");
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->releasePeer);
  engine_->DisconnectFrom(link);
}

TEST(SignalDecodeTest, MalformedFramesAreDropped) {
  // Every frame listed is rejected: text that is not JSON, an array, a numeric type, an offer
  // without ids, an sdp given as a bare string, a numeric toid, a frame with no type, and a type
  // with no other fields.
  const char* dropped[] = {
      "not json",
      "[1,2]",
      R"({"type": 5})",
      R"({"type": "offer"})",
      R"({"type": "offer", "fromid": "a", "toid": "b", "sdp": "text"})",
      R"({"type": "candidate", "fromid": "a", "toid": 3, "candidate": "c"})",
      R"({"action": "hello", "peer-id": "x"})",
      R"({"type": "bye"})",
  };
  for (const char* frame : dropped) EXPECT_FALSE(SignalHandler::Decode(frame)) << frame;
  auto offer = SignalHandler::Decode(
      R"({"fromid":"a;1","toid":"b;2","fromticketid":"","sdp":{"type":"offer","sdp":"v=0"},"type":"offer"})");
  ASSERT_TRUE(offer);
  auto* d = std::get_if<RTCSessionDescription>(&*offer);
  ASSERT_TRUE(d);
  // The expected string keeps the fields in the same order as the input (fromid, toid,
  // fromticketid, sdp, type). Any change to the order in which ToJson writes them fails this
  // comparison.
  EXPECT_EQ(
      d->ToJson().dump(),
      R"({"fromid":"a;1","toid":"b;2","fromticketid":"","sdp":{"type":"offer","sdp":"v=0"},"type":"offer"})");
  auto cand = SignalHandler::Decode(
      R"({"fromid":"a","toid":"b","candidate":"candidate:1","type":"candidate"})");
  // A frame of type "candidate" decodes to the RTCIceCandidate alternative.
  ASSERT_TRUE(cand && std::holds_alternative<RTCIceCandidate>(*cand));
}
