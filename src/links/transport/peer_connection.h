// One WebRTC peer connection (one link to one remote peer) on top of the
// GStreamer WebRTC stack, with its data channels and media tracks.
//
// Threading: every method is thread-safe and may block its caller until the
// layer's control thread has done the work, but never calls a user callback
// itself. Callbacks are delivered one at a time, in order, on an event task
// of the connection (never on a thread of the WebRTC stack), so a callback may
// call any method of the layer, Close() included. The one exception is
// on_track, which runs on a task of its own per track (see there).
//
// Liveness: once connected, a remote peer that stops answering (process
// killed, network cut) brings the state to "failed" within about 10 seconds
// (kDeadAfter in peer_connection.cc), also on an idle link; the layer keeps
// an idle link alive by itself.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "links/transport/data_channel.h"
#include "links/transport/ice_settings.h"
#include "links/transport/media_track.h"

namespace navo::transport {

namespace internal {
struct ConnectionCore;
struct ConnectionFactory;
}  // namespace internal

class PeerConnection {
 public:
  struct Callbacks {
    // A local ICE candidate to hand to the remote side: the text of the
    // candidate attribute, starting "candidate:". The end of gathering is not
    // reported.
    std::function<void(const std::string& candidate)> on_local_candidate;
    // The connection state changed: "new", "connecting", "connected",
    // "disconnected", "failed" or "closed". "failed" (remote unreachable or
    // dead, or a transport error) and "closed" (the remote side closed its
    // connection) are final; the open channels' on_close comes first.
    std::function<void(const std::string& state)> on_state_change;
    // Answering side: the remote side's data channel arrived. Set its
    // callbacks inside this callback (DataChannel::SetCallbacks).
    std::function<void(std::shared_ptr<DataChannel> channel)> on_data_channel;
    // An incoming media stream appeared (both sides; after a negotiation
    // that gave the remote side something to send, when its first packet
    // arrives). Runs on a task of its own for each track, not on the event
    // task, so it may keep reading the track for as long as it likes. The
    // track's packets are kept from its start, so none is lost before the
    // first read.
    std::function<void(std::shared_ptr<RemoteTrack> track)> on_track;
  };

  // Makes a connection with its own pipeline, ICE restricted to
  // `settings`. `name` names the pipeline and appears in log lines (the
  // remote peer id, for example). Calls InitTransport. nullptr with `error`
  // set when the WebRTC stack refuses.
  static std::unique_ptr<PeerConnection> Create(const IceSettings& settings, Callbacks callbacks,
                                                const std::string& name, std::string& error);

  ~PeerConnection();  // Close()
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Offering side: makes an ordered, reliable data channel. Only before the
  // first offer (or remote description); nullptr with `error` otherwise.
  std::shared_ptr<DataChannel> CreateDataChannel(const std::string& label,
                                                 DataChannel::Callbacks callbacks,
                                                 std::string& error);

  // Makes an offer, sets it as the local description (candidate gathering
  // starts) and returns its SDP text.
  bool CreateOffer(std::string& sdp, std::string& error);

  // `type` is "offer" or "answer". False with `error` for a description the
  // stack refuses (bad SDP, wrong signaling state); the connection is left
  // usable for Close().
  bool SetRemoteDescription(const std::string& type, const std::string& sdp, std::string& error);

  // Makes the answer to the remote offer and returns its SDP text without
  // setting it: queue it to the remote side, then SetLocalDescription.
  bool CreateAnswer(std::string& sdp, std::string& error);

  // `type` is "offer" or "answer"; `sdp` as returned by CreateOffer or
  // CreateAnswer.
  bool SetLocalDescription(const std::string& type, const std::string& sdp, std::string& error);

  // Adds a remote candidate given as its candidate text ("candidate:...",
  // an "a=" in front is accepted), for the first m-line; candidates that
  // arrive before the remote description are held by the stack. An empty
  // text (end of candidates) is accepted and ignored.
  bool AddRemoteCandidate(const std::string& candidate, std::string& error);

  // Sends `track` on this connection from the next negotiation on, on an
  // m-line of its own: the caller then makes a new offer (CreateOffer) and
  // applies the answer, on a connected link too (renegotiation; the data
  // channels keep flowing). Add every track of one offer before making it,
  // and make the next offer only once the previous answer was applied. The
  // packets carry the payload type of the track's codec unless another
  // m-line of the connection already uses that number (then a free one).
  // False with
  // `error` when the track is already sent here, the connection is closed or
  // the stack refuses.
  bool AddTrack(const std::shared_ptr<LocalTrack>& track, std::string& error);

  // Stops sending every track added with AddTrack: the tracks no longer feed
  // this connection, and their m-lines become inactive in the next
  // description made here (incoming streams on other m-lines are kept). Used
  // before answering a remote offer that renegotiates a live link. The
  // WebRTC stack cannot bring an m-line back from inactive, so a track added
  // again later gets a new m-line (and the receiver a new track). Nothing
  // happens on a closed connection.
  void RemoveSenderTracks();

  // The current state name (see on_state_change); "closed" after Close().
  std::string State() const;

  // Closes the data channels (the remote side sees them close), then stops
  // and frees the pipeline. Incoming tracks end (reads fail with "connection
  // is closed") and local tracks stop feeding this connection. Idempotent;
  // blocks until done (at most a few hundred milliseconds). No callback
  // starts after it has returned.
  void Close();

 private:
  friend struct internal::ConnectionFactory;
  explicit PeerConnection(std::shared_ptr<internal::ConnectionCore> core);
  std::shared_ptr<internal::ConnectionCore> core_;
};

}  // namespace navo::transport
