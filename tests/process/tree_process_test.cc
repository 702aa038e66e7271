// navo-peer processes building the overlay tree against navo-devserver on
// loopback: the tree forms with and without probing, heals after a member is
// killed or leaves, heartbeats keep links up or drop silent ones, and release
// requests are acknowledged exactly when the leaver asks for it.
//
// The tree is read from the overlay server's /status: every member reports
// its primary links (parent and children alike) after each change, so a
// primary link counts when both ends list each other.
//
// Set NAVO_TEST_LOG_DIR to a folder to keep every agent's full output there.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "harness.h"

using namespace navo;
using namespace navo::test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Limits of the agent's default peer configuration.
constexpr std::size_t kMaxPrimary = 2;
constexpr std::size_t kMaxOutgoingCandidate = 3;
constexpr std::size_t kMaxIncomingCandidate = 30;

// Timers shortened for the tests; the agent's fixed waits stay as they are.
Json BasePeerConfig() {
  return Json{{"PEER_ESTAB_TIMEOUT", 2},
              {"RETRY_OVERLAY_JOIN_INTERVAL", 2},
              {"RETRY_OVERLAY_RECOVERY_INTERVAL", 2}};
}

std::string Origin(const std::string& peerId) { return peerId.substr(0, peerId.find(';')); }

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The local time stamp of a log line ("YYYY/MM/DD HH:MM:SS" after the level
// prefix) in seconds, or -1.
std::int64_t StampSeconds(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"((\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d))"))) {
    return -1;
  }
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

std::vector<std::string> IdList(const Json& costmap, const char* key) {
  std::vector<std::string> out;
  if (!costmap.is_object() || !costmap.contains(key) || !costmap[key].is_array()) return out;
  for (const auto& id : costmap[key]) {
    if (id.is_string()) out.push_back(id.get<std::string>());
  }
  return out;
}

std::int64_t IntOf(const Json& j, const char* key) {
  return j.contains(key) && j[key].is_number_integer() ? j[key].get<std::int64_t>() : 0;
}

// One member of the overlay as the server lists it.
struct Member {
  std::string peerId;  // full peer id
  std::int64_t ticket = 0;
  std::vector<std::string> primary, outgoing, incoming;
};

// A tree that passed CheckTree; members by origin id.
struct Tree {
  std::map<std::string, Member> members;
  std::map<std::string, std::string> parent;  // absent for the root
  std::map<std::string, std::vector<std::string>> children;
  std::set<std::pair<std::string, std::string>> edges;  // origin ids, smaller first

  const std::string& Id(const std::string& origin) const { return members.at(origin).peerId; }
};

