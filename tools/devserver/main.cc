// navo-devserver: development overlay server and signaling server.
//
// Keeps every overlay, membership and binding in memory only: nothing is
// written to disk and a restart starts empty. See README.md.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "overlay_http.h"
#include "overlay_store.h"
#include "signaling_server.h"
#include "support/logger.h"

namespace {

// Printed to stdout for --help, and appended after the message in every stderr error that
// ParseOptions writes.
constexpr const char* kUsage =
    "usage: navo-devserver [--overlay-listen HOST:PORT] [--signaling-listen HOST:PORT]\n"
    "                      [--expires SECONDS] [--max-peers N]\n"
    "  --overlay-listen HOST:PORT    overlay server address (default 127.0.0.1:8081)\n"
    "  --signaling-listen HOST:PORT  signaling server address (default 127.0.0.1:8082)\n"
    "  --expires SECONDS             registration time granted per join or refresh (default 30)\n"
    "  --max-peers N                 members listed at most in a join answer (default 5)\n"
    "  -h, --help                    this text\n"
    "Port 0 picks a free port. Runs until SIGINT or SIGTERM.\n";

struct Endpoint {
  std::string host;
  int port = 0;
};

struct Options {
  Endpoint overlay{"127.0.0.1", 8081};
  Endpoint signaling{"127.0.0.1", 8082};
  long long expires = 30;
  long long max_peers = 5;
};

// Accepts only text that is wholly a base-10 integer. "30" gives 30, while "", "30s", " 30" and
// "+30" fail, because from_chars must stop exactly at the end of the text and takes no leading
// '+'.
bool ParseNumber(std::string_view text, long long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// HOST:PORT, with [v6-address]:PORT for IPv6.
bool ParseEndpoint(std::string_view text, Endpoint& out) {
  // The last colon splits host from port, so an IPv6 address keeps its own colons. For example,
  // "[::1]:8081" splits into "[::1]" and "8081", and a leading colon means an empty host.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = text.substr(0, colon);
  // Brackets are stripped only when both are present. Unbracketed "::1:8081" still works: it
  // splits at its final colon into host "::1" and port 8081.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  long long port = 0;
  // "[]:80" leaves an empty host and is rejected, and so is any port outside 0 to 65535.
  if (host.empty() || !ParseNumber(text.substr(colon + 1), port) || port < 0 || port > 65535) {
    return false;
  }
  // `out` is written only on success, so a rejected value leaves the earlier endpoint untouched.
  out.host = std::string(host);
  out.port = static_cast<int>(port);
  return true;
}

std::string Render(const std::string& host, int port) {
  // Any colon in the host is taken as IPv6, so the brackets return when printing: "::1" with 8081
  // renders as "[::1]:8081".
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// 0: parsed; 1: help shown; 2: bad command line (message written).
int ParseOptions(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 1;
    }
    std::string_view name = arg, value;
    bool inline_value = false;
    // Only arguments starting with "--" may carry an inline value. "--expires=60" splits into
    // "--expires" and "60", while "-x=1" stays whole and is then rejected as unknown.
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inline_value = true;
    }
    if (name != "--overlay-listen" && name != "--signaling-listen" && name != "--expires" &&
        name != "--max-peers") {
      std::fprintf(stderr, "navo-devserver: unknown option %s\n%s", argv[i], kUsage);
      return 2;
    }
    // Without '=', the following argument is consumed as the value and `i` moves past it, so
    // "--expires 60" reads the same as "--expires=60".
    if (!inline_value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "navo-devserver: %s needs a value\n%s", argv[i], kUsage);
        return 2;
      }
      value = argv[++i];
    }
    bool ok = false;
    long long n = 0;
    if (name == "--overlay-listen") {
      ok = ParseEndpoint(value, opt.overlay);
    } else if (name == "--signaling-listen") {
      ok = ParseEndpoint(value, opt.signaling);
    } else if (name == "--expires") {
      // --expires allows 1 to 31,536,000 seconds (365 days), and --max-peers allows 1 to 100000.
      // The number is stored even when out of range, but the function then returns 2, so main
      // never uses it.
      ok = ParseNumber(value, n) && n > 0 && n <= 86400 * 365;
      opt.expires = n;
    } else {
      ok = ParseNumber(value, n) && n > 0 && n <= 100000;
      opt.max_peers = n;
    }
    if (!ok) {
      std::fprintf(stderr, "navo-devserver: bad value for %.*s: %.*s\n%s",
                   static_cast<int>(name.size()), name.data(), static_cast<int>(value.size()),
                   value.data(), kUsage);
      return 2;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace navo;
  using namespace navo::devserver;

  Options opt;
  // Help exits with status 0 and a bad command line with 2. Startup failures further down return
  // 1.
  if (int r = ParseOptions(argc, argv, opt); r != 0) return r == 1 ? 0 : 2;

  // Built once here, before the serving threads could each build it lazily.
  log::LogInit();

  // Every thread started from here on inherits the blocked signals; the main
  // thread takes them with sigwait.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocking before any Start call matters: otherwise SIGINT could land on a server thread and end
  // the process with its default action, skipping the orderly stop below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // The store is shared by reference with the HTTP server and the sweeper thread. Because it is
  // declared before both, it is destroyed after them.
  OverlayStore store(StoreOptions{opt.expires, static_cast<std::size_t>(opt.max_peers)});
  OverlayHttpServer http(store);
  std::string error;
  // The returned port is the one actually bound. It differs from the request only when port 0 was
  // asked, and that is why it is printed rather than opt.overlay.port.
  int overlay_port = http.Start(opt.overlay.host, opt.overlay.port, error);
  if (overlay_port < 0) {
    std::fprintf(stderr, "navo-devserver: overlay server: %s\n", error.c_str());
    return 1;
  }
  std::printf("overlay server listening on %s\n", Render(opt.overlay.host, overlay_port).c_str());
  std::fflush(stdout);

  SignalingServer signaling;
  int signaling_port = signaling.Start(opt.signaling.host, opt.signaling.port, error);
  if (signaling_port < 0) {
    std::fprintf(stderr, "navo-devserver: signaling server: %s\n", error.c_str());
    // The overlay server is already serving on its own thread, so it must be stopped and joined
    // before returning.
    http.Stop();
    return 1;
  }
  std::printf("signaling server listening on %s\n",
              Render(opt.signaling.host, signaling_port).c_str());
  std::fflush(stdout);

  // Memberships not refreshed in time are dropped once a second.
  std::mutex sweep_mu;
  std::condition_variable sweep_cv;
  bool sweep_stop = false;
  std::thread sweeper([&] {
    std::unique_lock lock(sweep_mu);
    // wait_for with a predicate returns true only once sweep_stop is set. Each plain one-second
    // timeout therefore runs one sweep, and a notify ends the loop at once instead of after the
    // rest of the second.
    while (!sweep_cv.wait_for(lock, std::chrono::seconds(1), [&] { return sweep_stop; })) {
      for (const std::string& gone : store.DropExpired(OverlayStore::Clock::now())) {
        Println(INFO, "membership expired", gone);
      }
    }
  });

  int sig = 0;
  // sigwait returns nonzero on failure, and such a return is simply retried until one of the
  // blocked signals is taken.
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  Println(INFO, "navo-devserver stopping on signal", sig);

  {
    // Setting the flag under sweep_mu keeps the sweeper from missing it between testing the
    // predicate and going back to wait.
    std::lock_guard lock(sweep_mu);
    sweep_stop = true;
  }
  sweep_cv.notify_all();
  // The sweeper is joined before the servers stop, so no sweep can still be touching the store
  // during shutdown.
  sweeper.join();
  signaling.Stop();
  http.Stop();
  return 0;
}
