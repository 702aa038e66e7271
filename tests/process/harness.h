// Building blocks for tests that run real processes on loopback.
//
// ChildProcess starts an executable in a process group of its own with its
// standard output and error captured to one file, and kills the whole group
// when it goes out of scope. DevServer runs navo-devserver on free ports.
// TempDir is a scratch folder removed with everything in it at the end.
// Paths of built executables come from compile definitions:
// NAVO_DEVSERVER_PATH always, NAVO_PEER_PATH when the peer executable exists.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/json.h"

namespace navo::test {

using std::chrono::milliseconds;

// A fresh folder under $TMPDIR (or /tmp), removed recursively on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

struct SpawnOptions {
  std::vector<std::string> args;  // without argv[0]
  // "NAME=VALUE" entries added to (or replacing in) the test's own environment.
  std::vector<std::string> env;
  std::string working_dir;  // "" keeps the test's current folder
  // File receiving standard output and error; "" makes a temporary file that
  // is removed with the object.
  std::string output_path;
};

// One child process. The child gets SIGKILL if the thread that started it
// ends, so start children from the test's main thread.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // kills the process group if the child still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `executable` (a path, or a name looked up in PATH). False with
  // `error` set when it could not be started; an executable that exists but
  // fails to run exits with status 127 and says why in its output.
  bool Start(const std::string& executable, const SpawnOptions& options, std::string& error);

  pid_t pid() const { return pid_; }
  const std::string& output_path() const { return output_path_; }

  // Everything the child has written so far.
  std::string Output() const;
  // Output lines (without their newline), a final partial line included.
  std::vector<std::string> Lines() const;

  // Waits until a line numbered `from_line` or later (0-based) contains
  // `text`, polling the output; the line, or nullopt on time-out or when the
  // child exited without writing it.
  std::optional<std::string> WaitForLine(const std::string& text, milliseconds timeout,
                                         std::size_t from_line = 0);
  // Like WaitForLine with a regular expression (std::regex_search); returns
  // the match groups, [0] being the whole match.
  std::optional<std::vector<std::string>> WaitForMatch(const std::regex& pattern,
                                                       milliseconds timeout,
                                                       std::size_t from_line = 0);

  // Sends `signal` to the child. False when it is not running.
  bool Signal(int signal);
  // SIGKILL to the whole process group, then reaps the child.
  void Kill();
  // Waits for the child to end: its exit code, 128 + the signal number when a
  // signal ended it, or nullopt when it still runs after `timeout`.
  std::optional<int> Wait(milliseconds timeout);
  // True while the child has not ended (reaps it when it has).
  bool Running();

 private:
  using LineTest = std::function<bool(const std::string& line, std::vector<std::string>& groups)>;
  std::optional<std::vector<std::string>> WaitFor(const LineTest& test, milliseconds timeout,
                                                  std::size_t from_line);
  bool Reap(bool block);

  pid_t pid_ = -1;
  bool reaped_ = true;
  int status_ = 0;
  std::string output_path_;
  bool remove_output_ = false;
};

// Result of one HTTP exchange; status 0 when no response came.
struct HttpReply {
  int status = 0;
  std::string body;
  std::string error;  // transport error text when status is 0
  // The body as JSON; nullopt when it is not JSON.
  std::optional<Json> json() const { return ParseJson(body); }
};

// One request to `base_url` (e.g. "http://127.0.0.1:8081") with a JSON body
// (sent when not empty, as application/json). `path` may hold a query, taken
// as it stands.
HttpReply HttpRequest(const std::string& base_url, const std::string& method,
                      const std::string& path, const std::string& body = "",
                      milliseconds timeout = milliseconds(5000));

// navo-devserver on port 0 for both listeners.
class DevServer {
 public:
  DevServer() = default;
  ~DevServer() = default;  // the process is killed with its ChildProcess

  // Starts the server with `extra_args` added and waits for both listening
  // lines. False with `error` set (the output is included) on failure.
  bool Start(const std::vector<std::string>& extra_args, std::string& error,
             const std::string& output_path = "");

  // "http://127.0.0.1:PORT"
  const std::string& overlay_url() const { return overlay_url_; }
  // "ws://127.0.0.1:PORT"
  const std::string& signaling_url() const { return signaling_url_; }
  int overlay_port() const { return overlay_port_; }
  int signaling_port() const { return signaling_port_; }

  // GET /status parsed; nullopt when no JSON answer came.
  std::optional<Json> Status() const;
  // One request to the overlay server.
  HttpReply Request(const std::string& method, const std::string& path,
                    const std::string& body = "") const;

  ChildProcess& process() { return process_; }

 private:
  ChildProcess process_;
  std::string overlay_url_;
  std::string signaling_url_;
  int overlay_port_ = 0;
  int signaling_port_ = 0;
};

// Path of the built navo-devserver.
std::string DevServerPath();

// With NAVO_TEST_LOG_DIR set, the file in that folder that keeps the output
// of the process `name` of the running test, "<suite>.<test>.<name>.log"
// (the folder is made); "" otherwise, and the output goes with the process.
std::string KeptOutputPath(const std::string& name);

}  // namespace navo::test
