/*
 * Reads process figures from /proc, computes order statistics, writes RESULT lines and runs the
 * acknowledged-window throughput loop. RunWindow drives a WindowRun through its send, barrier and
 * wait_ack callbacks and reads CpuSeconds at both ends of the timed part. MeasureWindow repeats it
 * and hands the median-rate result to ReportWindow, which prints through Result. Result and Say
 * share one mutex, so lines from several threads never interleave.
 */
#include "bench_common.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace navo::bench {

ProcFigures ReadProc(pid_t pid) {
  // A status file that cannot be read leaves the loop unentered, so both figures stay zero.
  std::ifstream in(pid == 0 ? std::string("/proc/self/status")
                            : "/proc/" + std::to_string(pid) + "/status");
  ProcFigures out;
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> out.rss_kib;
    } else if (key == "Threads:") {
      in >> out.threads;
    }
    // Drops the rest of the line (the " kB" unit or an unread value) so the next token read is the
    // following line's key.
    std::string rest;
    std::getline(in, rest);
  }
  return out;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/stat")
                            : "/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  // The command name may hold spaces: fields are counted after its ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping ") " lands on field 3, the state; fields 14 and 15 are user and system time in clock
  // ticks.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  // For example 250 user and 50 system ticks at 100 ticks per second give 3.0 seconds.
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::map<std::string, int> ThreadNames(pid_t pid) {
  namespace fs = std::filesystem;
  const fs::path tasks =
      pid == 0 ? fs::path("/proc/self/task") : fs::path("/proc/" + std::to_string(pid) + "/task");
  std::map<std::string, int> out;
  // Passing an error code makes a missing task folder yield an empty map instead of throwing.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tasks, ec)) {
    std::ifstream in(entry.path() / "comm");
    std::string name;
    if (std::getline(in, name)) ++out[name];
  }
  return out;
}

// Names found in only one map keep their whole count with its sign: before {worker:2}, after
// {worker:3, io:1} gives "io+1 worker+1", in sorted name order.
std::string ThreadNamesDelta(const std::map<std::string, int>& before,
                             const std::map<std::string, int>& after) {
  std::map<std::string, int> delta;
  for (const auto& [name, n] : after) delta[name] += n;
  for (const auto& [name, n] : before) delta[name] -= n;
  std::string out;
  for (const auto& [name, d] : delta) {
    if (d == 0) continue;
    // Names may hold spaces; keep the result one word per entry.
    std::string word = name;
    std::replace(word.begin(), word.end(), ' ', '_');
    out += fmt::format("{}{}{:+}", out.empty() ? "" : " ", word, d);
  }
  return out.empty() ? "none" : out;
}

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// done is checked before the clock, so a condition that turns true just after the deadline but
// before the next look still returns true.
bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

bool PollUntil(const std::function<bool()>& done, std::chrono::microseconds poll,
               std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Samples are taken by value, so the sort leaves the caller's vector untouched. With 5 samples, q
// 0.5 gives rank ceil(2.5) = 3, the third smallest; q 0.99 gives rank 5; q 0 gives rank 0, clamped
// to 1.
double Quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Nearest rank: the smallest sample with at least q of all at or below it.
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
  rank = std::clamp<std::size_t>(rank, 1, samples.size());
  return samples[rank - 1];
}

