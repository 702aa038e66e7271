// A test driver for peer links: one engine whose links are opened and used by
// commands appended to a file, one per line:
//   connect <peer-id> <position>   open an outgoing link (ConnectTo)
//   release <peer-id>              send a release request on the link
//   send-size <peer-id> <n>        send a heartbeat message with n payload bytes
//   links                          list the link table
// Results are printed as lines starting with an upper-case word.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "links/peer.h"
#include "links/webrtc_connect.h"

using namespace navo;

namespace {

std::optional<PeerPosition> ParsePosition(const std::string& name) {
  for (int i = 0; i <= 9; ++i) {
    if (String(static_cast<PeerPosition>(i)) == name) return static_cast<PeerPosition>(i);
  }
  return std::nullopt;
}

void Say(const std::string& line) {
  std::cout << line << std::endl;
}

void Run(WebrtcConnect& engine, const std::string& line) {
  std::istringstream in(line);
  std::string cmd, peer;
  in >> cmd >> peer;
  if (cmd == "connect") {
    std::string pos;
    in >> pos;
    auto position = ParsePosition(pos);
    if (!position) return Say("ERROR bad position " + pos);
    auto [link, opened] = engine.ConnectTo(peer, *position);
    Say("CONNECT " + peer + " opened=" + (opened ? "true" : "false"));
  } else if (cmd == "release") {
    auto link = engine.FindPeer(peer);
    if (!link) return Say("ERROR no link " + peer);
    link->SendRelease();
    Say("RELEASE sent");
  } else if (cmd == "send-size") {
    std::size_t n = 0;
    in >> n;
    auto link = engine.FindPeer(peer);
    if (!link) return Say("ERROR no link " + peer);
    auto msg = GetPPMessage(HeartBeat{}.ToJson(), std::nullopt, std::vector<std::uint8_t>(n, 'x'));
    auto error = link->sendPPMessage(*msg);
    Say(error ? "SEND error " + *error : "SEND ok");
  } else if (cmd == "links") {
    for (const auto& link : engine.Links()) {
      Say("LINK " + link->ToPeerId + " " + String(link->Position) + " " +
          link->ConnectionState());
    }
    Say("LINKS end");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string id, config, commands;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "-id") id = argv[i + 1];
    if (a == "-cp") config = argv[i + 1];
    if (a == "--commands") commands = argv[i + 1];
  }
  if (id.empty() || commands.empty()) {
    std::cerr << "usage: link_driver -id ID -cp DIR --commands FILE\n";
    return 2;
  }
  auto* engine = new WebrtcConnect();  // lives until the process ends
  engine->Init(id, config);
  Say("READY " + engine->PeerId());
  std::size_t done = 0;
  while (true) {
    std::ifstream in(commands);
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) {
      if (n++ < done) continue;
      ++done;
      Run(*engine, line);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
