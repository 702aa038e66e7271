// link_bench: benchmark of the agent's peer links on loopback.
//
// Runs navo-devserver on free loopback ports, then a process with 30 agent
// engines that answer links (link_bench_agent --mode serve), five fresh agent
// processes that each open one link (first link of a process), and one agent
// process that measures link set-up, round trips, throughput, memory per
// link and a soak of opened and closed links. While that process waits after
// its soak for threads to end, a bare transport-layer pair (link_bench_layer)
// and a bare webrtcbin pair (link_bench_webrtcbin) run their round trips and
// throughput.
// Every program prints "RESULT <key> <value>" lines; this driver gathers them,
// prints a summary with the targets, and can write every figure as JSON.
//
// Usage: link_bench [--json FILE] [--logs DIR] [--quick]
//   --json FILE   also write all figures to FILE
//   --logs DIR    keep every program's output in DIR
//   --quick       shorter runs (fewer samples, 1 s throughput runs, 60-link
//                 soak): a smoke run, not figures to quote
#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "bench_common.h"
#include "harness.h"
#include "support/json.h"

using namespace navo;
using namespace navo::test;
using navo::bench::Say;
using namespace std::chrono_literals;

namespace {

// Command-line choices: --quick, --json FILE and --logs DIR. An empty string means the option was
// not given.
struct Settings {
  bool quick = false;
  std::string json_path;
  std::string logs;
};

// Everything gathered, by key; first-link samples separately.
struct Figures {
  // Holds the last value printed for each key. Text that is not a number, such as a close reported
  // as "none within 2000 ms", is kept as text.
  std::map<std::string, std::string> values;
  // Five processes print first_link_ms under the same key, so their values are kept in order here
  // instead of overwriting one another in the map.
  std::vector<double> first_links;
  // Each entry is printed under Problems and makes main exit with 1.
  std::vector<std::string> problems;

  // Parses with std::stod. A missing key, or text that does not start with a number, gives
  // nullopt; a numeric prefix is accepted, so "12.5 ms" reads as 12.5.
  std::optional<double> Get(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    try {
      return std::stod(it->second);
    } catch (...) {
      return std::nullopt;
    }
  }
};

// Reads every line `p` has printed so far and keeps those shaped "RESULT <key> <value>". The value
// is everything after the first space that follows the key, so it may contain spaces; a line
// "RESULT key" with no value is skipped.
void Collect(const ChildProcess& p, Figures& f, const std::string& what) {
  for (const auto& line : p.Lines()) {
    if (line.rfind("RESULT ", 0) != 0) continue;
    const std::string rest = line.substr(7);
    const auto space = rest.find(' ');
    if (space == std::string::npos) continue;
    const std::string key = rest.substr(0, space), value = rest.substr(space + 1);
    if (key == "first_link_ms") {
      f.first_links.push_back(std::stod(value));
      continue;
    }
    f.values[key] = value;
    // A key ending in _error and longer than that suffix, such as layer_error, is also recorded as
    // a problem tagged with `what`; its value still goes into the map.
    if (key.size() > 6 && key.compare(key.size() - 6, 6, "_error") == 0) {
      f.problems.push_back(what + ": " + key + " " + value);
    }
  }
}

// With --logs DIR, the program named devserver writes DIR/devserver.log; without --logs the path
// is empty.
std::string OutputPath(const Settings& s, const std::string& name) {
  return s.logs.empty() ? "" : s.logs + "/" + name + ".log";
}

// A failed start is recorded as a problem under `name`, and the caller skips that run.
bool StartChild(ChildProcess& p, const std::string& exe, std::vector<std::string> args,
                const Settings& s, const std::string& name, Figures& f) {
  std::string error;
  if (!p.Start(exe, SpawnOptions{std::move(args), {}, "", OutputPath(s, name)}, error)) {
    f.problems.push_back(name + ": " + error);
    return false;
  }
  return true;
}

// Waits for "DONE" from `p`; records a problem with the output's tail if it
// does not come.
bool WaitDone(ChildProcess& p, std::chrono::milliseconds timeout, const std::string& name,
              Figures& f) {
  if (p.WaitForLine("DONE", timeout)) return true;
  std::string out = p.Output();
  // Only the last 3000 characters are kept, prefixed with "...", so a long log does not swamp the
  // summary.
  if (out.size() > 3000) out = "..." + out.substr(out.size() - 3000);
  f.problems.push_back(name + " did not finish; its output ends:\n" + out);
  return false;
}

// Local time with its zone name, used in the header line and in the JSON date.
std::string Stamp() {
  const std::time_t now = std::time(nullptr);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", std::localtime(&now));
  return buf;
}

// Returns the text after "model name" and its ": " from the first such line in /proc/cpuinfo, or
// "unknown" when no such line exists.
std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      auto colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown";
}

