// Owning handles for GLib objects, shared by every part of the agent and its
// tools that runs a GLib main loop. Header-only: the includer links GLib.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace navo::glib {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
struct GErrorFree {
  void operator()(GError* e) const {
    if (e != nullptr) g_error_free(e);
  }
};
struct ContextUnref {
  void operator()(GMainContext* c) const {
    if (c != nullptr) g_main_context_unref(c);
  }
};
struct LoopUnref {
  void operator()(GMainLoop* l) const {
    if (l != nullptr) g_main_loop_unref(l);
  }
};
// Detaches the source from its context, then drops the reference.
struct SourceDestroy {
  void operator()(GSource* s) const {
    if (s != nullptr) {
      g_source_destroy(s);
      g_source_unref(s);
    }
  }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ContextPtr = std::unique_ptr<GMainContext, ContextUnref>;
using LoopPtr = std::unique_ptr<GMainLoop, LoopUnref>;
using SourcePtr = std::unique_ptr<GSource, SourceDestroy>;

}  // namespace navo::glib
