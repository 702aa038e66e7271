// navo-peer with -g driven by navo-app over loopback, against navo-devserver:
// an owner application creates an overlay, a member application joins it,
// the owner's data reaches the member exactly once; and the agent's end when
// its application is missing or gone.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "harness.h"

using namespace navo;
using namespace navo::test;
using namespace std::chrono_literals;

namespace {

// Each test gets its own navo-devserver and a temporary directory holding clientconfig.json, which
// points the overlay and signaling addresses at that server. StartApp passes the directory in the
// application's spawn options, and StartPeer passes it to the agent with -cp.
class ApiProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Start({}, error)) << error;
    std::ofstream(dir_.File("clientconfig.json"))
        << R"({"OVERLAY_SERVER_ADDR": ")" << server_.overlay_url()
        << R"(", "SIGNALING_SERVER_ADDR": ")" << server_.signaling_url()
        << R"(", "FILE_LOG": true, "ICE_HOST_ADDRESSES": ["127.0.0.1"]})";
  }

  // Starts navo-app on a free port; its port, or 0.
  int StartApp(ChildProcess& app, std::vector<std::string> args) {
    // "--port 0" is put in front of the caller's arguments so navo-app picks a free port. It then
    // reports that port in its LISTENING line, which the regex below captures.
    args.insert(args.begin(), {"--port", "0"});
    std::string error;
    EXPECT_TRUE(app.Start(NAVO_APP_PATH, SpawnOptions{args, {}, dir_.path(), ""}, error)) << error;
    // Waits at most 10 s. On a time-out the expectation fails and 0 is returned, so callers can
    // stop with ASSERT_NE(port, 0).
    auto m = app.WaitForMatch(std::regex("LISTENING port=(\\d+)"), 10s);
    EXPECT_TRUE(m) << app.Output();
    return m ? std::stoi((*m)[1]) : 0;
  }

  // -g and -gp attach the agent to the application's port, and -pi gives it the application's
  // index. The empty third spawn field leaves the agent outside the temp directory, so it finds
  // the config only through -cp.
  void StartPeer(ChildProcess& peer, const std::string& id, int port, const std::string& index) {
    std::string error;
    ASSERT_TRUE(peer.Start(NAVO_PEER_PATH,
                           SpawnOptions{{"-id", id, "-g", "-gp", std::to_string(port), "-pi", index,
                                         "-cp", dir_.path()},
                                        {},
                                        "",
                                        ""},
                           error))
        << error;
  }

  DevServer server_;
  TempDir dir_;
};

// The owner sends all three data-cache items on channel2 before the member exists. A member that
// joins later must still get exactly one item, and it must be the third.
TEST_F(ApiProcessTest, LateMemberGetsTheLatestCachedItem) {
  ChildProcess ownerApp, ownerPeer, memberApp, memberPeer;
  const int ownerPort = StartApp(
      ownerApp, {"--index", "owner-app", "--create", "cache overlay", "--send-every", "1",
                 "--count", "3", "--channel", "channel2", "--data-type", "data-cache"});
  ASSERT_NE(ownerPort, 0);
  StartPeer(ownerPeer, "owner", ownerPort, "owner-app");
  auto created = ownerApp.WaitForMatch(std::regex("CREATED overlay=(\\S+)"), 20s);
  ASSERT_TRUE(created) << ownerApp.Output() << ownerPeer.Output();
  // All three items are sent before anybody else is in the overlay.
  ASSERT_TRUE(ownerPeer.WaitForLine("message 3 from owner", 30s)) << ownerPeer.Output();

  const int memberPort = StartApp(memberApp, {"--index", "member-app", "--join", "cache overlay"});
  ASSERT_NE(memberPort, 0);
  StartPeer(memberPeer, "member", memberPort, "member-app");
  // "owner;\S+" accepts any suffix after the owner's id. The capture takes everything after
  // "text=" up to the end of the line.
  auto got = memberApp.WaitForMatch(
      std::regex("DATA from=owner;\\S+ channel=channel2 type=data-cache .*text=(.*)$"), 40s);
  ASSERT_TRUE(got) << memberApp.Output() << memberPeer.Output();
  EXPECT_EQ((*got)[1], "message 3 from owner") << "the latest item of the channel";
  // The pause gives any further or older cached items time to arrive, so a second delivery would
  // show up as an extra DATA line in the count below.
  std::this_thread::sleep_for(2s);
  std::size_t items = 0;
  // rfind with position 0 only checks whether the line starts with "DATA ", so DATA text later in
  // a line is not counted.
  for (const auto& line : memberApp.Lines()) items += line.rfind("DATA ", 0) == 0;
  EXPECT_EQ(items, 1u) << memberApp.Output();
}

