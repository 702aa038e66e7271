// navo-devserver run as a real process on loopback: the overlay server's
// paths and records, the signaling relay, and the WebSocket client against it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "links/websocket_client.h"
#include "support/json.h"

namespace navo::test {
namespace {

using namespace std::chrono_literals;

// A member's credentials derive from its id so that tests can check leaks.
std::string PasswordOf(const std::string& peer_id) {
  // The password is "pw-" plus the id up to the first ';', so "p1;1" gives "pw-p1". Every run of
  // one peer shares that password, and an id without ';' is used whole. Tests search replies and
  // logs for this string.
  return "pw-" + peer_id.substr(0, peer_id.find(';'));
}
// Unlike the password, the key uses the full id, so "p1;1" gives "PEM-p1;1".
std::string KeyOf(const std::string& peer_id) { return "PEM-" + peer_id; }

// Builds a POST /homs body for a core/tree overlay with heartbeat 10/15 and a push cr-policy. A
// description is added only when it is non-empty. The service info always gets a "channel-list",
// an empty array unless the caller supplied one.
Json CreationBody(const std::string& title, const std::string& owner, Json auth,
                  Json service = Json::object(), const std::string& description = "") {
  Json overlay = Json::object();
  overlay["title"] = title;
  overlay["type"] = "core";
  overlay["sub-type"] = "tree";
  overlay["owner-id"] = owner;
  if (!description.empty()) overlay["description"] = description;
  overlay["heartbeat-interval"] = 10;
  overlay["heartbeat-timeout"] = 15;
  overlay["auth"] = std::move(auth);
  overlay["cr-policy"] = Json{{"mN_Cache", 10}, {"mD_Cache", 1}, {"recovery-by", "push"}};
  if (!service.contains("channel-list")) service["channel-list"] = Json::array();
  overlay["service-info"] = std::move(service);
  return Json{{"overlay", std::move(overlay)}};
}

// An open overlay still carries an admin_key, which modification and removal need. The default
// value is checked to be absent from the create reply.
Json OpenAuth(const std::string& admin_key = "admin-secret") {
  return Json{{"type", "open"}, {"admin_key", admin_key}};
}

// The access key and display name are added only when non-empty, so "" exercises joins without
// them. The peer's auth pairs PasswordOf with KeyOf, so later bodies from MemberBody match it.
Json JoinBody(const std::string& overlay_id, const std::string& peer_id,
              const std::string& access_key = "", const std::string& display_name = "") {
  Json overlay_auth = Json{{"type", "open"}};
  if (!access_key.empty()) overlay_auth["access_key"] = access_key;
  Json peer = Json::object();
  peer["peer-id"] = peer_id;
  peer["address"] = "ws://127.0.0.1:1";
  peer["auth"] = Json{{"password", PasswordOf(peer_id)}, {"public-key", KeyOf(peer_id)}};
  peer["expires"] = 30;
  peer["ticket-id"] = -1;
  if (!display_name.empty()) peer["display-name"] = display_name;
  return Json{{"overlay", Json{{"overlay-id", overlay_id},
                               {"type", "core"},
                               {"sub-type", "tree"},
                               {"auth", overlay_auth}}},
              {"peer", std::move(peer)}};
}

// Refresh, leave and report bodies of a member, with its own password unless
// another is given.
Json MemberBody(const std::string& overlay_id, const std::string& peer_id,
                const std::string& password = "") {
  // The overlay carries only its id. Passing another password changes nothing but auth.password,
  // so a 403 can be pinned to the password alone.
  return Json{
      {"overlay", Json{{"overlay-id", overlay_id}}},
      {"peer", Json{{"peer-id", peer_id},
                    {"address", "ws://127.0.0.1:1"},
                    {"auth", Json{{"password", password.empty() ? PasswordOf(peer_id) : password},
                                  {"public-key", KeyOf(peer_id)}}}}}};
}

// GET /status without the time left, which moves on its own.
Json StableStatus(Json status) {
  // Works on a by-value copy and strips expires-in from every member of every overlay, so two
  // snapshots taken at different times compare equal.
  for (Json& o : status["overlays"]) {
    for (Json& m : o["members"]) m.erase("expires-in");
  }
  return status;
}

// Fixture with one navo-devserver per test. Subclasses pick its flags by overriding ServerArgs,
// which SetUp reads. After any failure the server's output is printed.
class DevServerTest : public ::testing::Test {
 protected:
  virtual std::vector<std::string> ServerArgs() { return {}; }

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Start(ServerArgs(), error)) << error;
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "navo-devserver output:\n" << server_.process().Output();
  }

  // Serializes with DumpJson. Tests that need raw or malformed bodies call server_.Request
  // directly.
  HttpReply Call(const std::string& method, const std::string& path, const Json& body) {
    return server_.Request(method, path, DumpJson(body));
  }

  // Creates an overlay; its id, or "" after a failed expectation.
  std::string Create(const Json& body) {
    HttpReply r = Call("POST", "/homs", body);
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = r.json();
    // A non-JSON reply has already failed the status expectation or will fail later. The "" return
    // lets callers stop with ASSERT_FALSE(id.empty()).
    if (!j) return "";
    return (*j)["overlay"].value("overlay-id", "");
  }

