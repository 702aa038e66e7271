/*
 * Serves the overlay HTTP API by mapping each method and path to one OverlayStore call and writing
 * the returned Reply back as JSON with the reply's status. The constructor registers handlers,
 * socket options, an exception handler and an access logger once through Routes, before Start
 * binds and runs the library's accept loop on a thread of its own. Stop asks that loop to end and
 * joins the thread, and the destructor calls Stop too. Query parameters absent from a request
 * reach the store as empty strings.
 */
#include "overlay_http.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <thread>

#include "support/logger.h"

namespace navo::devserver {
namespace {

// Both the HTTP status and the JSON body come from the store's Reply; the content type is always
// application/json.
void Answer(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  res.set_content(DumpJson(reply.body), "application/json");
}

// An absent parameter becomes "", which the store reads as no filter in Query and as missing in
// UserQuery.
std::string Param(const httplib::Request& req, const char* key) {
  return req.has_param(key) ? req.get_param_value(key) : std::string();
}

}  // namespace

OverlayHttpServer::OverlayHttpServer(OverlayStore& store)
    : store_(store), server_(std::make_unique<httplib::Server>()) {
  Routes();
}

OverlayHttpServer::~OverlayHttpServer() { Stop(); }

void OverlayHttpServer::Routes() {
  httplib::Server& s = *server_;
  // Address reuse only: a port another process listens on must stay busy
  // (the library's default would share it).
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s.Post("/homs", [this](const httplib::Request& req, httplib::Response& res) {
    Answer(res, store_.Create(req.body));
  });
  s.Get("/homs", [this](const httplib::Request& req, httplib::Response& res) {
    Answer(res,
           store_.Query(Param(req, "overlay-id"), Param(req, "title"), Param(req, "description")));
  });
  s.Put("/homs", [this](const httplib::Request& req, httplib::Response& res) {
    Answer(res, store_.Modify(req.body));
  });
  s.Delete("/homs", [this](const httplib::Request& req, httplib::Response& res) {
    Answer(res, store_.Remove(req.body));
  });
  s.Post("/peer", [this](const httplib::Request& req, httplib::Response& res) {
    // Recovery is on only for the exact text "true"; "1" or "TRUE" count as false.
    Answer(res, store_.Join(req.body, Param(req, "recovery") == "true"));
  });
  s.Put("/peer", [this](const httplib::Request& req, httplib::Response& res) {
    Answer(res, store_.Refresh(req.body));
  });
  s.Delete("/peer", [this](const httplib::Request& req, httplib::Response& res) {
    Answer(res, store_.Leave(req.body));
  });
  s.Get("/peer", [this](const httplib::Request& req, httplib::Response& res) {
    Answer(res, store_.UserQuery(Param(req, "overlay-id"), Param(req, "peer-id")));
  });
  s.Post("/peer/report", [this](const httplib::Request& req, httplib::Response& res) {
    Answer(res, store_.Report(req.body));
  });
  s.Get("/status", [this](const httplib::Request&, httplib::Response& res) {
    Answer(res, Reply{200, store_.Status()});
  });
  s.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown error";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        Println(ERROR, "request failed:", what);
        Answer(res, Reply{500, Json{{"rsp-code", 500}, {"error", "internal error"}}});
      });
  // Bodies are never logged: they carry keys and passwords.
  s.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    Printf(INFO, "{} {} {}", req.method, req.path, res.status);
  });
}

int OverlayHttpServer::Start(const std::string& host, int port, std::string& error) {
  int bound = -1;
  // For port 0 the library reports the chosen port, or a negative value when binding fails. Both
  // branches therefore meet the same bound < 0 test.
  if (port == 0) {
    bound = server_->bind_to_any_port(host);
  } else if (server_->bind_to_port(host, port)) {
    bound = port;
  }
  if (bound < 0) {
    error = "cannot bind " + host + ":" + std::to_string(port);
    return -1;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() that comes before the accept loop has started is lost, and the
  // loop would then run for ever: return only once it runs.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return bound;
}

void OverlayHttpServer::Stop() {
  // stop() ends the accept loop, and the join then waits for listen_after_bind to return. A second
  // call finds the thread no longer joinable and does nothing more.
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace navo::devserver