TEST_F(ApiProcessTest, OwnerDataReachesTheMemberExactlyOnce) {
  ChildProcess ownerApp, ownerPeer, memberApp, memberPeer;
  const int ownerPort = StartApp(
      ownerApp, {"--index", "owner-app", "--create", "api overlay", "--send-every", "1",
                 "--channel", "channel2", "--data-type", "data", "--display-name", "Owner"});
  ASSERT_NE(ownerPort, 0);
  StartPeer(ownerPeer, "owner", ownerPort, "owner-app");
  // READY shows that the agent reached the application before overlay creation is checked.
  ASSERT_TRUE(ownerApp.WaitForLine("READY index=owner-app", 15s)) << ownerPeer.Output();
  auto created = ownerApp.WaitForMatch(std::regex("CREATED overlay=(\\S+) index=(\\S+)"), 20s);
  ASSERT_TRUE(created) << ownerApp.Output() << ownerPeer.Output();
  EXPECT_EQ((*created)[1], (*created)[2]) << "the index became the overlay id";
  ASSERT_TRUE(ownerApp.WaitForLine("JOINED overlay=" + (*created)[1], 20s))
      << ownerApp.Output() << ownerPeer.Output();

  // The member joins by title, not by id. Its JOINED line below must name the id the owner
  // created.
  const int memberPort = StartApp(
      memberApp, {"--index", "member-app", "--join", "api overlay", "--display-name", "Member"});
  ASSERT_NE(memberPort, 0);
  StartPeer(memberPeer, "member", memberPort, "member-app");
  ASSERT_TRUE(memberApp.WaitForLine("JOINED overlay=" + (*created)[1], 30s))
      << memberApp.Output() << memberPeer.Output();

  // Data flows once the member's links are up.
  const std::regex dataLine(
      "DATA from=owner;\\d+ channel=channel2 type=data bytes=\\d+ text=message (\\d+) from owner");
  // Maps each message number to how many DATA lines carried it. The map is cleared and rebuilt
  // from the whole output on every pass, so lines already seen are never counted twice.
  std::map<int, int> seen;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls every 250 ms until four distinct message numbers have arrived or 60 s have passed.
  while (seen.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
    seen.clear();
    for (const auto& line : memberApp.Lines()) {
      std::smatch m;
      if (std::regex_search(line, m, dataLine)) ++seen[std::stoi(m[1])];
    }
  }
  // Four distinct numbers are enough for the duplicate and gap checks that follow.
  ASSERT_GE(seen.size(), 4u) << memberApp.Output() << memberPeer.Output();

  // Stop the sender, let what is in flight arrive, then count.
  ownerApp.Kill();
  // The owner's application is killed first, so no new messages start. The pause lets messages
  // already in flight land before the final count.
  std::this_thread::sleep_for(2s);
  seen.clear();
  for (const auto& line : memberApp.Lines()) {
    std::smatch m;
    if (std::regex_search(line, m, dataLine)) ++seen[std::stoi(m[1])];
  }
  // A count of 2 for any number means the member got that message twice. The next check compares
  // the number of keys with the range they span: keys 3, 4 and 6 give 3 against 6 - 3 + 1 = 4,
  // which flags the gap.
  for (const auto& [n, count] : seen) EXPECT_EQ(count, 1) << "message " << n;
  // Nothing is lost between the first and the last message received.
  EXPECT_EQ(static_cast<int>(seen.size()), seen.rbegin()->first - seen.begin()->first + 1)
      << memberApp.Output();
  // The owner's application does not receive its own data.
  EXPECT_EQ(ownerApp.Output().find("DATA from="), std::string::npos);
  // The sending agent ends itself once its application is gone.
  EXPECT_EQ(ownerPeer.Wait(15s), 128 + SIGKILL) << ownerPeer.Output();
}

// The application runs only to obtain a port that was free. Killing it leaves nothing listening,
// so the agent's connection fails and it must end on its own with status 0.
TEST_F(ApiProcessTest, PeerEndsWhenNoApplicationAnswersReady) {
  ChildProcess app;
  const int port = StartApp(app, {"--index", "x"});
  ASSERT_NE(port, 0);
  app.Kill();  // the port is free again, nobody listens

  ChildProcess peer;
  StartPeer(peer, "lonely", port, "x");
  // Once the agent has exited, both log lines are already in its output, so a 1 s wait is enough.
  EXPECT_EQ(peer.Wait(15s), 0) << peer.Output();
  EXPECT_TRUE(peer.WaitForLine("Could not send ready to API: ", 1s)) << peer.Output();
  EXPECT_TRUE(peer.WaitForLine("Failed to connect to API.", 1s)) << peer.Output();
}

// Once the application has seen the agent, killing the application must make the agent end within
// 8 s, without any release request to the overlay server.
TEST_F(ApiProcessTest, PeerEndsItselfSoonAfterItsApplicationIsGone) {
  ChildProcess app;
  const int port = StartApp(app, {"--index", "i-1"});
  ASSERT_NE(port, 0);
  ChildProcess peer;
  StartPeer(peer, "watched", port, "i-1");
  // The trailing ";" matches the agent's full id whatever suffix follows the given id.
  ASSERT_TRUE(app.WaitForLine("AGENT peer=watched;", 15s)) << app.Output() << peer.Output();

  app.Kill();
  const auto start = std::chrono::steady_clock::now();
  // The expected status is 128 + SIGKILL, the shell convention for a process ended by SIGKILL,
  // even though the test never signals the agent. The timer starts after the kill, so the 8 s
  // bound measures only the agent's reaction.
  EXPECT_EQ(peer.Wait(15s), 128 + SIGKILL) << peer.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(peer.Output().find("Failed to kill process"), std::string::npos);
  EXPECT_EQ(peer.Output().find("Release response"), std::string::npos) << "no clean-up";
}

// SIGINT to the agent must end it with status 0 after its interrupt line. The application sees its
// stream close but keeps running.
TEST_F(ApiProcessTest, InterruptClosesTheApiAndLeaves) {
  ChildProcess app;
  const int port = StartApp(app, {"--index", "i-2"});
  ASSERT_NE(port, 0);
  ChildProcess peer;
  StartPeer(peer, "calm", port, "i-2");
  ASSERT_TRUE(app.WaitForLine("AGENT peer=calm;", 15s)) << app.Output() << peer.Output();
  ASSERT_TRUE(peer.Signal(SIGINT));
  EXPECT_EQ(peer.Wait(15s), 0) << peer.Output();
  EXPECT_TRUE(peer.WaitForLine("interrupt!!!!!", 1s));
  EXPECT_TRUE(app.WaitForLine("STREAM closed", 5s)) << app.Output();
  EXPECT_TRUE(app.Running()) << "the application stays";
}

}  // namespace
