/*
 * Relays JSON text frames between WebSocket clients on a GLib main loop that runs on its own
 * thread. Start creates the context and loop, launches Run there, and blocks on a promise until
 * Run reports the bound port or an error. Each accepted connection becomes a Conn owned by conns;
 * a "hello" frame binds a peer id to it in bound, and any other object carrying "toid" is sent
 * unchanged to the connection bound to that id. Stop queues OnStop on the loop thread, which
 * closes the connections and quits the loop; Run then calls Cleanup, and Stop joins the thread.
 */
#include "signaling_server.h"

#include <libsoup/soup.h>

#include <cstring>
#include <future>
#include <map>
#include <thread>
#include <unordered_map>

#include "support/glib_ptr.h"
#include "support/json.h"
#include "support/logger.h"

namespace navo::devserver {
namespace {

using namespace navo::glib;

// Given to libsoup as each connection's limit on incoming payload size.
constexpr guint64 kMaxIncomingPayload = 16 * 1024 * 1024;
// How long OnStop waits for clients to finish closing before quitting the loop anyway.
constexpr guint kStopGraceMs = 500;

// Deleter for the soup_server_get_uris list: unrefs each GUri, then frees the list.
struct UriListFree {
  void operator()(GSList* l) const {
    g_slist_free_full(l, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
};
struct AddressListFree {
  void operator()(GList* l) const { g_resolver_free_addresses(l); }
};

// The socket address for `host` (an address literal or a resolvable name).
GObjectPtr<GSocketAddress> ResolveAddress(const std::string& host, int port, std::string& error) {
  // A literal address is used directly; only when parsing fails does a blocking name lookup run.
  GObjectPtr<GInetAddress> addr(g_inet_address_new_from_string(host.c_str()));
  if (!addr) {
    GObjectPtr<GResolver> resolver(g_resolver_get_default());
    GError* raw = nullptr;
    std::unique_ptr<GList, AddressListFree> found(
        g_resolver_lookup_by_name(resolver.get(), host.c_str(), nullptr, &raw));
    GErrorPtr err(raw);
    if (!found) {
      // On failure, returns null with `error` set.
      error = "cannot resolve " + host + ": " + (err ? err->message : "no address");
      return nullptr;
    }
    // Takes its own reference to the first result, because `found` frees the whole list on return.
    addr.reset(G_INET_ADDRESS(g_object_ref(found->data)));
  }
  return GObjectPtr<GSocketAddress>(
      g_inet_socket_address_new(addr.get(), static_cast<guint16>(port)));
}

}  // namespace

struct SignalingServer::Impl {
  // One accepted WebSocket connection; lives on the loop thread only.
  struct Conn {
    // Back-pointer that the static signal handlers use to reach the shared maps.
    Impl* owner = nullptr;
    GObjectPtr<SoupWebsocketConnection> ws;
    std::string peer_id;  // bound id, "" before a hello
    std::string remote;
    // Disconnects every handler registered with this Conn as data, so no signal can reach it after
    // it is erased.
    ~Conn() {
      if (ws) g_signal_handlers_disconnect_by_data(ws.get(), this);
    }
  };

  ContextPtr context;
  LoopPtr loop;
  std::thread thread;

  // Loop-thread state.
  GObjectPtr<SoupServer> server;
  // Keyed by the connection pointer that the signal handlers receive.
  std::map<SoupWebsocketConnection*, std::unique_ptr<Conn>> conns;
  // Non-owning; an entry must go before its Conn is destroyed, so removal checks that the entry
  // still points at the closing Conn.
  std::unordered_map<std::string, Conn*> bound;
  // Once set, new connections are closed at once and the last close quits the loop.
  bool stopping = false;

  void Run(std::string host, int port, std::promise<std::pair<int, std::string>> started);
  void Cleanup();

  static void OnConnection(SoupServer*, SoupServerMessage* msg, const char* path,
                           SoupWebsocketConnection* ws, gpointer self);
  static void OnMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer conn);
  static void OnError(SoupWebsocketConnection*, GError* error, gpointer conn);
  static void OnClosed(SoupWebsocketConnection* ws, gpointer conn);
  static gboolean OnStop(gpointer self);
  static gboolean OnStopGraceOver(gpointer self);

