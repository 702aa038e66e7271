// Benchmark driver around the agent's overlay engine (WebrtcConnect and its
// Peer links). Three modes:
//   --mode serve   --engines N     N engines in this process that answer
//                                  incoming links; prints "READY <peer-id>"
//                                  for each and then idles until killed.
//   --mode first   --remotes ID    opens one link to ID right after start-up
//                                  and reports how long it took to open.
//   --mode measure --remotes IDS   link set-up times, round trips, throughput,
//                                  memory per link and the open/close soak,
//                                  against the comma-separated engine IDS.
// Every mode takes -cp DIR (the agent's configuration folder) and --name NAME
// (the peer id the engines register with, numbered in serve mode). Figures are
// printed as "RESULT <key> <value>" lines, the last line of measure mode is
// "DONE".
//
// The engine offers no hook to watch the messages a link receives, so the
// remote side is observed through what the agent answers by itself: a probe
// request (req-code 3) is answered with a probe response (rsp-code 3200),
// which the sending link records in its `probeTime`. The driver marks
// `probeTime` before each probe and waits for the mark to change. Because the
// data channel is ordered, the answer also proves that every message sent
// before the probe reached the remote link.
#include <fmt/format.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "bench_common.h"
#include "links/peer.h"
#include "links/pp_message.h"
#include "links/webrtc_connect.h"

using namespace navo;
using namespace navo::bench;
using namespace std::chrono_literals;

namespace {

struct Options {
  std::string config;
  std::string name = "bench";
  std::string mode;
  int engines = 1;
  std::vector<std::string> remotes;
  pid_t remote_pid = 0;
  int setups = 20;
  int pings = 1000;
  int soak = 300;
  int soak_workers = 4;
  std::chrono::milliseconds run_time{1500};
};

// A value recvProbeResponse never stores (it stores a time difference or
// kNoProbeTime), so any change means the answer arrived.
constexpr std::int64_t kProbePending = Peer::kNoProbeTime + 1;

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    const int n = std::atoi(v.c_str());
    if (a == "-cp") {
      o.config = v;
    } else if (a == "--name") {
      o.name = v;
    } else if (a == "--mode") {
      o.mode = v;
    } else if (a == "--engines") {
      o.engines = n;
    } else if (a == "--remotes") {
      o.remotes = SplitList(v);
    } else if (a == "--remote-pid") {
      o.remote_pid = static_cast<pid_t>(n);
    } else if (a == "--setups") {
      o.setups = n;
    } else if (a == "--pings") {
      o.pings = n;
    } else if (a == "--soak") {
      o.soak = n;
    } else if (a == "--soak-workers") {
      o.soak_workers = std::max(1, n);
    } else if (a == "--run-ms") {
      o.run_time = std::chrono::milliseconds(n);
    } else {
      return false;
    }
  }
  if (o.config.empty() || (o.mode != "serve" && o.mode != "first" && o.mode != "measure")) {
    return false;
  }
  return o.mode == "serve" || !o.remotes.empty();
}

// Opens a link and reports how long ConnectTo took; nullptr when the data
// channel did not open.
// Why the last Open() on this thread failed: time, link state, remote.
thread_local std::string lastFailure;

std::shared_ptr<Peer> Open(WebrtcConnect& engine, const std::string& remote, double& ms) {
  const Clock::time_point t0 = Clock::now();
  auto [link, opened] = engine.ConnectTo(remote, PeerPosition::Established);
  ms = Millis(Clock::now() - t0);
  if (!opened) {
    lastFailure = fmt::format("{:.0f}ms:{}:{}", ms, link ? link->ConnectionState() : "no-link",
                              remote.substr(0, remote.find(';')));
    if (link) engine.DisconnectFrom(link);
    return nullptr;
  }
  return link;
}

// Waits for the answer to the probe sent after `probeTime` was marked:
// spinning for round trips (`poll` 0), polling for throughput acks.
bool WaitProbe(const Peer& link, std::chrono::microseconds poll,
               std::chrono::milliseconds timeout) {
  auto answered = [&link] { return link.probeTime.load() != kProbePending; };
  return poll.count() == 0 ? SpinUntil(answered, timeout) : PollUntil(answered, poll, timeout);
}

