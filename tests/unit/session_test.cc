// Session state, overlay-server operations and keys, against a stub overlay
// server on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "links/webrtc_connect.h"
#include "support/logger.h"

namespace fs = std::filesystem;
using namespace navo;
using namespace std::chrono_literals;

namespace {

// A stub overlay server: records every request and answers from handlers
// the test sets.
class StubServer {
 public:
  struct Request {
    std::string method, path, body;
  };
  StubServer() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::function<void(const httplib::Request&, httplib::Response&)> h;
      {
        std::lock_guard lock(mu_);
        requests_.push_back({req.method, req.path, req.body});
        auto it = handlers_.find(req.method + " " + req.path);
        if (it != handlers_.end()) h = it->second;
      }
      if (h) {
        h(req, res);
      } else {
        res.status = 200;
        res.set_content("{}", "application/json");
      }
    };
    server_.Get(".*", record);
    server_.Post(".*", record);
    server_.Put(".*", record);
    server_.Delete(".*", record);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~StubServer() {
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void On(const std::string& key, int status, std::string body) {
    std::lock_guard lock(mu_);
    handlers_[key] = [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
  }
  std::vector<Request> Requests(const std::string& method = "", const std::string& path = "") {
    std::lock_guard lock(mu_);
    std::vector<Request> out;
    for (const auto& r : requests_) {
      if ((method.empty() || r.method == method) && (path.empty() || r.path == path)) {
        out.push_back(r);
      }
    }
    return out;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
  std::map<std::string, std::function<void(const httplib::Request&, httplib::Response&)>>
      handlers_;
};

struct TempFolder {
  fs::path path;
  TempFolder() {
    char tmpl[] = "/tmp/navo-session-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempFolder() { fs::remove_all(path); }
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Engines are never destroyed (as in the process): background loops keep a
// reference to them.
WebrtcConnect* NewEngine(const StubServer& server, const TempFolder& dir,
                         const std::string& id = "me") {
  std::ofstream(dir.path / "clientconfig.json")
      << R"({"OVERLAY_SERVER_ADDR": ")" << server.Url()
      << R"(", "FILE_LOG": true, "STDOUT_LOG": false, "LOG_LEVEL": 2})";
  auto* engine = new WebrtcConnect();
  engine->Init(id, dir.path.string());
  return engine;
}

Json JoinAnswer(const std::string& overlayId, std::int64_t ticket, std::int64_t expires,
                const Json& service = Json::object()) {
  return Json{{"rsp-code", 200},
              {"overlay",
               {{"overlay-id", overlayId},
                {"type", "core"},
                {"sub-type", "tree"},
                {"status", {{"num_peers", 1}, {"status", "ok"}}},
                {"heartbeat-interval", 7},
                {"heartbeat-timeout", 9},
                {"service-info", service}}},
              {"peer", {{"peer-id", "me;1"}, {"ticket-id", ticket}, {"expires", expires}}}};
}

}  // namespace

TEST(SessionStateTest, IdentityNamesAndInitialState) {
  StubServer server;
  TempFolder dir;
  WebrtcConnect* e = NewEngine(server, dir, "alice");
  EXPECT_TRUE(std::regex_match(e->PeerId(), std::regex("alice;\\d{16}")));
  EXPECT_EQ(e->PeerOriginId(), "alice");
  EXPECT_EQ(e->GetPeerInfo().TicketId, -1);
  EXPECT_EQ(e->GetPeerInfo().Auth.Password.size(), 16u);
  EXPECT_TRUE(std::regex_match(e->GetPeerInfo().Auth.Password, std::regex("[a-zA-Z]{16}")));
  EXPECT_EQ(e->GetOriginId("bob"), "bob");
  EXPECT_EQ(e->GetOriginId("bob;123"), "bob");
  EXPECT_EQ(e->GetOriginId(";123"), "");
  EXPECT_EQ(String(PeerPosition::OutGoingPrimary), "OutGoingPrimary");
  EXPECT_EQ(String(static_cast<PeerPosition>(10)), "Unknown");
  EXPECT_EQ(e->GetPublicKeyString(), "");

  e->OverlayReport();
  auto reports = server.Requests("POST", "/peer/report");
  ASSERT_EQ(reports.size(), 1u);
  Json body = Json::parse(reports[0].body);
  EXPECT_EQ(body["status"]["costmap"].dump(),
            R"({"primary":[],"outgoing_candidate":[],"incoming_candidate":[]})");
  EXPECT_EQ(body["overlay"]["overlay-id"], "") << "reported even without an overlay id";
}

TEST(SessionStateTest, ConnectionBookkeepingReportsEveryChange) {
  StubServer server;
  TempFolder dir;
  WebrtcConnect* e = NewEngine(server, dir);
  e->AddConnectionInfo(PeerPosition::OutGoingCandidate, "p1");
  e->AddConnectionInfo(PeerPosition::OutGoingCandidate, "p2");
  e->AddConnectionInfo(PeerPosition::OutGoingPrimary, "p1");
  PeerStatus s = e->GetPeerStatus();
  EXPECT_EQ(s.NumOutCandidate, 1);
  EXPECT_EQ(s.NumPrimary, 1);
  EXPECT_EQ(*s.CostMap.Primary, StringList{"p1"});
  EXPECT_EQ(*s.CostMap.OutgoingCandidate, StringList{"p2"});
  EXPECT_TRUE(e->HaveOutGoingPrimary);

  e->DelConnectionInfo(PeerPosition::InComingPrimary, "stranger");  // no change, still reported
  EXPECT_EQ(e->GetPeerStatus(), s);

  for (const char* p : {"a", "b", "c"}) e->AddConnectionInfo(PeerPosition::InComingCandidate, p);
  e->DelConnectionInfo(PeerPosition::InComingCandidate, "b");
  EXPECT_EQ(*e->GetPeerStatus().CostMap.IncomingCandidate, (StringList{"a", "c"}));
  e->AddConnectionInfo(PeerPosition::InComingPrimary, "a");
  e->DelConnectionInfo(PeerPosition::OutGoingPrimary, "p1");
  s = e->GetPeerStatus();
  EXPECT_FALSE(e->HaveOutGoingPrimary);
  EXPECT_EQ(s.NumPrimary, 1);
  EXPECT_EQ(s.NumInCandidate, 1);
  EXPECT_EQ(*s.CostMap.Primary, StringList{"a"});
  e->AddConnectionInfo(PeerPosition::Established, "x");  // other positions: nothing but a report

  auto reports = server.Requests("POST", "/peer/report");
  ASSERT_EQ(reports.size(), 11u);
  Json last = Json::parse(reports.back().body);
  EXPECT_EQ(last["status"]["num_primary"], 1);
  EXPECT_EQ(last["status"]["costmap"]["incoming_candidate"], Json::array({"c"}));
}

TEST(SessionOperationsTest, QueryJoinAndChannelIds) {
  StubServer server;
  TempFolder dir;
  WebrtcConnect* e = NewEngine(server, dir);
  server.On("GET /homs", 200, R"({"overlay": []})");
  std::string title = "t";
  EXPECT_FALSE(e->OverlayQuery(nullptr, &title, nullptr));
  EXPECT_EQ(e->GetOverlayInfo(), OverlayInfo{});

  server.On("GET /homs", 200,
            R"({"overlay": [{"overlay-id": "ov1", "title": "own", "owner-id": "boss;42",
                "service-info": {"title": "", "channel-list": []}}, {"overlay-id": "ov2"}]})");
  EXPECT_TRUE(e->OverlayQuery(nullptr, &title, nullptr));
  OverlayInfo info = e->GetOverlayInfo();
  EXPECT_EQ(info.OverlayId, "ov1");
  EXPECT_EQ(info.Title, "own");
  EXPECT_EQ(info.OwnerId, "boss");
  EXPECT_TRUE(e->CheckOwner("boss;99999"));
  EXPECT_FALSE(e->CheckOwner("boss2;1"));

  Json service = {{"channel-list",
                   {{{"channel-id", "c1"}, {"channel-type", "control"}},
                    {{"channel-id", "v1"}, {"channel-type", "video/feature"}},
                    {{"channel-id", "c2"}, {"channel-type", "control"}}}}};
  server.On("POST /peer", 200, JoinAnswer("ov1", 4, 0, service).dump());
  auto rsp = e->Join(false, "secret");
  ASSERT_TRUE(rsp.has_value());
  EXPECT_EQ(e->GetPeerInfo().TicketId, 4);
  EXPECT_EQ(e->ControlChannelId(), "c2") << "a later control channel wins";
  EXPECT_EQ(e->VideoChannelId(), "v1");
  EXPECT_EQ(e->GetOverlayInfo().HeartbeatInterval, 7);
  Json sent = Json::parse(server.Requests("POST", "/peer").back().body);
  EXPECT_EQ(sent["overlay"]["auth"]["access_key"], "secret");
  EXPECT_EQ(sent["peer"]["ticket-id"], -1);
  EXPECT_EQ(sent["peer"]["expires"], 30);
  {
    std::lock_guard lock(e->JoinPeerMux);
    ASSERT_EQ(e->GetJoinPeers().count(e->PeerId()), 1u) << "own registry entry";
  }

  // A recovery join changes nothing of the session.
  server.On("POST /peer", 200, JoinAnswer("ov1", 77, 0).dump());
  ASSERT_TRUE(e->Join(true, "").has_value());
  EXPECT_EQ(e->GetPeerInfo().TicketId, 4);
  EXPECT_EQ(server.Requests("POST", "/peer").back().path, "/peer");

  // A join answer without an overlay id is a failed join.
  server.On("POST /peer", 200, R"({"rsp-code": 200, "overlay": {}})");
  EXPECT_FALSE(e->Join(false, "").has_value());
  EXPECT_NE(ReadAll(log::CurrentLogFile()).find("Failed to join overlay."), std::string::npos);
  EXPECT_FALSE(e->OverlayLeaveBy("").has_value());
  EXPECT_TRUE(server.Requests("DELETE", "/peer").empty()) << "no leave without an overlay id";
}

