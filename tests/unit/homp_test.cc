// HOMP client against a local overlay server stand-in on 127.0.0.1 (port 0):
// paths, verbs, query strings, status handling, attribute conversion, log
// lines, secret masking and transport failures.
#include "support/homp.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/logger.h"

namespace navo {
namespace {

// Sends the log to a file in a fresh temporary folder for the whole run.
class LogToFile : public ::testing::Environment {
 public:
  void SetUp() override {
    char dir[] = "/tmp/navo_homp_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    log::FileLog = true;
    log::StdoutLog = false;
    log::logPath = dir;
    log::LogInit();
  }
};
// gtest takes ownership of the environment, and registering it at namespace scope runs before the
// tests start. As a result, one log folder and one log file serve every test in the binary. The
// pointer is kept only so the registration runs.
[[maybe_unused]] const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new LogToFile);

// Reads from the byte offset to the end of the file. Binary mode keeps the offset in step with the
// tellg positions the fixture records, so no newline translation shifts it.
std::string ReadFileFrom(const std::string& path, std::streamoff offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct SeenRequest {
  std::string method;
  std::string target;  // as sent on the request line
  std::string body;
  std::string contentType;
  httplib::Params params;
};

// A stand-in overlay server answering every path and verb with one canned
// reply, recording the requests it gets.
class StandInServer {
 public:
  // Registers one handler for GET, POST, PUT and DELETE with the pattern ".*", so every path of
  // every verb reaches it. The server binds a free loopback port itself, so tests never collide on
  // a fixed port. Serving then starts on a background thread.
  StandInServer() {
    // Copies the canned reply while holding the lock, then releases the lock before any delay.
    // This way Reply and Seen on the test thread are not blocked while a slow answer is pending.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      int status;
      std::string body;
      std::chrono::milliseconds delay;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(
            {req.method, req.target, req.body, req.get_header_value("Content-Type"), req.params});
        status = status_;
        body = body_;
        delay = delay_;
      }
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      res.status = status;
      res.set_content(body, "application/json");
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Delete(".*", handler);
    // bind_to_any_port returns -1 when binding fails. A non-positive port skips the wait loop
    // below and makes every HompTest fail its SetUp assertion.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only ends a server that is already running: wait for it.
    for (int i = 0; i < 5000 && port_ > 0 && !server_.is_running(); ++i) {
      // The loop runs at most 5000 rounds of 1 ms, so construction gives up after about five
      // seconds if the server never reports running.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // stop must come before join, because listen_after_bind only returns once the server is stopped.
  // Destroying a thread that is still joinable would end the process.
  ~StandInServer() {
    server_.stop();
    thread_.join();
  }

  // Applies to every request received after the call. The default zero delay means the handler
  // answers at once.
  void Reply(int status, std::string body, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    delay_ = delay;
  }
  // Returns a copy taken under the lock, so the caller can inspect it while the server thread
  // keeps appending.
  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string Addr() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  std::chrono::milliseconds delay_{0};
  std::vector<SeenRequest> seen_;
};

class HompTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(server_.port(), 0);
    homp_.OverlayAddr = server_.Addr();
    logFile_ = log::CurrentLogFile();
    ASSERT_FALSE(logFile_.empty());
    std::ifstream in(logFile_, std::ios::binary | std::ios::ate);
    logStart_ = in.tellg();
  }
  // Log text written since the test began.
  std::string Log() const { return ReadFileFrom(logFile_, logStart_); }
  // The log line holding `text`, or "" when there is none.
  std::string LineWith(const std::string& text) const {
    // Returns the first matching line only, so a test that repeats an operation sees the earliest
    // occurrence.
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) return line;
    }
    return "";
  }

  StandInServer server_;
  HOMP homp_;
  std::string logFile_;
  std::streamoff logStart_ = 0;
};

// The two "-SECRET" strings are marker values. Tests search the log for them to prove the request
// was logged masked, while the body on the wire still carries them.
HybridOverlayJoin JoinRecord() {
  HybridOverlayJoin join;
  join.Overlay.OverlayId = "ov1";
  join.Overlay.Type = "core";
  join.Overlay.SubType = "tree";
  join.Overlay.Auth = OverlayAuth{"closed", "", "ACCESS-SECRET", std::nullopt};
  join.Peer.PeerId = "alice;1700000000000000";
  join.Peer.Address = "ws://127.0.0.1:9999";
  join.Peer.Auth = PeerAuth{"PASSWORD-SECRET", "PEM"};
  join.Peer.Expires = 3600;
  return join;
}

