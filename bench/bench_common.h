// Small functions shared by the link benchmark programs: process figures from
// /proc, order statistics, result lines, and the acknowledged-window sender
// every throughput figure is measured with.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace navo::bench {

using Clock = std::chrono::steady_clock;

// Resident memory (VmRSS, KiB) and thread count of a process; zeros when its
// status cannot be read.
struct ProcFigures {
  long rss_kib = 0;
  long threads = 0;
};
// `pid` 0 reads the calling process.
ProcFigures ReadProc(pid_t pid = 0);

// User plus system CPU time a process has used, in seconds; 0 when its
// status cannot be read.
double CpuSeconds(pid_t pid = 0);

// Thread names (/proc/<pid>/task/*/comm) with their counts.
std::map<std::string, int> ThreadNames(pid_t pid = 0);
// "name+1 other-2": the names whose count differs, with the change; "none".
std::string ThreadNamesDelta(const std::map<std::string, int>& before,
                             const std::map<std::string, int>& after);

// The 1-minute load average of the machine.
double LoadAverage();

// Waits until `done` returns true, spinning and yielding the processor
// between looks; false after `timeout`. Every program waits for its round
// trips this way (the agent offers no completion callback to block on), so
// that no figure includes a wake-up from sleep that the others do not have.
bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Waits until `done` returns true, looking every `poll` and sleeping in
// between; false after `timeout`. Every program waits for its throughput
// acknowledgements this way (the agent offers no completion callback to block
// on), so that the waits cost every sender the same.
bool PollUntil(const std::function<bool()>& done, std::chrono::microseconds poll,
               std::chrono::milliseconds timeout);
// The poll period of the acknowledgement waits.
inline constexpr std::chrono::microseconds kAckPoll{50};

// Milliseconds between two instants, as a fraction.
double Millis(Clock::duration d);

// The value at fraction `q` (0..1) of the sorted samples (nearest rank);
// 0 for no samples. Median is q = 0.5.
double Quantile(std::vector<double> samples, double q);

// Writes "RESULT <key> <value>" on standard output and flushes it. The
// benchmark driver collects these lines from each program it runs.
void Result(const std::string& key, double value);
void Result(const std::string& key, const std::string& value);
// Writes a free-text line (not collected).
void Say(const std::string& line);

// One throughput run paced by acknowledgements: the sender sends batches of
// messages and, after each batch, a barrier the receiving side answers once
// every earlier message of the ordered channel has reached it. At most two
// batches are ever unacknowledged, so nothing piles up in the stack and every
// counted message is known to have arrived.
struct WindowRun {
  std::size_t batch = 0;                     // messages per batch
  std::chrono::milliseconds duration{1500};  // sending stops after this
  int warmup_batches = 2;                    // acknowledged, not counted
  std::chrono::milliseconds ack_timeout{10000};
  // The receiving process, for its CPU time during the run; 0 when unknown.
  pid_t receiver_pid = 0;
  // Sends data message number `i`; false when the link refused it.
  std::function<bool(std::uint64_t i)> send;
  // Sends the barrier; false when the link refused it.
  std::function<bool()> barrier;
  // Waits for the answer to the barrier just sent; false on time-out.
  std::function<bool(std::chrono::milliseconds timeout)> wait_ack;
};

struct WindowResult {
  bool ok = false;
  std::string error;
  std::uint64_t messages = 0;  // acknowledged after the warm-up
  double seconds = 0;
  double sender_cpu = 0;     // CPU seconds of the sending process
  double receiver_cpu = -1;  // of the receiving process; -1 when unknown
};

WindowResult RunWindow(const WindowRun& run);

// Runs `run` `repeats` times and reports (ReportWindow) the run with the
// median rate, plus "<prefix>_runs": every run's messages per second. The
// first failed run ends the series and is reported instead.
void MeasureWindow(const std::string& prefix, std::size_t message_size, const WindowRun& run,
                   int repeats);
// Repeats of the 1 KiB runs, whose rates are compared between programs.
inline constexpr int kRepeats1k = 5;

// Prints the throughput result lines "<prefix>_msgs_per_s", "<prefix>_mb_per_s"
// (MB = 10^6 bytes), "<prefix>_messages" and the CPU use of both ends in
// percent of one core ("<prefix>_sender_cpu_pct", "<prefix>_receiver_cpu_pct"),
// or "<prefix>_error".
void ReportWindow(const std::string& prefix, std::size_t message_size, const WindowResult& r);

// Command line of the two ends of a bare pair (the layer alone, webrtcbin
// alone): --mode send|recv --signal URL --name ID --peer ID, and optional
// --peer-pid, --prefix, --pings, --run-ms, --buffered 0|1, --sizes N,N...
struct PairOptions {
  std::string mode, signal, name, peer, prefix;
  std::vector<std::size_t> sizes{1024};
  int pings = 1000;
  pid_t peer_pid = 0;     // the receiving process, for its CPU time
  bool buffered = false;  // webrtcbin only: pace on the channel's buffered amount
  std::chrono::milliseconds run_time{1500};
};
// Fills `o` (its defaults stay where an option is absent); false for an
// unknown option or a missing required one.
bool ParsePairOptions(int argc, char** argv, PairOptions& o);

}  // namespace navo::bench
