// navo-peer processes against a real navo-devserver on loopback: start-up
// checks, the create and join roads, leaving on SIGINT, and failures.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "harness.h"

using namespace navo;
using namespace navo::test;
using namespace std::chrono_literals;

namespace {

// Reads the whole file into one string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PeerProcessTest : public ::testing::Test {
 protected:
  // FILE_LOG makes the agents write log files into the configuration folder, which AllLogFiles
  // later reads.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Start({}, error)) << error;
    WriteClientConfig(server_.overlay_url(), server_.signaling_url());
  }

  // Overwrites the shared clientconfig.json, so a test can point later peers at other servers.
  void WriteClientConfig(const std::string& overlay, const std::string& signaling) {
    std::ofstream(dir_.File("clientconfig.json"))
        << R"({"OVERLAY_SERVER_ADDR": ")" << overlay << R"(", "SIGNALING_SERVER_ADDR": ")"
        << signaling << R"(", "FILE_LOG": true, "ICE_HOST_ADDRESSES": ["127.0.0.1"]})";
  }

  // Starts navo-peer with `args` plus "-cp <dir>".
  void StartPeer(ChildProcess& p, std::vector<std::string> args) {
    args.push_back("-cp");
    args.push_back(dir_.path());
    std::string error;
    ASSERT_TRUE(p.Start(NAVO_PEER_PATH, SpawnOptions{args, {}, "", ""}, error)) << error;
  }

  // Members of the one overlay titled `title` at the server, or -1.
  int Members(const std::string& title) {
    // Titles must match exactly. -1 means either no status or no such overlay, so waiting for 0
    // members succeeds only while the overlay is still listed with an empty member list.
    auto status = server_.Status();
    if (!status) return -1;
    for (const auto& o : (*status)["overlays"]) {
      if (o["title"] == title) return static_cast<int>(o["members"].size());
    }
    return -1;
  }

  // Polls the server every 100 ms until the count is exactly `count`, or gives up at the deadline.
  bool WaitMembers(const std::string& title, int count, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Members(title) == count) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Every log file the agents wrote in the configuration folder.
  std::string AllLogFiles() {
    std::string all;
    // The check rfind(…, 0) == 0 keeps only files whose names start with "navo_".
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().rfind("navo_", 0) == 0) all += ReadAll(entry.path());
    }
    return all;
  }

  DevServer server_;
  TempDir dir_;
};

}  // namespace

TEST(PeerStartupTest, ChecksAndOptionErrors) {
  TempDir dir;
  // One case per missing option: its arguments, the exit status it expects and the message after
  // the log prefix.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;
  } cases[] = {
      {{}, 0, "Need Peer ID. Use -h for usage."},
      {{"-id", "a", "-c"}, 0, "Need Title. Use -h for usage."},
      {{"-id", "a", "-j"}, 0, "Need Overlay ID or Title or Description. Use -h for usage."},
  };
  // Each case runs with the empty TempDir as its working directory. It must exit 0 after exactly
  // one line: the ERROR tag, a date, a time, a bracketed number, then the message. Dots in the
  // message are escaped, so "Use -h for usage." matches only with a literal final dot.
  for (const auto& c : cases) {
    ChildProcess p;
    std::string error;
    ASSERT_TRUE(p.Start(NAVO_PEER_PATH, SpawnOptions{c.args, {}, dir.path(), ""}, error));
    EXPECT_EQ(p.Wait(10s), c.status);
    auto lines = p.Lines();
    ASSERT_EQ(lines.size(), 1u) << p.Output();
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex("\\[ERROR\\] \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[\\d+\\] " +
                             std::regex_replace(c.line, std::regex("[.]"), "\\.") )))
        << lines[0];
  }
  // The failing start-ups neither created nor left any file in the working directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing read or created";

  ChildProcess bad;
  std::string error;
  // "-hi" expects an int, so "x" makes the option parser exit with status 2 and print the option
  // list.
  ASSERT_TRUE(bad.Start(NAVO_PEER_PATH, SpawnOptions{{"-id", "a", "-hi", "x"}, {}, "", ""}, error));
  EXPECT_EQ(bad.Wait(10s), 2);
  EXPECT_NE(bad.Output().find("-hi int"), std::string::npos) << "the option list follows the error";
  ChildProcess help;
  ASSERT_TRUE(help.Start(NAVO_PEER_PATH, SpawnOptions{{"-h"}, {}, "", ""}, error));
  EXPECT_EQ(help.Wait(10s), 0);
  EXPECT_NE(help.Output().find("Peer index."), std::string::npos);
}