  // The overlays of GET /homs with the given query ("" for none).
  Json Query(const std::string& query) {
    // An empty query requests bare /homs. A reply without an "overlay" array yields an empty
    // array, so set comparisons fail cleanly instead of throwing.
    HttpReply r = server_.Request("GET", query.empty() ? "/homs" : "/homs?" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = r.json();
    return j && (*j)["overlay"].is_array() ? (*j)["overlay"] : Json::array();
  }

  HttpReply Join(const std::string& overlay_id, const std::string& peer_id,
                 const std::string& access_key = "", bool recovery = false,
                 const std::string& display_name = "") {
    // Recovery differs only in the query flag; the body is the same.
    return Call("POST", recovery ? "/peer?recovery=true" : "/peer",
                JoinBody(overlay_id, peer_id, access_key, display_name));
  }

  std::int64_t TicketOf(const HttpReply& join) {
    auto j = join.json();
    EXPECT_TRUE(j.has_value()) << join.body;
    if (!j) return -1;
    // Returns -1 when the reply is not JSON or lacks peer.ticket-id, which makes the EXPECT_GT
    // ordering checks fail.
    return (*j)["peer"].value("ticket-id", std::int64_t{-1});
  }

  // Member ids of one overlay in GET /status, lowest ticket first.
  std::vector<std::string> Members(const std::string& overlay_id) {
    std::vector<std::string> out;
    auto status = server_.Status();
    EXPECT_TRUE(status.has_value());
    if (!status) return out;
    for (const Json& o : (*status)["overlays"]) {
      // Only the matching overlay's members are collected, in the order GET /status lists them.
      if (o["overlay-id"] != overlay_id) continue;
      for (const Json& m : o["members"]) out.push_back(m["peer-id"].get<std::string>());
    }
    return out;
  }

  DevServer server_;
};

class MaxPeersTest : public DevServerTest {
 protected:
  // Caps the peer_info_list in join replies at two entries, as the join test checks.
  std::vector<std::string> ServerArgs() override { return {"--max-peers", "2"}; }
};

class ShortExpiryTest : public DevServerTest {
 protected:
  // Memberships lapse 2 s after the last join or refresh, and replies report expires 2.
  std::vector<std::string> ServerArgs() override { return {"--expires", "2"}; }
};

// Creation must answer with a fixed record whose secrets are hidden. GET /homs must filter by
// title, id and description.
TEST_F(DevServerTest, CreateAnswersRecordAndQueryFilters) {
  HttpReply created = Call("POST", "/homs",
                           CreationBody("weekly sync", "alice", OpenAuth(),
                                        Json{{"title", "Morning Concert"}}, "about music"));
  ASSERT_EQ(created.status, 200) << created.body;
  Json info = created.json().value_or(Json())["overlay"];
  std::string a = info.value("overlay-id", "");
  ASSERT_FALSE(a.empty());
  // The expected key list is not alphabetical, so this check relies on Json keeping insertion
  // order. Title and description are not part of the create reply.
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"overlay-id", "type", "sub-type", "owner-id",
                                            "heartbeat-interval", "heartbeat-timeout", "auth",
                                            "cr-policy", "service-info"}));
  EXPECT_EQ(info["owner-id"], "alice");
  EXPECT_EQ(info["service-info"]["title"], "Morning Concert");
  EXPECT_EQ(created.body.find("admin-secret"), std::string::npos);

  std::string b =
      Create(CreationBody("Evening talk", "bob", OpenAuth(), Json::object(), "lecture"));
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);

  auto ids = [](const Json& list) {
    std::set<std::string> out;
    for (const Json& o : list) out.insert(o["overlay-id"].get<std::string>());
    return out;
  };
  struct Case {
    std::string query;
    std::set<std::string> expected;
  };
  // Title matches are substrings of either the overlay title or the service title, and %20 is
  // decoded. Ids must match in full, and all given parameters must match at once: Concert plus
  // lecture matches neither overlay.
  const std::vector<Case> cases = {
      {"", {a, b}},
      {"title=Concert", {a}},  // service title
      {"title=weekly", {a}},   // overlay title
      {"title=Morning%20Concert", {a}},
      {"title=Evening", {b}},
      {"title=nothing-like-this", {}},
      {"overlay-id=" + b, {b}},
      {"overlay-id=" + b.substr(0, 8), {}},  // ids match exactly
      {"description=music", {a}},
      {"title=Concert&description=lecture", {}},
      {"title=talk&description=lecture", {b}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(Query(c.query)), c.expected) << c.query;

  // The listing form carries title, description, a status with num_peers, and auth reduced to its
  // type with admin_key left out.
  Json one = Query("overlay-id=" + a);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["title"], "weekly sync");
  EXPECT_EQ(one[0]["description"], "about music");
  EXPECT_EQ(one[0]["status"]["num_peers"], 0);
  EXPECT_TRUE(one[0]["status"]["status"].is_string());
  EXPECT_EQ(one[0]["auth"], Json({{"type", "open"}}));
  EXPECT_EQ(one[0]["cr-policy"]["recovery-by"], "push");
}

