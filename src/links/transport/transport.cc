#include "links/transport/transport.h"

#include <gst/gst.h>

#include <future>
#include <mutex>

#include "links/transport/control_loop.h"
#include "links/transport/warm_up.h"
#include "support/logger.h"

namespace navo::transport {
namespace internal {

ControlLoop& ControlLoop::Get() {
  static ControlLoop* loop = new ControlLoop();  // lives as long as the process
  return *loop;
}

ControlLoop::ControlLoop() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  thread_ = std::thread([this, &started] {
    g_main_context_push_thread_default(context_);
    started.set_value(std::this_thread::get_id());
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  thread_id_ = id.get();
  thread_.detach();
}

bool ControlLoop::IsCurrent() const { return std::this_thread::get_id() == thread_id_; }

void ControlLoop::Post(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        Unbox<std::function<void()>>(data)();
        return G_SOURCE_REMOVE;
      },
      Box(std::move(fn)), &FreeBoxNotify<std::function<void()>>);
  g_source_attach(source, context_);
  g_source_unref(source);
}

void ControlLoop::Run(const std::function<void()>& fn) {
  if (IsCurrent()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  Post([&fn, &done] {
    fn();
    done.set_value();
  });
  finished.wait();
}

SourcePtr ControlLoop::AddTimer(std::chrono::milliseconds interval, std::function<bool()> fn) {
  GSource* source = g_timeout_source_new(static_cast<guint>(interval.count()));
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        return Unbox<std::function<bool()>>(data)() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      Box(std::move(fn)), &FreeBoxNotify<std::function<bool()>>);
  g_source_attach(source, context_);
  return SourcePtr(source);
}

}  // namespace internal

namespace {

// Longest the warm-up link may take; it opens in about 150 ms.
constexpr std::chrono::milliseconds kWarmUpBudget{2000};

std::once_flag g_init_once;
bool g_init_ok = false;
std::string g_init_error;

void InitOnce() {
  GError* raw_error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &raw_error)) {
    internal::GErrorPtr error(raw_error);
    g_init_error =
        std::string("cannot initialise GStreamer: ") + (error ? error->message : "unknown error");
    return;
  }
  for (const char* factory :
       {"webrtcbin", "nicesrc", "nicesink", "dtlsdec", "dtlsenc", "sctpdec", "sctpenc"}) {
    internal::GstRef<GstElementFactory> found(gst_element_factory_find(factory));
    if (!found) {
      g_init_error = std::string("GStreamer element missing: ") + factory;
      return;
    }
  }
  // The first DTLS element of a process generates the process's certificate;
  // doing it here keeps that cost out of the first link.
  GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr);
  if (dtls == nullptr) {
    g_init_error = "cannot create a DTLS element";
    return;
  }
  gst_object_unref(gst_object_ref_sink(dtls));
  internal::ControlLoop::Get();
  g_init_ok = true;
}

}  // namespace

namespace internal {

bool InitBase(std::string& error) {
  std::call_once(g_init_once, InitOnce);
  if (!g_init_ok) {
    error = g_init_error;
    return false;
  }
  return true;
}

}  // namespace internal

bool InitTransport(std::string& error) {
  if (!internal::InitBase(error)) return false;
  // A fresh process loads and first uses most of the WebRTC stack's plugins
  // (ICE, DTLS, SCTP, SRTP, RTP) during its first link, on both ends; one
  // throw-away link in the process takes that cost here. A failure only
  // costs the first real link that time again.
  static std::once_flag warm_once;
  std::call_once(warm_once, [] {
    std::string warm_error;
    if (!internal::WarmUpLoopback(kWarmUpBudget, warm_error)) {
      Println(WORK, "transport warm-up link did not open:", warm_error);
    }
  });
  return true;
}

}  // namespace navo::transport
