/*
 * Runs one WebSocket connection on a GLib main context owned by a private thread. Dial starts Run
 * on that thread and blocks on a promise that is fulfilled on each dial path: a bad URL, a failed
 * or timed-out handshake, or success. Outgoing frames wait in a mutex-guarded outbox that OnFlush
 * drains on the loop thread. Incoming text frames land in the inbox and wake readers through the
 * condition variable. MarkEnded records why the connection ended and releases every waiting
 * reader. Close posts OnCloseRequest, which starts a normal close that ends the loop on "closed"
 * or after a short timer, then joins the thread.
 */
#include "links/websocket_client.h"

#include <libsoup/soup.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "support/glib_ptr.h"


namespace navo {
namespace {

using namespace navo::glib;

constexpr guint64 kMaxIncomingPayload = 16 * 1024 * 1024;
constexpr guint kCloseWaitSeconds = 2;
constexpr int kDefaultDialSeconds = 30;

// send_text takes a C string, so an embedded NUL would silently cut the frame short; text frames
// must also be valid UTF-8.
bool IsSendableText(const std::string& text) {
  return std::memchr(text.data(), '\0', text.size()) == nullptr &&
         g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

}  // namespace

// Fields under "Loop-thread state" are touched only by Run and the callbacks on the loop thread,
// apart from dial_seconds, which Dial sets before starting the thread.
struct WebSocketClient::Impl {
  ContextPtr context;
  LoopPtr loop;
  std::thread thread;
  std::function<void(const std::string&)> on_closed;

  // Loop-thread state.
  GObjectPtr<SoupSession> session;
  GObjectPtr<GCancellable> cancellable;
  GObjectPtr<SoupWebsocketConnection> conn;
  SourcePtr dial_timer;
  SourcePtr close_timer;
  int dial_seconds = 0;
  bool dial_timed_out = false;
  bool closing = false;
  std::string last_error;
  // Set exactly once per dial: in Run for an unparsable URL, otherwise in OnConnected on either
  // outcome.
  std::promise<std::string> dial_result;  // "" on success

  // Shared state, under `mu`.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> inbox;
  std::deque<std::string> outbox;
  bool flush_scheduled = false;
  bool dialed = false;
  // Starts true so a ReadMessage or SendText before a successful Dial returns at once with "not
  // connected" instead of blocking.
  bool ended = true;
  std::string end_error = "not connected";
  // Atomic so IsOpen and the fast check in SendText need no lock.
  std::atomic<bool> open{false};

  // Runs `fn(this)` on the loop thread; never inline on the caller's thread.
  void Post(GSourceFunc fn) {
    // The source carries a raw `this`; it is safe only because Close joins the thread before Impl
    // can be destroyed.
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, fn, this, nullptr);
    g_source_attach(idle, context.get());
    g_source_unref(idle);
  }

  void Run(std::string url);
  void MarkEnded(const std::string& why);

  static void OnConnected(GObject* source, GAsyncResult* result, gpointer self);
  static gboolean OnDialTimeout(gpointer self);
  static void OnMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer self);
  static void OnError(SoupWebsocketConnection*, GError* error, gpointer self);
  static void OnClosed(SoupWebsocketConnection* ws, gpointer self);
  static gboolean OnFlush(gpointer self);
  static gboolean OnCloseRequest(gpointer self);
  static gboolean OnQuit(gpointer self);
};

void WebSocketClient::Impl::Run(std::string url) {
  g_main_context_push_thread_default(context.get());
  session.reset(soup_session_new());
  GObjectPtr<SoupMessage> msg(soup_message_new("GET", url.c_str()));
  if (!msg) {
    dial_result.set_value("invalid WebSocket URL: " + url);
  } else {
    cancellable.reset(g_cancellable_new());
    // On expiry the timer cancels the handshake; OnConnected then reports a time-out rather than
    // the cancellation error.
    dial_timer.reset(g_timeout_source_new_seconds(static_cast<guint>(dial_seconds)));
    g_source_set_callback(dial_timer.get(), &Impl::OnDialTimeout, this, nullptr);
    g_source_attach(dial_timer.get(), context.get());
    soup_session_websocket_connect_async(session.get(), msg.get(), nullptr, nullptr,
                                         G_PRIORITY_DEFAULT, cancellable.get(), &Impl::OnConnected,
                                         this);
    msg.reset();
    // Returns when OnConnected fails, OnCloseRequest finds nothing to close, "closed" arrives
    // during Close, or the close timer fires.
    g_main_loop_run(loop.get());
  }
  dial_timer.reset();
  close_timer.reset();
  // Detaching the handlers first keeps late signals from reaching this Impl during teardown.
  if (conn) g_signal_handlers_disconnect_by_data(conn.get(), this);
  conn.reset();
  cancellable.reset();
  session.reset();
  // Let pending socket work finish before the context is left.
  while (g_main_context_iteration(context.get(), FALSE)) {
  }
  g_main_context_pop_thread_default(context.get());
}