TEST(SessionOperationsTest, RefreshLoopFollowsGrantedLifetime) {
  StubServer server;
  TempFolder dir;
  WebrtcConnect* none = NewEngine(server, dir, "zero");
  server.On("POST /peer", 200, JoinAnswer("ov", 1, 0).dump());
  ASSERT_TRUE(none->Join(false, "").has_value());

  WebrtcConnect* e = NewEngine(server, dir, "one");
  server.On("POST /peer", 200, JoinAnswer("ov", 1, 1).dump());
  ASSERT_TRUE(e->Join(false, "").has_value());
  EXPECT_EQ(e->GetPeerConfig().Expires, 1);
  std::this_thread::sleep_for(2s);
  auto refreshes = server.Requests("PUT", "/peer");
  EXPECT_GE(refreshes.size(), 2u) << "a one-second lifetime refreshes about every 800 ms";
  for (const auto& r : refreshes) {
    Json body = Json::parse(r.body);
    EXPECT_EQ(body["peer"]["peer-id"], e->PeerId()) << "only the engine with a lifetime refreshes";
    EXPECT_FALSE(body["peer"].contains("expires"));
  }
  e->LeaveOverlay = true;
  std::this_thread::sleep_for(1s);
  auto after = server.Requests("PUT", "/peer").size();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(server.Requests("PUT", "/peer").size(), after) << "leaving stops the loop";
}