TEST_F(MaxPeersTest, JoinGrantsTicketsAndListsLowestTicketsWithoutPasswords) {
  std::string id = Create(CreationBody("t", "alice", OpenAuth()));
  ASSERT_FALSE(id.empty());
  // For each join, the ticket must be strictly higher than the previous one. No member's password,
  // nor the word "password", may appear in the reply. The first joiner gets no peer_info_list.
  std::vector<std::string> peers = {"p1;1", "p2;1", "p3;1", "p4;1"};
  std::int64_t last = 0;
  for (const std::string& p : peers) {
    HttpReply r = Join(id, p, "", false, "name-" + p);
    ASSERT_EQ(r.status, 200) << r.body;
    std::int64_t ticket = TicketOf(r);
    EXPECT_GT(ticket, last) << p;
    last = ticket;
    for (const std::string& q : peers) {
      EXPECT_EQ(r.body.find(PasswordOf(q)), std::string::npos) << r.body;
    }
    EXPECT_EQ(r.body.find("password"), std::string::npos) << r.body;
    if (p == peers.front()) {  // nobody else to list yet
      EXPECT_FALSE(r.json().value_or(Json())["overlay"]["status"].contains("peer_info_list"))
          << r.body;
    }
  }
  // A recovery that leaves the display name out keeps the earlier one.
  EXPECT_EQ(TicketOf(Join(id, "p1;1", "", true)), 1);

  // num_peers counts all five members, but the list holds only the two lowest tickets, p1 and p2.
  // Listed entries carry the public key and no password.
  HttpReply r = Join(id, "p5;1", "", false, "five");
  ASSERT_EQ(r.status, 200) << r.body;
  Json answer = r.json().value_or(Json());
  EXPECT_EQ(answer["rsp-code"], 200);
  EXPECT_EQ(answer["overlay"]["overlay-id"], id);
  EXPECT_EQ(answer["overlay"]["heartbeat-interval"], 10);
  EXPECT_EQ(answer["overlay"]["heartbeat-timeout"], 15);
  EXPECT_EQ(answer["overlay"]["status"]["num_peers"], 5);
  EXPECT_EQ(answer["peer"]["peer-id"], "p5;1");
  EXPECT_EQ(answer["peer"]["expires"], 30);
  EXPECT_EQ(answer["peer"]["display-name"], "five");
  Json list = answer["overlay"]["status"]["peer_info_list"];
  ASSERT_EQ(list.size(), 2u) << r.body;  // bounded by --max-peers
  EXPECT_EQ(list[0]["peer-id"], "p1;1");
  EXPECT_EQ(list[1]["peer-id"], "p2;1");
  EXPECT_LT(list[0]["ticket-id"].get<int>(), list[1]["ticket-id"].get<int>());
  EXPECT_EQ(list[0]["auth"], Json({{"public-key", KeyOf("p1;1")}}));
  EXPECT_EQ(list[0]["display-name"], "name-p1;1");
  EXPECT_EQ(list[0]["address"], "ws://127.0.0.1:1");

  // A recovering member keeps its ticket; a plain re-join and a recovery of
  // a stranger get new ones.
  std::int64_t p2 = TicketOf(Join(id, "p2;1"));
  // p3's recovery keeps ticket 3 and adds no member, so num_peers stays 5. p2's plain re-join
  // above got a fresh ticket beyond p5's, so p2 now sorts last among the original five.
  HttpReply recovered = Join(id, "p3;1", "", true);
  ASSERT_EQ(recovered.status, 200) << recovered.body;
  EXPECT_EQ(TicketOf(recovered), 3);
  EXPECT_EQ(recovered.json().value_or(Json())["overlay"]["status"]["num_peers"], 5);
  EXPECT_GT(p2, 5);
  // A recovery for an id the server does not hold still admits it, with a new ticket above p2's.
  std::int64_t stranger = TicketOf(Join(id, "p9;1", "", true));
  EXPECT_GT(stranger, p2);

  // Lowest tickets first: p2 moved behind p3 and p4.
  Json again = Join(id, "p9;1", "", true).json().value_or(Json());
  // This is p9's second recovery, so it keeps its ticket and adds no one. With p2 moved behind p4
  // and p5, the two lowest tickets are now p1 and p3.
  Json list2 = again["overlay"]["status"]["peer_info_list"];
  ASSERT_EQ(list2.size(), 2u);
  EXPECT_EQ(list2[0]["peer-id"], "p1;1");
  EXPECT_EQ(list2[1]["peer-id"], "p3;1");
  EXPECT_EQ(Members(id),
            (std::vector<std::string>{"p1;1", "p3;1", "p4;1", "p5;1", "p2;1", "p9;1"}));
}

// Four overlays cover open, access key only, peer list only, and both.
TEST_F(DevServerTest, JoinRefusesUnknownOverlaysAndClosedOverlayStrangers) {
  std::string open = Create(CreationBody("open", "alice", OpenAuth()));
  std::string keyed = Create(CreationBody(
      "keyed", "alice", Json{{"type", "closed"}, {"admin_key", "a"}, {"access_key", "K1"}}));
  std::string listed = Create(
      CreationBody("listed", "alice",
                   Json{{"type", "closed"}, {"admin_key", "a"}, {"peerlist", {"bob", "carol"}}}));
  std::string both = Create(CreationBody(
      "both", "alice",
      Json{{"type", "closed"}, {"admin_key", "a"}, {"access_key", "K3"}, {"peerlist", {"bob"}}}));
  struct Case {
    std::string overlay;
    std::string peer;
    std::string access_key;
    int status;
  };
  // A peerlist entry "bob" admits "bob;4". The owner alice is admitted to "listed" without being
  // in the list. With both rules, a peer needs the key and a place in the list. Wrong or missing
  // credentials give 407; an unknown overlay gives 404.
  const std::vector<Case> cases = {
      {"no-such-overlay", "bob;1", "", 404},
      {open, "bob;1", "whatever", 200},
      {keyed, "bob;1", "", 407},
      {keyed, "bob;2", "wrong", 407},
      {keyed, "bob;3", "K1", 200},
      {listed, "mallory;1", "", 407},
      {listed, "bob;4", "", 200},
      {listed, "alice;5", "", 200},  // the owner needs no place in the list
      {both, "bob;6", "", 407},
      {both, "mallory;2", "K3", 407},
      {both, "bob;7", "K3", 200},
  };
  for (const Case& c : cases) {
    HttpReply r = Join(c.overlay, c.peer, c.access_key);
    EXPECT_EQ(r.status, c.status) << c.peer << " " << r.body;
    // Refusals still name the overlay, so a client can tell them from silence.
    auto j = r.json();
    ASSERT_TRUE(j.has_value()) << r.body;
    EXPECT_EQ((*j)["overlay"]["overlay-id"], c.overlay);
  }
  // Only joins answered 200 created members.
  EXPECT_EQ(Members(keyed), (std::vector<std::string>{"bob;3"}));
  EXPECT_EQ(Members(listed), (std::vector<std::string>{"bob;4", "alice;5"}));
  EXPECT_EQ(Members(both), (std::vector<std::string>{"bob;7"}));
}

