// ApiHandler: carries out the local application's requests on the engine.
//
// It owns the API client (PbClient), binds the engine's five notification
// callbacks to the client's notification calls, and runs the request loop:
// requests are taken from the client one at a time, each is carried out as a
// fixed sequence of engine operations through Connect, and its response is
// handed back to the client's response sender. Engine records are read as
// copies and changed only through the engine's Update... calls. Every failure
// is answered with a status code; nothing throws.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/pb_client.h"
#include "session/connect.h"

namespace navo {

class ApiHandler : public std::enable_shared_from_this<ApiHandler> {
 public:
  struct Options {
    PbClient::Options client;
    // Longest wait of a leave request for the release result.
    std::chrono::milliseconds leaveWait{10000};
  };

  ~ApiHandler();
  ApiHandler(const ApiHandler&) = delete;
  ApiHandler& operator=(const ApiHandler&) = delete;

  // PbClient::Ready.
  bool Ready(const std::string& index);
  // Starts the client's stream reader and heartbeat, then serves requests
  // until closed. Runs on a task of its own.
  void Recv();
  // Stops the loop and closes the client. A step that is running finishes;
  // its response is dropped.
  void Close();

  // Forwards to the client operations of the same names.
  bool SessionTerminate(const std::string& overlayId, const std::string& peerId);
  bool PeerChange(const std::string& overlayId, const std::string& peerId,
                  const std::string& displayName, bool isLeave);
  bool SessionChange(const SessionChangeInfo& change);
  bool Expulsion(const std::string& overlayId, const std::string& peerId);
  bool Data(const std::string& overlayId, const std::string& channelId,
            const std::string& sendPeerId, const std::string& dataType,
            const std::vector<std::uint8_t>& data);

  // Carries out one request and gives the response body of the same kind
  // (std::monostate for a request of no known kind).
  ApiResponse Handle(const ApiRequest& request);

  PbClient& Client() { return *pbclient_; }
  const std::shared_ptr<PbClient>& ClientPtr() const { return pbclient_; }

 private:
  friend std::shared_ptr<ApiHandler> NewApiHandler(int, const std::string&, Connect&, Options);
  ApiHandler(std::shared_ptr<PbClient> client, Connect& connect, Options options);

  navoApiProto::CreationResponse handleCreationRequest(const navoApiProto::CreationRequest& req);
  navoApiProto::QueryResponse handleQueryRequest(const navoApiProto::QueryRequest& req);
  navoApiProto::JoinResponse handleJoinRequest(const navoApiProto::JoinRequest& req);
  navoApiProto::ModificationResponse handleModificationRequest(
      const navoApiProto::ModificationRequest& req);
  navoApiProto::RemovalResponse handleRemovalRequest(const navoApiProto::RemovalRequest& req);
  navoApiProto::LeaveResponse handleLeaveRequest(const navoApiProto::LeaveRequest& req);
  navoApiProto::SearchPeerResponse handleSearchPeerRequest(
      const navoApiProto::SearchPeerRequest& req);
  navoApiProto::SendDataResponse handleSendDataRequest(const navoApiProto::SendDataRequest& req);

  const std::shared_ptr<PbClient> pbclient_;
  const std::shared_ptr<ApiRequestQueue> recvChan_;
  const std::shared_ptr<ApiResponseQueue> sendChan_;
  Connect& connect_;
  const Options options_;
  std::atomic<bool> isClosed_{false};
};

// Builds the handler for the application at localhost:`grpcPort`, starting
// with index `peerIndex`, and installs the engine's notification callbacks
// (session termination, peer change, session change, expulsion, data). No
// task is started and no connection is made. `connect` must outlive the
// handler's tasks and callbacks.
std::shared_ptr<ApiHandler> NewApiHandler(int grpcPort, const std::string& peerIndex,
                                          Connect& connect,
                                          ApiHandler::Options options = ApiHandler::Options());

// The API form of a service channel list (absent or empty: empty). A
// "video/feature", "audio" or "text" entry without a typed attribute of its
// kind converts its generic attribute when it has one, else carries an
// attribute with every field empty.
google::protobuf::RepeatedPtrField<navoApiProto::Channel> ConvertChannelList(
    const std::optional<std::vector<ChannelInfo>>& channels);

}  // namespace navo
