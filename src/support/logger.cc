/*
 * Keeps one set of outputs shared by three per-level loggers and writes each line to all of them.
 * LogInit builds a fresh Loggers from FileLog, StdoutLog and logPath, which only it reads, and
 * publishes it through an atomic pointer. LoggerFor runs LogInit once on first use if nothing has
 * been published. WriteLine picks the logger by level, adds its tag and a time stamp, and writes
 * the line to each descriptor under that logger's mutex, retrying partial writes.
 */
#include "support/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace navo {
namespace log {

// Threshold compared by Println and Printf; 2 lets INFO, WORK and ERROR through.
int LEVEL = 2;
bool FileLog = false;
bool StdoutLog = true;
std::string logPath;

namespace {

// One output set shared by the three loggers; each logger serialises its own
// lines. A failing output does not keep the line from the other outputs.
struct Outputs {
  // Descriptors each line is written to; file holds the log file name reported by CurrentLogFile.
  std::vector<int> fds;
  std::string file;
};

struct Logger {
  std::string prefix;
  std::shared_ptr<const Outputs> outputs;
  // Serialises lines of this level only.
  std::mutex mu;
};

struct Loggers {
  Logger info{"[INFO] ", nullptr, {}};
  Logger work{"[WORK] ", nullptr, {}};
  Logger error{"[ERROR] ", nullptr, {}};
};

// Serialises LogInit calls so two rebuilds cannot interleave.
std::mutex g_init_mu;
std::atomic<Loggers*> g_loggers{nullptr};

std::string FormatLocal(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  // 64 bytes hold both formats used in this file.
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

Logger& LoggerFor(int level) {
  Loggers* l = g_loggers.load(std::memory_order_acquire);
  if (l == nullptr) {
    // First use from several threads at once builds the loggers only once.
    static std::once_flag once;
    std::call_once(once, [] {
      if (g_loggers.load(std::memory_order_acquire) == nullptr) LogInit();
    });
    l = g_loggers.load(std::memory_order_acquire);
  }
  switch (level) {
    case WORK:
      return l->work;
    case ERROR:
      return l->error;
    // INFO and any unknown level share the info logger.
    default:
      return l->info;
  }
}

}  // namespace

void LogInit() {
  std::lock_guard lock(g_init_mu);
  auto outputs = std::make_shared<Outputs>();
  if (FileLog) {
    // Appending "/" makes "logs" and "logs/" both give "logs/navo_<stamp>.log"; an empty logPath
    // puts the file in the working directory.
    if (!logPath.empty() && logPath.back() != '/') logPath += "/";
    std::string name = logPath + "navo_" + FormatLocal("%Y-%m-%d_%H_%M_%S") + ".log";
    // Clearing the umask makes the file mode exactly 0666; the old mask is restored right after.
    mode_t old = umask(0);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    umask(old);
    if (fd < 0) {
      std::fprintf(stderr, "%s %s\n", StampNow().c_str(), std::strerror(errno));
      std::fflush(stderr);
      // No logger exists yet, so the reason goes to standard error; _Exit ends the process without
      // running exit handlers.
      std::_Exit(1);
    }
    outputs->fds.push_back(fd);  // stays open until the process ends
    outputs->file = name;
  }
  // With both FileLog and StdoutLog false, fds stays empty and every line is dropped.
  if (StdoutLog) outputs->fds.push_back(STDOUT_FILENO);
  // Earlier logger sets are kept alive: other tasks may still be writing.
  auto* fresh = new Loggers();
  fresh->info.outputs = outputs;
  fresh->work.outputs = outputs;
  fresh->error.outputs = outputs;
  // The release store pairs with the acquire loads in LoggerFor and CurrentLogFile, so readers see
  // fully built loggers.
  g_loggers.store(fresh, std::memory_order_release);
}

std::string CurrentLogFile() {
  Loggers* l = g_loggers.load(std::memory_order_acquire);
  if (l == nullptr || !l->info.outputs) return "";
  return l->info.outputs->file;
}

void WriteLine(int level, std::string_view message) {
  Logger& logger = LoggerFor(level);
  std::string line = logger.prefix + StampNow() + " ";
  line.append(message);
  // A message that already ends in "\n" gets no second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(logger.mu);
  for (int fd : logger.outputs->fds) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      // EINTR is retried; any other error or a zero-byte write abandons this descriptor and moves
      // on to the next.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // write errors are ignored
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
}

}  // namespace log

std::string ProcessIdOperand() { return "[" + std::to_string(::getpid()) + "]"; }

std::string StampNow() { return log::FormatLocal("%Y/%m/%d %H:%M:%S"); }

void PrintJson(int level, std::string_view header, const nlohmann::ordered_json& value) {
  std::string text;
  std::string sep = ": ";
  try {
    // Three-space indentation; with the default strict handler the dump throws on invalid UTF-8,
    // and the exception text is logged in its place.
    text = value.dump(3);
  } catch (const std::exception& e) {
    sep = "json marshal err: ";
    text = e.what();
  }
  // Example: level 1, header "Join overlay" gives "1 Join overlay :  {" followed by the indented
  // JSON.
  std::string msg = std::to_string(level) + " ";
  msg.append(header);
  msg += " " + sep + " " + text;
  log::WriteLine(level, msg);
}

}  // namespace navo