// The body claims rsp-code 200, lists one peer, and has two channels: an audio channel with no
// channel-attribute, and a video/feature channel whose attribute has target "face". The join tests
// use it to show which fields come from the body and which from the HTTP status.
const char* kJoinAnswer =
    R"({"rsp-code":200,"overlay":{"overlay-id":"ov1","type":"core","sub-type":"tree",)"
    R"("status":{"num_peers":1,"peer_info_list":[{"peer-id":"bob;1","address":"ws://x",)"
    R"("auth":{"password":"","public-key":""},"ticket-id":0}],"status":"ok"},)"
    R"("heartbeat-interval":10,"heartbeat-timeout":15,"service-info":{"channel-list":[)"
    R"({"channel-id":"a","channel-type":"audio"},)"
    R"({"channel-id":"v","channel-type":"video/feature","channel-attribute":{"target":"face"}}]}},)"
    R"("peer":{"peer-id":"alice;1700000000000000","ticket-id":1,"expires":3600}})";

TEST_F(HompTest, QueryWithoutCriteriaIsAPlainGetAndConvertsEveryOverlay) {
  server_.Reply(200, R"({"overlay":[)"
                     R"({"overlay-id":"a","service-info":{"channel-list":[{"channel-id":"t",)"
                     R"("channel-type":"text","channel-attribute":{"format":"json"}}]}},)"
                     R"({"overlay-id":"b","service-info":{"channel-list":[{"channel-id":"v",)"
                     R"("channel-type":"video/feature","channel-attribute":{"mode":"m"}}]}}]})");
  // An absent value and an empty string both count as no criterion here. The target has no query
  // string, and the log line shows all three fields empty.
  auto rsp = homp_.QueryOverlay(std::nullopt, std::string(), std::nullopt);
  ASSERT_TRUE(rsp.has_value());
  auto seen = server_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/homs");

  ASSERT_TRUE(rsp->Overlay.has_value());
  ASSERT_EQ(rsp->Overlay->size(), 2u);
  // Each overlay's channel attribute is converted by its channel-type. "text" becomes
  // ChannelAttributeText and "video/feature" becomes ChannelAttributeVideoFeature, each keeping
  // the fields sent in the body.
  const auto& a = *(*rsp->Overlay)[0].ServiceInfo.ChannelList;
  const auto& b = *(*rsp->Overlay)[1].ServiceInfo.ChannelList;
  ASSERT_TRUE(std::holds_alternative<ChannelAttributeText>(a[0].ChannelAttribute));
  EXPECT_EQ(std::get<ChannelAttributeText>(a[0].ChannelAttribute).Format, "json");
  ASSERT_TRUE(std::holds_alternative<ChannelAttributeVideoFeature>(b[0].ChannelAttribute));
  EXPECT_EQ(std::get<ChannelAttributeVideoFeature>(b[0].ChannelAttribute).Mode, "m");

  EXPECT_NE(LineWith("Query Overlay : Overlay ID:, Title:, Description:"), "");
  EXPECT_NE(Log().find("1 Query overlay resp : "), std::string::npos);
}