// Checks the overlay titled `title` in one /status answer: its members are
// exactly `expected` (origin ids), each has reported a status within the
// limits, every reported primary link is reported by both ends, and these
// links form one tree rooted at `owner` in which every parent joined before
// its child (lower ticket; a member only ever takes a parent that joined
// before it, so a reversed link means a member with two parents). Returns the
// first fault found, or "" with `tree` filled.
std::string CheckTree(const Json& status, const std::string& title, const std::string& owner,
                      const std::set<std::string>& expected, Tree& tree) {
  tree = Tree{};
  const Json* overlay = nullptr;
  if (status.contains("overlays") && status["overlays"].is_array()) {
    for (const auto& o : status["overlays"]) {
      if (o.value("title", "") == title) overlay = &o;
    }
  }
  if (overlay == nullptr) return "no overlay titled " + title;
  std::map<std::string, std::string> originOf;  // full id -> origin id
  for (const auto& m : (*overlay)["members"]) {
    Member member;
    member.peerId = m.value("peer-id", "");
    member.ticket = IntOf(m, "ticket-id");
    const std::string origin = Origin(member.peerId);
    if (expected.count(origin) == 0) return "unexpected member " + member.peerId;
    const Json& st = m["status"];
    if (!st.is_object()) return origin + " has not reported a status";
    const Json& costmap = st.contains("costmap") ? st["costmap"] : Json();
    member.primary = IdList(costmap, "primary");
    member.outgoing = IdList(costmap, "outgoing_candidate");
    member.incoming = IdList(costmap, "incoming_candidate");
    const auto numPrimary = static_cast<std::size_t>(IntOf(st, "num_primary"));
    const auto numOut = static_cast<std::size_t>(IntOf(st, "num_out_candidate"));
    const auto numIn = static_cast<std::size_t>(IntOf(st, "num_in_candidate"));
    if (std::max(numPrimary, member.primary.size()) > kMaxPrimary) {
      return origin + " has more than " + std::to_string(kMaxPrimary) + " primary links";
    }
    if (std::max(numOut, member.outgoing.size()) > kMaxOutgoingCandidate) {
      return origin + " has more than " + std::to_string(kMaxOutgoingCandidate) +
             " outgoing candidates";
    }
    if (std::max(numIn, member.incoming.size()) > kMaxIncomingCandidate) {
      return origin + " has more than " + std::to_string(kMaxIncomingCandidate) +
             " incoming candidates";
    }
    if (numPrimary != member.primary.size()) {
      return origin + " counts " + std::to_string(numPrimary) + " primary links but lists " +
             std::to_string(member.primary.size());
    }
    originOf[member.peerId] = origin;
    tree.members[origin] = std::move(member);
  }
  for (const auto& origin : expected) {
    if (tree.members.count(origin) == 0) return "member " + origin + " is missing";
  }
  for (const auto& [origin, member] : tree.members) {
    for (const auto& other : member.primary) {
      auto it = originOf.find(other);
      if (it == originOf.end()) return origin + " lists a primary link to non-member " + other;
      const auto& back = tree.members[it->second].primary;
      if (std::find(back.begin(), back.end(), member.peerId) == back.end()) {
        return origin + " lists a primary link to " + it->second + " that does not list it back";
      }
      tree.edges.insert(std::minmax(origin, it->second));
    }
  }
  if (tree.edges.size() + 1 != tree.members.size()) {
    std::string alone;
    for (const auto& [origin, member] : tree.members) {
      if (member.primary.empty()) alone += " " + origin;
    }
    return std::to_string(tree.edges.size()) + " primary links between " +
           std::to_string(tree.members.size()) +
           " members; without any:" + (alone.empty() ? std::string(" none") : alone);
  }
  // Walk from the owner; with members - 1 links, reaching everyone means a tree.
  std::vector<std::string> queue{owner};
  std::set<std::string> seen{owner};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const Member& here = tree.members[queue[i]];
    for (const auto& other : here.primary) {
      const std::string next = originOf[other];
      if (seen.count(next) != 0) continue;
      if (tree.members[next].ticket <= here.ticket) {
        return next + " (ticket " + std::to_string(tree.members[next].ticket) +
               ") is linked below " + queue[i] + " (ticket " + std::to_string(here.ticket) +
               "): a member with two parents";
      }
      seen.insert(next);
      tree.parent[next] = queue[i];
      tree.children[queue[i]].push_back(next);
      queue.push_back(next);
    }
  }
  if (seen.size() != tree.members.size()) {
    std::string unreached;
    for (const auto& [origin, member] : tree.members) {
      if (seen.count(origin) == 0) unreached += " " + origin;
    }
    return "not reached from the owner:" + unreached;
  }
  return "";
}

// One agent process and the configuration folder it reads.
struct Agent {
  std::string id;  // the -id value (origin id)
  std::string folder;
  ChildProcess process;
};

class TreeTest : public ::testing::Test {
 protected:
  void StartServer(const std::vector<std::string>& args) {
    std::string error;
    ASSERT_TRUE(server_.Start(args, error)) << error;
  }

  // A configuration folder `name` holding clientconfig.json for the test's
  // servers and peerconfig.json with BasePeerConfig() updated by `peer`.
  std::string ConfigFolder(const std::string& name, const Json& peer = Json::object()) {
    std::string folder = dir_.File(name);
    std::filesystem::create_directories(folder);
    Json client = {{"OVERLAY_SERVER_ADDR", server_.overlay_url()},
                   {"SIGNALING_SERVER_ADDR", server_.signaling_url()},
                   {"ICE_HOST_ADDRESSES", Json::array({"127.0.0.1"})}};
    Json config = BasePeerConfig();
    config.update(peer);
    std::ofstream(folder + "/clientconfig.json") << DumpJson(client);
    std::ofstream(folder + "/peerconfig.json") << DumpJson(config);
    return folder;
  }

