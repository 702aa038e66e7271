// HTTP front of the development overlay server: the overlay paths (/homs,
// /peer, /peer/report) and the /status overview, served from an OverlayStore.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "overlay_store.h"

namespace httplib {
class Server;
}

namespace navo::devserver {

class OverlayHttpServer {
 public:
  explicit OverlayHttpServer(OverlayStore& store);
  ~OverlayHttpServer();  // stops serving and waits for the serving thread
  OverlayHttpServer(const OverlayHttpServer&) = delete;
  OverlayHttpServer& operator=(const OverlayHttpServer&) = delete;

  // Binds `host`:`port` (0 picks a free port) and starts serving on a thread of
  // its own. Returns the bound port, or -1 with `error` set.
  int Start(const std::string& host, int port, std::string& error);

  // Stops serving; idempotent.
  void Stop();

 private:
  void Routes();

  OverlayStore& store_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace navo::devserver
