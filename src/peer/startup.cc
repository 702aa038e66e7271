/*
 * Drives the peer process from the command line to exit. RunPeer parses and checks the options,
 * routes signals to a queue, moves into the executable's folder, then builds and configures a
 * WebrtcConnect engine and logs the settings with keys masked. It optionally opens the gRPC API.
 * It then either creates an overlay from BuildCreation and joins it, or queries and joins an
 * existing one in a background task. The main thread waits on the signal queue: SIGUSR1 triggers a
 * tree scan, and anything else starts a shutdown that releases the engine, waits up to ten seconds
 * and ends through EndProcess.
 */
#include "peer/startup.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "api/api_handler.h"
#include "links/webrtc_connect.h"
#include "session/crypto.h"
#include "support/logger.h"
#include "support/queue.h"
#include "support/task_runner.h"

namespace navo {
namespace {

// Logged in place of a non-empty key, so the log shows that a key is set without showing the key.
constexpr char kKeyMask[] = "********";

// Moves the executable's folder in as the current folder (failures ignored).
void EnterExecutableFolder() {
  std::error_code ec;
  // Linux-specific: this link names the running binary. After a successful change, relative paths
  // opened later resolve against the binary's folder.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  std::filesystem::current_path(exe.parent_path(), ec);
}

// Splits on every comma and keeps empty pieces: "p1,p2" gives {"p1","p2"}, "a,,b" gives three
// entries, and "" gives one empty entry.
std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    // When no comma is left, comma is npos and substr clamps the length, so the last piece runs to
    // the end of the text.
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Blocks SIGINT and SIGTERM in every thread and hands them to a queue of
// capacity 1 from a dedicated waiter.
std::shared_ptr<Queue<int>> SubscribeSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  // The mask is set before the waiter and any other thread start, because sigwait collects only
  // blocked signals and new threads inherit their creator's mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto queue = std::make_shared<Queue<int>>(1);
  Go([queue, set] {
    while (true) {
      int sig = 0;
      // A failed wait is retried instead of ending the waiter.
      if (sigwait(&set, &sig) != 0) continue;
      // With capacity 1, the main loop sees one pending signal at a time; the result of TryPut is
      // ignored.
      queue->TryPut(sig);
    }
  });
  return queue;
}

RsaPrivateKey GenerateKeyOrExit() {
  std::string error;
  // Requests a 2048-bit key. Failure ends the process with status 1, so callers never receive an
  // empty result.
  auto key = GenerateRsaKey(2048, error);
  if (!key) {
    std::fprintf(stderr, "%s Error generating RSA private key: %s\n", StampNow().c_str(),
                 error.c_str());
    EndProcess(1);
  }
  return *key;
}

}  // namespace