TEST_F(HompTest, QueryCriteriaAreUrlEncoded) {
  server_.Reply(200, R"({"overlay":[]})");
  // Each criterion holds characters that would break a query string if sent raw. The expected
  // target below shows the encoding: the space becomes %20, "&", ";" and "=" become %26, %3B and
  // %3D, "é" becomes its UTF-8 bytes %C3%A9, and "+" becomes %2B so the server cannot read it as a
  // space.
  auto rsp = homp_.QueryOverlay(std::string("ov 1"), std::string("a&b;c=d"), std::string("é+"));
  ASSERT_TRUE(rsp.has_value());
  ASSERT_TRUE(rsp->Overlay.has_value());
  EXPECT_TRUE(rsp->Overlay->empty());
  auto seen = server_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/homs?overlay-id=ov%201&title=a%26b%3Bc%3Dd&description=%C3%A9%2B");
  auto param = [&](const char* key) {
    auto it = seen[0].params.find(key);
    return it == seen[0].params.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(param("overlay-id"), "ov 1");
  EXPECT_EQ(param("title"), "a&b;c=d");
  EXPECT_EQ(param("description"), "é+");
  EXPECT_NE(LineWith("Query Overlay : Overlay ID:ov 1, Title:a&b;c=d, Description:é+"), "");
}

// The recovery flag only adds "?recovery=true" to the path. Both requests carry the full record,
// secrets included, as their JSON body. The log lines for the same calls show "********" for the
// password and access_key, and neither marker value appears anywhere in the log.
TEST_F(HompTest, JoinPostsTheUnmaskedRecordAndLogsItMasked) {
  server_.Reply(200, kJoinAnswer);
  auto join = JoinRecord();
  ASSERT_TRUE(homp_.OverlayJoin(join, false).has_value());
  ASSERT_TRUE(homp_.OverlayJoin(join, true).has_value());
  auto seen = server_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/peer");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/peer?recovery=true");
  for (const auto& s : seen) {
    EXPECT_EQ(s.body, DumpJson(join.ToJson()));
    EXPECT_EQ(s.contentType, "application/json");
  }
  std::string log = Log();
  EXPECT_NE(log.find("1 Join overlay : "), std::string::npos);
  EXPECT_NE(log.find("1 Join overlay resp : "), std::string::npos);
  EXPECT_NE(log.find(R"("password": "********")"), std::string::npos);
  EXPECT_NE(log.find(R"("access_key": "********")"), std::string::npos);
  EXPECT_EQ(log.find("PASSWORD-SECRET"), std::string::npos);
  EXPECT_EQ(log.find("ACCESS-SECRET"), std::string::npos);
}

// The HTTP status 407 replaces the body's own rsp-code 200, and the result is still returned
// rather than treated as a failure. The audio channel, sent without an attribute, stays
// std::monostate.
TEST_F(HompTest, JoinTakesTheHttpStatusAndConvertsOnlyChannelsWithAttributes) {
  server_.Reply(407, kJoinAnswer);  // the body says 200
  auto rsp = homp_.OverlayJoin(JoinRecord(), false);
  ASSERT_TRUE(rsp.has_value());
  EXPECT_EQ(rsp->RspCode, 407);
  EXPECT_EQ(rsp->Overlay.OverlayId, "ov1");
  ASSERT_EQ(rsp->Overlay.Status.PeerInfoList.size(), 1u);
  EXPECT_EQ(rsp->Overlay.Status.PeerInfoList[0].PeerId, "bob;1");
  const auto& channels = *rsp->Overlay.ServiceInfo.ChannelList;
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(channels[0].ChannelAttribute));
  ASSERT_TRUE(std::holds_alternative<ChannelAttributeVideoFeature>(channels[1].ChannelAttribute));
  EXPECT_EQ(std::get<ChannelAttributeVideoFeature>(channels[1].ChannelAttribute).Target, "face");
  // The logged response carries the status code and the converted attribute.
  std::string log = Log();
  // Searching from the response line onward keeps the request's log line from satisfying the
  // checks below. The empty "keypoints-type" shows the log prints the converted video/feature
  // record with its defaulted fields, not the raw body.
  auto resp = log.find("Join overlay resp");
  ASSERT_NE(resp, std::string::npos);
  EXPECT_NE(log.find(R"("rsp-code": 407)", resp), std::string::npos);
  EXPECT_NE(log.find(R"("keypoints-type": "")", resp), std::string::npos);
}