TEST(SessionOperationsTest, EndOfServiceLeavesAndTellsTheApplication) {
  StubServer server;
  TempFolder dir;
  WebrtcConnect* e = NewEngine(server, dir, "ender");
  std::time_t soon = std::time(nullptr) + 1;
  std::tm tm{};
  localtime_r(&soon, &tm);
  char end[16];
  std::strftime(end, sizeof end, "%Y%m%d%H%M%S", &tm);
  std::atomic<int> calls{0};
  std::string gotOverlay, gotPeer;
  std::mutex mu;
  e->SetSessionTerminationCallback([&](const std::string& o, const std::string& p) {
    std::lock_guard lock(mu);
    gotOverlay = o;
    gotPeer = p;
    ++calls;
    return true;
  });
  e->UpdateOverlayInfo([](OverlayInfo& o) { o.OverlayId = "ovE"; });  // as a query would
  server.On("POST /peer", 200, JoinAnswer("ovE", 1, 0, Json{{"end-datetime", end}}).dump());
  ASSERT_TRUE(e->Join(false, "").has_value());
  for (int i = 0; i < 40 && calls == 0; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(calls.load(), 1);
  EXPECT_TRUE(e->LeaveOverlay);
  std::lock_guard lock(mu);
  EXPECT_EQ(gotOverlay, "ovE");
  EXPECT_EQ(gotPeer, "ender");
  EXPECT_EQ(server.Requests("DELETE", "/peer").size(), 1u);
}

TEST(SessionKeysTest, KeysSignaturesAndRegistryLookup) {
  StubServer server;
  TempFolder dir;
  WebrtcConnect* e = NewEngine(server, dir);
  std::string error;
  auto key = GenerateRsaKey(2048, error);
  ASSERT_TRUE(key.has_value()) << error;
  ASSERT_TRUE(e->SetPrivateKey(*key));
  const std::string pem = e->GetPublicKeyString();
  EXPECT_EQ(pem.size(), 459u);
  EXPECT_EQ(e->GetPeerInfo().Auth.PublicKey, pem);
  auto parsed = e->ParsePublicKey(pem);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->ModulusHex(), key->ModulusHex());

  Json record = {{"channel-id", "c1"}, {"control-type", "leave-noti"}};
  auto sig = e->SignStruct(record);
  ASSERT_EQ(sig.size(), 256u);
  std::string bytes = DumpJson(record);
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  EXPECT_TRUE(e->VerifyData(data, sig, parsed));
  data[0] ^= 1;
  EXPECT_FALSE(e->VerifyData(data, sig, parsed));
  EXPECT_NE(ReadAll(log::CurrentLogFile()).find("VerifyData error:"), std::string::npos);
  EXPECT_FALSE(e->VerifyData(data, sig, std::nullopt));

  // A key file without any PEM block keeps the stored key.
  std::ofstream(dir.path / "nokey.pem") << "not a key at all";
  EXPECT_FALSE(e->SetPrivateKeyFromFile((dir.path / "nokey.pem").string()));
  EXPECT_EQ(e->GetPublicKeyString(), pem);
  EXPECT_FALSE(e->SetPrivateKeyFromFile((dir.path / "missing.pem").string()));
  // A PKCS#1 key under another label loads, with the wrong-type line.
  auto other = GenerateRsaKey(2048, error);
  ASSERT_TRUE(other.has_value());
  std::string file = *WritePrivateKeyPkcs1Pem(*other, error);
  for (std::string tag : {"-----BEGIN RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----"}) {
    std::string plain = tag;
    plain.replace(plain.find("RSA "), 4, "");
    file.replace(file.find(tag), tag.size(), plain);
  }
  std::ofstream(dir.path / "labelled.pem") << file;
  EXPECT_TRUE(e->SetPrivateKeyFromFile((dir.path / "labelled.pem").string()));
  EXPECT_NE(e->GetPublicKeyString(), pem);
  std::string log = ReadAll(log::CurrentLogFile());
  EXPECT_NE(log.find("RSA private key is of the wrong type : PRIVATE KEY"), std::string::npos);
  EXPECT_NE(log.find("No RSA private key found: " + (dir.path / "missing.pem").string()),
            std::string::npos);

  // Registry lookup: a 404 leaves an entry without key; a 200 fills it.
  server.On("GET /peer", 404, "{}");
  EXPECT_FALSE(e->GetJoinPeerPublicKey("ghost;1").has_value());
  {
    std::lock_guard lock(e->JoinPeerMux);
    ASSERT_EQ(e->GetJoinPeers().count("ghost;1"), 1u);
    EXPECT_TRUE(e->GetJoinPeers()["ghost;1"].PublicKeyPEM.empty());
  }
  EXPECT_EQ(server.Requests("GET", "/peer").size(), 1u);
  Json answer = {{"peer", {{"peer-id", "ghost;1"}, {"auth", {{"public-key", pem}}},
                           {"display-name", "Ghost"}}}};
  server.On("GET /peer", 200, answer.dump());
  auto found = e->GetJoinPeerPublicKey("ghost;1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ModulusHex(), key->ModulusHex());
  EXPECT_TRUE(e->GetJoinPeerPublicKey("ghost;1").has_value());
  EXPECT_EQ(server.Requests("GET", "/peer").size(), 2u) << "a known key is not asked for again";
  std::lock_guard lock(e->JoinPeerMux);
  EXPECT_EQ(e->GetJoinPeers()["ghost;1"].DisplayName, "Ghost");
}