void WebSocketClient::Impl::MarkEnded(const std::string& why) {
  // Cleared before taking the lock so SendText's unlocked check starts failing as early as
  // possible.
  open = false;
  {
    std::lock_guard lock(mu);
    // The first cause wins; a later call, such as Close after a remote close, keeps the original
    // reason.
    if (!ended) {
      ended = true;
      end_error = why;
    }
    // Frames still queued are dropped so nothing is sent after the end has been reported.
    outbox.clear();
  }
  cv.notify_all();
}

gboolean WebSocketClient::Impl::OnDialTimeout(gpointer self_ptr) {
  auto* self = static_cast<Impl*>(self_ptr);
  self->dial_timed_out = true;
  g_cancellable_cancel(self->cancellable.get());
  self->dial_timer.reset();
  return G_SOURCE_REMOVE;
}

void WebSocketClient::Impl::OnConnected(GObject* source, GAsyncResult* result, gpointer self_ptr) {
  auto* self = static_cast<Impl*>(self_ptr);
  // Stops the timer so it cannot cancel a connection that has already completed.
  self->dial_timer.reset();
  GError* raw = nullptr;
  GObjectPtr<SoupWebsocketConnection> ws(
      soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &raw));
  GErrorPtr err(raw);
  if (!ws) {
    std::string why;
    if (self->dial_timed_out) {
      why = "WebSocket handshake timed out after " + std::to_string(self->dial_seconds) + " s";
    } else {
      why = err ? err->message : "WebSocket handshake failed";
    }
    self->dial_result.set_value(why);
    g_main_loop_quit(self->loop.get());
    return;
  }
  soup_websocket_connection_set_max_incoming_payload_size(ws.get(), kMaxIncomingPayload);
  g_signal_connect(ws.get(), "message", G_CALLBACK(&Impl::OnMessage), self);
  g_signal_connect(ws.get(), "error", G_CALLBACK(&Impl::OnError), self);
  g_signal_connect(ws.get(), "closed", G_CALLBACK(&Impl::OnClosed), self);
  self->conn = std::move(ws);
  {
    std::lock_guard lock(self->mu);
    // Ended is cleared, then open set, then the promise fulfilled, so Dial returns only once sends
    // and reads can work.
    self->ended = false;
    self->end_error.clear();
  }
  self->open = true;
  self->dial_result.set_value("");
}

void WebSocketClient::Impl::OnMessage(SoupWebsocketConnection*, gint type, GBytes* message,
                                      gpointer self_ptr) {
  // Binary frames are dropped.
  if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
  auto* self = static_cast<Impl*>(self_ptr);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(message, &size));
  {
    std::lock_guard lock(self->mu);
    // An empty message may yield null data; it is stored as an empty string.
    self->inbox.emplace_back(data != nullptr ? data : "", data != nullptr ? size : 0);
  }
  self->cv.notify_all();
}

void WebSocketClient::Impl::OnError(SoupWebsocketConnection*, GError* error, gpointer self_ptr) {
  auto* self = static_cast<Impl*>(self_ptr);
  // Only the first error is kept, so the close reason names the original cause.
  if (error != nullptr && self->last_error.empty()) self->last_error = error->message;
}

void WebSocketClient::Impl::OnClosed(SoupWebsocketConnection* ws, gpointer self_ptr) {
  auto* self = static_cast<Impl*>(self_ptr);
  // Example: no error and no close data gives "connection closed (close code 1000)"; close data
  // "bye" gives "... (close code 1000: bye)".
  std::string why = self->last_error.empty() ? "connection closed" : self->last_error;
  why += " (close code " + std::to_string(soup_websocket_connection_get_close_code(ws));
  const char* data = soup_websocket_connection_get_close_data(ws);
  if (data != nullptr && *data != '\0') why += std::string(": ") + data;
  why += ")";
  self->MarkEnded(why);
  // A close started by Close ends the loop and skips on_closed; only a close from the other side
  // or the network reaches the callback.
  if (self->closing) {
    g_main_loop_quit(self->loop.get());
  } else if (self->on_closed) {
    self->on_closed(why);
  }
}

gboolean WebSocketClient::Impl::OnFlush(gpointer self_ptr) {
  auto* self = static_cast<Impl*>(self_ptr);
  std::deque<std::string> batch;
  {
    std::lock_guard lock(self->mu);
    // Swapping and clearing flush_scheduled under the same lock means a SendText after the swap
    // posts a fresh flush, so no frame is stranded.
    batch.swap(self->outbox);
    self->flush_scheduled = false;
  }
  for (const std::string& text : batch) {
    if (!self->conn ||
        soup_websocket_connection_get_state(self->conn.get()) != SOUP_WEBSOCKET_STATE_OPEN) {
      // Once the connection leaves the open state, the rest of the batch is discarded.
      break;
    }
    soup_websocket_connection_send_text(self->conn.get(), text.c_str());
  }
  return G_SOURCE_REMOVE;
}

