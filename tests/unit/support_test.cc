// Logging, configuration files and command-line options.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "peer/options.h"
#include "support/config.h"
#include "support/logger.h"

namespace fs = std::filesystem;
using namespace navo;

namespace {

// Makes a uniquely named folder under /tmp through mkdtemp, which fills in the XXXXXX of the
// buffer, and deletes it with all its contents when the object goes out of scope.
struct TempFolder {
  fs::path path;
  TempFolder() {
    char tmpl[] = "/tmp/navo-support-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempFolder() { fs::remove_all(path); }
  void Write(const std::string& name, const std::string& text) const {
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // any later read of the file.
    std::ofstream(path / name) << text;
  }
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends the log to a fresh file in `dir` only, at `level`.
std::string LogToFile(const fs::path& dir, int level) {
  // Turns file logging on and standard output off, then returns the file name that LogInit chose.
  log::FileLog = true;
  log::StdoutLog = false;
  log::logPath = dir.string();  // no trailing slash: LogInit adds it
  log::LEVEL = level;
  log::LogInit();
  return log::CurrentLogFile();
}

}  // namespace

// The threshold is WORK, so INFO messages are dropped while WORK and ERROR messages are written.
TEST(LoggerTest, LineFormatThresholdAndFileName) {
  TempFolder dir;
  std::string file = LogToFile(dir.path, WORK);
  EXPECT_TRUE(std::regex_match(
      file, std::regex(dir.path.string() + "/navo_\\d{4}-\\d{2}-\\d{2}_\\d{2}_\\d{2}_\\d{2}\\.log")))
      << file;
  Println(INFO, "not", "written");
  Println(WORK, "work", 3, true);
  // With no arguments, only the level, time stamp and pid are written.
  Println(ERROR);
  Printf(INFO, "hidden {}", 1);
  // Printf lines carry no pid. The two newlines produce the line itself plus the empty line
  // expected after it.
  Printf(ERROR, "Use {} processes.\n\n", 4);
  Println(7, "odd level");  // above the threshold: dropped
  // With the threshold raised to 7, the same call is written, and it is labelled [INFO].
  log::LEVEL = 7;
  Println(7, "odd level");
  PrintJson(WORK, "Header", Json{{"a", Json{{"b", 1}}}});
  // Even at threshold 0, the next PrintJson still appears in the expected output, pretty-printed
  // JSON included.
  log::LEVEL = 0;
  PrintJson(WORK, "Always", Json::object());
  std::string text = ReadAll(file);
  const std::string stamp = "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}";
  const std::string pid = "\\[" + std::to_string(getpid()) + "\\]";
  std::vector<std::string> expected = {
      "\\[WORK\\] " + stamp + " " + pid + " work 3 true",
      "\\[ERROR\\] " + stamp + " " + pid,
      "\\[ERROR\\] " + stamp + " Use 4 processes\\.",
      "",
      "\\[INFO\\] " + stamp + " " + pid + " odd level",
      "\\[WORK\\] " + stamp + " 1 Header :  \\{",
      "   \"a\": \\{",
      "      \"b\": 1",
      "   \\}",
      "\\}",
      "\\[WORK\\] " + stamp + " 1 Always :  \\{\\}",
  };
  std::istringstream lines(text);
  std::string line;
  std::size_t i = 0;
  while (std::getline(lines, line)) {
    // Stops the test before an extra line would index past the end of `expected`.
    ASSERT_LT(i, expected.size()) << "unexpected line: " << line;
    EXPECT_TRUE(std::regex_match(line, std::regex(expected[i]))) << line << " vs " << expected[i];
    ++i;
  }
  EXPECT_EQ(i, expected.size());
  // Masking with perms::all drops special bits. The file must be readable and writable by owner,
  // group and others, and nothing more.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
}

// With both outputs off, a message of any level leaves the folder empty and no current file is
// reported.
TEST(LoggerTest, NoOutputsWritesNothingAndCreatesNoFile) {
  TempFolder dir;
  log::FileLog = false;
  log::StdoutLog = false;
  log::logPath = dir.path.string();
  log::LEVEL = 2;
  log::LogInit();
  Println(ERROR, "nowhere");
  EXPECT_TRUE(fs::is_empty(dir.path));
  EXPECT_EQ(log::CurrentLogFile(), "");
}

TEST(ConfigTest, DefaultsAndFiles) {
  TempFolder dir;
  LogToFile(dir.path, INFO);
  // A path that does not exist yields every default listed below.
  ClientConfig none = ReadClientConfig((dir.path / "missing").string());
  EXPECT_EQ(none.OverlayServerAddr, "http://127.0.0.1:8081");
  EXPECT_EQ(none.SignalingServerAddr, "ws://127.0.0.1:8082");
  EXPECT_EQ(none.LogLevel, 2);
  EXPECT_FALSE(none.FileLog);
  EXPECT_TRUE(none.StdoutLog);
  EXPECT_EQ(none.StunServerUrl, "");
  EXPECT_TRUE(none.IceHostAddresses.empty());

  dir.Write("peerconfig.json", R"({"MAX_PRIMARY_CONNECTION": 4})");
  // The same folder is read with and without a trailing slash. Keys absent from the file keep
  // their defaults.
  for (std::string folder : {dir.path.string(), dir.path.string() + "/"}) {
    PeerConfig p = ReadPeerConfig(folder);
    EXPECT_EQ(p.MaxPrimaryConnection, 4);
    EXPECT_EQ(p.MaxIncomingCandidate, 30);
    EXPECT_EQ(p.RetryOverlayJoinCount, 5);
    EXPECT_TRUE(p.RetryOverlayJoin);
  }
  // Reading the peer config logs it as JSON at the INFO threshold set above.
  EXPECT_NE(ReadAll(log::CurrentLogFile()).find("PeerConfig :  {"), std::string::npos);
}

TEST(ConfigTest, DecodingRules) {
  // Lower-case key applies; a mistyped value keeps its default while others apply.
  ClientConfig c = DecodeClientConfig(
      R"({"log_level": "1", "file_log": true, "Overlay_Server_Addr": "http://h:1",
          "ICE_HOST_ADDRESSES": ["127.0.0.1"], "STUN_SERVER_URL": 5})");
  EXPECT_EQ(c.LogLevel, 2);
  EXPECT_TRUE(c.FileLog);
  EXPECT_EQ(c.OverlayServerAddr, "http://h:1");
  EXPECT_EQ(c.IceHostAddresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(c.StunServerUrl, "");
  // Exact match wins over a case-folded one, wherever it stands.
  PeerConfig p = DecodePeerConfig(R"({"PEER_EXPIRES": 7, "peer_expires": 9})");
  EXPECT_EQ(p.Expires, 7);
  // A truncated file leaves every default.
  PeerConfig t = DecodePeerConfig(R"({"MAX_PRIMARY_CONNECTION": 4, )");
  EXPECT_EQ(t.MaxPrimaryConnection, 2);
}

namespace {
ParseOutcome Parse(std::vector<const char*> args, PeerOptions& o, std::string& err) {
  // Puts the program name in argv[0], where a real command line has it.
  args.insert(args.begin(), "navo-peer");
  return ParseOptions(static_cast<int>(args.size()), args.data(), o, err);
}
}  // namespace

TEST(OptionsTest, ParsingRules) {
  PeerOptions o;
  std::string err;
  // Covers a separate value, "=" values, single and double dashes, and bare and explicit booleans.
  // Parsing stops at "rest", which with everything after it lands in o.rest.
  ASSERT_EQ(Parse({"-id", "p1", "--t=My title", "-c", "-hi=3", "--ht", "7", "-j=true", "-g=false",
                   "-pl", "a,b", "rest", "-d", "x"},
                  o, err),
            ParseOutcome::kOk)
      << err;
  EXPECT_EQ(o.id, "p1");
  EXPECT_EQ(o.title, "My title");
  EXPECT_TRUE(o.create);
  EXPECT_TRUE(o.join);
  EXPECT_FALSE(o.grpc);
  EXPECT_EQ(o.heartbeatInterval, 3);
  EXPECT_EQ(o.heartbeatTimeout, 7);
  EXPECT_EQ(o.peerList, "a,b");
  EXPECT_EQ(o.description, "") << "parsing stops at the first non-option";
  EXPECT_EQ(o.rest, (std::vector<std::string>{"rest", "-d", "x"}));
  EXPECT_EQ(o.recoveryBy, "push");
  EXPECT_EQ(o.grpcPort, 50051);

  // A switch never takes the next argument.
  ASSERT_EQ(Parse({"-c", "true", "-id", "x"}, o, err), ParseOutcome::kOk);
  EXPECT_TRUE(o.create);
  EXPECT_EQ(o.id, "");
  EXPECT_EQ(o.rest.front(), "true");
}

TEST(OptionsTest, ErrorsAndHelp) {
  PeerOptions o;
  std::string err;
  // Help wins wherever it stands. Unknown flags, non-decimal or overflowing numbers, a missing
  // value and a bad boolean are errors. "-5" is still accepted as a value.
  struct Case {
    std::vector<const char*> args;
    ParseOutcome outcome;
  } cases[] = {
      {{"-h"}, ParseOutcome::kHelp},
      {{"-id", "a", "--help"}, ParseOutcome::kHelp},
      {{"-nope"}, ParseOutcome::kError},
      {{"-hi", "ten"}, ParseOutcome::kError},
      {{"-hi", "0x10"}, ParseOutcome::kError},
      {{"-gp=99999999999999999999"}, ParseOutcome::kError},
      {{"-id"}, ParseOutcome::kError},
      {{"-c=maybe"}, ParseOutcome::kError},
      {{"-hi", "-5"}, ParseOutcome::kOk},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.args, o, err), c.outcome) << c.args.front();
  }
  // The usage text lists options in declaration order and shows defaults, with string defaults
  // quoted.
  std::string usage = OptionsUsage("navo-peer");
  EXPECT_LT(usage.find("-id string"), usage.find("-cp string")) << "declaration order";
  EXPECT_NE(usage.find("Heartbeat interval (default 10)"), std::string::npos);
  EXPECT_NE(usage.find("Recovery by [push|pull] (default \"push\")"), std::string::npos);
}