  Agent& StartAgent(const std::string& id, std::vector<std::string> args,
                    const std::string& folder) {
    auto agent = std::make_unique<Agent>();
    agent->id = id;
    agent->folder = folder;
    args.insert(args.begin(), {"-id", id});
    args.insert(args.end(), {"-cp", folder});
    // NAVO_TEST_LOG_DIR keeps every agent's output there for a closer look.
    std::string error;
    EXPECT_TRUE(
        agent->process.Start(NAVO_PEER_PATH, SpawnOptions{args, {}, "", KeptOutputPath(id)}, error))
        << error;
    agents_.push_back(std::move(agent));
    return *agents_.back();
  }

  // The owner creates the overlay titled title_; waits until it is registered.
  void StartOwner(const std::string& folder, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"-c", "-t", title_};
    args.insert(args.end(), extra.begin(), extra.end());
    Agent& owner = StartAgent(kOwner, args, folder);
    ASSERT_TRUE(owner.process.WaitForLine("Report Overlay resp", 30s)) << owner.process.Output();
  }

  // Joiners "j<first>".."j<first+count-1>" started about 1 s apart.
  void StartJoiners(int count, const std::string& folder, int first = 1) {
    for (int i = first; i < first + count; ++i) {
      if (i != first) std::this_thread::sleep_for(1s);
      StartAgent("j" + std::to_string(i), {"-j", "-t", title_}, folder);
    }
  }

  // Waits until every agent but the owner has ended its first join pass with
  // a primary link ("Success to make primary"): its estab exchanges are over.
  bool WaitJoined(Clock::duration timeout) {
    const auto end = Clock::now() + timeout;
    for (const auto& a : agents_) {
      if (a->id == kOwner) continue;
      auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
      if (!a->process.WaitForLine("Success to make primary", std::max(left, milliseconds(1)))) {
        ADD_FAILURE() << a->id << " never made its primary link\n" << Tails();
        return false;
      }
    }
    return true;
  }

  Agent& Get(const std::string& id) {
    for (auto& a : agents_) {
      if (a->id == id) return *a;
    }
    ADD_FAILURE() << "no agent " << id;
    return *agents_.front();
  }

  std::set<std::string> AllIds() const {
    std::set<std::string> ids;
    for (const auto& a : agents_) ids.insert(a->id);
    return ids;
  }

  // Polls /status until CheckTree passes for `expected`; the tree is then in
  // tree_. On time-out: a failure with the last fault, the status and the
  // agents' last lines.
  bool WaitForTree(const std::set<std::string>& expected, Clock::duration timeout) {
    const auto end = Clock::now() + timeout;
    std::string fault = "no status";
    std::optional<Json> status;
    while (true) {
      status = server_.Status();
      if (status) {
        fault = CheckTree(*status, title_, kOwner, expected, tree_);
        if (fault.empty()) return true;
      }
      if (Clock::now() >= end) break;
      std::this_thread::sleep_for(250ms);
    }
    ADD_FAILURE() << "no whole tree: " << fault
                  << "\nstatus: " << (status ? status->dump(1) : std::string("none")) << "\n"
                  << Tails();
    return false;
  }

  // Waits until `pred()` holds, polling; false on time-out.
  template <typename Pred>
  static bool WaitUntil(Pred pred, Clock::duration timeout) {
    const auto end = Clock::now() + timeout;
    while (!pred()) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  bool Registered(const std::string& origin) {
    auto status = server_.Status();
    if (!status) return true;  // unknown counts as still there
    for (const auto& o : (*status)["overlays"]) {
      if (o.value("title", "") != title_) continue;
      for (const auto& m : o["members"]) {
        if (Origin(m.value("peer-id", "")) == origin) return true;
      }
    }
    return false;
  }

  // A member other than the owner that has children in tree_.
  std::string MiddleMember() const {
    for (const auto& [origin, kids] : tree_.children) {
      if (origin != kOwner && !kids.empty()) return origin;
    }
    return "";
  }

  // The last lines of every agent's output.
  std::string Tails(std::size_t lines = 40) {
    std::string out;
    for (const auto& a : agents_) {
      auto all = a->process.Lines();
      out += "---- " + a->id + " (last " + std::to_string(lines) + " lines)\n";
      for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) {
        out += all[i] + "\n";
      }
    }
    return out;
  }

  static constexpr const char* kOwner = "owner";
  const std::string title_ = "tree test overlay";
  DevServer server_;
  TempDir dir_;
  std::vector<std::unique_ptr<Agent>> agents_;
  Tree tree_;
};