// ---- the runs ----

void RunAgents(const std::string& config, const Settings& s, Figures& f,
               const std::function<void()>& during_settle) {
  ChildProcess serve;
  // The answering process prints one READY line per engine; this count gates the wait below and
  // picks the first-link targets.
  const int engines = 30;
  if (!StartChild(serve, NAVO_BENCH_AGENT_PATH,
                  {"-cp", config, "--name", "resp", "--mode", "serve", "--engines",
                   std::to_string(engines)},
                  s, "agent-serve", f)) {
    return;
  }
  std::vector<std::string> remotes;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  // Rebuilds the list from all output lines every 100 ms until 30 READY lines are seen, the
  // process exits, or 90 s pass.
  while (std::chrono::steady_clock::now() < deadline && serve.Running()) {
    remotes.clear();
    for (const auto& line : serve.Lines()) {
      if (line.rfind("READY ", 0) == 0) remotes.push_back(line.substr(6));
    }
    if (static_cast<int>(remotes.size()) >= engines) break;
    std::this_thread::sleep_for(100ms);
  }
  if (static_cast<int>(remotes.size()) < engines) {
    f.problems.push_back(fmt::format("only {} of {} answering engines started:\n{}", remotes.size(),
                                     engines, serve.Output()));
    return;
  }
  std::this_thread::sleep_for(500ms);  // their registrations reach the server
  Say("answering engines ready: " + std::to_string(remotes.size()));

  // First link of a fresh process, five times.
  for (int k = 0; k < 5; ++k) {
    ChildProcess first;
    const std::string name = "first" + std::to_string(k);
    // Each of the five fresh processes links to a different engine, taken from the end of the
    // list: remotes[29], then [28], down to [25].
    if (!StartChild(first, NAVO_BENCH_AGENT_PATH,
                    {"-cp", config, "--name", name, "--mode", "first", "--remotes",
                     remotes[static_cast<std::size_t>(engines - 1 - k)]},
                    s, "agent-" + name, f)) {
      continue;
    }
    // Figures are gathered only after DONE; the process then gets 5 s to exit.
    if (WaitDone(first, 40s, "agent-" + name, f)) Collect(first, f, "agent-" + name);
    first.Wait(5s);
  }
  Say("first-link processes done");

  std::string list;
  // All 30 engine ids joined with commas, for example "a,b,c".
  for (const auto& r : remotes) list += (list.empty() ? "" : ",") + r;
  ChildProcess measure;
  std::vector<std::string> args = {
      "-cp",     config,      "--name", "measure",      "--mode",
      "measure", "--remotes", list,     "--remote-pid", std::to_string(serve.pid())};
  // --quick swaps in 10 set-ups, 200 pings, a 60-link soak and 1 s throughput runs.
  if (s.quick) {
    args.insert(args.end(),
                {"--setups", "10", "--pings", "200", "--soak", "60", "--run-ms", "1000"});
  }
  if (!StartChild(measure, NAVO_BENCH_AGENT_PATH, args, s, "agent-measure", f)) return;
  // While the measuring process waits for its threads to settle after the
  // soak, it and the answering engines are idle: the bare pairs run then.
  if (measure.WaitForLine("SETTLING", 150s)) {
    // Runs the bare pairs while the measuring process waits after its soak. If SETTLING never
    // comes, they are not run here and main runs them afterwards.
    during_settle();
  } else {
    f.problems.push_back("the measuring process never reached the soak's end");
  }
  if (WaitDone(measure, 60s, "agent-measure", f)) Collect(measure, f, "agent-measure");
  measure.Wait(5s);
  // The answering engines are killed only after the measuring process has finished with them.
  serve.Kill();
}