TEST_F(HompTest, CreateOverlaySucceedsOnlyWith200) {
  HybridOverlayCreation req;
  req.Overlay.Title = "T";
  req.Overlay.OwnerId = "alice;1";
  req.Overlay.Auth = OverlayAuth{"open", "ADMIN-SECRET", "", std::nullopt};

  // 201 is a success status in HTTP, but creation accepts only 200. The body here also holds an
  // admin_key value, which the check at the end of the test requires to stay out of the log.
  server_.Reply(201, R"({"overlay":{"overlay-id":"ov1","auth":{"admin_key":"ADMIN-SECRET"}}})");
  EXPECT_FALSE(homp_.CreateOverlay(req).has_value());
  std::string line = LineWith("Create overlay error : ");
  // rfind with position 0 only matches at the start, so this checks the line begins with the level
  // tag. The error line carries the status with its reason phrase and the raw body.
  EXPECT_EQ(line.rfind("[ERROR] ", 0), 0u) << line;
  EXPECT_NE(line.find("Create overlay error : 201 Created"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("overlay-id":"ov1")"), std::string::npos) << line;
  EXPECT_EQ(Log().find("Create overlay resp"), std::string::npos);

  server_.Reply(200, R"({"overlay":{"overlay-id":"ov2","type":"core",)"
                     R"("service-info":{"title":"S","channel-list":[]}}})");
  auto ok = homp_.CreateOverlay(req);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->OverlayId, "ov2");
  EXPECT_EQ(ok->ServiceInfo.Title, "S");
  EXPECT_NE(Log().find("1 Create overlay resp : "), std::string::npos);

  auto seen = server_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/homs");
  EXPECT_EQ(seen[0].body, DumpJson(req.ToJson()));
  // This covers the earlier error line too, which quotes the 201 body. So the admin_key inside
  // that body must have been masked before logging.
  EXPECT_EQ(Log().find("ADMIN-SECRET"), std::string::npos);
}

TEST_F(HompTest, UserQueryPutsIdsIntoTheUrlAsTheyAre) {
  // A 404 is still returned as a result, with the HTTP status replacing the body's rsp-code.
  server_.Reply(404, R"({"rsp-code":200,"peer":{"peer-id":"bob;17","display-name":"Bob"}})");
  auto rsp = homp_.UserQuery({"ov1", "bob;17"});
  ASSERT_TRUE(rsp.has_value());
  EXPECT_EQ(rsp->RspCode, 404);
  EXPECT_EQ(rsp->Peer.PeerId, "bob;17");
  EXPECT_EQ(rsp->Peer.DisplayName, "Bob");
  EXPECT_FALSE(rsp->Peer.Auth.has_value());
  auto seen = server_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The ids go into the query string as given: the ";" in "bob;17" is not percent-encoded, unlike
  // the criteria of QueryOverlay.
  EXPECT_EQ(seen[0].target, "/peer?overlay-id=ov1&peer-id=bob;17");
  EXPECT_TRUE(seen[0].body.empty());
  EXPECT_NE(LineWith("Send User Query"), "");
  EXPECT_NE(LineWith("Recv User Query resp"), "");
}

// Verb, path and status handling of the remaining operations. The stand-in
// answers 403 with a body whose own code is 200.
TEST_F(HompTest, OperationsUseTheirVerbsPathsAndStatusRules) {
  // Common shape for the five responses. Report and refresh responses keep no status code, so
  // their rspCode stays empty and the 403 check is skipped for them.
  struct Result {
    std::optional<std::int64_t> rspCode;  // none: the operation keeps no code
    std::string overlayId;
  };
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    Json sent;
    std::function<std::optional<Result>(const HOMP&)> call;
    std::vector<std::string> logTexts;  // expected log texts; none for refresh
  };
  HybridOverlayModification mod;
  mod.Overlay.OverlayId = "ov1";
  mod.Overlay.Auth.AdminKey = "A";
  // The new admin key is a marker value. The check after the loop requires it never to reach the
  // log.
  mod.Ownership = HybridOverlayModificationOwnership{"bob", "NEW-ADMIN"};
  HybridOverlayRemoval removal;
  removal.Overlay.OverlayId = "ov1";
  HybridOverlayLeave leave;
  leave.Overlay.OverlayId = "ov1";
  leave.Peer.PeerId = "alice;1";
  leave.Peer.Auth = PeerAuth{"pw", ""};
  HybridOverlayReport report;
  report.Overlay.OverlayId = "ov1";
  report.Status.CostMap.Primary = StringList{};
  HybridOverlayRefresh refresh;
  refresh.Overlay.OverlayId = "ov1";
  refresh.Peer.Expires = 60;

  const std::vector<Case> cases = {
      {"modification",
       "PUT",
       "/homs",
       mod.ToJson(),
       [&](const HOMP& h) -> std::optional<Result> {
         auto r = h.OverlayModification(mod);
         if (!r) return std::nullopt;
         return Result{r->RspCode, r->Overlay.OverlayId};
       },
       {"1 Modification overlay : ", "1 Modification overlay resp : "}},
      {"removal",
       "DELETE",
       "/homs",
       removal.ToJson(),
       [&](const HOMP& h) -> std::optional<Result> {
         auto r = h.OverlayRemoval(removal);
         if (!r) return std::nullopt;
         return Result{r->RspCode, r->Overlay.OverlayId};
       },
       {"1 Remove overlay : ", "1 Remove overlay resp : "}},
      {"leave",
       "DELETE",
       "/peer",
       leave.ToJson(),
       [&](const HOMP& h) -> std::optional<Result> {
         auto r = h.OverlayLeave(leave);
         if (!r) return std::nullopt;
         return Result{r->RspCode, r->Overlay.OverlayId};
       },
       {"Send Overlay leave", "Recv Overlay leave resp"}},
      {"report",
       "POST",
       "/peer/report",
       report.ToJson(),
       [&](const HOMP& h) -> std::optional<Result> {
         auto r = h.OverlayReport(report);
         if (!r) return std::nullopt;
         return Result{std::nullopt, r->OverlayId};
       },
       {"1 Report Overlay : ", "1 Report Overlay resp : "}},
      {"refresh",
       "PUT",
       "/peer",
       refresh.ToJson(),
       [&](const HOMP& h) -> std::optional<Result> {
         auto r = h.OverlayRefresh(refresh);
         if (!r) return std::nullopt;
         return Result{std::nullopt, r->Overlay.OverlayId};
       },
       {}},
  };
  // One reply serves every case. The status 403 differs from the body's 200, so each operation
  // that keeps a code must show it took the HTTP status. Every operation must also return a result
  // despite the 403.
  server_.Reply(403, R"({"rsp-code":200,"overlay":{"overlay-id":"ovX"}})");
  // Each case moves logStart_ forward, so the whole test's log start is saved for the final secret
  // check.
  const auto testStart = logStart_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = server_.Seen().size();
    std::ifstream in(logFile_, std::ios::binary | std::ios::ate);
    // Reopening at the end gives the current log size, so Log() below holds only this case's
    // lines.
    logStart_ = in.tellg();

    auto r = c.call(homp_);
    ASSERT_TRUE(r.has_value());
    if (r->rspCode) {
      EXPECT_EQ(*r->rspCode, 403);
    }
    EXPECT_EQ(r->overlayId, "ovX");

    auto seen = server_.Seen();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, c.method);
    EXPECT_EQ(seen.back().target, c.target);
    EXPECT_EQ(seen.back().body, DumpJson(c.sent));
    EXPECT_EQ(seen.back().contentType, "application/json");

    std::string log = Log();
    if (c.logTexts.empty()) {
      // Refresh logs nothing on success, not even its request.
      EXPECT_EQ(log, "");
    }
    std::size_t at = 0;
    // Each text is searched from where the previous one was found, so the request line must come
    // before the response line.
    for (const auto& text : c.logTexts) {
      at = log.find(text, at);
      ASSERT_NE(at, std::string::npos) << text << "\n" << log;
    }
  }
  EXPECT_EQ(ReadFileFrom(logFile_, testStart).find("NEW-ADMIN"), std::string::npos);
}