TEST_F(ShortExpiryTest, RefreshKeepsMembersAndUnrefreshedOnesAreDropped) {
  std::string id = Create(CreationBody("t", "alice", OpenAuth()));
  HttpReply a = Join(id, "a;1");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json().value_or(Json())["peer"]["expires"], 2);
  ASSERT_EQ(Join(id, "b;1").status, 200);

  // Refreshes a;1 about every 300 ms with PUT /peer until b;1, never refreshed, has lapsed, giving
  // up after 10 s. Each refresh reply must echo the ids and expires 2.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<std::string> members;
  do {
    HttpReply r = Call("PUT", "/peer", MemberBody(id, "a;1"));
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = r.json().value_or(Json());
    EXPECT_EQ(j["overlay"]["overlay-id"], id);
    EXPECT_EQ(j["peer"]["peer-id"], "a;1");
    EXPECT_EQ(j["peer"]["expires"], 2);
    std::this_thread::sleep_for(300ms);
    members = Members(id);
  } while (members.size() > 1 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(members, (std::vector<std::string>{"a;1"}));
  // Once lapsed, b;1 cannot be refreshed back: its record is gone, so the answer is 404 like an
  // unknown overlay.
  EXPECT_EQ(Call("PUT", "/peer", MemberBody(id, "b;1")).status, 404);
  EXPECT_EQ(Call("PUT", "/peer", MemberBody("no-such-overlay", "a;1")).status, 404);

  // Without refreshes the last member goes too.
  deadline = std::chrono::steady_clock::now() + 10s;
  // Without refreshes a;1 lapses about 2 s after its last refresh. The 10 s deadline only bounds
  // the wait.
  while (!Members(id).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(Members(id).empty());
  EXPECT_NE(server_.process().WaitForLine("membership expired", 1s), std::nullopt);
}

TEST_F(DevServerTest, ReportLeaveAndStatus) {
  std::string id = Create(CreationBody("t", "alice", OpenAuth(), Json{{"title", "Shown"}}));
  ASSERT_EQ(Join(id, "alice;1", "", false, "Alice").status, 200);

  // The fresh member has ticket 1, expires-in within the 30 s of its join, and a null status until
  // it reports.
  Json status = server_.Status().value_or(Json());
  ASSERT_EQ(status["overlays"].size(), 1u);
  Json overlay = status["overlays"][0];
  EXPECT_EQ(overlay["overlay-id"], id);
  EXPECT_EQ(overlay["title"], "Shown");
  EXPECT_EQ(overlay["owner-id"], "alice");
  ASSERT_EQ(overlay["members"].size(), 1u);
  Json member = overlay["members"][0];
  EXPECT_EQ(member["peer-id"], "alice;1");
  EXPECT_EQ(member["display-name"], "Alice");
  EXPECT_EQ(member["ticket-id"], 1);
  EXPECT_GT(member["expires-in"].get<int>(), 0);
  EXPECT_LE(member["expires-in"].get<int>(), 30);
  EXPECT_TRUE(member["status"].is_null());

  // A report sends this status inside a member body. The server must store it verbatim and answer
  // with only the overlay id.
  Json peer_status = Json{{"num_primary", 1},
                          {"num_out_candidate", 0},
                          {"num_in_candidate", 2},
                          {"costmap", Json{{"primary", {"bob;1"}},
                                           {"outgoing_candidate", Json::array()},
                                           {"incoming_candidate", {"c;1", "d;1"}}}}};
  Json report = MemberBody(id, "alice;1");
  report["status"] = peer_status;
  HttpReply r = Call("POST", "/peer/report", report);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().value_or(Json()), Json({{"overlay", {{"overlay-id", id}}}}));
  EXPECT_EQ(server_.Status().value_or(Json())["overlays"][0]["members"][0]["status"], peer_status);

  // Another member's password, a stranger and a missing record are refused.
  Json forged = MemberBody(id, "alice;1", "guess");
  // A wrong password gives 403 for report, refresh and leave alike, and an unknown member gives
  // 404. The stored status must be unchanged afterwards.
  forged["status"] = Json{{"num_primary", 9}};
  EXPECT_EQ(Call("POST", "/peer/report", forged).status, 403);
  Json stranger = MemberBody(id, "zed;1");
  stranger["status"] = peer_status;
  EXPECT_EQ(Call("POST", "/peer/report", stranger).status, 404);
  EXPECT_EQ(Call("PUT", "/peer", MemberBody(id, "alice;1", "guess")).status, 403);
  EXPECT_EQ(Call("DELETE", "/peer", MemberBody(id, "alice;1", "guess")).status, 403);
  EXPECT_EQ(server_.Status().value_or(Json())["overlays"][0]["members"][0]["status"], peer_status);

  // Leaving with the right password removes the member. After that, leave and refresh both answer
  // 404.
  HttpReply left = Call("DELETE", "/peer", MemberBody(id, "alice;1"));
  ASSERT_EQ(left.status, 200) << left.body;
  EXPECT_EQ(left.json().value_or(Json()),
            Json({{"rsp-code", 200}, {"overlay", {{"overlay-id", id}}}}));
  EXPECT_TRUE(Members(id).empty());
  EXPECT_EQ(Call("DELETE", "/peer", MemberBody(id, "alice;1")).status, 404);
  EXPECT_EQ(Call("PUT", "/peer", MemberBody(id, "alice;1")).status, 404);
}