// One bare pair: receiver first, then the sender.
void RunPair(const char* exe, const std::string& prefix, const DevServer& server,
             std::vector<std::string> extra, const Settings& s, Figures& f) {
  // Ids join the prefix, the role and this driver's pid, for example layer-recv-4242 and
  // layer-send-4242. Each side gets the other's id as --peer.
  const std::string recv_id = prefix + "-recv-" + std::to_string(::getpid());
  const std::string send_id = prefix + "-send-" + std::to_string(::getpid());
  ChildProcess recv, send;
  // Options both ends share; --quick shortens them to 200 pings and 1 s runs.
  std::vector<std::string> common = {"--signal", server.signaling_url(), "--prefix", prefix};
  if (s.quick) common.insert(common.end(), {"--pings", "200", "--run-ms", "1000"});
  std::vector<std::string> recv_args = {"--mode", "recv", "--name", recv_id, "--peer", send_id};
  recv_args.insert(recv_args.end(), common.begin(), common.end());
  if (!StartChild(recv, exe, recv_args, s, prefix + "-recv", f)) return;
  // The sender is started only after the receiver's READY, because the sender's offer is addressed
  // to recv_id.
  if (!recv.WaitForLine("READY", 20s)) {
    f.problems.push_back(prefix + " receiver did not start:\n" + recv.Output());
    return;
  }
  std::this_thread::sleep_for(500ms);  // its registration reaches the server
  // --peer-pid gives the sender the receiver's pid, which it uses as the receiver_pid of its
  // throughput runs. The `extra` options go to the sender only.
  std::vector<std::string> send_args = {
      "--mode", "send",  "--name",     send_id,
      "--peer", recv_id, "--peer-pid", std::to_string(recv.pid())};
  send_args.insert(send_args.end(), common.begin(), common.end());
  send_args.insert(send_args.end(), extra.begin(), extra.end());
  if (!StartChild(send, exe, send_args, s, prefix + "-send", f)) return;
  // The sender gets 90 s for pings, throughput and close. The receiver then has 20 s to see the
  // link end and print its counts.
  if (WaitDone(send, 90s, prefix + " sender", f)) Collect(send, f, prefix + " sender");
  if (WaitDone(recv, 20s, prefix + " receiver", f)) Collect(recv, f, prefix + " receiver");
  send.Wait(5s);
  recv.Wait(5s);
}

// ---- the summary ----

std::string Num(const Figures& f, const std::string& key, const char* format = "{:.1f}") {
  // Formats the figure with `format`, or gives "n/a" when the key is missing or not numeric.
  auto v = f.Get(key);
  return v ? fmt::format(fmt::runtime(format), *v) : "n/a";
}

void Verdict(std::ostream& out, const std::string& target, std::optional<bool> met,
             const std::string& detail) {
  // The status tag is always four characters wide, so [n/a ], [MET ] and [MISS] line up.
  out << fmt::format("  [{}] {} — {}\n", !met ? "n/a " : (*met ? "MET " : "MISS"), target, detail);
}