// ---- the tree forms ----

class TreeFormsTest : public TreeTest, public ::testing::WithParamInterface<int> {};

TEST_P(TreeFormsTest, SixJoinersMakeOneTreeAndEachFindsItsPrimaryOnce) {
  const int probeTimeout = GetParam();
  StartServer({});
  const std::string folder = ConfigFolder("cfg", {{"PROBE_PEER_TIMEOUT", probeTimeout}});
  StartOwner(folder);
  StartJoiners(6, folder);
  ASSERT_TRUE(WaitForTree(AllIds(), 120s));

  for (const auto& a : agents_) {
    if (a->id == kOwner) continue;
    // The driver says so once its estab wait is over, after the link was made.
    EXPECT_TRUE(a->process.WaitForLine("Success to make primary", 30s)) << a->id << "\n" << Tails();
    const std::string out = a->process.Output();
    EXPECT_EQ(Count(out, "Success to make primary"), 1u) << a->id << "\n" << Tails();
    // Probing is on exactly when configured.
    EXPECT_EQ(Count(out, " Send probe:") > 0, probeTimeout > 0) << a->id;
  }
  // The owner is the root: its links to the tree are all children.
  EXPECT_FALSE(tree_.children[kOwner].empty());
}

INSTANTIATE_TEST_SUITE_P(Probing, TreeFormsTest, ::testing::Values(0, 1), [](const auto& info) {
  return info.param > 0 ? std::string("WithProbing") : std::string("WithoutProbing");
});

// ---- a member disappears ----

TEST_F(TreeTest, KilledMiddleMemberIsReplacedAndExpiresAtTheServer) {
  StartServer({"--expires", "6"});
  const std::string folder = ConfigFolder("cfg");
  StartOwner(folder);
  StartJoiners(4, folder);
  ASSERT_TRUE(WaitJoined(90s));
  ASSERT_TRUE(WaitForTree(AllIds(), 30s));

  const std::string victim = MiddleMember();
  ASSERT_FALSE(victim.empty()) << "with at most two primary links a member has children";
  const std::vector<std::string> children = tree_.children[victim];
  const std::string victimId = tree_.Id(victim);
  std::map<std::string, std::size_t> from;
  for (const auto& c : children) from[c] = Get(c).process.Lines().size();

  Get(victim).process.Kill();

  for (const auto& c : children) {
    ChildProcess& p = Get(c).process;
    EXPECT_TRUE(p.WaitForLine("Disconnected from OutGoingPrimary. Try recovery.", 40s, from[c]))
        << c << " did not notice that its parent " << victimId << " died\n"
        << Tails();
    EXPECT_TRUE(p.WaitForLine("Start recovery.", 10s, from[c])) << c;
  }
  // Refreshed every 4.8 s for 6 s: gone at most about 7 s after the kill.
  EXPECT_TRUE(WaitUntil([&] { return !Registered(victim); }, 15s))
      << "the dead member's registration does not expire";

  std::set<std::string> rest = AllIds();
  rest.erase(victim);
  ASSERT_TRUE(WaitForTree(rest, 90s));
  for (const auto& c : children) EXPECT_NE(tree_.parent[c], victim);
}

