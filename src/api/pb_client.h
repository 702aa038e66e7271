// PbClient: the agent's end of the application API.
//
// The local application is the gRPC server (service NavoApiProto on
// localhost:<port>); the agent is its client. PbClient
// - connects lazily, in plain text, on first use;
// - announces the agent (Ready) and calls Heartbeat every 3 seconds, ending
//   the agent's whole process tree at once when a heartbeat fails or is
//   answered false;
// - reads the application's requests on the Homp stream, refuses those
//   addressed to another index (notMine, 500) and those arriving while the
//   request handler is busy (500 of the same kind), and hands the others'
//   bodies to the handler through RecvChan;
// - writes the handler's results from SendChan as Responses stamped with the
//   current index, each followed by an identity report (peerIndex); a
//   creation or join answered 200 makes its overlay id the new index;
// - turns the engine's five notifications into unary calls.
// Every write on the stream holds one lock. Nothing here throws.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "api/api.pb.h"
#include "session/session_change.h"
#include "support/queue.h"

namespace navo {

// A request body handed from the stream reader to the request handler.
// std::monostate stands for "no known kind" and is never produced by the
// reader.
using ApiRequest =
    std::variant<std::monostate, navoApiProto::CreationRequest, navoApiProto::QueryRequest,
                 navoApiProto::JoinRequest, navoApiProto::ModificationRequest,
                 navoApiProto::RemovalRequest, navoApiProto::LeaveRequest,
                 navoApiProto::SearchPeerRequest, navoApiProto::SendDataRequest>;

// A response body handed from the request handler to the response sender;
// std::monostate is an element the sender cannot send (it is logged and
// dropped).
using ApiResponse =
    std::variant<std::monostate, navoApiProto::CreationResponse, navoApiProto::QueryResponse,
                 navoApiProto::JoinResponse, navoApiProto::ModificationResponse,
                 navoApiProto::RemovalResponse, navoApiProto::LeaveResponse,
                 navoApiProto::SearchPeerResponse, navoApiProto::SendDataResponse>;

using ApiRequestQueue = Queue<ApiRequest>;
using ApiResponseQueue = Queue<ApiResponse>;

// One-line rendering of an API message for the log: secrets (adminKey,
// accessKey, newAdminKey) masked, long byte fields shortened to their size.
std::string ApiText(const google::protobuf::Message& message);
std::string ApiText(const ApiRequest& body);
std::string ApiText(const ApiResponse& body);

// Ends the calling process and every process descended from it at once with
// SIGKILL, without any clean-up. Other processes, including others of the same
// process group, are left alone. Returns only when the process could not be
// killed, with `error` describing why.
void KillOwnProcessTree(std::string& error);

class PbClient : public std::enable_shared_from_this<PbClient> {
 public:
  struct Options {
    // Pause before each heartbeat call.
    std::chrono::milliseconds heartbeatInterval{3000};
    // Pause after a failed read of the stream before reading again.
    std::chrono::milliseconds readErrorPause{1000};
    // Replaces the end of the process tree after a failed heartbeat (used
    // where the process must survive, e.g. in tests). Empty: the real end.
    std::function<void()> endProcess;
  };

  // A client of the application at localhost:`port`, starting with index
  // `peerIndex`, reporting `peerId` (the full peer id) as its identity. No
  // connection is made here.
  static std::shared_ptr<PbClient> Create(int port, const std::string& peerIndex,
                                          const std::string& peerId, Options options);
  static std::shared_ptr<PbClient> Create(int port, const std::string& peerIndex,
                                          const std::string& peerId) {
    return Create(port, peerIndex, peerId, Options());
  }
  ~PbClient();
  PbClient(const PbClient&) = delete;
  PbClient& operator=(const PbClient&) = delete;

  // Announces the agent with `index`; the application's isOk, false when the
  // call failed.
  bool Ready(const std::string& index);

  // Calls Heartbeat every interval until closed; on a failed call or a false
  // answer ends the process tree (or runs Options::endProcess) and returns.
  void Heartbeat();

  // Opens Homp, starts the response sender on it and reads requests until
  // the stream ends or the client is closed.
  void RecvRequest();

  // Notification calls; the application's ack, false on failure or after
  // Close.
  bool SessionTerminate(const std::string& overlayId, const std::string& peerId);
  bool PeerChange(const std::string& overlayId, const std::string& peerId,
                  const std::string& displayName, bool isLeave);
  // `change` may be null; no call is made without an overlay id.
  bool SessionChange(const SessionChangeInfo* change);
  bool Expulsion(const std::string& overlayId, const std::string& peerId);
  bool Data(const std::string& overlayId, const std::string& channelId,
            const std::string& sendPeerId, const std::string& dataType,
            const std::vector<std::uint8_t>& data);

  // Stops every loop, closes both queues and drops the connection (an open
  // stream is cancelled). Later notification calls return false.
  void Close();
  bool IsClosed() const { return isClosed_.load(); }

  // The current index.
  std::string PeerIndex() const;
  const std::string& PeerId() const { return peerId_; }
  int ServerPort() const { return serverPort_; }
  const std::shared_ptr<ApiRequestQueue>& RecvChan() const { return recvChan_; }
  const std::shared_ptr<ApiResponseQueue>& SendChan() const { return sendChan_; }

  // The request of SessionChange built from a session-change record.
  static navoApiProto::SessionChangeRequest BuildSessionChange(const SessionChangeInfo& change);

 private:
  struct Conn;    // channel and stub
  struct Stream;  // one open Homp stream with its write lock

  PbClient(int port, const std::string& peerIndex, const std::string& peerId, Options options);

  std::shared_ptr<Conn> getProtoClient();
  void SendResponse(std::shared_ptr<Stream> stream);
  void SendPeerIndex(Stream& stream);
  void killProcess();
  void SetPeerIndex(const std::string& index);

  const int serverPort_;
  const std::string peerId_;
  const Options options_;

  std::atomic<bool> isClosed_{false};

  mutable std::mutex indexMu_;
  std::string peerIndex_;

  std::mutex connMu_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Stream> stream_;  // the open Homp stream, for Close

  std::mutex waitMu_;  // wakes the heartbeat's pause on Close
  std::condition_variable waitCv_;

  const std::shared_ptr<ApiRequestQueue> recvChan_;
  const std::shared_ptr<ApiResponseQueue> sendChan_;
};

}  // namespace navo