TEST_F(DevServerTest, UserQueryTakesRawPeerIds) {
  std::string id = Create(CreationBody("t", "alice", OpenAuth()));
  // The suffix is long and numeric, and the query string carries the ';' unescaped.
  const std::string bob = "bob;1700000000123456";
  ASSERT_EQ(Join(id, bob, "", false, "Bob").status, 200);

  // ";" goes into the URL as it is.
  HttpReply r = server_.Request("GET", "/peer?overlay-id=" + id + "&peer-id=" + bob);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.json().value_or(Json()),
      Json(
          {{"rsp-code", 200},
           {"peer",
            {{"peer-id", bob}, {"auth", {{"public-key", KeyOf(bob)}}}, {"display-name", "Bob"}}}}));
  EXPECT_EQ(r.body.find("password"), std::string::npos);

  // Lookup needs the exact id, so "bob;1" is a different, unknown peer. A query without peer-id is
  // malformed and gives 400.
  EXPECT_EQ(server_.Request("GET", "/peer?overlay-id=" + id + "&peer-id=bob;1").status, 404);
  EXPECT_EQ(server_.Request("GET", "/peer?overlay-id=nope&peer-id=" + bob).status, 404);
  EXPECT_EQ(server_.Request("GET", "/peer?overlay-id=" + id).status, 400);
}

TEST_F(DevServerTest, ModificationAndRemovalNeedOwnerAndAdminKey) {
  std::string id = Create(CreationBody("before", "alice", OpenAuth("adm-1")));
  ASSERT_FALSE(id.empty());
  // Builds a PUT /homs body that changes the description, the auth (new access key and a
  // peerlist), and the service title, and hands ownership to bob with admin key adm-2. An empty
  // admin_key argument omits the key entirely.
  auto modification = [&](const std::string& owner, const std::string& admin_key) {
    Json auth = Json::object();
    if (!admin_key.empty()) auth["admin_key"] = admin_key;
    auth["access_key"] = "new-access";
    auth["peerlist"] = {"bob"};
    return Json{{"rsp-code", 0},
                {"overlay",
                 {{"overlay-id", id},
                  {"owner-id", owner},
                  {"description", "changed"},
                  {"auth", auth},
                  {"service-info", {{"title", "Renamed"}}}}},
                {"ownership", {{"owner-id", "bob"}, {"admin-key", "adm-2"}}}};
  };
  auto removal = [&](const std::string& owner, const std::string& admin_key) {
    return Json{{"overlay",
                 {{"overlay-id", id}, {"owner-id", owner}, {"auth", {{"admin_key", admin_key}}}}}};
  };

  // A missing key, a wrong key, or the right key from a non-owner all give 403 for both PUT and
  // DELETE. The title query afterwards proves nothing was applied.
  for (const auto& [owner, key] : std::vector<std::pair<std::string, std::string>>{
           {"alice", ""}, {"alice", "wrong"}, {"mallory", "adm-1"}}) {
    EXPECT_EQ(Call("PUT", "/homs", modification(owner, key)).status, 403) << owner << "/" << key;
    EXPECT_EQ(Call("DELETE", "/homs", removal(owner, key)).status, 403) << owner << "/" << key;
  }
  EXPECT_TRUE(Query("title=Renamed").empty());
  // An unknown overlay id gives 404, even with a valid owner and key.
  EXPECT_EQ(Call("PUT", "/homs",
                 Json{{"overlay",
                       {{"overlay-id", "nope"},
                        {"owner-id", "alice"},
                        {"auth", {{"admin_key", "adm-1"}}}}}})
                .status,
            404);

  // Any run of the owner may modify.
  HttpReply changed = Call("PUT", "/homs", modification("alice;555", "adm-1"));
  // "alice;555" is accepted as the owner alice. The reply must not contain the old or new admin
  // key or the new access key.
  ASSERT_EQ(changed.status, 200) << changed.body;
  Json answer = changed.json().value_or(Json());
  EXPECT_EQ(answer["rsp-code"], 200);
  EXPECT_EQ(answer["overlay"]["overlay-id"], id);
  for (const char* secret : {"adm-1", "adm-2", "new-access"}) {
    EXPECT_EQ(changed.body.find(secret), std::string::npos) << secret;
  }
  // The new owner and description are listed, and auth becomes closed with the peerlist. Joining
  // now needs both the access key and a listing: bob without the key and carol with it are both
  // refused.
  Json found = Query("title=Renamed");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["owner-id"], "bob");
  EXPECT_EQ(found[0]["description"], "changed");
  EXPECT_EQ(found[0]["auth"], Json({{"type", "closed"}, {"peerlist", {"bob"}}}));
  EXPECT_EQ(Join(id, "bob;1").status, 407);
  EXPECT_EQ(Join(id, "carol;1", "new-access").status, 407);
  EXPECT_EQ(Join(id, "bob;1", "new-access").status, 200);

  // Ownership moved: the old owner and the old key are refused.
  EXPECT_EQ(Call("DELETE", "/homs", removal("alice", "adm-1")).status, 403);
  // "bob" with the old key is refused, while "bob;2" with adm-2 may remove the overlay.
  EXPECT_EQ(Call("DELETE", "/homs", removal("bob", "adm-1")).status, 403);
  HttpReply removed = Call("DELETE", "/homs", removal("bob;2", "adm-2"));
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.json().value_or(Json()),
            Json({{"rsp-code", 200}, {"overlay", {{"overlay-id", id}}}}));
  // After removal, the overlay is absent from queries, joins give 404, and a second removal gives
  // 404.
  EXPECT_TRUE(Query("overlay-id=" + id).empty());
  EXPECT_EQ(Join(id, "bob;3", "new-access").status, 404);
  EXPECT_EQ(Call("DELETE", "/homs", removal("bob", "adm-2")).status, 404);
}