TEST_F(TreeTest, InterruptedMemberLeavesReleasesItsLinksAndChildrenRecover) {
  StartServer({});
  const std::string folder = ConfigFolder("cfg");
  StartOwner(folder);
  StartJoiners(4, folder);
  ASSERT_TRUE(WaitJoined(90s));
  ASSERT_TRUE(WaitForTree(AllIds(), 30s));

  const std::string leaver = MiddleMember();
  ASSERT_FALSE(leaver.empty());
  const std::string leaverId = tree_.Id(leaver);
  const std::vector<std::string> children = tree_.children[leaver];
  std::vector<std::string> neighbours = children;
  neighbours.push_back(tree_.parent[leaver]);
  std::map<std::string, std::size_t> from;
  for (const auto& a : agents_) from[a->id] = a->process.Lines().size();

  ChildProcess& p = Get(leaver).process;
  ASSERT_TRUE(p.Signal(SIGINT));
  EXPECT_EQ(p.Wait(15s), 0);
  EXPECT_TRUE(p.WaitForLine("Release response : ", 1s, from[leaver])) << p.Output();
  EXPECT_FALSE(Registered(leaver)) << "the leaver is gone at the server at once";

  for (const auto& n : neighbours) {
    EXPECT_TRUE(Get(n).process.WaitForLine(leaverId + " Recv release peer:", 20s, from[n]))
        << n << " got no release from " << leaverId << "\n"
        << Tails();
  }
  for (const auto& c : children) {
    ChildProcess& cp = Get(c).process;
    EXPECT_TRUE(cp.WaitForLine("Disconnected from OutGoingPrimary. Try recovery.", 20s, from[c]))
        << c;
    EXPECT_TRUE(cp.WaitForLine("Start recovery.", 10s, from[c])) << c;
  }

  std::set<std::string> rest = AllIds();
  rest.erase(leaver);
  ASSERT_TRUE(WaitForTree(rest, 90s));
  for (const auto& a : agents_) {
    // Releases ask for no acknowledgement by default.
    EXPECT_EQ(Count(a->process.Output(), "Send release ack:"), 0u) << a->id;
  }
}

// ---- heartbeats ----

TEST_F(TreeTest, HeartbeatIntervalOneSendsNothingSoTheWatcherDropsTheLink) {
  StartServer({});
  const std::string folder = ConfigFolder("cfg");
  StartOwner(folder, {"-hi", "1", "-ht", "3"});
  StartJoiners(1, folder);
  ChildProcess& joiner = Get("j1").process;
  ChildProcess& owner = Get(kOwner).process;

  // The owner starts watching the link once the joiner has accepted its estab.
  auto estab = joiner.WaitForLine("Recv Estab :", 60s);
  ASSERT_TRUE(estab) << Tails();
  auto timeout = owner.WaitForLine("Heartbeat timeout!", 30s);
  ASSERT_TRUE(timeout) << Tails();
  EXPECT_NE(timeout->find("j1;"), std::string::npos) << *timeout;
  // Timeout 3: the watcher drops the link at its 4th silent tick. Measured on
  // the agents' own stamps (whole seconds) so a slow test process does not
  // count.
  const std::int64_t elapsed = StampSeconds(*timeout) - StampSeconds(*estab);
  EXPECT_GE(elapsed, 3) << *estab << "\n" << *timeout;
  EXPECT_LE(elapsed, 11) << *estab << "\n" << *timeout;

  EXPECT_TRUE(joiner.WaitForLine("Disconnected from OutGoingPrimary. Try recovery.", 30s))
      << Tails();
  EXPECT_TRUE(joiner.WaitForLine("Start recovery.", 10s));
  // No heartbeat is ever sent, so none can fail.
  EXPECT_EQ(Count(joiner.Output(), "Send heartbeat failed!"), 0u) << Tails();
}

TEST_F(TreeTest, RegularHeartbeatsKeepTheTreeUp) {
  StartServer({});
  const std::string folder = ConfigFolder("cfg");
  StartOwner(folder, {"-hi", "2", "-ht", "4"});
  StartJoiners(2, folder);
  ASSERT_TRUE(WaitJoined(60s));
  ASSERT_TRUE(WaitForTree(AllIds(), 30s));
  const auto edges = tree_.edges;

  // Heartbeats every second against a 4 s timeout: more than twice the
  // timeout passes without a drop.
  std::this_thread::sleep_for(10s);
  for (const auto& a : agents_) {
    const std::string out = a->process.Output();
    EXPECT_EQ(Count(out, "Heartbeat timeout!"), 0u) << a->id << "\n" << Tails();
    EXPECT_EQ(Count(out, "Start recovery."), 0u) << a->id;
    EXPECT_EQ(Count(out, "Send heartbeat failed!"), 0u) << a->id;
  }
  ASSERT_TRUE(WaitForTree(AllIds(), 1s));
  EXPECT_EQ(tree_.edges, edges) << "the primary links stayed the same";
}