TEST_F(PeerProcessTest, CreateJoinByTitleAndLeaveOnSigint) {
  ChildProcess owner;
  StartPeer(owner, {"-id", "owner", "-dn", "The Owner", "-c", "-t", "alpha overlay", "-ak",
                    "adminsecret", "-ac", "accesssecret", "-hi", "6", "-ht", "8"});
  ASSERT_TRUE(owner.WaitForLine("CreateOverlay ID : ", 15s)) << owner.Output();
  ASSERT_TRUE(WaitMembers("alpha overlay", 1, 10s));
  auto status = server_.Status();
  // Only one overlay exists on this test's server, so entry 0 is the one just created.
  const Json& overlay = (*status)["overlays"][0];
  EXPECT_EQ(overlay["owner-id"], "owner");
  ASSERT_TRUE(owner.WaitForLine("Report Overlay resp", 10s));

  ChildProcess joiner;
  // The joiner asks for the title "alpha", which is only part of "alpha overlay", and the test
  // expects it to reach the owner's overlay.
  StartPeer(joiner, {"-id", "joiner", "-j", "-t", "alpha", "-ac", "accesssecret"});
  ASSERT_TRUE(joiner.WaitForLine("Overlay join count 1", 15s)) << joiner.Output();
  ASSERT_TRUE(WaitMembers("alpha overlay", 2, 10s)) << joiner.Output();
  ASSERT_TRUE(joiner.WaitForLine("Overlay Peer list: ", 10s)) << joiner.Output();
  EXPECT_NE(joiner.Output().find("owner;"), std::string::npos) << "the owner is listed";

  ASSERT_TRUE(joiner.Signal(SIGINT));
  // Wait allows 12 s, but the joiner must leave within 10 s of SIGINT, and only after its release
  // was answered.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(joiner.Wait(12s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(joiner.WaitForLine("interrupt!!!!!", 1s));
  EXPECT_TRUE(joiner.WaitForLine("Release response : ", 1s)) << joiner.Output();
  EXPECT_TRUE(WaitMembers("alpha overlay", 1, 5s)) << "the joiner left at the server";

  // The overlay stays listed after its last member leaves, which is what lets WaitMembers see 0
  // here.
  ASSERT_TRUE(owner.Signal(SIGTERM));
  EXPECT_EQ(owner.Wait(12s), 0);
  EXPECT_TRUE(WaitMembers("alpha overlay", 0, 5s));

  // Secrets never reach the console or the log files.
  std::string logs = AllLogFiles() + owner.Output() + joiner.Output();
  EXPECT_NE(logs.find("Create overlay"), std::string::npos) << "the log files were written";
  for (const char* secret : {"adminsecret", "accesssecret"}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
  std::smatch m;
  std::string rest = logs;
  // Each search resumes after the previous match, so every password field in the logs and console
  // output is checked.
  while (std::regex_search(rest, m, std::regex("\"password\": \"([^\"]*)\""))) {
    // Other members' records come without a password; ours is always masked.
    EXPECT_TRUE(m[1].str() == "********" || m[1].str().empty()) << m[1].str();
    rest = m.suffix();
  }
}

TEST_F(PeerProcessTest, ClosedOverlayRefusesWrongAccessKeyAndStrangers) {
  ChildProcess owner;
  // A closed overlay: only "owner" and "friend" may join, and only with access key k1.
  StartPeer(owner, {"-id", "owner", "-c", "-t", "closed one", "-pl", "owner,friend", "-ac", "k1"});
  ASSERT_TRUE(owner.WaitForLine("Report Overlay resp", 15s)) << owner.Output();
  ASSERT_EQ(Members("closed one"), 1) << "the owner itself passes the access check";

  ChildProcess wrongKey, stranger;
  // One joiner is on the list but has the wrong key; the other has the right key but is not on the
  // list. Both must be refused the same way.
  StartPeer(wrongKey, {"-id", "friend", "-j", "-t", "closed", "-ac", "k2"});
  StartPeer(stranger, {"-id", "stranger", "-j", "-d", "no description", "-ac", "k1"});
  for (ChildProcess* p : {&wrongKey, &stranger}) {
    EXPECT_TRUE(p->WaitForLine("Access key is wrong or dosen't have authority.", 15s))
        << p->Output();
    EXPECT_TRUE(p->Running()) << "a failed join does not end the process";
    EXPECT_EQ(p->Output().find("Overlay join count 2"), std::string::npos) << "407 is not retried";
  }
  EXPECT_EQ(Members("closed one"), 1);
}

TEST_F(PeerProcessTest, UnreachableOverlayServerIsLoggedWithoutCrash) {
  // Nothing listens on port 1 of loopback, so every overlay-server request fails while signaling
  // still works.
  WriteClientConfig("http://127.0.0.1:1", server_.signaling_url());
  ChildProcess creator, joiner;
  StartPeer(creator, {"-id", "c", "-c", "-t", "nowhere"});
  EXPECT_TRUE(creator.WaitForLine("Create overlay error : ", 15s)) << creator.Output();
  EXPECT_TRUE(creator.WaitForLine("Failed to create overlay.", 5s));
  // A failed create ends the creator with status 0, while a failed join leaves the joiner running
  // until SIGINT.
  EXPECT_EQ(creator.Wait(10s), 0);

  StartPeer(joiner, {"-id", "j", "-j", "-t", "nowhere"});
  EXPECT_TRUE(joiner.WaitForLine("Query overlay error : ", 15s)) << joiner.Output();
  EXPECT_TRUE(joiner.WaitForLine("Join overlay error : ", 15s)) << joiner.Output();
  EXPECT_TRUE(joiner.WaitForLine("Failed to join overlay.", 5s));
  EXPECT_TRUE(joiner.Running());
  ASSERT_TRUE(joiner.Signal(SIGINT));
  EXPECT_EQ(joiner.Wait(12s), 0);
}
