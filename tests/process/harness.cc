/*
 * Spawns child processes for process-level tests, watches their output and talks HTTP to them.
 * ChildProcess::Start forks the child into its own process group with standard output and error
 * sent to one file. Output, Lines and the WaitFor helpers poll that file. Reap is the one place
 * that collects the exit status, shared with Running, Wait, Signal and Kill through pid_, reaped_
 * and status_. DevServer starts the server on port 0, reads the chosen ports from its output, then
 * sends requests through HttpRequest.
 */
#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace navo::test {
namespace {

std::string TempRoot() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// `name` itself when it holds a "/", else the first executable in PATH.
std::string FindExecutable(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry, as in "/bin::/usr/bin", stands for the current folder.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // With no hit the bare name is returned, so execve fails in the child and it exits with 127.
  return name;
}

// Builds the child's environment: entries whose name matches an override are dropped and all
// overrides are appended. For example, HOME=/h and PATH=/bin with overrides {"HOME=/x"} gives
// PATH=/bin then HOME=/x.
std::vector<std::string> BuildEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& o : overrides) {
      if (o.substr(0, o.find('=')) == name) replaced = true;
    }
    if (!replaced) env.push_back(std::move(entry));
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// The pointers point into `items`, so `items` must outlive the result and must not grow. The
// trailing null is the terminator that execve needs.
std::vector<char*> CStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (std::string& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Gives up on a failed or zero-byte write. It uses only write(2), so the child may call it after
// fork.
void WriteAll(int fd, const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = ::write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = TempRoot() + "/navo-test-XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

ChildProcess::~ChildProcess() {
  Kill();
  // Only a temporary output file is removed; a caller-chosen output_path stays on disk.
  if (remove_output_ && !output_path_.empty()) ::unlink(output_path_.c_str());
}

bool ChildProcess::Start(const std::string& executable, const SpawnOptions& options,
                         std::string& error) {
  // A ChildProcess is started at most once, even after its child has exited.
  if (pid_ > 0) {
    error = "already started";
    return false;
  }
  int out_fd = -1;
  if (options.output_path.empty()) {
    std::string pattern = TempRoot() + "/navo-child-XXXXXX";
    // With O_CLOEXEC the file does not leak into other programs. The dup2 copies onto descriptors
    // 1 and 2 in the child do not carry the flag, so they survive exec.
    out_fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    output_path_ = pattern;
    remove_output_ = true;
  } else {
    output_path_ = options.output_path;
    out_fd = ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  if (out_fd < 0) {
    error = "cannot create output file " + output_path_ + ": " + std::strerror(errno);
    return false;
  }

  // Everything the child needs is allocated before fork, because only async-signal-safe calls are
  // allowed between fork and exec.
  std::string path = FindExecutable(executable);
  std::vector<std::string> argv_items{path};
  argv_items.insert(argv_items.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_items = BuildEnvironment(options.env);
  std::vector<char*> argv = CStrings(argv_items);
  std::vector<char*> envp = CStrings(env_items);
  const char* workdir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    error = std::string("fork failed: ") + std::strerror(errno);
    ::close(out_fd);
    return false;
  }
  if (pid == 0) {
    // Child: async-signal-safe calls only until exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent already ended before prctl ran, the death signal would never come, so the
    // child quits at once.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(out_fd, STDERR_FILENO);
    // Standard input comes from /dev/null, so the child never reads the test's terminal.
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    // A signal mask and ignored dispositions survive exec. Resetting them gives the child default
    // handling whatever the test runner set.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
    if (workdir != nullptr && ::chdir(workdir) != 0) {
      WriteAll(STDERR_FILENO, "child: cannot enter the working folder\n");
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve returned. The message lands in the output file, next to exit status
    // 127.
    WriteAll(STDERR_FILENO, "child: exec failed: ");
    WriteAll(STDERR_FILENO, argv[0]);
    WriteAll(STDERR_FILENO, "\n");
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also done by the child; whichever runs first wins
  ::close(out_fd);
  pid_ = pid;
  // reaped_ is false only while there is a started child not yet waited for. Its default of true
  // makes Kill and Reap no-ops before Start.
  reaped_ = false;
  return true;
}

std::string ChildProcess::Output() const {
  // A missing or unreadable file yields an empty string.
  std::ifstream in(output_path_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ChildProcess::Lines() const {
  std::vector<std::string> lines;
  std::stringstream ss(Output());
  std::string line;
  while (std::getline(ss, line)) lines.push_back(line);
  return lines;
}

std::optional<std::vector<std::string>> ChildProcess::WaitFor(const LineTest& test,
                                                              milliseconds timeout,
                                                              std::size_t from_line) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Only whole lines count while the child runs: a line may be half written.
    bool ended = !Running();
    std::string text = Output();
    std::size_t index = 0, start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      // An unterminated tail waits for its newline while the child runs. For example, "a\nb" tests
      // only "a", and "b" is tested once the child has ended.
      if (end == std::string::npos && !ended) break;
      if (end == std::string::npos) end = text.size();
      // Each poll rescans the whole file, counting lines from 0, so from_line skips lines a test
      // has already consumed.
      if (index >= from_line) {
        std::vector<std::string> groups;
        if (test(text.substr(start, end - start), groups)) return groups;
      }
      ++index;
      start = end + 1;
    }
    // After the child ends, one complete scan has been made, so a line it never wrote yields
    // nullopt without waiting for the timeout.
    if (ended || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

std::optional<std::vector<std::string>> ChildProcess::WaitForMatch(const std::regex& pattern,
                                                                   milliseconds timeout,
                                                                   std::size_t from_line) {
  return WaitFor(
      [&](const std::string& line, std::vector<std::string>& groups) {
        std::smatch m;
        if (!std::regex_search(line, m, pattern)) return false;
        // Unmatched optional groups appear as empty strings, so indices stay aligned with the
        // pattern.
        for (const auto& g : m) groups.push_back(g.str());
        return true;
      },
      timeout, from_line);
}

std::optional<std::string> ChildProcess::WaitForLine(const std::string& text, milliseconds timeout,
                                                     std::size_t from_line) {
  auto found = WaitFor(
      [&](const std::string& line, std::vector<std::string>& groups) {
        if (line.find(text) == std::string::npos) return false;
        groups.push_back(line);
        return true;
      },
      timeout, from_line);
  if (!found) return std::nullopt;
  return (*found)[0];
}

bool ChildProcess::Reap(bool block) {
  if (reaped_) return true;
  for (;;) {
    int st = 0;
    // WNOHANG makes waitpid return 0 while the child runs, which falls through to false.
    pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r == pid_) {
      status_ = st;
      reaped_ = true;
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {  // not our child any more: nothing to wait for
      reaped_ = true;
      status_ = 0;
      return true;
    }
    return false;
  }
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  return !Reap(false);
}

bool ChildProcess::Signal(int signal) {
  if (!Running()) return false;
  // Unlike Kill, this reaches only the child itself, not the rest of its group.
  return ::kill(pid_, signal) == 0;
}

void ChildProcess::Kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so the blocking wait ends.
  Reap(true);
}

std::optional<int> ChildProcess::Wait(milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(10));
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // Follows the shell convention, so a SIGKILL (9) gives 137.
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

HttpReply HttpRequest(const std::string& base_url, const std::string& method,
                      const std::string& path, const std::string& body, milliseconds timeout) {
  HttpReply reply;
  httplib::Client client(base_url);
  client.set_connection_timeout(timeout);
  client.set_read_timeout(timeout);
  client.set_write_timeout(timeout);
  // With encoding off, the path and any query go out exactly as given.
  client.set_url_encode(false);
  const char* type = "application/json";
  auto send = [&]() -> httplib::Result {
    if (method == "GET") return client.Get(path);
    if (method == "POST") return client.Post(path, body, type);
    if (method == "PUT") return client.Put(path, body, type);
    return body.empty() ? client.Delete(path) : client.Delete(path, body, type);
  };
  // Checked before sending, because `send` treats every other method as DELETE.
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") {
    reply.error = "unsupported method " + method;
    return reply;
  }
  httplib::Result result = send();
  if (!result) {
    // On a transport failure the reply keeps status 0 and carries only the error text.
    reply.error = httplib::to_string(result.error());
    return reply;
  }
  reply.status = result->status;
  reply.body = result->body;
  return reply;
}

std::string DevServerPath() { return NAVO_DEVSERVER_PATH; }

std::string KeptOutputPath(const std::string& name) {
  const char* keep = std::getenv("NAVO_TEST_LOG_DIR");
  if (keep == nullptr || *keep == '\0') return "";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string test =
      info == nullptr ? "no-test" : std::string(info->test_suite_name()) + "." + info->name();
  // For example, "Inst/Suite.Case/0" becomes "Inst_Suite.Case_0", so no subfolders are made.
  std::replace(test.begin(), test.end(), '/', '_');  // parameterised test names
  // This overload throws if the folder cannot be made.
  std::filesystem::create_directories(keep);
  return std::string(keep) + "/" + test + "." + name + ".log";
}

bool DevServer::Start(const std::vector<std::string>& extra_args, std::string& error,
                      const std::string& output_path) {
  SpawnOptions options;
  // Port 0 lets the system pick free ports; the server prints the ports it got.
  options.args = {"--overlay-listen", "127.0.0.1:0", "--signaling-listen", "127.0.0.1:0"};
  options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
  options.output_path = output_path;
  if (!process_.Start(DevServerPath(), options, error)) return false;
  auto overlay = process_.WaitForMatch(
      std::regex(R"(^overlay server listening on 127\.0\.0\.1:(\d+)$)"), milliseconds(10000));
  auto signaling = process_.WaitForMatch(
      std::regex(R"(^signaling server listening on 127\.0\.0\.1:(\d+)$)"), milliseconds(10000));
  if (!overlay || !signaling) {
    error = "navo-devserver did not report its ports; output:\n" + process_.Output();
    process_.Kill();
    return false;
  }
  // Group 1 holds the digits captured by the pattern.
  overlay_port_ = std::stoi((*overlay)[1]);
  signaling_port_ = std::stoi((*signaling)[1]);
  overlay_url_ = "http://127.0.0.1:" + std::to_string(overlay_port_);
  signaling_url_ = "ws://127.0.0.1:" + std::to_string(signaling_port_);
  return true;
}

std::optional<Json> DevServer::Status() const {
  HttpReply r = Request("GET", "/status");
  // A transport failure (status 0) or any non-200 status gives nullopt. A body that is not JSON
  // gives nullopt through json().
  if (r.status != 200) return std::nullopt;
  return r.json();
}

HttpReply DevServer::Request(const std::string& method, const std::string& path,
                             const std::string& body) const {
  return HttpRequest(overlay_url_, method, path, body);
}

}  // namespace navo::test
