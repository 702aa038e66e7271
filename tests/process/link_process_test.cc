// Peer links between real processes through navo-devserver's signaling
// server on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "harness.h"

using namespace navo::test;
using namespace std::chrono_literals;

namespace {

// One link_driver process with its command file.
struct Driver {
  ChildProcess process;
  std::string commands;
  std::string peerId;

  // Each call reopens the command file in append mode and closes it when the statement ends, so
  // every line is written out at once and earlier commands stay in the file.
  void Command(const std::string& line) { std::ofstream(commands, std::ios::app) << line << "\n"; }
};

class LinkProcessTest : public ::testing::Test {
 protected:
  // The client configuration points every driver at this test's server and limits ICE to loopback;
  // the peer configuration turns on the release acknowledgement that the first test waits for.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Start({}, error)) << error;
    std::ofstream(dir_.File("clientconfig.json"))
        << R"({"OVERLAY_SERVER_ADDR": ")" << server_.overlay_url()
        << R"(", "SIGNALING_SERVER_ADDR": ")" << server_.signaling_url()
        << R"(", "ICE_HOST_ADDRESSES": ["127.0.0.1"]})";
    std::ofstream(dir_.File("peerconfig.json"))
        << R"({"RELEASE_OPERATION_ACK": true, "PEER_CONNECT_TIMEOUT": 10})";
  }

  void Start(Driver& d, const std::string& id) {
    // The command file is created empty before the driver is spawned, so it exists when the driver
    // starts reading it.
    d.commands = dir_.File(id + ".commands");
    std::ofstream(d.commands).flush();
    std::string error;
    ASSERT_TRUE(d.process.Start(
        NAVO_LINK_DRIVER_PATH, SpawnOptions{{"-id", id, "-cp", dir_.path(), "--commands", d.commands}, {}, "", ""},
        error))
        << error;
    // Group 1 of the READY line is the driver's full peer id, which the other driver needs for its
    // connect and release commands.
    auto ready = d.process.WaitForMatch(std::regex("READY (\\S+)"), 20s);
    ASSERT_TRUE(ready) << d.process.Output();
    d.peerId = (*ready)[1];
  }

  // Opens a link from `a` to `b` (a's side in `position`).
  void Link(Driver& a, Driver& b, const std::string& position) {
    // The link counts as made only when `a` reports it opened and `b` reports the "data" channel,
    // so later commands never race the set-up.
    a.Command("connect " + b.peerId + " " + position);
    ASSERT_TRUE(a.process.WaitForLine("CONNECT " + b.peerId + " opened=true", 20s))
        << a.process.Output() << "\n----\n" << b.process.Output();
    ASSERT_TRUE(b.process.WaitForLine("Data channel 'data'", 10s)) << b.process.Output();
  }

  DevServer server_;
  TempDir dir_;
};

}  // namespace

TEST_F(LinkProcessTest, TwoAgentsLinkAndExchangeARequestAndItsResponse) {
  Driver a, b;
  Start(a, "alpha");
  Start(b, "beta");
  Link(a, b, "Established");
  // On `b` the same link is listed as InComing, because `a` opened it.
  b.Command("links");
  ASSERT_TRUE(b.process.WaitForLine("LINK " + a.peerId + " InComing connected", 5s))
      << b.process.Output();

  // The release runs in this order: `b` receives it, `b` acknowledges, `a` gets the ack, then `b`
  // disconnects.
  a.Command("release " + b.peerId);
  EXPECT_TRUE(b.process.WaitForLine("Recv release peer:", 10s)) << b.process.Output();
  EXPECT_TRUE(b.process.WaitForLine("Send release ack:", 5s));
  EXPECT_TRUE(a.process.WaitForLine("Recv release ack:", 10s)) << a.process.Output();
  EXPECT_TRUE(b.process.WaitForLine("Disconnect from " + a.peerId, 5s));
}

TEST_F(LinkProcessTest, KilledRemoteBringsTheLinkToFailedAndItIsDropped) {
  Driver a, b;
  Start(a, "alpha");
  Start(b, "beta");
  Link(a, b, "Established");
  b.process.Kill();
  // The link fails by itself (no traffic is sent) and is dropped.
  EXPECT_TRUE(a.process.WaitForLine("Peer Connection State has changed:  failed", 20s))
      << a.process.Output();
  EXPECT_TRUE(a.process.WaitForLine("Disconnect from " + b.peerId, 5s));
  a.Command("links");
  ASSERT_TRUE(a.process.WaitForLine("LINKS end", 5s));
  // The driver prints no links listing before this point, so the whole output can be searched for
  // a LINK line naming `b`.
  EXPECT_EQ(a.process.Output().find("LINK " + b.peerId), std::string::npos);
}

TEST_F(LinkProcessTest, OversizeMessageIsRefusedAtTheSender) {
  Driver a, b;
  Start(a, "alpha");
  Start(b, "beta");
  Link(a, b, "SendHello");
  // 70000 bytes is refused, and the logged error carries the size; the 60000-byte send that
  // follows shows the link survived the refusal.
  a.Command("send-size " + b.peerId + " 70000");
  ASSERT_TRUE(a.process.WaitForLine("SEND error", 10s)) << a.process.Output();
  EXPECT_TRUE(a.process.WaitForMatch(std::regex("\\[ERROR\\].*message not sent:.*70"), 1s));
  a.Command("send-size " + b.peerId + " 60000");
  EXPECT_TRUE(a.process.WaitForLine("SEND ok", 10s)) << "the link still works";
  EXPECT_TRUE(b.process.Running());
}
