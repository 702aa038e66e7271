/*
 * Connects to the signaling server over a WebSocket and turns its text messages into session
 * descriptions and ICE candidates. Start dials, then starts two tasks: Read puts each raw frame
 * into the message_ queue, and Dispatch takes frames from that queue, decodes them and puts the
 * results into the caller's SignalQueue. Read closes message_ on a receive error, and that is what
 * ends Dispatch. The ToJson and FromJson pairs give the wire form of each message type.
 */
#include "links/signaling.h"

#include "links/websocket_client.h"
#include "support/logger.h"
#include "support/task_runner.h"

namespace navo {
namespace {
constexpr int kDialTimeoutSeconds = 10;
}

Json RTCSessionDescription::ToJson() const {
  Json j = Json::object();
  j["fromid"] = fromid;
  j["toid"] = toid;
  j["fromticketid"] = fromticketid;
  j["sdp"] = Json{{"type", sdp.type}, {"sdp", sdp.sdp}};
  j["type"] = type;
  return j;
}

std::optional<RTCSessionDescription> RTCSessionDescription::FromJson(const Json& j) {
  RTCSessionDescription d;
  // fromid, toid and type are required. fromticketid is optional and keeps its default when
  // absent.
  if (!ReadString(j, "fromid", d.fromid) || !ReadString(j, "toid", d.toid) ||
      !ReadString(j, "type", d.type)) {
    return std::nullopt;
  }
  ReadString(j, "fromticketid", d.fromticketid);
  const Json* sdp = FindKey(j, "sdp");
  if (sdp == nullptr || !ReadString(*sdp, "sdp", d.sdp.sdp)) return std::nullopt;
  // The nested sdp object must carry an sdp string; a missing inner type falls back to the outer
  // type.
  if (!ReadString(*sdp, "type", d.sdp.type)) d.sdp.type = d.type;
  return d;
}

Json RTCIceCandidate::ToJson() const {
  Json j = Json::object();
  j["fromid"] = fromid;
  j["toid"] = toid;
  j["candidate"] = candidate;
  j["type"] = type;
  return j;
}

std::optional<RTCIceCandidate> RTCIceCandidate::FromJson(const Json& j) {
  RTCIceCandidate c;
  if (!ReadString(j, "fromid", c.fromid) || !ReadString(j, "toid", c.toid) ||
      !ReadString(j, "candidate", c.candidate)) {
    return std::nullopt;
  }
  // type is optional for candidates.
  ReadString(j, "type", c.type);
  return c;
}

Json SignalRegistration::ToJson() const { return Json{{"action", "hello"}, {"peer-id", peerId}}; }

SignalHandler::SignalHandler() = default;

SignalHandler::~SignalHandler() = default;

void SignalHandler::Start(const std::string& addr, std::shared_ptr<SignalQueue> result) {
  result_ = std::move(result);
  message_ = std::make_shared<Queue<std::string>>();
  Println(INFO, "signal server start :", addr);
  auto conn = std::make_unique<WebSocketClient>();
  std::string error;
  // If the dial fails, neither conn_ nor connected_ is set and no task starts, so Send later does
  // nothing.
  if (!conn->Dial(addr, error, kDialTimeoutSeconds)) {
    Println(ERROR, "signal server error :", error);
    return;
  }
  conn_ = std::move(conn);
  connected_ = true;
  Go([this] { Dispatch(); });
  Go([this] { Read(); });
}

void SignalHandler::Read() {
  while (true) {
    std::string error;
    auto frame = conn_->ReadMessage(error);
    if (!frame) {
      Println(ERROR, "signal recv error:", error);
      message_->Close();
      return;
    }
    Println(INFO, "signal recv :", *frame);
    // A false Put means the queue is closed, which also ends the loop.
    if (!message_->Put(std::move(*frame))) return;
  }
}

std::optional<SignalItem> SignalHandler::Decode(const std::string& frame) {
  auto doc = ParseJson(frame);
  if (!doc) {
    Println(ERROR, "signal parsing error :", "not a JSON text");
    return std::nullopt;
  }
  std::string type;
  if (!doc->is_object() || !ReadString(*doc, "type", type)) {
    // Replies of the server and other messages without a type are ignored.
    return std::nullopt;
  }
  // Only offer, answer and candidate are decoded; any other type is dropped without logging.
  if (type == "offer" || type == "answer") {
    auto d = RTCSessionDescription::FromJson(*doc);
    if (!d) {
      Println(ERROR, "signal parsing error :", "session description lacks members");
      return std::nullopt;
    }
    return SignalItem{*d};
  }
  if (type == "candidate") {
    auto c = RTCIceCandidate::FromJson(*doc);
    if (!c) {
      Println(ERROR, "signal parsing error :", "candidate lacks members");
      return std::nullopt;
    }
    return SignalItem{*c};
  }
  return std::nullopt;
}

void SignalHandler::Dispatch() {
  while (true) {
    auto frame = message_->Take();
    if (!frame) {
      Println(INFO, "signal server end!!!");
      return;
    }
    if (auto item = Decode(*frame)) result_->Put(std::move(*item));
  }
}

void SignalHandler::Send(const std::string& bytes) {
  // Before a successful Start there is no connection to write to, so the message is dropped.
  if (!connected_) return;
  std::string error;
  if (!conn_->SendText(bytes, error)) Println(ERROR, "signal send error:", error);
}

}  // namespace navo