gboolean WebSocketClient::Impl::OnCloseRequest(gpointer self_ptr) {
  auto* self = static_cast<Impl*>(self_ptr);
  // Set first so OnClosed quits the loop instead of calling on_closed.
  self->closing = true;
  if (!self->conn ||
      soup_websocket_connection_get_state(self->conn.get()) == SOUP_WEBSOCKET_STATE_CLOSED) {
    g_main_loop_quit(self->loop.get());
    return G_SOURCE_REMOVE;
  }
  // In the closing state a close is already under way; only the timer is added.
  if (soup_websocket_connection_get_state(self->conn.get()) == SOUP_WEBSOCKET_STATE_OPEN) {
    soup_websocket_connection_close(self->conn.get(), SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  }
  // "closed" quits the loop; the timer bounds the wait for the server.
  self->close_timer.reset(g_timeout_source_new_seconds(kCloseWaitSeconds));
  g_source_set_callback(self->close_timer.get(), &Impl::OnQuit, self, nullptr);
  g_source_attach(self->close_timer.get(), self->context.get());
  return G_SOURCE_REMOVE;
}

gboolean WebSocketClient::Impl::OnQuit(gpointer self_ptr) {
  g_main_loop_quit(static_cast<Impl*>(self_ptr)->loop.get());
  return G_SOURCE_REMOVE;
}

WebSocketClient::WebSocketClient() : impl_(std::make_unique<Impl>()) {}

WebSocketClient::~WebSocketClient() { Close(); }

void WebSocketClient::SetOnClosed(std::function<void(const std::string& error)> on_closed) {
  impl_->on_closed = std::move(on_closed);
}

bool WebSocketClient::Dial(const std::string& url, std::string& error, int timeout_seconds) {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.mu);
    // Claimed under the lock, so a second Dial fails even when it runs concurrently.
    if (d.dialed) {
      error = "already dialed";
      return false;
    }
    d.dialed = true;
  }
  d.dial_seconds = timeout_seconds > 0 ? timeout_seconds : kDefaultDialSeconds;
  d.context.reset(g_main_context_new());
  d.loop.reset(g_main_loop_new(d.context.get(), FALSE));
  std::future<std::string> result = d.dial_result.get_future();
  d.thread = std::thread(&Impl::Run, &d, url);
  // On failure the loop has already quit or never ran, so the join below returns promptly.
  std::string why = result.get();
  if (!why.empty()) {
    d.thread.join();
    {
      std::lock_guard lock(d.mu);
      // Ended is still true from construction, so later reads report this dial error.
      d.end_error = why;
    }
    error = why;
    return false;
  }
  return true;
}

bool WebSocketClient::SendText(const std::string& text, std::string& error) {
  Impl& d = *impl_;
  if (!d.open) {
    error = "not connected";
    return false;
  }
  if (!IsSendableText(text)) {
    error = "text frame is not valid UTF-8 or holds a NUL byte";
    return false;
  }
  bool schedule = false;
  {
    std::lock_guard lock(d.mu);
    // Rechecked under the lock because MarkEnded may have run after the unlocked check of open.
    if (d.ended) {
      error = d.end_error;
      return false;
    }
    d.outbox.push_back(text);
    // Only the first push after a flush posts one; three quick SendText calls yield a single
    // OnFlush that sends all three in order.
    schedule = !d.flush_scheduled;
    d.flush_scheduled = true;
  }
  if (schedule) d.Post(&Impl::OnFlush);
  return true;
}

std::optional<std::string> WebSocketClient::ReadMessage(std::string& error) {
  Impl& d = *impl_;
  std::unique_lock lock(d.mu);
  d.cv.wait(lock, [&] { return !d.inbox.empty() || d.ended; });
  if (!d.inbox.empty()) {
    std::string out = std::move(d.inbox.front());
    d.inbox.pop_front();
    return out;
  }
  error = d.end_error;
  return std::nullopt;
}

std::optional<std::string> WebSocketClient::ReadMessageFor(std::chrono::milliseconds timeout,
                                                           std::string& error, bool& timed_out) {
  Impl& d = *impl_;
  std::unique_lock lock(d.mu);
  // wait_for returns the predicate's final value, so false means the time ran out with an empty
  // inbox and a live connection.
  timed_out = !d.cv.wait_for(lock, timeout, [&] { return !d.inbox.empty() || d.ended; });
  if (timed_out) return std::nullopt;
  if (!d.inbox.empty()) {
    std::string out = std::move(d.inbox.front());
    d.inbox.pop_front();
    return out;
  }
  error = d.end_error;
  return std::nullopt;
}

bool WebSocketClient::IsOpen() const { return impl_->open; }

void WebSocketClient::Close() {
  Impl& d = *impl_;
  if (d.thread.joinable()) {
    d.Post(&Impl::OnCloseRequest);
    // On the client's own thread (inside the on-closed callback) the loop
    // ends once the callback returns; it cannot be waited for here.
    if (d.thread.get_id() == std::this_thread::get_id()) return;
    d.thread.join();
  }
  // Runs after the join, so readers are woken even when the loop ended by timer without a "closed"
  // signal; a repeat call only clears the outbox.
  d.MarkEnded("connection closed by this side");
}

}  // namespace navo