void Summary(std::ostream& out, const Figures& f) {
  // The slowest first link among the fresh processes, or nullopt when none reported one.
  auto first_max = f.first_links.empty()
                       ? std::optional<double>()
                       : *std::max_element(f.first_links.begin(), f.first_links.end());
  std::string firsts;
  for (double v : f.first_links) firsts += fmt::format("{}{:.1f}", firsts.empty() ? "" : ", ", v);

  out << "\nLink set-up (ConnectTo until the data channel is open, signaling through "
         "navo-devserver)\n";
  out << fmt::format("  agent links: median {} ms of {} (min {}, max {})\n",
                     Num(f, "setup_median_ms"), Num(f, "setup_samples", "{:.0f}"),
                     Num(f, "setup_min_ms"), Num(f, "setup_max_ms"));
  out << fmt::format(
      "  closing (DisconnectFrom): median {} ms, min {}, max {}; bare layer Close(): "
      "{} ms\n",
      Num(f, "close_median_ms"), Num(f, "close_min_ms"), Num(f, "close_max_ms"),
      Num(f, "layer_close_ms"));
  // This value may be the text "none within 2000 ms"; " ms" is added only when it parses as a
  // number.
  if (auto it = f.values.find("webrtcbin_local_close_ms"); it != f.values.end()) {
    out << "  bare webrtcbin: \"on-close\" of a channel closed on its own side after " << it->second
        << (f.Get("webrtcbin_local_close_ms") ? " ms" : "") << "\n";
  }
  out << fmt::format(
      "  first link of a fresh process: {} ms; first link of the measuring "
      "process: {} ms\n",
      firsts.empty() ? "n/a" : firsts, Num(f, "setup_first_link_in_process_ms"));
  out << fmt::format(
      "  bare layer pair: {} ms; bare webrtcbin pair: {} ms (first link of "
      "their processes)\n",
      Num(f, "layer_setup_ms"), Num(f, "webrtcbin_setup_ms"));

  out << "\nRound trip of small messages (median / p99)\n";
  out << fmt::format("  agent probe request → probe response: {} / {} ms ({} samples)\n",
                     Num(f, "rtt_median_ms", "{:.3f}"), Num(f, "rtt_p99_ms", "{:.3f}"),
                     Num(f, "rtt_samples", "{:.0f}"));
  out << fmt::format("  bare layer 200-byte ping:           {} / {} ms\n",
                     Num(f, "layer_rtt_median_ms", "{:.3f}"), Num(f, "layer_rtt_p99_ms", "{:.3f}"));
  out << fmt::format("  bare webrtcbin 200-byte ping:       {} / {} ms\n",
                     Num(f, "webrtcbin_rtt_median_ms", "{:.3f}"),
                     Num(f, "webrtcbin_rtt_p99_ms", "{:.3f}"));

  out << "\nOne-way throughput, sender paced by acknowledged 256 KiB windows, acks polled every "
         "50 us\n(MB = 10^6 B); CPU of the sending / receiving process in % of one core\n";
  // Prints one table line per throughput key from its _msgs_per_s, _mb_per_s and CPU figures, plus
  // a runs line when the program printed <key>_runs.
  auto row = [&](const std::string& label, const std::string& key) {
    out << fmt::format("  {:<46} {:>9} msg/s {:>7} MB/s  cpu {:>4} / {:>4}\n", label,
                       Num(f, key + "_msgs_per_s", "{:.0f}"), Num(f, key + "_mb_per_s"),
                       Num(f, key + "_sender_cpu_pct", "{:.0f}"),
                       Num(f, key + "_receiver_cpu_pct", "{:.0f}"));
    if (auto it = f.values.find(key + "_runs"); it != f.values.end()) {
      out << fmt::format("  {:<46} runs: {} msg/s (median above)\n", "", it->second);
    }
  };
  row("agent 1 KiB frames (parsed, dropped)", "tp_1k");
  row("agent 16 KiB frames (parsed, dropped)", "tp_16k");
  row("agent 1 KiB heartbeat requests (answered)", "tp_1k_req");
  row("bare layer 1 KiB", "layer_tp_1k");
  row("bare layer 16 KiB", "layer_tp_16k");
  row("bare webrtcbin 1 KiB", "webrtcbin_tp_1k");
  row("bare webrtcbin 16 KiB", "webrtcbin_tp_16k");
  row("bare webrtcbin 1 KiB, buffered-amount paced", "webrtcbin_buffered_tp_1k");

  out << "\nMemory and threads of the process holding the links\n";
  out << fmt::format("  no link: {} KiB RSS, {} threads\n", Num(f, "mem_links0_rss_kib", "{:.0f}"),
                     Num(f, "mem_links0_threads", "{:.0f}"));
  // The link counts 1, 10 and 30 map to the key prefixes mem_links1, mem_links10 and mem_links30.
  for (int n : {1, 10, 30}) {
    const std::string p = "mem_links" + std::to_string(n);
    out << fmt::format("  {:>2} links: {} KiB RSS, {} threads; per link {} KiB, {} threads\n", n,
                       Num(f, p + "_rss_kib", "{:.0f}"), Num(f, p + "_threads", "{:.0f}"),
                       Num(f, p + "_per_link_kib", "{:.0f}"),
                       Num(f, p + "_per_link_threads", "{:.1f}"));
  }
  out << fmt::format("  each link after the tenth: {} KiB, {} threads\n",
                     Num(f, "mem_marginal_per_link_kib", "{:.0f}"),
                     Num(f, "mem_marginal_per_link_threads", "{:.1f}"));
  out << fmt::format("  answering process (30 engines): {} KiB → {} KiB with 30 links\n",
                     Num(f, "mem_remote_links0_rss_kib", "{:.0f}"),
                     Num(f, "mem_remote_links30_rss_kib", "{:.0f}"));

  out << "\nSoak: links opened and closed\n";
  out << fmt::format(
      "  {} cycles in {} s, {} failed, {} left open; threads {} → {} (delta {}), RSS drift {} "
      "KiB\n",
      Num(f, "soak_cycles", "{:.0f}"), Num(f, "soak_seconds"), Num(f, "soak_failed", "{:.0f}"),
      Num(f, "soak_links_left", "{:.0f}"), Num(f, "soak_before_threads", "{:.0f}"),
      Num(f, "soak_after_threads", "{:.0f}"), Num(f, "soak_thread_delta", "{:.0f}"),
      Num(f, "soak_rss_drift_kib", "{:.0f}"));
  // The thread-names delta is text and is printed as it stands, or as n/a.
  out << fmt::format(
      "  1 s after the soak: threads delta {} ({}); figures above taken {} s after "
      "it\n",
      Num(f, "soak_thread_delta_after_1s", "{:+.0f}"),
      f.values.count("soak_thread_names_delta_after_1s") != 0
          ? f.values.at("soak_thread_names_delta_after_1s")
          : "n/a",
      Num(f, "soak_settle_s"));
  if (auto it = f.values.find("soak_thread_names_delta"); it != f.values.end()) {
    out << "  threads that differ at the end (name±count): " << it->second << "\n";
  }
  if (auto it = f.values.find("soak_failures"); it != f.values.end()) {
    out << "  failed links (time:state:remote): " << it->second << "\n";
  }
  out << fmt::format("  answering side: threads delta {}, RSS drift {} KiB\n",
                     Num(f, "soak_remote_thread_delta", "{:.0f}"),
                     Num(f, "soak_remote_rss_drift_kib", "{:.0f}"));

  out << "\nTargets\n";
  auto setup = f.Get("setup_median_ms");
  Verdict(out, "link set-up median < 200 ms",
          setup ? std::optional<bool>(*setup < 200) : std::nullopt,
          Num(f, "setup_median_ms") + " ms");
  auto in_process = f.Get("setup_first_link_in_process_ms");
  // Takes the larger of the slowest fresh-process link and the measuring process's own first link.
  // For example, fresh links of 120.5 and 180.2 with an in-process link of 95 give 180.2 ms, which
  // is MET; value_or(0) lets the in-process figure stand alone.
  std::optional<double> worst_first = first_max;
  if (in_process) worst_first = std::max(worst_first.value_or(0), *in_process);
  Verdict(out, "first link of a process < 200 ms",
          worst_first ? std::optional<bool>(*worst_first < 200) : std::nullopt,
          worst_first ? fmt::format("slowest {:.1f} ms", *worst_first) : "n/a");
  auto per30 = f.Get("mem_links30_per_link_kib");
  // KiB are turned into bytes and compared with 2·10^6 B: 1900 KiB (1 945 600 B) is MET, while
  // 1960 KiB (2 007 040 B) is a MISS.
  Verdict(out, "memory per link < 2 MB (average of 30 links over the no-link process)",
          per30 ? std::optional<bool>(*per30 * 1024 < 2e6) : std::nullopt,
          fmt::format("{} KiB; {} KiB over 10 links; {} KiB for each link after the tenth",
                      Num(f, "mem_links30_per_link_kib", "{:.0f}"),
                      Num(f, "mem_links10_per_link_kib", "{:.0f}"),
                      Num(f, "mem_marginal_per_link_kib", "{:.0f}")));
  auto agent = f.Get("tp_1k_msgs_per_s");
  auto bare = f.Get("webrtcbin_tp_1k_msgs_per_s");
  auto bare_buffered = f.Get("webrtcbin_buffered_tp_1k_msgs_per_s");
  auto layer = f.Get("layer_tp_1k_msgs_per_s");
  std::optional<bool> tp_ok;
  std::string tp_detail = "n/a";
  // Needs both 1 KiB figures and a nonzero reference, which also rules out dividing by zero. For
  // example, an agent at 45 000 msg/s against a reference of 50 000 is 90% and MET.
  if (agent && bare && *bare > 0) {
    tp_ok = *agent >= 0.9 * *bare;
    tp_detail = fmt::format("{:.0f}% of bare webrtcbin with the same pacing", 100 * *agent / *bare);
    if (bare_buffered && *bare_buffered > 0) {
      tp_detail +=
          fmt::format(", {:.0f}% of its buffered-amount pacing", 100 * *agent / *bare_buffered);
    }
    if (layer && *layer > 0)
      tp_detail += fmt::format(", {:.0f}% of the bare layer", 100 * *agent / *layer);
  }
  Verdict(out, "1 KiB throughput >= 90% of bare webrtcbin", tp_ok, tp_detail);
  auto threads = f.Get("soak_thread_delta");
  auto drift = f.Get("soak_rss_drift_kib");
  std::optional<bool> soak_ok;
  // Met only when the thread count did not grow and RSS grew by at most 5·10^6 B, about 4883 KiB;
  // a negative drift passes.
  if (threads && drift) soak_ok = *threads <= 0 && *drift * 1024 <= 5e6;
  Verdict(out, "soak: threads back at baseline, RSS within 5 MB", soak_ok,
          fmt::format("threads {}, RSS {} KiB", Num(f, "soak_thread_delta", "{:+.0f}"),
                      Num(f, "soak_rss_drift_kib", "{:+.0f}")));
  auto soak_failed = f.Get("soak_failed");
  Verdict(out, "soak: every link opened (not a stated target)",
          soak_failed ? std::optional<bool>(*soak_failed == 0) : std::nullopt,
          Num(f, "soak_failed", "{:.0f}") + " of " + Num(f, "soak_cycles", "{:.0f}") + " failed");
  if (!f.problems.empty()) {
    out << "\nProblems\n";
    for (const auto& p : f.problems) out << "  " << p << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  // Flags are taken in order. An unknown flag, or --json or --logs without a following value,
  // prints usage and exits with 2.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      s.quick = true;
    } else if (a == "--json" && i + 1 < argc) {
      s.json_path = argv[++i];
    } else if (a == "--logs" && i + 1 < argc) {
      s.logs = argv[++i];
    } else {
      std::cerr << "usage: link_bench [--json FILE] [--logs DIR] [--quick]\n";
      return 2;
    }
  }
  if (!s.logs.empty()) std::filesystem::create_directories(s.logs);
  const auto start = std::chrono::steady_clock::now();
  // Load averages taken before and after frame the run in the header as a sign of other work on
  // the machine.
  const double load_before = navo::bench::LoadAverage();
  Figures f;
  TempDir dir;
  DevServer server;
  std::string error;
  // The dev server provides the overlay and signaling URLs that every child process uses.
  if (!server.Start({}, error, OutputPath(s, "devserver"))) {
    std::cerr << error << "\n";
    return 1;
  }
  // The client config for the agent processes, which receive this temp directory through -cp. It
  // holds the server URLs, loopback-only ICE, log level 0 and no file log.
  std::ofstream(dir.File("clientconfig.json"))
      << R"({"OVERLAY_SERVER_ADDR": ")" << server.overlay_url()
      << R"(", "SIGNALING_SERVER_ADDR": ")" << server.signaling_url()
      << R"(", "ICE_HOST_ADDRESSES": ["127.0.0.1"], "LOG_LEVEL": 0, "FILE_LOG": false})";
  std::ofstream(dir.File("peerconfig.json")) << R"({"PEER_CONNECT_TIMEOUT": 10})";

  Say("agent links ...");
  // Set at the start of run_bare, so the bare pairs run at most once whether or not RunAgents
  // calls them.
  bool bare_done = false;
  auto run_bare = [&] {
    bare_done = true;
    Say("bare transport layer pair ...");
    RunPair(NAVO_BENCH_LAYER_PATH, "layer", server, {"--sizes", "1024,16384"}, s, f);
    Say("bare webrtcbin pair ...");
    // "--buffered 1" adds the webrtcbin run paced by the channel's buffered amount.
    RunPair(NAVO_BENCH_WEBRTCBIN_PATH, "webrtcbin", server,
            {"--sizes", "1024,16384", "--buffered", "1"}, s, f);
  };
  RunAgents(dir.path(), s, f, run_bare);
  if (!bare_done) run_bare();  // the agent runs stopped early

  // Wall time from just before the dev server's start to the end of every run.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct utsname u {};
  ::uname(&u);
  std::ostringstream out;
  const double load_after = navo::bench::LoadAverage();
  out << fmt::format(
      "link_bench {}: {} cores, {}, kernel {}, {:.0f} s, load average {:.2f} "
      "before / {:.2f} after{}\n",
      Stamp(), std::thread::hardware_concurrency(), CpuModel(), u.release, seconds, load_before,
      load_after, s.quick ? " (quick run: not figures to quote)" : "");
  Summary(out, f);
  std::cout << out.str() << std::flush;

  if (!s.json_path.empty()) {
    Json j = Json::object();
    j["date"] = Stamp();
    j["cores"] = std::thread::hardware_concurrency();
    j["cpu"] = CpuModel();
    j["seconds"] = seconds;
    j["quick"] = s.quick;
    j["load_average_before"] = load_before;
    j["load_average_after"] = load_after;
    // Each figure is stored as a number when Get parses it, and as its text otherwise.
    for (const auto& [k, v] : f.values) {
      auto num = f.Get(k);
      j["figures"][k] = num ? Json(*num) : Json(v);
    }
    j["first_link_ms"] = f.first_links;
    j["problems"] = f.problems;
    std::ofstream(s.json_path) << j.dump(2) << "\n";
  }
  // Exits with 1 whenever any problem was recorded, even if every figure was gathered.
  return f.problems.empty() ? 0 : 1;
}