void EndProcess(int status) {
  // std::_Exit runs no destructors or atexit handlers and does not flush stdio, so these flushes
  // are what preserve buffered output.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// Builds a tree-shaped core overlay owned by the peer ID. Auth is closed when a peer list or an
// access key is given, and open otherwise. For example, "-pl a,b -ac k" gives closed auth with
// PeerList {"a","b"} and AccessKey "k". The channel list is the same four channels every time.
HybridOverlayCreation BuildCreation(const PeerOptions& o) {
  HybridOverlayCreation c;
  auto& ov = c.Overlay;
  ov.Title = o.title;
  ov.Type = "core";
  ov.SubType = "tree";
  ov.OwnerId = o.id;
  ov.Description = o.description.empty() ? "no description" : o.description;
  ov.HeartbeatInterval = o.heartbeatInterval;
  ov.HeartbeatTimeout = o.heartbeatTimeout;
  ov.Auth.AdminKey = o.adminKey;
  if (!o.peerList.empty()) {
    ov.Auth.Type = "closed";
    ov.Auth.PeerList = SplitComma(o.peerList);
    ov.Auth.AccessKey = o.accessKey;
  } else if (!o.accessKey.empty()) {
    ov.Auth.Type = "closed";
    ov.Auth.AccessKey = o.accessKey;
  } else {
    ov.Auth.Type = "open";
  }
  ov.CrPolicy = CrPolicy{o.mnCache, o.mdCache, o.recoveryBy};
  auto& svc = ov.ServiceInfo;
  svc.SourceList = StringList{"*"};
  std::vector<ChannelInfo> channels(4);
  channels[0].ChannelId = "channel1";
  channels[0].ChannelType = "control";
  channels[1].ChannelId = "channel2";
  channels[1].ChannelType = "video/feature";
  channels[1].ChannelAttribute =
      ChannelAttributeVideoFeature{"face", "KDM", "256x256", "30fps", "face/68-multipi", "", "", ""};
  channels[2].ChannelId = "channel3";
  channels[2].ChannelType = "audio";
  channels[2].ChannelAttribute = ChannelAttributeAudio{"AAC", "44100", "128kbps", "stereo"};
  channels[3].ChannelId = "channel4";
  channels[3].ChannelType = "text";
  channels[3].ChannelAttribute = ChannelAttributeText{"text/plain", "UTF-8"};
  svc.ChannelList = std::move(channels);
  return c;
}

int RunPeer(int argc, char** argv) {
  PeerOptions o;
  std::string error;
  // argv[0] names the program in the usage text; a fallback name covers argc of 0.
  const std::string program = argc > 0 ? argv[0] : "navo-peer";
  // Help exits with 0 and a parse error exits with 2; both print usage to stderr.
  switch (ParseOptions(argc, argv, o, error)) {
    case ParseOutcome::kHelp:
      std::fputs(OptionsUsage(program).c_str(), stderr);
      return 0;
    case ParseOutcome::kError:
      std::fprintf(stderr, "%s\n%s", error.c_str(), OptionsUsage(program).c_str());
      return 2;
    case ParseOutcome::kOk:
      break;
  }
  // A missing required option logs an error and exits with status 0. Create needs a title, and
  // join needs at least one of overlay ID, title or description.
  if (o.id.empty()) {
    Println(ERROR, "Need Peer ID. Use -h for usage.");
    return 0;
  }
  if (o.create && o.title.empty()) {
    Println(ERROR, "Need Title. Use -h for usage.");
    return 0;
  }
  if (o.join && o.overlayId.empty() && o.title.empty() && o.description.empty()) {
    Println(ERROR, "Need Overlay ID or Title or Description. Use -h for usage.");
    return 0;
  }

  // Signals are routed to a queue before any other thread exists, so every
  // thread inherits the blocked mask.
  auto signals = SubscribeSignals();

  // Runs after the signal setup and before Init, so the engine starts in the executable's folder.
  EnterExecutableFolder();

  // The engine lives until the process ends.
  auto* engine = new WebrtcConnect();
  // The engine is never deleted, so references to it captured by background tasks stay valid until
  // EndProcess.
  Connect& connect = *engine;
  connect.Init(o.id, o.configPath);
  // These are set after Init, so they override any heartbeat values that Init assigns.
  connect.SetHeartbeatInterval(o.heartbeatInterval);
  connect.SetHeartbeatTimeout(o.heartbeatTimeout);
  connect.SetPeerIndex(o.peerIndex);
  // Common's implementation runs the change at once under its record lock, so capturing `o` by
  // reference is enough.
  connect.UpdatePeerInfo([&](navo::PeerInfo& p) { p.DisplayName = o.displayName; });
  connect.UpdateOverlayInfo(
      [&](navo::OverlayInfo& ov) { ov.CrPolicy = CrPolicy{o.mnCache, o.mdCache, o.recoveryBy}; });

  Println(INFO, "Peer Id :", connect.PeerId());
  Println(INFO, "Display Name :", o.displayName);
  Println(INFO, "Title :", o.title);
  Println(INFO, "Description :", o.description);
  Println(INFO, "Create :", o.create);
  Println(INFO, "Heartbeat interval :", o.heartbeatInterval);
  Println(INFO, "Heartbeat timeout :", o.heartbeatTimeout);
  Println(INFO, "Admin key :", o.adminKey.empty() ? "" : kKeyMask);
  Println(INFO, "Access key :", o.accessKey.empty() ? "" : kKeyMask);
  Println(INFO, "Peer List :", o.peerList);
  Println(INFO, "mN Cache :", o.mnCache);
  Println(INFO, "mD Cache(minute) :", o.mdCache);
  Println(INFO, "Recovery by :", o.recoveryBy);
  Println(INFO, "Rate control quantity(count) :", o.rateQuantity);
  Println(INFO, "Rate control bitrate(Kbps) :", o.rateBitrate);
  Println(INFO, "Auth List :", o.authList);
  Println(INFO, "Overlay ID :", o.overlayId);
  Println(INFO, "gRPC Server port :", o.grpcPort);
  Println(INFO, "Config file path:", o.configPath);
  Println(INFO, "Peer index:", o.peerIndex);
  Println(INFO, "Use Grpc API:", o.grpc);

  Printf(INFO, "\n\nNAVO peer agent start...\n\n");
  // hardware_concurrency may report 0 when the count is unknown, hence the floor of 1.
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  Printf(INFO, "Use {} processes.\n\n", processors);

  std::shared_ptr<ApiHandler> api;
  if (o.grpc) {
    api = NewApiHandler(static_cast<int>(o.grpcPort), o.peerIndex, connect);
    // An API that is not ready ends the process with status 0 before any overlay work begins.
    if (!api->Ready(o.peerIndex)) {
      Println(ERROR, "Failed to connect to API.");
      EndProcess(0);
    }
    // Receiving runs in its own task so the main thread can reach the signal wait.
    Go([api] { api->Recv(); });
  }

  if (o.create) {
    HybridOverlayCreation creation = BuildCreation(o);
    if (creation.Overlay.Auth.AdminKey.empty()) {
      // Without a configured admin key the overlay would be open to anyone's
      // modification: give it a random one for this run.
      creation.Overlay.Auth.AdminKey = engine->RandStringRunes(16);
    }
    // An empty overlay ID is how CreateOverlay signals failure.
    navo::OverlayInfo info = connect.CreateOverlay(creation);
    if (info.OverlayId.empty()) {
      Println(ERROR, "Failed to create overlay.");
      EndProcess(0);
    }
    Println(INFO, "CreateOverlay ID : ", info.OverlayId);
    // The key pair is set after the overlay exists and before joining it.
    if (!connect.SetPrivateKey(GenerateKeyOrExit())) {
      Println(ERROR, "Failed to set private key.");
      EndProcess(0);
    }
    // A failed join ends the process; after a successful join, the overlay is reported once.
    if (!connect.Join(false, o.accessKey)) EndProcess(0);
    connect.OverlayReport();
  } else if (o.join) {
    // The query's result is not checked. The join then runs in a background task so this thread
    // can go on to the signal wait; the access key is copied into the task, and the engine is
    // captured by reference.
    connect.OverlayQuery(&o.overlayId, &o.title, &o.description);
    if (!connect.SetPrivateKey(GenerateKeyOrExit())) {
      Println(ERROR, "Failed to set private key.");
      EndProcess(0);
    }
    const std::string accessKey = o.accessKey;
    Go([&connect, accessKey] { connect.JoinAndConnect(false, accessKey); });
  }

  // SIGUSR1 starts a tree scan; SIGINT and SIGTERM end the process.
  while (signals->Take().value_or(SIGTERM) == SIGUSR1) connect.SendScanTree();
  Println(INFO, "interrupt!!!!!");
  auto leave = std::make_shared<LeaveResponseQueue>();
  // The API is closed before the release begins.
  if (api) api->Close();
  // Release runs in a task so the wait below can be capped at ten seconds. The process ends with
  // status 0 whether or not a response arrives.
  Go([&connect, leave] { connect.Release(leave); });
  std::optional<std::optional<HybridOverlayLeaveResponse>> got;
  // Prints only when a response arrived in time and the outer optional holds a value.
  if (leave->TakeFor(std::chrono::seconds(10), got) == QueueStatus::kOk && got) {
    Println(INFO, "Release response : ", ToPlain(*got));
  }
  EndProcess(0);
}

}  // namespace navo