  void Bind(Conn* c, const std::string& id);
  void Forward(Conn* from, const std::string& toid, const std::string& text);
};

void SignalingServer::Impl::Run(std::string host, int port,
                                std::promise<std::pair<int, std::string>> started) {
  // Makes this context the thread default, so the server's sockets and sources dispatch on this
  // thread.
  g_main_context_push_thread_default(context.get());
  server.reset(
      SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "server-header", "navo-devserver", nullptr)));
  // A null path accepts WebSocket upgrades on any path.
  soup_server_add_websocket_handler(server.get(), nullptr, nullptr, nullptr, &Impl::OnConnection,
                                    this, nullptr);
  std::string error;
  int bound_port = -1;
  GObjectPtr<GSocketAddress> address = ResolveAddress(host, port, error);
  if (address) {
    GError* raw = nullptr;
    if (soup_server_listen(server.get(), address.get(), static_cast<SoupServerListenOptions>(0),
                           &raw)) {
      std::unique_ptr<GSList, UriListFree> uris(soup_server_get_uris(server.get()));
      // Read back because the requested port may be 0, leaving the system to choose one.
      if (uris) bound_port = g_uri_get_port(static_cast<GUri*>(uris->data));
      if (bound_port <= 0) error = "cannot learn the bound port";
    } else {
      GErrorPtr err(raw);
      error = "cannot listen on " + host + ":" + std::to_string(port) + ": " +
              (err ? err->message : "unknown error");
    }
  }
  bool ok = bound_port > 0;
  // Set exactly once, before the loop runs; on failure the loop never runs and Cleanup follows
  // straight away.
  started.set_value({ok ? bound_port : -1, error});
  if (ok) g_main_loop_run(loop.get());
  Cleanup();
  g_main_context_pop_thread_default(context.get());
}

void SignalingServer::Impl::Cleanup() {
  // Cleared before `conns`, since its pointers would dangle once the Conns are destroyed.
  bound.clear();
  conns.clear();
  if (server) soup_server_disconnect(server.get());
  server.reset();
  // Let the sockets finish closing before the context goes away.
  while (g_main_context_iteration(context.get(), FALSE)) {
  }
}

void SignalingServer::Impl::OnConnection(SoupServer*, SoupServerMessage* msg, const char* path,
                                         SoupWebsocketConnection* ws, gpointer self_ptr) {
  auto* self = static_cast<Impl*>(self_ptr);
  auto c = std::make_unique<Conn>();
  c->owner = self;
  // Holds its own reference, so the connection outlives this callback.
  c->ws.reset(SOUP_WEBSOCKET_CONNECTION(g_object_ref(ws)));
  const char* remote = soup_server_message_get_remote_host(msg);
  c->remote = remote != nullptr ? remote : "?";
  soup_websocket_connection_set_max_incoming_payload_size(ws, kMaxIncomingPayload);
  // The handlers get the Conn pointer, which stays valid after the unique_ptr moves into `conns`.
  g_signal_connect(ws, "message", G_CALLBACK(&Impl::OnMessage), c.get());
  g_signal_connect(ws, "error", G_CALLBACK(&Impl::OnError), c.get());
  g_signal_connect(ws, "closed", G_CALLBACK(&Impl::OnClosed), c.get());
  Println(INFO, "signal connection from", c->remote, "path", path != nullptr ? path : "");
  self->conns[ws] = std::move(c);
  if (self->stopping) soup_websocket_connection_close(ws, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
}

void SignalingServer::Impl::OnMessage(SoupWebsocketConnection*, gint type, GBytes* message,
                                      gpointer conn) {
  auto* c = static_cast<Conn*>(conn);
  if (type != SOUP_WEBSOCKET_DATA_TEXT) {
    Println(WORK, "signal ignored a binary frame from", c->remote);
    return;
  }
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(message, &size));
  std::string text(data != nullptr ? data : "", data != nullptr ? size : 0);
  // Frames with an embedded NUL are refused because Forward resends them as a C string, which
  // would cut them short.
  if (std::memchr(text.data(), '\0', text.size()) != nullptr ||
      !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    Println(WORK, "signal ignored a frame that is not UTF-8 text from", c->remote);
    return;
  }
  auto doc = ParseJson(text);
  if (!doc || !doc->is_object()) {
    Println(WORK, "signal ignored a malformed frame from", c->remote);
    return;
  }
  std::string action, toid;
  // A hello is never forwarded, even when it carries a "toid".
  if (ReadString(*doc, "action", action) && action == "hello") {
    std::string id;
    if (ReadString(*doc, "peer-id", id) && !id.empty()) {
      c->owner->Bind(c, id);
    } else {
      Println(WORK, "signal ignored a hello without peer-id from", c->remote);
    }
    return;
  }
  // The original text is forwarded unchanged, including from connections that have not said hello.
  if (ReadString(*doc, "toid", toid)) {
    c->owner->Forward(c, toid, text);
    return;
  }
  Println(WORK, "signal ignored a frame without toid from", c->remote);
}

void SignalingServer::Impl::OnError(SoupWebsocketConnection*, GError* error, gpointer conn) {
  auto* c = static_cast<Conn*>(conn);
  Println(WORK, "signal connection error", c->peer_id, error != nullptr ? error->message : "");
}

