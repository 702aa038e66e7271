// A tree scan between real agents: started with SIGUSR1 on the owner, it
// must bring back one leaf response per leaf with the whole path to it.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <set>

#include "harness.h"

using namespace navo;
using namespace navo::test;
using namespace std::chrono_literals;

namespace {

// Child lists of the primary-link tree rebuilt from the agents' reports;
// empty when the reports do not (yet) form one tree over `members` peers.
std::map<std::string, std::vector<std::string>> Tree(const Json& status, std::size_t members,
                                                     std::string& root) {
  std::map<std::string, std::vector<std::string>> links;
  const Json& overlay = status["overlays"][0];
  if (overlay["members"].size() != members) return {};
  for (const auto& m : overlay["members"]) {
    if (m["status"].is_null()) return {};
    const std::string id = m["peer-id"];
    if (id.rfind("owner;", 0) == 0) root = id;
    for (const auto& p : m["status"]["costmap"]["primary"]) links[id].push_back(p);
  }
  std::map<std::string, std::vector<std::string>> children;
  std::set<std::string> seen{root};
  std::vector<std::string> stack{root};
  std::size_t edges = 0;
  while (!stack.empty()) {
    std::string at = stack.back();
    stack.pop_back();
    // Creating the entry here gives every reached peer, leaves included, a key in `children`, so
    // the later walk can spot a leaf by its empty list.
    children[at];
    for (const auto& next : links[at]) {
      // Both ends list a primary link, so each child lists its parent too; the seen set skips that
      // link back and any other already-reached peer.
      if (seen.count(next)) continue;
      seen.insert(next);
      children[at].push_back(next);
      stack.push_back(next);
      ++edges;
    }
  }
  // Reaching all members over exactly members - 1 links means one tree: with 6 members, 5 links
  // and 6 peers seen.
  if (seen.size() != members || edges != members - 1) return {};
  return children;
}

}  // namespace

TEST(ScanProcessTest, OneLeafResponsePerLeafWithTheWholePath) {
  DevServer server;
  TempDir dir;
  std::string error;
  ASSERT_TRUE(server.Start({}, error)) << error;
  std::ofstream(dir.File("clientconfig.json"))
      << R"({"OVERLAY_SERVER_ADDR": ")" << server.overlay_url() << R"(", "SIGNALING_SERVER_ADDR": ")"
      << server.signaling_url() << R"(", "ICE_HOST_ADDRESSES": ["127.0.0.1"]})";
  std::ofstream(dir.File("peerconfig.json")) << R"({"PEER_ESTAB_TIMEOUT": 2})";
  // Agent 0 creates the overlay as "owner" (-c); the other five join it (-j) under ids m1 to m5.
  constexpr int kMembers = 6;
  std::vector<std::unique_ptr<ChildProcess>> agents;
  for (int i = 0; i < kMembers; ++i) {
    agents.push_back(std::make_unique<ChildProcess>());
    std::vector<std::string> args = {"-id", i == 0 ? "owner" : "m" + std::to_string(i), "-cp",
                                     dir.path()};
    if (i == 0) {
      args.insert(args.end(), {"-c", "-t", "scan"});
    } else {
      args.insert(args.end(), {"-j", "-t", "scan"});
    }
    ASSERT_TRUE(agents.back()->Start(NAVO_PEER_PATH, SpawnOptions{args, {}, "", ""}, error));
    // Each agent must log its join or registration line before the next one starts, so the owner
    // is registered before any joiner asks.
    ASSERT_TRUE(agents.back()->WaitForLine(i == 0 ? "Report Overlay resp" : "Overlay join count",
                                           20s));
  }
  std::map<std::string, std::vector<std::string>> tree;
  std::string root;
  // Polls /status every 500 ms for up to 60 s, until the reports form one tree over all six
  // members.
  for (int i = 0; i < 120 && tree.empty(); ++i) {
    std::this_thread::sleep_for(500ms);
    if (auto status = server.Status()) tree = Tree(*status, kMembers, root);
  }
  ASSERT_FALSE(tree.empty()) << server.Status()->dump();

  // Expected paths: from each of the owner's children down to every leaf.
  std::set<std::string> expected;
  std::function<void(const std::string&, std::string)> walk = [&](const std::string& at,
                                                                  std::string path) {
    // The peer id is cut at ';' to its origin id, and each hop ends in '/': a walk through m2 to
    // leaf m4 gives "m2/m4/".
    path += at.substr(0, at.find(';')) + "/";
    if (tree[at].empty()) expected.insert(path);
    for (const auto& c : tree[at]) walk(c, path);
  };
  // The walk starts at the owner's children, so the owner never appears in an expected path.
  for (const auto& c : tree[root]) walk(c, "");

  ChildProcess& owner = *agents[0];
  // Only lines logged after the signal are read, so lines from before the scan are not counted.
  const std::size_t from = owner.Lines().size();
  ASSERT_TRUE(owner.Signal(SIGUSR1));
  std::set<std::string> got;
  const std::regex leaf("Recv ScanTree response: (\\{\"rsp-code\":9200.*)$");
  for (int i = 0; i < 100 && got.size() < expected.size(); ++i) {
    std::this_thread::sleep_for(100ms);
    // All matching lines are parsed again on each pass, and the set keeps one entry per distinct
    // path; the loop ends after 10 s or once as many paths as expected are in.
    got.clear();
    auto lines = owner.Lines();
    for (std::size_t n = from; n < lines.size(); ++n) {
      std::smatch m;
      if (!std::regex_search(lines[n], m, leaf)) continue;
      auto rsp = ParseJson(m[1].str());
      ASSERT_TRUE(rsp) << lines[n];
      const Json& overlay = (*rsp)["rsp-params"]["overlay"];
      EXPECT_EQ(overlay["via"].size(), 1u) << "only the scanning peer is left in via";
      std::string path;
      // Each hop must be a three-element array whose first element is a peer id; the ids are cut
      // to origin ids as in `walk`, so both sets compare the same way.
      for (const auto& hop : overlay["path"]) {
        ASSERT_EQ(hop.size(), 3u);
        std::string id = hop[0];
        path += id.substr(0, id.find(';')) + "/";
      }
      got.insert(path);
    }
  }
  EXPECT_EQ(got, expected);
  // Each inner member answers its parent's request with one 9100, and a 9100
  // is never passed on: the 9100s sent equal the inner members.
  std::size_t inner = 0;
  // Inner members are those other than the root that have children; leaves and the owner add
  // nothing.
  for (const auto& [id, children] : tree) inner += (id != root && !children.empty()) ? 1 : 0;
  std::size_t sent9100 = 0;
  for (const auto& agent : agents) {
    for (const auto& line : agent->Lines()) {
      // Lines from every agent, the owner included, are counted.
      sent9100 += line.find("Send ScanTree response: {\"rsp-code\":9100") != std::string::npos;
    }
  }
  EXPECT_EQ(sent9100, inner);
}
