// The signaling connection of a program that links to one remote peer
// through the overlay's signaling server, as navo-mediasrc and the media
// test sink do: registration under its own id, descriptions and candidates
// addressed to the peer, and the frames addressed to this id.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "links/websocket_client.h"
#include "support/json.h"
#include "support/logger.h"

namespace navo::mediasrc {

class PeerSignal {
 public:
  // `peer` may be empty: the first Accept()ed sender becomes the peer.
  PeerSignal(std::string self, std::string peer) : self_(std::move(self)), peer_(std::move(peer)) {}

  // Dials the server and registers this id.
  bool Start(const std::string& url, std::string& error) {
    if (!ws_.Dial(url, error, 10)) return false;
    return ws_.SendText(DumpJson(Json{{"action", "hello"}, {"peer-id", self_}}), error);
  }

  std::string Peer() const {
    std::lock_guard lock(mu_);
    return peer_;
  }
  // Takes `from` as the peer when none is set yet; true when `from` is it.
  bool Accept(const std::string& from) {
    std::lock_guard lock(mu_);
    if (peer_.empty()) peer_ = from;
    return from == peer_;
  }

  void SendDescription(const std::string& type, const std::string& sdp) {
    Send({{"fromid", self_},
          {"toid", Peer()},
          {"fromticketid", ""},
          {"sdp", {{"type", type}, {"sdp", sdp}}},
          {"type", type}});
  }
  // Dropped while no peer is known (gathering follows a description, so
  // this does not happen).
  void SendCandidate(const std::string& candidate) {
    const std::string peer = Peer();
    if (peer.empty()) return;
    Send({{"fromid", self_}, {"toid", peer}, {"candidate", candidate}, {"type", "candidate"}});
  }

  // The next frame addressed to this id (an empty object for a frame that is
  // not a JSON object or is addressed to another id); nullopt with `ended`
  // false after a second without a frame, with `ended` true (logged) when
  // the connection is gone.
  std::optional<Json> Next(bool& ended) {
    std::string error;
    bool timed_out = false;
    std::optional<std::string> frame =
        ws_.ReadMessageFor(std::chrono::seconds(1), error, timed_out);
    ended = !frame && !timed_out;
    if (!frame) {
      if (ended) Println(ERROR, "signal recv error:", error);
      return std::nullopt;
    }
    std::optional<Json> message = ParseJson(*frame);
    std::string toid;
    if (!message || !message->is_object() || !ReadString(*message, "toid", toid) || toid != self_) {
      return Json::object();
    }
    return message;
  }

 private:
  void Send(const Json& message) {
    std::string error;
    if (!ws_.SendText(DumpJson(message), error)) Println(ERROR, "signal send error:", error);
  }

  const std::string self_;
  mutable std::mutex mu_;
  std::string peer_;
  WebSocketClient ws_;
};

}  // namespace navo::mediasrc