void SignalingServer::Impl::OnClosed(SoupWebsocketConnection* ws, gpointer conn) {
  auto* c = static_cast<Conn*>(conn);
  Impl* self = c->owner;
  Println(INFO, "signal connection closed", c->peer_id.empty() ? c->remote : c->peer_id, "code",
          soup_websocket_connection_get_close_code(ws));
  if (!c->peer_id.empty()) {
    auto it = self->bound.find(c->peer_id);
    // A later hello may have moved this id to another connection; that binding is left alone.
    if (it != self->bound.end() && it->second == c) self->bound.erase(it);
  }
  // The emission holds its own reference, so dropping ours here is safe.
  self->conns.erase(ws);
  // During shutdown the last close quits the loop before the grace timer fires.
  if (self->stopping && self->conns.empty()) g_main_loop_quit(self->loop.get());
}

void SignalingServer::Impl::Bind(Conn* c, const std::string& id) {
  // Re-binding a connection under a new id releases its old id.
  if (!c->peer_id.empty() && c->peer_id != id) {
    auto it = bound.find(c->peer_id);
    if (it != bound.end() && it->second == c) bound.erase(it);
  }
  Conn*& slot = bound[id];
  // A second claim takes the id over. E.g. A and B both say hello "x": bound["x"] becomes B and
  // A's peer_id is cleared, so A's close leaves B bound.
  if (slot != nullptr && slot != c) {
    Println(INFO, "signal register", id, "replaces an earlier connection");
    slot->peer_id.clear();
  } else {
    Println(INFO, "signal register", id);
  }
  slot = c;
  c->peer_id = id;
}

void SignalingServer::Impl::Forward(Conn* from, const std::string& toid, const std::string& text) {
  auto it = bound.find(toid);
  // Frames for an unknown id, or for a connection that is already closing, are dropped.
  if (it == bound.end() ||
      soup_websocket_connection_get_state(it->second->ws.get()) != SOUP_WEBSOCKET_STATE_OPEN) {
    Println(WORK, "signal dropped a frame for unknown peer", toid);
    return;
  }
  soup_websocket_connection_send_text(it->second->ws.get(), text.c_str());
  Println(INFO, "signal forward", from->peer_id.empty() ? from->remote : from->peer_id, "->", toid,
          text.size(), "bytes");
}

// Runs on the loop thread, queued there by Stop.
gboolean SignalingServer::Impl::OnStop(gpointer self_ptr) {
  auto* self = static_cast<Impl*>(self_ptr);
  self->stopping = true;
  if (self->conns.empty()) {
    g_main_loop_quit(self->loop.get());
    return G_SOURCE_REMOVE;
  }
  // Closing may end connections (and erase them) right away: close a snapshot.
  std::vector<GObjectPtr<SoupWebsocketConnection>> open;
  // Extra references keep each connection alive even if closing it erases its Conn mid-loop.
  for (auto& [ws, c] : self->conns) open.emplace_back(SOUP_WEBSOCKET_CONNECTION(g_object_ref(ws)));
  for (auto& ws : open) {
    if (soup_websocket_connection_get_state(ws.get()) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_close(ws.get(), SOUP_WEBSOCKET_CLOSE_GOING_AWAY, "server stopping");
    }
  }
  GSource* grace = g_timeout_source_new(kStopGraceMs);
  g_source_set_callback(grace, &Impl::OnStopGraceOver, self, nullptr);
  // Attached to the server's context, so the timer fires on the loop thread; the context keeps the
  // source after the unref.
  g_source_attach(grace, self->context.get());
  g_source_unref(grace);
  return G_SOURCE_REMOVE;
}

gboolean SignalingServer::Impl::OnStopGraceOver(gpointer self_ptr) {
  // Quits even with connections still open; Cleanup then drops them.
  g_main_loop_quit(static_cast<Impl*>(self_ptr)->loop.get());
  return G_SOURCE_REMOVE;
}

SignalingServer::SignalingServer() = default;

SignalingServer::~SignalingServer() { Stop(); }

// Returns the bound port, or -1 with `error` set; a second call while running fails.
int SignalingServer::Start(const std::string& host, int port, std::string& error) {
  if (impl_) {
    error = "already started";
    return -1;
  }
  impl_ = std::make_unique<Impl>();
  impl_->context.reset(g_main_context_new());
  impl_->loop.reset(g_main_loop_new(impl_->context.get(), FALSE));
  std::promise<std::pair<int, std::string>> started;
  auto result = started.get_future();
  impl_->thread = std::thread(&Impl::Run, impl_.get(), host, port, std::move(started));
  // Blocks until Run has tried to listen.
  auto [bound, text] = result.get();
  if (bound < 0) {
    // Run has already cleaned up on failure, so the join returns promptly.
    impl_->thread.join();
    impl_.reset();
    error = text;
    return -1;
  }
  return bound;
}

void SignalingServer::Stop() {
  // Safe to call repeatedly; the destructor calls it too.
  if (!impl_) return;
  if (impl_->thread.joinable()) {
    g_main_context_invoke_full(impl_->context.get(), G_PRIORITY_DEFAULT, &Impl::OnStop, impl_.get(),
                               nullptr);
    // Waits for Run to finish Cleanup, so no callback can touch Impl after it is destroyed below.
    impl_->thread.join();
  }
  impl_.reset();
}

}  // namespace navo::devserver