bool SendMarkedProbe(Peer& link) {
  link.probeTime = kProbePending;
  link.SendProbe();  // logs a failure itself; the wait then times out
  return true;
}

void ReportProc(const std::string& prefix, const ProcFigures& f) {
  Result(prefix + "_rss_kib", static_cast<double>(f.rss_kib));
  Result(prefix + "_threads", static_cast<double>(f.threads));
}

// ---- measure-mode phases ----

// Memory and threads with 1, 10 and 30 open links (the first link of the
// process is timed on the way).
void MeasureMemory(WebrtcConnect& engine, const Options& o) {
  std::this_thread::sleep_for(500ms);
  const ProcFigures base = ReadProc();
  ReportProc("mem_links0", base);
  if (o.remote_pid != 0) ReportProc("mem_remote_links0", ReadProc(o.remote_pid));
  std::vector<std::shared_ptr<Peer>> open;
  ProcFigures at10{};
  const std::size_t most = std::min<std::size_t>(30, o.remotes.size());
  int failed = 0;
  for (std::size_t i = 0; i < most; ++i) {
    double ms = 0;
    auto link = Open(engine, o.remotes[i], ms);
    if (i == 0) Result("setup_first_link_in_process_ms", ms);
    if (link) {
      open.push_back(link);
    } else {
      ++failed;
    }
    const std::size_t n = i + 1;
    if (n == 1 || n == 10 || n == 30) {
      std::this_thread::sleep_for(500ms);  // let the links' threads settle
      const ProcFigures f = ReadProc();
      const std::string prefix = "mem_links" + std::to_string(n);
      ReportProc(prefix, f);
      Result(prefix + "_open", static_cast<double>(open.size()));
      if (!open.empty()) {
        Result(prefix + "_per_link_kib",
               static_cast<double>(f.rss_kib - base.rss_kib) / static_cast<double>(open.size()));
        Result(prefix + "_per_link_threads",
               static_cast<double>(f.threads - base.threads) / static_cast<double>(open.size()));
      }
      if (n == 10) at10 = f;
      if (n == 30 && open.size() == 30) {
        // What each link after the tenth added: no one-time costs in it.
        Result("mem_marginal_per_link_kib", static_cast<double>(f.rss_kib - at10.rss_kib) / 20.0);
        Result("mem_marginal_per_link_threads",
               static_cast<double>(f.threads - at10.threads) / 20.0);
      }
      if (o.remote_pid != 0 && n == most)
        ReportProc("mem_remote_links" + std::to_string(n), ReadProc(o.remote_pid));
    }
  }
  Result("mem_failed_links", static_cast<double>(failed));
  for (const auto& link : open) engine.DisconnectFrom(link);
  std::this_thread::sleep_for(1s);  // the remote engines drop their ends
}

// Set-up time of `o.setups` links opened one after the other, each closed
// before the next opens.
void MeasureSetup(WebrtcConnect& engine, const Options& o) {
  std::vector<double> open_ms, close_ms;
  int failed = 0;
  for (int i = 0; i < o.setups; ++i) {
    const std::string& remote = o.remotes[static_cast<std::size_t>(i) % o.remotes.size()];
    double ms = 0;
    auto link = Open(engine, remote, ms);
    if (!link) {
      ++failed;
      Result("setup_failure", lastFailure);
      continue;
    }
    open_ms.push_back(ms);
    const Clock::time_point t0 = Clock::now();
    engine.DisconnectFrom(link);
    close_ms.push_back(Millis(Clock::now() - t0));
  }
  Result("setup_samples", static_cast<double>(open_ms.size()));
  Result("setup_failed", static_cast<double>(failed));
  Result("setup_median_ms", Quantile(open_ms, 0.5));
  Result("setup_min_ms", Quantile(open_ms, 0.0));
  Result("setup_max_ms", Quantile(open_ms, 1.0));
  Result("close_median_ms", Quantile(close_ms, 0.5));
  Result("close_min_ms", Quantile(close_ms, 0.0));
  Result("close_max_ms", Quantile(close_ms, 1.0));
}

