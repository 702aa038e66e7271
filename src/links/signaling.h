// The signaling channel: one WebSocket connection to the signaling server.
//
// SignalHandler reads text frames (reader task), decodes them (dispatcher
// task) and hands session descriptions and ICE candidates to the engine's
// receive queue. Frames that are not JSON, lack members or carry wrong types
// are dropped with a log line.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "support/json.h"
#include "support/queue.h"

namespace navo {

class WebSocketClient;

// The standard session-description object: "type" and "sdp".
struct SessionDescriptionInit {
  std::string type;
  std::string sdp;
};

struct RTCSessionDescription {
  std::string fromid;        // "fromid"
  std::string toid;          // "toid"
  std::string fromticketid;  // "fromticketid": always sent empty, never read
  SessionDescriptionInit sdp;  // "sdp"
  std::string type;          // "type": "offer" or "answer"

  Json ToJson() const;
  // nullopt when a member is missing or of the wrong type.
  static std::optional<RTCSessionDescription> FromJson(const Json& j);
};

struct RTCIceCandidate {
  std::string fromid;     // "fromid"
  std::string toid;       // "toid"
  std::string candidate;  // "candidate": starts "candidate:"
  std::string type = "candidate";

  Json ToJson() const;
  static std::optional<RTCIceCandidate> FromJson(const Json& j);
};

// Sent once at engine start: {"action":"hello","peer-id":...}.
struct SignalRegistration {
  std::string peerId;
  Json ToJson() const;
};

using SignalItem = std::variant<RTCSessionDescription, RTCIceCandidate, SignalRegistration>;
using SignalQueue = Queue<SignalItem>;

class SignalHandler {
 public:
  SignalHandler();
  ~SignalHandler();

  // Dials `addr` and, on success, starts the reader and the dispatcher.
  // Failures are logged; later sends then do nothing.
  void Start(const std::string& addr, std::shared_ptr<SignalQueue> result);

  // Writes one text frame; failures are logged and dropped.
  void Send(const std::string& bytes);

  // Decodes one frame as the dispatcher does; nullopt for frames that are
  // dropped (logged) or ignored (other types). Exposed for tests.
  static std::optional<SignalItem> Decode(const std::string& frame);

 private:
  void Read();
  void Dispatch();

  std::shared_ptr<SignalQueue> result_;
  std::shared_ptr<Queue<std::string>> message_;  // closed when the reader ends
  std::unique_ptr<WebSocketClient> conn_;
  std::atomic<bool> connected_{false};
};

}  // namespace navo
