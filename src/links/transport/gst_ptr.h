// Owning handles for the GLib and GStreamer objects of the transport layer.
// Internal to the layer.
#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>

#include "support/glib_ptr.h"

namespace navo::transport::internal {

using glib::GFreeDeleter;
using glib::GObjectUnref;
using glib::SourceDestroy;
using GErrorDeleter = glib::GErrorFree;

// One deleter per kind of GLib or GStreamer object, each freeing the object with that library's
// own release call.
struct GstObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) gst_object_unref(p);
  }
};
struct GBytesUnref {
  void operator()(GBytes* b) const {
    if (b != nullptr) g_bytes_unref(b);
  }
};
struct StructureFree {
  void operator()(GstStructure* s) const {
    if (s != nullptr) gst_structure_free(s);
  }
};
struct SdpMessageFree {
  void operator()(GstSDPMessage* m) const {
    if (m != nullptr) gst_sdp_message_free(m);
  }
};
struct SessionDescriptionFree {
  void operator()(GstWebRTCSessionDescription* d) const {
    if (d != nullptr) gst_webrtc_session_description_free(d);
  }
};
struct PromiseUnref {
  void operator()(GstPromise* p) const {
    if (p != nullptr) gst_promise_unref(p);
  }
};

// GstRef releases with gst_object_unref (elements, pads, transceivers), GObjectRef with the plain
// GObject unref; both take over a reference the caller already holds and add none.
template <typename T>
using GstRef = std::unique_ptr<T, GstObjectUnref>;
template <typename T>
using GObjectRef = std::unique_ptr<T, GObjectUnref>;
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, SdpMessageFree>;
using SessionDescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, SessionDescriptionFree>;
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;
using SourcePtr = std::unique_ptr<GSource, SourceDestroy>;

// Heap box for a value handed to a GLib callback as user data; freed by the
// matching destroy notify.
template <typename T>
gpointer Box(T value) {
  // The box must be freed exactly once, by FreeBox or FreeBoxNotify with the same T.
  return new T(std::move(value));
}
// Shaped as a closure destroy notify for g_signal_connect_data; FreeBoxNotify has the plain
// destroy-notify shape used by appsink callbacks and pad probes.
template <typename T>
void FreeBox(gpointer data, GClosure* = nullptr) {
  delete static_cast<T*>(data);
}
template <typename T>
void FreeBoxNotify(gpointer data) {
  delete static_cast<T*>(data);
}
template <typename T>
T& Unbox(gpointer data) {
  return *static_cast<T*>(data);
}

}  // namespace navo::transport::internal