// Round trips of probes (a small request the remote link answers itself).
void MeasureRoundTrip(Peer& link, const Options& o) {
  std::vector<double> rtt;
  int lost = 0;
  for (int i = 0; i < o.pings + 50; ++i) {
    const Clock::time_point t0 = Clock::now();
    SendMarkedProbe(link);
    if (!WaitProbe(link, 0us, 2000ms)) {
      ++lost;
      continue;
    }
    if (i >= 50) rtt.push_back(Millis(Clock::now() - t0));
  }
  Result("rtt_samples", static_cast<double>(rtt.size()));
  Result("rtt_lost", static_cast<double>(lost));
  Result("rtt_median_ms", Quantile(rtt, 0.5));
  Result("rtt_p99_ms", Quantile(rtt, 0.99));
}

// A frame of exactly `size` bytes on the data channel: `header` plus filler.
std::optional<PPMessage> FrameOfSize(const Json& header, std::size_t size) {
  auto empty = GetPPMessage(header, std::nullopt, {});
  if (!empty) return std::nullopt;
  const std::size_t overhead = Encode(*empty).size();
  if (overhead >= size) return std::nullopt;
  return GetPPMessage(header, std::nullopt, std::vector<std::uint8_t>(size - overhead, 'x'));
}

// One-way throughput of frames of `size` bytes, paced by probes.
void MeasureThroughput(Peer& link, const Options& o, const std::string& prefix, const Json& header,
                       std::size_t size) {
  auto msg = FrameOfSize(header, size);
  if (!msg || Encode(*msg).size() != size || size > link.MaxMessageSize()) {
    Result(prefix + "_error", "cannot build a frame of " + std::to_string(size) + " bytes");
    return;
  }
  WindowRun run;
  run.batch = std::max<std::size_t>(1, (256 * 1024) / size);
  run.duration = o.run_time;
  run.receiver_pid = o.remote_pid;
  run.send = [&](std::uint64_t) { return !link.sendPPMessage(*msg).has_value(); };
  run.barrier = [&] { return SendMarkedProbe(link); };
  run.wait_ack = [&](std::chrono::milliseconds timeout) {
    return WaitProbe(link, kAckPoll, timeout);
  };
  MeasureWindow(prefix, size, run, prefix == "tp_1k" ? kRepeats1k : 1);
}

// Opens and closes `o.soak` links with a few workers in parallel and reports
// threads and memory against the figures before the soak.
void MeasureSoak(WebrtcConnect& engine, const Options& o) {
  std::this_thread::sleep_for(1s);
  const ProcFigures before = ReadProc();
  const auto names_before = ThreadNames();
  const ProcFigures remote_before = o.remote_pid != 0 ? ReadProc(o.remote_pid) : ProcFigures{};
  ReportProc("soak_before", before);
  std::atomic<int> next{0}, failed{0};
  std::mutex failuresMu;
  std::string failures;
  const int workers = std::min<int>(o.soak_workers, static_cast<int>(o.remotes.size()));
  const Clock::time_point t0 = Clock::now();
  {
    // Plain threads, joined here: pooled task threads would outlive the soak
    // and show up in the thread count it measures.
    std::vector<std::jthread> pool;
    for (int w = 0; w < workers; ++w) {
      pool.emplace_back([&, w] {
        // Each worker cycles through its own share of the remote engines, so
        // a remote has long dropped a closed link before it is reused.
        std::vector<std::string> mine;
        for (std::size_t r = static_cast<std::size_t>(w); r < o.remotes.size();
             r += static_cast<std::size_t>(workers)) {
          mine.push_back(o.remotes[r]);
        }
        std::size_t turn = 0;
        while (next.fetch_add(1) < o.soak) {
          double ms = 0;
          auto link = Open(engine, mine[turn++ % mine.size()], ms);
          if (!link) {
            ++failed;
            std::lock_guard lock(failuresMu);
            failures += (failures.empty() ? "" : " ") + lastFailure;
            continue;
          }
          engine.DisconnectFrom(link);
        }
      });
    }
  }
  Result("soak_cycles", static_cast<double>(o.soak));
  Result("soak_failed", static_cast<double>(failed.load()));
  if (!failures.empty()) Result("soak_failures", failures);
  Result("soak_seconds", std::chrono::duration<double>(Clock::now() - t0).count());
  // Threads of closed links end shortly after the close; the agent's task
  // runner keeps an idle thread for 30 s before it ends. Wait for the count
  // to come back, up to a little longer than that.
  const Clock::time_point soak_end = Clock::now();
  // This process only waits from here on: the driver may run other programs.
  Say("SETTLING");
  std::this_thread::sleep_for(1s);
  ProcFigures after = ReadProc();
  Result("soak_thread_delta_after_1s", static_cast<double>(after.threads - before.threads));
  Result("soak_thread_names_delta_after_1s", ThreadNamesDelta(names_before, ThreadNames()));
  while (after.threads > before.threads && Clock::now() - soak_end < 35s) {
    std::this_thread::sleep_for(500ms);
    after = ReadProc();
  }
  Result("soak_settle_s", std::chrono::duration<double>(Clock::now() - soak_end).count());
  ReportProc("soak_after", after);
  Result("soak_links_left", static_cast<double>(engine.Links().size()));
  Result("soak_thread_delta", static_cast<double>(after.threads - before.threads));
  Result("soak_thread_names_delta", ThreadNamesDelta(names_before, ThreadNames()));
  Result("soak_rss_drift_kib", static_cast<double>(after.rss_kib - before.rss_kib));
  if (o.remote_pid != 0) {
    const ProcFigures remote_after = ReadProc(o.remote_pid);
    Result("soak_remote_thread_delta",
           static_cast<double>(remote_after.threads - remote_before.threads));
    Result("soak_remote_rss_drift_kib",
           static_cast<double>(remote_after.rss_kib - remote_before.rss_kib));
  }
}