namespace {
std::mutex& OutMutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

void Result(const std::string& key, double value) { Result(key, fmt::format("{:.3f}", value)); }

void Result(const std::string& key, const std::string& value) {
  std::lock_guard lock(OutMutex());
  std::cout << "RESULT " << key << " " << value << std::endl;
}

void Say(const std::string& line) {
  std::lock_guard lock(OutMutex());
  std::cout << line << std::endl;
}

WindowResult RunWindow(const WindowRun& run) {
  WindowResult r;
  std::uint64_t next = 0;
  auto send_batch = [&]() -> bool {
    for (std::size_t k = 0; k < run.batch; ++k) {
      if (!run.send(next++)) {
        r.error = fmt::format("send of message {} refused", next - 1);
        return false;
      }
    }
    return true;
  };
  auto barrier_and_wait = [&]() -> bool {
    if (!run.barrier()) {
      r.error = "barrier refused";
      return false;
    }
    if (!run.wait_ack(run.ack_timeout)) {
      r.error = "no acknowledgement within the time-out";
      return false;
    }
    return true;
  };
  // Warm-up runs in lock-step, one batch then its acknowledged barrier, outside the timing and the
  // count.
  for (int w = 0; w < run.warmup_batches; ++w) {
    if (!send_batch() || !barrier_and_wait()) return r;
  }

  const Clock::time_point start = Clock::now();
  const double sender_cpu0 = CpuSeconds();
  const double receiver_cpu0 = run.receiver_pid != 0 ? CpuSeconds(run.receiver_pid) : 0;
  std::uint64_t acked_batches = 0;
  if (!send_batch()) return r;
  if (!run.barrier()) {
    r.error = "barrier refused";
    return r;
  }
  std::uint64_t covered = 1;  // batches sent before the outstanding barrier
  // Each barrier covers the one batch sent just before it: batch 1, barrier 1; the loop sends
  // batch 2, takes ack 1 (acked 1), sends barrier 2; time is up, so ack 2 (acked 2) and break.
  while (true) {
    // Keep one more batch on the wire while the barrier's answer travels.
    const bool more = Clock::now() - start < run.duration;
    if (more && !send_batch()) return r;
    if (!run.wait_ack(run.ack_timeout)) {
      r.error = "no acknowledgement within the time-out";
      return r;
    }
    acked_batches += covered;
    if (!more) break;
    if (!run.barrier()) {
      r.error = "barrier refused";
      return r;
    }
    covered = 1;
  }
  // The elapsed time includes the final acknowledgement wait, the one that proves the last counted
  // batch arrived.
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.sender_cpu = CpuSeconds() - sender_cpu0;
  if (run.receiver_pid != 0) r.receiver_cpu = CpuSeconds(run.receiver_pid) - receiver_cpu0;
  r.messages = acked_batches * run.batch;
  r.ok = true;
  return r;
}

void MeasureWindow(const std::string& prefix, std::size_t message_size, const WindowRun& run,
                   int repeats) {
  std::vector<WindowResult> results;
  std::string runs;
  for (int i = 0; i < std::max(1, repeats); ++i) {
    WindowResult r = RunWindow(run);
    if (!r.ok) {
      ReportWindow(prefix, message_size, r);
      return;
    }
    // Rates are recorded in run order, before the sort below.
    runs += fmt::format("{}{:.0f}", runs.empty() ? "" : " ",
                        static_cast<double>(r.messages) / r.seconds);
    results.push_back(r);
  }
  std::sort(results.begin(), results.end(), [](const WindowResult& a, const WindowResult& b) {
    return static_cast<double>(a.messages) / a.seconds <
           static_cast<double>(b.messages) / b.seconds;
  });
  // Lower median: index 2 of 5 runs, index 0 of 2.
  ReportWindow(prefix, message_size, results[(results.size() - 1) / 2]);
  Result(prefix + "_runs", runs);
}

void ReportWindow(const std::string& prefix, std::size_t message_size, const WindowResult& r) {
  if (!r.ok) {
    Result(prefix + "_error", r.error);
    return;
  }
  const double per_s = static_cast<double>(r.messages) / r.seconds;
  Result(prefix + "_msgs_per_s", per_s);
  // For example 10000 messages per second of 1024 bytes gives 10.24 MB/s.
  Result(prefix + "_mb_per_s", per_s * static_cast<double>(message_size) / 1e6);
  Result(prefix + "_messages", static_cast<double>(r.messages));
  // Percent of one core: 0.75 CPU seconds over a 1.5 s run prints 50.
  Result(prefix + "_sender_cpu_pct", 100 * r.sender_cpu / r.seconds);
  // receiver_cpu stays -1 when RunWindow had no receiver pid, so this line is left out.
  if (r.receiver_cpu >= 0) Result(prefix + "_receiver_cpu_pct", 100 * r.receiver_cpu / r.seconds);
}

bool ParsePairOptions(int argc, char** argv, PairOptions& o) {
  // Options come in name-value pairs; an argument left without a value at the end is not read.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--mode") {
      o.mode = v;
    } else if (a == "--signal") {
      o.signal = v;
    } else if (a == "--name") {
      o.name = v;
    } else if (a == "--peer") {
      o.peer = v;
    } else if (a == "--peer-pid") {
      o.peer_pid = static_cast<pid_t>(std::atoi(v.c_str()));
    } else if (a == "--prefix") {
      o.prefix = v;
    } else if (a == "--pings") {
      o.pings = std::atoi(v.c_str());
    } else if (a == "--run-ms") {
      o.run_time = std::chrono::milliseconds(std::atoi(v.c_str()));
    } else if (a == "--buffered") {
      o.buffered = v == "1";
    } else if (a == "--sizes") {
      // A --sizes option replaces the default 1024 rather than adding to it.
      o.sizes.clear();
      std::stringstream in(v);
      std::string item;
      while (std::getline(in, item, ',')) o.sizes.push_back(std::stoul(item));
    } else {
      return false;
    }
  }
  return (o.mode == "send" || o.mode == "recv") && !o.signal.empty() && !o.name.empty() &&
         !o.peer.empty();
}

}  // namespace navo::bench