// ---- release acknowledgement ----

struct AckCase {
  bool leaverAck;
  bool othersAck;
};

void PrintTo(const AckCase& c, std::ostream* os) {
  *os << "leaver ack " << std::boolalpha << c.leaverAck << ", others ack " << c.othersAck;
}

class ReleaseAckTest : public TreeTest, public ::testing::WithParamInterface<AckCase> {};

// The leaver's own RELEASE_OPERATION_ACK decides; the receivers' setting
// plays no part.
TEST_P(ReleaseAckTest, AckFollowsTheLeaversSetting) {
  const AckCase c = GetParam();
  StartServer({});
  const std::string others = ConfigFolder("others", {{"RELEASE_OPERATION_ACK", c.othersAck}});
  const std::string leaverFolder = ConfigFolder("leaver", {{"RELEASE_OPERATION_ACK", c.leaverAck}});
  StartOwner(others);
  Agent& leaver = StartAgent("leaver", {"-j", "-t", title_}, leaverFolder);
  ASSERT_TRUE(leaver.process.WaitForLine("Success to make primary", 30s)) << Tails();
  StartJoiners(1, others);
  ASSERT_TRUE(WaitJoined(60s));
  ASSERT_TRUE(WaitForTree(AllIds(), 30s));

  // Every link of the leaver, whatever its role.
  const Member& m = tree_.members.at("leaver");
  std::set<std::string> linked;
  for (const auto* list : {&m.primary, &m.outgoing, &m.incoming}) {
    for (const auto& id : *list) linked.insert(Origin(id));
  }
  ASSERT_TRUE(linked.count(kOwner)) << "the owner is the leaver's parent";
  std::map<std::string, std::size_t> from;
  for (const auto& a : agents_) from[a->id] = a->process.Lines().size();

  ASSERT_TRUE(leaver.process.Signal(SIGINT));
  EXPECT_EQ(leaver.process.Wait(15s), 0);
  const std::string leaverId = tree_.Id("leaver");
  const std::string ackField = std::string("\"ack\":") + (c.leaverAck ? "true" : "false");
  for (const auto& n : linked) {
    ChildProcess& np = Get(n).process;
    auto got = np.WaitForLine(leaverId + " Recv release peer:", 20s, from[n]);
    ASSERT_TRUE(got) << n << "\n" << Tails();
    std::string compact = *got;
    compact.erase(std::remove(compact.begin(), compact.end(), ' '), compact.end());
    EXPECT_NE(compact.find(ackField), std::string::npos) << *got;
    auto ack = np.WaitForLine(leaverId + " Send release ack:", c.leaverAck ? 5s : 2s, from[n]);
    EXPECT_EQ(ack.has_value(), c.leaverAck) << n;
  }
  // The leaver waits 100 ms after each release before closing the link; an
  // acknowledgement arriving later is lost with the link, so on a loaded
  // machine not every one may be logged. One at least must be, and only
  // from the links it released.
  const std::string out = leaver.process.Output();
  std::size_t acks = 0;
  for (const auto& n : linked) {
    const std::size_t fromNeighbour = Count(out, tree_.Id(n) + " Recv release ack:");
    EXPECT_LE(fromNeighbour, 1u) << n;
    acks += fromNeighbour;
  }
  EXPECT_EQ(Count(out, "Recv release ack:"), acks) << out;
  if (c.leaverAck) {
    EXPECT_GE(acks, 1u) << out;
  } else {
    EXPECT_EQ(acks, 0u) << out;
  }

  std::set<std::string> rest = AllIds();
  rest.erase("leaver");
  ASSERT_TRUE(WaitForTree(rest, 60s));
}

INSTANTIATE_TEST_SUITE_P(Release, ReleaseAckTest,
                         ::testing::Values(AckCase{false, true}, AckCase{true, false}),
                         [](const auto& info) {
                           return info.param.leaverAck ? std::string("LeaverAsksForAck")
                                                       : std::string("LeaverAsksForNone");
                         });

}  // namespace