int Measure(WebrtcConnect& engine, const Options& o) {
  MeasureMemory(engine, o);
  MeasureSetup(engine, o);
  double ms = 0;
  auto link = Open(engine, o.remotes[0], ms);
  if (!link) {
    Result("link_error", "no link for round trips and throughput");
  } else {
    MeasureRoundTrip(*link, o);
    // Frames the remote link parses and drops: the link's one-way capacity.
    MeasureThroughput(*link, o, "tp_1k", HeartBeatResponse{}.ToJson(), 1024);
    MeasureThroughput(*link, o, "tp_16k", HeartBeatResponse{}.ToJson(), 16 * 1024);
    // Requests: each is handed to a task of the remote agent, which answers
    // it (a heartbeat answered with 8200) — the path a request stream takes.
    MeasureThroughput(*link, o, "tp_1k_req", HeartBeat{}.ToJson(), 1024);
    engine.DisconnectFrom(link);
  }
  MeasureSoak(engine, o);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) {
    std::cerr << "usage: link_bench_agent -cp DIR [--name NAME] --mode serve|first|measure\n"
                 "         [--engines N] [--remotes ID,ID,...] [--remote-pid PID]\n"
                 "         [--setups N] [--pings N] [--soak N] [--soak-workers N] [--run-ms MS]\n";
    return 2;
  }
  // Short sleeps in the probe waits should wake on time.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  const Clock::time_point start = Clock::now();

  if (o.mode == "serve") {
    for (int i = 0; i < o.engines; ++i) {
      auto* engine = new WebrtcConnect();  // lives until the process is killed
      engine->Init(o.name + std::to_string(i), o.config);
      Say("READY " + engine->PeerId());
    }
    while (true) std::this_thread::sleep_for(1h);
  }

  auto* engine = new WebrtcConnect();  // lives until the process ends
  engine->Init(o.name, o.config);
  Result("init_ms", Millis(Clock::now() - start));
  int rc = 0;
  if (o.mode == "first") {
    double ms = 0;
    auto link = Open(*engine, o.remotes[0], ms);
    Result(link ? "first_link_ms" : "first_link_failed_ms", ms);
    if (link) engine->DisconnectFrom(link);
  } else {
    rc = Measure(*engine, o);
  }
  Say("DONE");
  std::cout.flush();
  // The engine's tasks are still blocked on their queues; end without
  // running destructors under them.
  std::_Exit(rc);
}