TEST_F(DevServerTest, MalformedRequestsAnswer400AndChangeNothing) {
  std::string id = Create(CreationBody("t", "alice", OpenAuth()));
  ASSERT_EQ(Join(id, "a;1").status, 200);
  // Snapshots of GET /status and GET /homs are taken before the cases and compared after all of
  // them, which proves no malformed request changed anything.
  Json before = StableStatus(server_.Status().value_or(Json()));
  Json query_before = Query("");

  std::string member = DumpJson(MemberBody(id, "a;1"));
  struct Case {
    std::string method, path, body;
  };
  // The cases cover non-JSON, wrong shapes, missing fields, wrong types, a truncated object, and
  // GET /peer without a query. The report cases send a member body without "status", then the same
  // body with its closing brace cut off and `,"status":5}` appended. Each must give 400 with a
  // JSON rsp-code of 400.
  const std::vector<Case> cases = {
      {"POST", "/homs", "not json"},
      {"POST", "/homs", "[]"},
      {"POST", "/homs", R"({"overlay":{"title":"no owner"}})"},
      {"POST", "/homs", R"({"overlay":{"owner-id":"x","auth":"open"}})"},
      {"POST", "/homs", R"({"overlay":{"owner-id":"x","heartbeat-interval":"ten"}})"},
      {"POST", "/peer", "{"},
      {"POST", "/peer", R"({"overlay":{"overlay-id":")" + id + R"("}})"},
      {"POST", "/peer", R"({"overlay":{"overlay-id":")" + id + R"("},"peer":{"peer-id":7}})"},
      {"POST", "/peer",
       R"({"overlay":{"overlay-id":")" + id + R"("},"peer":{"peer-id":"b;1","auth":[]}})"},
      {"POST", "/peer",
       "{\"overlay\":{\"overlay-id\":\"\xff\xfe\"},\"peer\":{\"peer-id\":\"b;1\"}}"},
      {"PUT", "/peer", "x"},
      {"PUT", "/peer", R"({"overlay":{"overlay-id":")" + id + R"("}})"},
      {"DELETE", "/peer", "{}"},
      {"POST", "/peer/report", member},
      {"POST", "/peer/report", member.substr(0, member.size() - 1) + R"(,"status":5})"},
      {"PUT", "/homs", "nope"},
      {"PUT", "/homs", R"({"overlay":{"overlay-id":")" + id + R"(","owner-id":"alice"}})"},
      {"PUT", "/homs",
       R"({"overlay":{"overlay-id":")" + id +
           R"(","owner-id":"alice","auth":{"admin_key":"admin-secret"},"service-info":{"channel-list":"x"}}})"},
      {"DELETE", "/homs", "{}"},
      {"GET", "/peer", ""},
  };
  for (const Case& c : cases) {
    HttpReply r = server_.Request(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path << " " << c.body << " -> " << r.body;
    auto j = r.json();
    ASSERT_TRUE(j.has_value()) << r.body;
    EXPECT_EQ((*j)["rsp-code"], 400);
  }
  EXPECT_EQ(StableStatus(server_.Status().value_or(Json())), before);
  EXPECT_EQ(Query(""), query_before);
}

TEST_F(DevServerTest, LogsOneLinePerRequestAndNoSecrets) {
  std::string id = Create(CreationBody(
      "t", "alice",
      Json{{"type", "closed"}, {"admin_key", "ADMIN-7731"}, {"access_key", "ACCESS-4412"}}));
  ASSERT_EQ(Join(id, "secretive;1", "ACCESS-4412").status, 200);
  EXPECT_EQ(Call("PUT", "/homs",
                 Json{{"overlay",
                       {{"overlay-id", id},
                        {"owner-id", "alice"},
                        {"auth", {{"admin_key", "WRONG-9921"}}}}}})
                .status,
            403);
  // Requests are logged in order, so once the PUT line is present the earlier POST lines must be
  // too. They are checked without waiting.
  ASSERT_NE(server_.process().WaitForLine("PUT /homs 403", 5s), std::nullopt);
  EXPECT_NE(server_.process().WaitForLine("POST /homs 200", 0s), std::nullopt);
  EXPECT_NE(server_.process().WaitForLine("POST /peer 200", 0s), std::nullopt);
  std::string output = server_.process().Output();
  // "pw-secretive" is the member's derived password. Neither it, nor any admin, access or wrong
  // key, may reach the log.
  for (const char* secret : {"ADMIN-7731", "ACCESS-4412", "WRONG-9921", "pw-secretive"}) {
    EXPECT_EQ(output.find(secret), std::string::npos) << secret;
  }
}

// A fresh server per signal. The successful /status request shows it was serving before the signal
// arrives.
TEST(DevServerProcess, EndsWithStatusZeroOnSigintAndSigterm) {
  for (int sig : {SIGINT, SIGTERM}) {
    DevServer server;
    std::string error;
    ASSERT_TRUE(server.Start({}, error)) << error;
    ASSERT_EQ(server.Request("GET", "/status").status, 200);
    ASSERT_TRUE(server.process().Signal(sig));
    EXPECT_EQ(server.process().Wait(10s), std::optional<int>(0)) << "signal " << sig;
  }
}

