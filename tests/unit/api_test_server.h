// An in-process application for tests of the API client: a NavoApiProto
// server on 127.0.0.1 (port chosen by the system) that records every call and
// lets the test write requests on the Homp stream and read its responses.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/api.grpc.pb.h"
#include "support/queue.h"

namespace navo::test {

class ApiTestServer final : public navoApiProto::NavoApiProto::Service {
 public:
  ApiTestServer() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~ApiTestServer() override { Shutdown(); }

  int port() const { return port_; }
  bool started() const { return server_ != nullptr && port_ != 0; }

  // Ends every call at once and stops listening.
  void Shutdown() {
    if (!server_) return;
    endStream_ = true;
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
    server_.reset();
  }

  // Answers given to the agent.
  std::atomic<bool> readyAnswer{true};
  std::atomic<bool> heartbeatAnswer{true};
  std::atomic<bool> ackAnswer{true};

  // Calls seen.
  std::atomic<int> heartbeats{0};
  std::atomic<int> lastHeartbeatDummy{-1};
  std::atomic<int> notifications{0};

  std::string readyIndex() {
    std::lock_guard lock(mu_);
    return readyIndex_;
  }
  std::vector<navoApiProto::DataRequest> data() {
    std::lock_guard lock(mu_);
    return data_;
  }
  std::vector<navoApiProto::SessionChangeRequest> sessionChanges() {
    std::lock_guard lock(mu_);
    return sessionChanges_;
  }
  std::vector<navoApiProto::PeerChangeRequest> peerChanges() {
    std::lock_guard lock(mu_);
    return peerChanges_;
  }
  std::vector<navoApiProto::ExpulsionRequest> expulsions() {
    std::lock_guard lock(mu_);
    return expulsions_;
  }
  std::vector<navoApiProto::SessionTerminateRequest> terminations() {
    std::lock_guard lock(mu_);
    return terminations_;
  }

  // Waits until the agent opened Homp.
  bool WaitStream(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return stream_ != nullptr; });
  }

  // Writes one request on the open stream.
  bool Send(const navoApiProto::Request& req) {
    std::lock_guard lock(mu_);
    return stream_ != nullptr && stream_->Write(req);
  }

  // The next response the agent wrote, waiting up to `timeout`.
  std::optional<navoApiProto::Response> Next(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::optional<navoApiProto::Response> r;
    if (responses_.TakeFor(timeout, r) != QueueStatus::kOk) return std::nullopt;
    return r;
  }

  // Ends the stream from the application's side (the call ends with OK).
  void EndStream() { endStream_ = true; }

  grpc::Status Ready(grpc::ServerContext*, const navoApiProto::ReadyRequest* req,
                     navoApiProto::ReadyResponse* rsp) override {
    {
      std::lock_guard lock(mu_);
      readyIndex_ = req->index();
    }
    rsp->set_isok(readyAnswer);
    return grpc::Status::OK;
  }

  grpc::Status Heartbeat(grpc::ServerContext*, const navoApiProto::HeartbeatRequest* req,
                         navoApiProto::HeartbeatResponse* rsp) override {
    lastHeartbeatDummy = req->dummy();
    ++heartbeats;
    rsp->set_response(heartbeatAnswer);
    return grpc::Status::OK;
  }

  grpc::Status SessionChange(grpc::ServerContext*, const navoApiProto::SessionChangeRequest* req,
                             navoApiProto::SessionChangeResponse* rsp) override {
    Record(sessionChanges_, *req);
    rsp->set_ack(ackAnswer);
    return grpc::Status::OK;
  }

  grpc::Status SessionTermination(grpc::ServerContext*,
                                  const navoApiProto::SessionTerminateRequest* req,
                                  navoApiProto::SessionTerminateResponse* rsp) override {
    Record(terminations_, *req);
    rsp->set_ack(ackAnswer);
    return grpc::Status::OK;
  }

  grpc::Status PeerChange(grpc::ServerContext*, const navoApiProto::PeerChangeRequest* req,
                          navoApiProto::PeerChangeResponse* rsp) override {
    Record(peerChanges_, *req);
    rsp->set_ack(ackAnswer);
    return grpc::Status::OK;
  }

  grpc::Status Expulsion(grpc::ServerContext*, const navoApiProto::ExpulsionRequest* req,
                         navoApiProto::ExpulsionResponse* rsp) override {
    Record(expulsions_, *req);
    rsp->set_ack(ackAnswer);
    return grpc::Status::OK;
  }

  grpc::Status Data(grpc::ServerContext*, const navoApiProto::DataRequest* req,
                    navoApiProto::DataResponse* rsp) override {
    Record(data_, *req);
    rsp->set_ack(ackAnswer);
    return grpc::Status::OK;
  }

  grpc::Status Homp(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<navoApiProto::Request, navoApiProto::Response>* stream) override {
    {
      std::lock_guard lock(mu_);
      stream_ = stream;
    }
    cv_.notify_all();
    navoApiProto::Response r;
    while (!endStream_ && stream->Read(&r)) responses_.TryPut(r);
    {
      std::lock_guard lock(mu_);
      stream_ = nullptr;
    }
    return grpc::Status::OK;
  }

 private:
  template <typename T>
  void Record(std::vector<T>& list, const T& item) {
    std::lock_guard lock(mu_);
    list.push_back(item);
    ++notifications;
  }

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::atomic<bool> endStream_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  grpc::ServerReaderWriter<navoApiProto::Request, navoApiProto::Response>* stream_ = nullptr;
  Queue<navoApiProto::Response> responses_{1000};
  std::string readyIndex_;
  std::vector<navoApiProto::DataRequest> data_;
  std::vector<navoApiProto::SessionChangeRequest> sessionChanges_;
  std::vector<navoApiProto::PeerChangeRequest> peerChanges_;
  std::vector<navoApiProto::ExpulsionRequest> expulsions_;
  std::vector<navoApiProto::SessionTerminateRequest> terminations_;
};

}  // namespace navo::test