TEST_F(HompTest, BodyThatIsNotJsonGivesAnEmptyRecord) {
  server_.Reply(200, "not json at all");
  // A body that is not JSON still yields a result carrying the HTTP status, with all body fields
  // left at their defaults.
  auto rsp = homp_.OverlayLeave({});
  ASSERT_TRUE(rsp.has_value());
  EXPECT_EQ(rsp->RspCode, 200);
  EXPECT_EQ(rsp->Overlay.OverlayId, "");
  server_.Reply(500, "");
  auto refresh = homp_.OverlayRefresh({});
  ASSERT_TRUE(refresh.has_value());
  // Even a 500 with an empty body gives a result, equal to a default-constructed refresh response.
  EXPECT_EQ(*refresh, HybridOverlayRefreshResponse{});
}

TEST_F(HompTest, PathPrefixOfTheBaseAddressIsKept) {
  // A path after the host is kept, and the trailing slash is not doubled: "/api/" joined with
  // "peer/report" gives "/api/peer/report".
  homp_.OverlayAddr = server_.Addr() + "/api/";
  ASSERT_TRUE(homp_.OverlayReport({}).has_value());
  auto seen = server_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/peer/report");
}

// A port bound without listening refuses connections.
class RefusingPort {
 public:
  // Binds port 0 so the kernel picks a free loopback port, then reads the chosen number back with
  // getsockname. If socket or bind fails, port_ stays 0 and the test's assertion stops it. The
  // socket stays open for the object's life, so no other process can take the port meanwhile.
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      socklen_t len = sizeof addr;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Every operation must return no result and log its own error text, followed by the transport
// error. The level tag differs per operation, [ERROR] for some and [WORK] for others, as listed in
// the table.
TEST_F(HompTest, UnreachableServerGivesAbsentAndLogsEachOperationsText) {
  RefusingPort refusing;
  ASSERT_GT(refusing.port(), 0);
  homp_.OverlayAddr = "http://127.0.0.1:" + std::to_string(refusing.port());
  struct Case {
    std::function<bool(const HOMP&)> call;  // true when a result came back
    const char* text;
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {[](const HOMP& h) { return h.CreateOverlay({}).has_value(); },
       "Create overlay error : ", "[ERROR] "},
      {[](const HOMP& h) { return h.QueryOverlay("x", std::nullopt, std::nullopt).has_value(); },
       "Query overlay error : ", "[ERROR] "},
      {[](const HOMP& h) { return h.OverlayJoin({}, false).has_value(); },
       "Join overlay error : ", "[WORK] "},
      {[](const HOMP& h) { return h.OverlayModification({}).has_value(); },
       "Modification overlay error : ", "[WORK] "},
      {[](const HOMP& h) { return h.OverlayRemoval({}).has_value(); },
       "Remove overlay error : ", "[WORK] "},
      {[](const HOMP& h) { return h.OverlayReport({}).has_value(); },
       "Report overlay error : ", "[WORK] "},
      {[](const HOMP& h) { return h.OverlayRefresh({}).has_value(); },
       "Refresh overlay error : ", "[ERROR] "},
      {[](const HOMP& h) { return h.OverlayLeave({}).has_value(); },
       "Overlay leave error : ", "[ERROR] "},
      {[](const HOMP& h) {
         return h.UserQuery({"o", "p;1"}).has_value();
       },
       "User Query error : ", "[ERROR] "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(c.call(homp_));
    std::string line = LineWith(c.text);
    ASSERT_NE(line, "");
    EXPECT_EQ(line.rfind(c.prefix, 0), 0u) << line;
    // The error follows the text.
    auto after = line.substr(line.find(c.text) + std::string(c.text).size());
    EXPECT_NE(after.find("could not connect"), std::string::npos) << line;
  }
}

TEST_F(HompTest, AddressesThatAreNotPlainHttpUrlsAreTransportFailures) {
  // Each address must be rejected with its own reason text. For example, 99999 is above the
  // largest TCP port 65535, and "80a" is not a number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://127.0.0.1:8081", "https is not supported"},
      {"127.0.0.1:8081", "not an http URL"},
      {"http://", "no host"},
      {"http://127.0.0.1:99999", "port out of range"},
      {"http://127.0.0.1:80a", "port is not a number"},
      {"http://[::1", "unclosed IPv6 bracket"},
  };
  for (const auto& [addr, why] : cases) {
    homp_.OverlayAddr = addr;
    EXPECT_FALSE(homp_.OverlayRefresh({}).has_value()) << addr;
    EXPECT_NE(LineWith("Refresh overlay error : "), "") << addr;
    EXPECT_NE(Log().find(why), std::string::npos) << addr << "\n" << Log();
  }
  EXPECT_TRUE(server_.Seen().empty());
}

TEST_F(HompTest, TimedOutRequestIsATransportFailure) {
  // The 2500 ms delay is more than twice the 1 second timeout, so the client gives up long before
  // the answer comes. The missing "resp" line confirms no response was processed.
  server_.Reply(200, "{}", std::chrono::milliseconds(2500));
  homp_.TimeoutSeconds = 1;
  EXPECT_FALSE(homp_.OverlayLeave({}).has_value());
  std::string line = LineWith("Overlay leave error : ");
  EXPECT_EQ(line.rfind("[ERROR] ", 0), 0u) << Log();
  EXPECT_EQ(LineWith("Recv Overlay leave resp"), "");
}

}  // namespace
}  // namespace navo