TEST(DevServerProcess, RefusesBadCommandLinesAndBusyPorts) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The cases cover a zero expiry, a non-numeric count, a listen address without a port, a port
  // above 65535, an unknown option, and an option missing its value. Each must exit 2 and print
  // usage, while --help prints usage and exits 0.
  const std::vector<Case> cases = {
      {{"--expires", "0"}, 2},
      {{"--max-peers", "x"}, 2},
      {{"--overlay-listen", "127.0.0.1"}, 2},
      {{"--signaling-listen", "127.0.0.1:70000"}, 2},
      {{"--bogus"}, 2},
      {{"--expires"}, 2},
      {{"--help"}, 0},
  };
  for (const Case& c : cases) {
    ChildProcess child;
    std::string error;
    ASSERT_TRUE(child.Start(DevServerPath(), SpawnOptions{c.args, {}, "", ""}, error)) << error;
    EXPECT_EQ(child.Wait(10s), std::optional<int>(c.status)) << c.args[0];
    EXPECT_NE(child.Output().find("usage: navo-devserver"), std::string::npos) << c.args[0];
  }

  DevServer first;
  std::string error;
  ASSERT_TRUE(first.Start({}, error)) << error;
  // The busy option comes after the ephemeral defaults, so the test expects the later value to
  // take effect. The bind then fails with status 1 while the first server keeps running.
  for (std::string option : {"--overlay-listen", "--signaling-listen"}) {
    int busy = option == "--overlay-listen" ? first.overlay_port() : first.signaling_port();
    ChildProcess second;
    std::vector<std::string> args = {
        "--overlay-listen", "127.0.0.1:0", "--signaling-listen",
        "127.0.0.1:0",      option,        "127.0.0.1:" + std::to_string(busy)};
    ASSERT_TRUE(second.Start(DevServerPath(), SpawnOptions{args, {}, "", ""}, error)) << error;
    EXPECT_EQ(second.Wait(10s), std::optional<int>(1)) << option << "\n" << second.Output();
  }
  EXPECT_TRUE(first.process().Running());
}

// ---- Signaling relay ----

// Next text frame, waiting at most `timeout`; nullopt on time-out or end.
std::optional<std::string> Next(WebSocketClient& ws, std::chrono::milliseconds timeout = 5s) {
  // The error text and time-out flag are dropped, so callers see a time-out and the connection's
  // end alike as nullopt.
  std::string error;
  bool timed_out = false;
  return ws.ReadMessageFor(timeout, error, timed_out);
}

void Send(WebSocketClient& ws, const std::string& text) {
  std::string error;
  // A failing ASSERT here returns only from Send. The calling test carries on and fails at its
  // next check.
  ASSERT_TRUE(ws.SendText(text, error)) << error;
}

// Binds `ws` to `id` and proves the binding is in force: a frame addressed to
// the id comes back to this very connection.
void Register(WebSocketClient& ws, const std::string& id) {
  // The counter makes every probe unique, so a probe left over from an earlier Register cannot
  // satisfy this one.
  static int probes = 0;
  std::string probe = DumpJson(Json{{"toid", id}, {"probe", ++probes}});
  Send(ws, DumpJson(Json{{"action", "hello"}, {"peer-id", id}}));
  Send(ws, probe);
  // Next returns the first frame that arrives. Any other frame reaching the connection first fails
  // this check, which later tests use to show nothing else arrived.
  EXPECT_EQ(Next(ws), std::optional<std::string>(probe)) << id;
}

class SignalingTest : public DevServerTest {
 protected:
  void Dial(WebSocketClient& ws) {
    std::string error;
    ASSERT_TRUE(ws.Dial(server_.signaling_url(), error, 5)) << error;
  }
};

TEST_F(SignalingTest, DeliversFramesByToidUnchangedAndInOrder) {
  WebSocketClient a, b;
  Dial(a);
  Dial(b);
  Register(a, "a;1");
  Register(b, "b;1");

  // The spacing, field order, empty field and non-ASCII note would all change if the relay
  // reparsed and reserialized the frame, so equality shows it forwards the text untouched.
  const std::string offer =
      "{ \"fromid\":\"a;1\",  \"toid\" : \"b;1\", \"fromticketid\":\"\", "
      "\"sdp\":{\"type\":\"offer\",\"sdp\":\"v=0\\r\\no=- 1 1 IN IP4 127.0.0.1\\r\\n\"}, "
      "\"type\":\"offer\", \"note\":\"\xc3\xbc \xe2\x9c\x93\" }";
  Send(a, offer);
  EXPECT_EQ(Next(b), std::optional<std::string>(offer));

  const std::string candidate =
      R"({"fromid":"b;1","toid":"a;1","candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host","type":"candidate"})";
  Send(b, candidate);
  EXPECT_EQ(Next(a), std::optional<std::string>(candidate));

  // Twenty frames sent back to back must arrive in the order sent.
  for (int i = 0; i < 20; ++i) Send(a, DumpJson(Json{{"toid", "b;1"}, {"n", i}}));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Next(b), std::optional<std::string>(DumpJson(Json{{"toid", "b;1"}, {"n", i}})));
  }

  // Larger than a WebSocket library's usual 128 KiB default limit.
  std::string big = DumpJson(Json{{"toid", "b;1"}, {"sdp", std::string(300 * 1024, 'x')}});
  Send(a, big);
  auto got = Next(b);
  ASSERT_TRUE(got.has_value());
  // The sizes are compared first, and the content through EXPECT_TRUE, so a failure does not print
  // 300 KiB strings.
  EXPECT_EQ(got->size(), big.size());
  EXPECT_TRUE(*got == big);
}

TEST_F(SignalingTest, DropsUnknownAndMalformedFramesAndKeepsServing) {
  WebSocketClient a, b;
  Dial(a);
  Dial(b);
  Register(a, "a;1");
  Register(b, "b;1");

  // The junk covers non-JSON, an array, a numeric toid, hello without an id or with an empty one,
  // no toid, an empty frame, a truncated object, and a frame for an id nobody registered.
  for (const std::string& junk :
       {std::string("not json"), std::string("[1,2]"), std::string(R"({"toid":5})"),
        std::string(R"({"action":"hello"})"), std::string(R"({"action":"hello","peer-id":""})"),
        std::string(R"({"no":"toid"})"), std::string(""), std::string("{\"toid\":\"b;1\""),
        DumpJson(Json{{"toid", "nobody;1"}, {"type", "offer"}})}) {
    Send(a, junk);
  }
  const std::string marker = DumpJson(Json{{"toid", "b;1"}, {"marker", true}});
  // The marker reaching b shows the relay still forwards after the junk.
  Send(a, marker);
  EXPECT_EQ(Next(b), std::optional<std::string>(marker));
  Register(a, "a;1");  // nothing of the junk came back to the sender either
  // The HTTP side must also keep answering.
  EXPECT_TRUE(server_.process().Running());
  EXPECT_EQ(server_.Request("GET", "/status").status, 200);
}

TEST_F(SignalingTest, LaterRegistrationReplacesAndClosedConnectionsAreForgotten) {
  WebSocketClient a, b;
  Dial(a);
  Dial(b);
  Register(a, "a;1");
  Register(b, "b;1");

  // Heap-allocated so the connection can be closed and destroyed partway through the test.
  auto c = std::make_unique<WebSocketClient>();
  Dial(*c);
  Register(*c, "b;1");  // the probe reaching c shows the binding moved
  const std::string m1 = DumpJson(Json{{"toid", "b;1"}, {"m", 1}});
  Send(a, m1);
  EXPECT_EQ(Next(*c), std::optional<std::string>(m1));
  Register(b, "b;2");  // b's first frame is its own probe: m1 never reached it

  // After close and destruction, the relay must drop c's binding of "b;1".
  c->Close();
  EXPECT_FALSE(c->IsOpen());
  c.reset();
  // "b;1" is unbound until someone registers it again; frames meanwhile are
  // dropped, not kept.
  Send(a, DumpJson(Json{{"toid", "b;1"}, {"m", 2}}));
  Register(a, "a;1");  // a's frame was handled before this probe
  // b re-registers "b;1" and then gets m3 as its first frame, which shows the m2 sent while the id
  // was unbound was not kept.
  Register(b, "b;1");
  const std::string m3 = DumpJson(Json{{"toid", "b;1"}, {"m", 3}});
  Send(a, m3);
  EXPECT_EQ(Next(b), std::optional<std::string>(m3));
}

// ---- WebSocket client ----

// A loopback TCP port that refuses connections (bound, not listening) or that
// accepts them and never answers (listening, never read).
class RawPort {
 public:
  // Binding port 0 on loopback lets the kernel choose the port, and getsockname reads it back.
  // Without listen, connections are refused. With listen, the kernel accepts connections into the
  // backlog of 4, but nothing ever reads, so a WebSocket handshake waits forever.
  explicit RawPort(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (listening) ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Closing the socket releases the port at the end of the test.
  ~RawPort() { ::close(fd_); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(WebSocketClientTest, DialFailsWithAReason) {
  RawPort refusing(false), silent(true);
  struct Case {
    std::string url;
    int timeout;
  };
  // An unparsable URL, a refused connection, and a handshake that is never answered, which only
  // the 1 s time-out can end.
  const std::vector<Case> cases = {
      {"not a url", 5},
      {refusing.url(), 5},
      {silent.url(), 1},  // handshake never answered: the time-out ends it
  };
  for (const Case& c : cases) {
    WebSocketClient ws;
    std::string error;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(ws.Dial(c.url, error, c.timeout)) << c.url;
    EXPECT_FALSE(error.empty()) << c.url;
    // The 20 s bound is loose. It only catches a dial that ignores its time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << c.url;
    // A failed dial leaves the client closed: sends fail, and reads return nullopt with an error.
    EXPECT_FALSE(ws.IsOpen());
    std::string send_error;
    EXPECT_FALSE(ws.SendText("{}", send_error));
    std::string read_error;
    EXPECT_EQ(ws.ReadMessage(read_error), std::nullopt);
    EXPECT_FALSE(read_error.empty());
  }
}

// A second dial on an open client must fail with exactly "already dialed". SendText must refuse
// invalid text and a string with an embedded NUL, kept by the length-taking constructor. The
// connection must stay open and usable, which Register proves.
TEST_F(SignalingTest, ClientRefusesBadTextAndSecondDial) {
  WebSocketClient ws;
  Dial(ws);
  std::string error;
  EXPECT_FALSE(ws.Dial(server_.signaling_url(), error, 5));
  EXPECT_EQ(error, "already dialed");
  EXPECT_FALSE(ws.SendText("bad \xff utf-8", error));
  EXPECT_FALSE(ws.SendText(std::string("nul\0inside", 10), error));
  EXPECT_TRUE(ws.IsOpen());
  Register(ws, "self;1");
}

TEST_F(SignalingTest, ClientReportsTheServersEnd) {
  WebSocketClient ws;
  std::promise<std::string> closed;
  // The promise receives the close reason from the callback, so the test can wait for it with a
  // time-out.
  ws.SetOnClosed([&closed](const std::string& why) { closed.set_value(why); });
  Dial(ws);
  Register(ws, "a;1");
  // Frames already received stay readable after the end.
  Send(ws, DumpJson(Json{{"toid", "a;1"}, {"last", true}}));
  // Gives the self-addressed frame time to come back before the server is killed.
  std::this_thread::sleep_for(200ms);

  // After the kill, the close callback must report a non-empty reason within 10 s. The frame
  // already received must stay readable, and only then do reads return nullopt with an error and
  // sends fail.
  server_.process().Kill();
  auto reason = closed.get_future();
  ASSERT_EQ(reason.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(reason.get().empty());
  EXPECT_FALSE(ws.IsOpen());
  EXPECT_EQ(Next(ws), std::optional<std::string>(DumpJson(Json{{"toid", "a;1"}, {"last", true}})));
  std::string error;
  EXPECT_EQ(ws.ReadMessage(error), std::nullopt);
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(ws.SendText("{}", error));
}

}  // namespace
}  // namespace navo::test
