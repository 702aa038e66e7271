// navo-app: an example local application of the agent's gRPC API.
//
// It is the gRPC server of service NavoApiProto. It accepts the agent
// (Ready true), answers every heartbeat true, and once the agent opens its
// Homp stream drives it: creates an overlay and joins it, or finds an overlay
// by title and joins it, then optionally sends a message every few seconds.
// Everything the agent tells it is printed as one line per event.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api.grpc.pb.h"
#include "session/crypto.h"
#include "support/queue.h"

namespace {

using navoApiProto::Request;
using navoApiProto::Response;
using std::chrono::seconds;

// Command-line settings. Empty strings mean the option was not given.
struct AppOptions {
  // Port 0 lets the system choose. The bound port is printed in the LISTENING line.
  int port = 50051;
  std::string index;
  std::string createTitle;
  std::string joinTitle;
  int sendEvery = 0;  // seconds; 0: send nothing
  int count = 0;      // messages to send; 0: no limit
  std::string channel = "channel2";
  std::string dataType = "data";
  std::string keyFile;
  std::string accessKey;
  std::string adminKey = "navo-app-admin";
  std::string displayName;
  int wait = 30;  // seconds to wait for each answer (and for the overlay to appear)
};

// Printed to standard error on a bad argument or on --help.
const char kUsage[] =
    "usage: navo-app --port P --index I [--create TITLE | --join TITLE]\n"
    "                [--send-every SECONDS --channel ID --data-type data|data-cache]\n"
    "                [--count N] [--key-file PATH] [--access-key KEY] [--admin-key KEY]\n"
    "                [--display-name NAME] [--wait SECONDS]\n";

std::mutex gPrintMu;

// printf under gPrintMu with an immediate flush, so output from gRPC handler threads and the
// driver does not interleave.
template <typename... A>
void Print(const char* format, A... args) {
  std::lock_guard lock(gPrintMu);
  std::printf(format, args...);
  std::fflush(stdout);
}

void PrintLine(const std::string& line) {
  std::lock_guard lock(gPrintMu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Printable bytes as they are, every other byte as '.'.
std::string Printable(const std::string& data) {
  std::string out = data;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Every byte outside 0x20–0x7e, including each byte of a multibyte UTF-8 character, becomes
    // '.'.
    if (u < 0x20 || u > 0x7e) c = '.';
  }
  return out;
}

// The part before the first ';'. When there is no ';', find returns npos and the whole id is
// returned.
std::string OriginOf(const std::string& peerId) { return peerId.substr(0, peerId.find(';')); }

// Accepts only decimal text that is consumed in full and lies in 0..1000000. Example: "12x" stops
// after 2 characters and is refused. stol throws on no digits or overflow, which is caught as
// false.
bool ParseInt(const std::string& text, int& out) {
  try {
    std::size_t used = 0;
    const long v = std::stol(text, &used, 10);
    if (used != text.size() || v < 0 || v > 1000000) return false;
    out = static_cast<int>(v);
    return true;
  } catch (...) {
    return false;
  }
}

// Each option takes "--name=value" or "--name value". Values are taken as given, except for the
// numeric options.
bool ParseArgs(int argc, char** argv, AppOptions& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    std::string value;
    bool hasValue = false;
    if (name.rfind("--", 0) != 0) {
      error = "unexpected argument " + name;
      return false;
    }
    name = name.substr(2);
    // With '=', the value is already known, so the next argument is not consumed.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    // Help returns false with an empty error, which main treats as a request for usage with exit
    // code 0.
    if (name == "help" || name == "h") {
      error.clear();
      return false;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        error = "--" + name + " needs a value";
        return false;
      }
      value = argv[++i];
    }
    bool ok = true;
    if (name == "port") {
      ok = ParseInt(value, o.port) && o.port <= 65535;
    } else if (name == "index") {
      o.index = value;
    } else if (name == "create") {
      o.createTitle = value;
    } else if (name == "join") {
      o.joinTitle = value;
    } else if (name == "send-every") {
      ok = ParseInt(value, o.sendEvery);
    } else if (name == "count") {
      ok = ParseInt(value, o.count);
    } else if (name == "channel") {
      o.channel = value;
    } else if (name == "data-type") {
      o.dataType = value;
    } else if (name == "key-file") {
      o.keyFile = value;
    } else if (name == "access-key") {
      o.accessKey = value;
    } else if (name == "admin-key") {
      o.adminKey = value;
    } else if (name == "display-name") {
      o.displayName = value;
    } else if (name == "wait") {
      ok = ParseInt(value, o.wait) && o.wait > 0;
    } else {
      error = "unknown option --" + name;
      return false;
    }
    if (!ok) {
      error = "bad value for --" + name + ": " + value;
      return false;
    }
  }
  // Both titles may be empty. The app then only answers the agent and sends nothing, even with
  // --send-every.
  if (!o.createTitle.empty() && !o.joinTitle.empty()) {
    error = "--create and --join exclude each other";
    return false;
  }
  return true;
}

// Writes a fresh 2048-bit RSA key as a PKCS#1 PEM file readable only by the
// user. Empty on success, else the cause.
std::string WriteNewKey(const std::string& path) {
  std::string error;
  auto key = navo::GenerateRsaKey(2048, error);
  if (!key) return "key generation failed: " + error;
  auto pem = navo::WritePrivateKeyPkcs1Pem(*key, error);
  if (!pem) return "key encoding failed: " + error;
  {
    // The block closes the stream before the permissions change.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return "cannot write " + path;
    out << *pem;
    if (!out) return "cannot write " + path;
  }
  // Replaces the mode with owner read and write only (0600).
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace);
  return "";
}

// gRPC service. Handlers for the agent's calls print and acknowledge. Homp runs the
// request/response stream, and Drive issues requests on a separate thread.
class App final : public navoApiProto::NavoApiProto::Service {
 public:
  explicit App(AppOptions options, std::string keyPath)
      : o_(std::move(options)), keyPath_(std::move(keyPath)) {}

  // Ends the driving of the stream (signal received).
  void Stop() {
    // The flag is set first. Taking stopMu_ before notifying means a Pause that has just checked
    // the flag is already waiting and gets woken.
    stopping_ = true;
    std::lock_guard lock(stopMu_);
    stopCv_.notify_all();
  }

  grpc::Status Ready(grpc::ServerContext*, const navoApiProto::ReadyRequest* req,
                     navoApiProto::ReadyResponse* rsp) override {
    PrintLine("READY index=" + req->index());
    rsp->set_isok(true);
    return grpc::Status::OK;
  }

  grpc::Status Heartbeat(grpc::ServerContext*, const navoApiProto::HeartbeatRequest*,
                         navoApiProto::HeartbeatResponse* rsp) override {
    rsp->set_response(true);
    return grpc::Status::OK;
  }

  grpc::Status SessionChange(grpc::ServerContext*, const navoApiProto::SessionChangeRequest* req,
                             navoApiProto::SessionChangeResponse* rsp) override {
    PrintLine("SESSION_CHANGE " + req->ShortDebugString());
    rsp->set_ack(true);
    return grpc::Status::OK;
  }

  grpc::Status SessionTermination(grpc::ServerContext*,
                                  const navoApiProto::SessionTerminateRequest* req,
                                  navoApiProto::SessionTerminateResponse* rsp) override {
    PrintLine("SESSION_TERMINATION overlay=" + req->overlayid() + " peer=" + req->peerid());
    rsp->set_ack(true);
    return grpc::Status::OK;
  }

  grpc::Status PeerChange(grpc::ServerContext*, const navoApiProto::PeerChangeRequest* req,
                          navoApiProto::PeerChangeResponse* rsp) override {
    PrintLine("PEER_CHANGE overlay=" + req->overlayid() + " peer=" + req->peerid() +
              " name=" + req->displayname() + " leave=" + (req->isleave() ? "true" : "false"));
    rsp->set_ack(true);
    return grpc::Status::OK;
  }

  grpc::Status Expulsion(grpc::ServerContext*, const navoApiProto::ExpulsionRequest* req,
                         navoApiProto::ExpulsionResponse* rsp) override {
    PrintLine("EXPULSION overlay=" + req->overlayid() + " peer=" + req->peerid());
    rsp->set_ack(true);
    return grpc::Status::OK;
  }

  grpc::Status Data(grpc::ServerContext*, const navoApiProto::DataRequest* req,
                    navoApiProto::DataResponse* rsp) override {
    PrintLine("DATA from=" + req->sendpeerid() + " channel=" + req->channelid() +
              " type=" + req->datatype() + " bytes=" + std::to_string(req->data().size()) +
              " text=" + Printable(req->data()));
    rsp->set_ack(true);
    return grpc::Status::OK;
  }

  grpc::Status Homp(grpc::ServerContext*,
                    grpc::ServerReaderWriter<Request, Response>* stream) override {
    PrintLine("STREAM open");
    // Responses are handed from this reading thread to the driver, up to 256 at a time.
    navo::Queue<Response> responses(256);
    // The driver writes to the stream while this thread reads from it. Both references stay valid
    // until the join below.
    std::thread driver([&] { Drive(*stream, responses); });
    Response r;
    while (stream->Read(&r)) {
      PrintLine("RESPONSE " + r.ShortDebugString());
      // TryPut never blocks the reader. When the queue is full, the response is dropped and noted.
      if (!responses.TryPut(r)) PrintLine("NOTE response dropped: the driver is not reading");
    }
    PrintLine("STREAM closed");
    // Closing the queue makes the driver's next TakeFor report closed so Drive ends, and join can
    // then return.
    responses.Close();
    driver.join();
    return grpc::Status::OK;
  }

 private:
  using Stream = grpc::ServerReaderWriter<Request, Response>;

  // Pauses up to `d`; false when stopping.
  bool Pause(std::chrono::milliseconds d) {
    std::unique_lock lock(stopMu_);
    // Returns early when Stop is called, and false in that case.
    stopCv_.wait_for(lock, d, [this] { return stopping_.load(); });
    return !stopping_;
  }

  // Takes responses until one of `kind` (or notMine) arrives, noting every
  // identity report on the way. nullopt on time-out, stream end or stop.
  std::optional<Response> WaitFor(navo::Queue<Response>& responses, Response::ResponseCase kind,
                                  std::optional<std::chrono::milliseconds> timeout = {}) {
    // The default time limit is --wait seconds. Exchange passes 2 s when it waits for the identity
    // report.
    const auto deadline = std::chrono::steady_clock::now() +
                          timeout.value_or(std::chrono::milliseconds(seconds(o_.wait)));
    while (!stopping_) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      std::optional<Response> r;
      // Takes in slices of at most 1 s, so a Stop is noticed within about a second even though it
      // does not wake the queue.
      const auto status =
          responses.TakeFor(std::min<std::chrono::steady_clock::duration>(left, seconds(1)), r);
      if (status == navo::QueueStatus::kClosed) return std::nullopt;
      if (status != navo::QueueStatus::kOk || !r) continue;
      // Every identity report updates index_ and peerId_, even while another kind of response is
      // awaited.
      if (r->response_case() == Response::kPeerIndex) {
        index_ = r->peerindex().peerindex();
        peerId_ = r->peerindex().peerid();
      }
      // kNotMine ends any wait. All other unrelated responses are discarded.
      if (r->response_case() == kind || r->response_case() == Response::kNotMine) return r;
    }
    return std::nullopt;
  }

  void Send(Stream& stream, Request req) {
    // Each request carries the most recent index the agent reported.
    req.set_id(index_);
    PrintLine("REQUEST " + req.ShortDebugString());
    stream.Write(req);
  }

  // The response code of each kind that has one. Any other kind, such as a peer index report,
  // gives 0.
  static int Code(const Response& r) {
    switch (r.response_case()) {
      case Response::kCreation:
        return r.creation().rspcode();
      case Response::kQuery:
        return r.query().rspcode();
      case Response::kJoin:
        return r.join().rspcode();
      case Response::kModification:
        return r.modification().rspcode();
      case Response::kRemoval:
        return r.removal().rspcode();
      case Response::kLeave:
        return r.leave().rspcode();
      case Response::kSearchPeer:
        return r.searchpeer().rspcode();
      case Response::kSendData:
        return r.senddata().rspcode();
      case Response::kNotMine:
        return r.notmine().rspcode();
      default:
        return 0;
    }
  }

  // Sends `req` and waits for its answer of `kind` and for the identity report
  // that follows every answer (it carries the index to use next). A 500 that
  // comes without a report is the agent refusing a request that arrived while
  // it was still finishing the previous one: the request is sent again after
  // a short pause. nullopt when no answer came.
  std::optional<Response> Exchange(Stream& stream, navo::Queue<Response>& responses,
                                   const Request& req, Response::ResponseCase kind) {
    // At most 20 attempts. Each attempt can take up to --wait seconds, plus 2 s for the report,
    // plus a 250 ms pause.
    for (int attempt = 0; attempt < 20; ++attempt) {
      Send(stream, req);
      auto rsp = WaitFor(responses, kind);
      // A timeout, stop or kNotMine is returned at once, without waiting for a report and without
      // retrying.
      if (!rsp || rsp->response_case() != kind) return rsp;
      const bool reported =
          WaitFor(responses, Response::kPeerIndex, std::chrono::milliseconds(2000)).has_value();
      // Example: a 500 with no report within 2 s is sent again. A 500 with a report, or any other
      // code, is returned to the caller.
      if (reported || Code(*rsp) != 500) return rsp;
      PrintLine("NOTE the agent was busy; request sent again");
      if (!Pause(std::chrono::milliseconds(250))) return std::nullopt;
    }
    return std::nullopt;
  }

  // Creation request: a control and a text channel, any member may send.
  Request Creation() const {
    Request req;
    auto* c = req.mutable_creation();
    c->set_title(o_.createTitle);
    c->set_description("created by navo-app");
    // The owner is the origin part of the agent's peer id.
    c->set_ownerid(OriginOf(peerId_));
    c->set_adminkey(o_.adminKey);
    c->set_accesskey(o_.accessKey);
    c->set_usesourcelist(true);
    // "*" on the source list lets any member send.
    c->add_sourcelist("*");
    auto* control = c->add_channellist();
    control->set_channelid("channel1");
    control->set_channeltype("control");
    auto* text = c->add_channellist();
    text->set_channelid("channel2");
    text->set_channeltype("text");
    text->mutable_text()->set_format("text/plain");
    text->mutable_text()->set_encoding("UTF-8");
    return req;
  }

  Request Join(const std::string& overlayId) const {
    Request req;
    auto* j = req.mutable_join();
    j->set_overlayid(overlayId);
    j->set_accesskey(o_.accessKey);
    j->set_displayname(o_.displayName);
    // main made this path absolute, so it does not depend on the current directory of whoever
    // reads it.
    j->set_privatekeypath(keyPath_);
    return req;
  }

  // Joins `overlayId`; true when the agent answered 200.
  bool JoinOverlay(Stream& stream, navo::Queue<Response>& responses, const std::string& overlayId) {
    auto rsp = Exchange(stream, responses, Join(overlayId), Response::kJoin);
    if (!rsp || rsp->response_case() != Response::kJoin || rsp->join().rspcode() != 200) {
      PrintLine("FAILED join " + overlayId);
      return false;
    }
    PrintLine("JOINED overlay=" + overlayId + " index=" + index_);
    return true;
  }

  void Drive(Stream& stream, navo::Queue<Response>& responses) {
    // Nothing is sent until the agent's first identity report, because requests need its index.
    if (!WaitFor(responses, Response::kPeerIndex)) return;
    PrintLine("AGENT peer=" + peerId_ + " index=" + index_);

    std::string overlayId;
    if (!o_.createTitle.empty()) {
      auto rsp = Exchange(stream, responses, Creation(), Response::kCreation);
      if (!rsp || rsp->response_case() != Response::kCreation || rsp->creation().rspcode() != 200) {
        PrintLine("FAILED creation");
        return;
      }
      overlayId = rsp->creation().overlayid();  // the report after it made it the index
      PrintLine("CREATED overlay=" + overlayId + " index=" + index_);
      if (!JoinOverlay(stream, responses, overlayId)) return;
    } else if (!o_.joinTitle.empty()) {
      const auto deadline = std::chrono::steady_clock::now() + seconds(o_.wait);
      // Retries the query once per second until a match appears or --wait seconds pass.
      while (overlayId.empty() && std::chrono::steady_clock::now() < deadline) {
        Request q;
        q.mutable_query()->set_title(o_.joinTitle);
        auto rsp = Exchange(stream, responses, q, Response::kQuery);
        if (rsp && rsp->response_case() == Response::kQuery) {
          for (const auto& ov : rsp->query().overlaylist()) {
            // Only an exact title match counts. The first match in the list wins.
            if (ov.title() == o_.joinTitle) {
              overlayId = ov.overlayid();
              break;
            }
          }
        }
        if (overlayId.empty() && !Pause(seconds(1))) return;
      }
      if (overlayId.empty()) {
        PrintLine("FAILED no overlay titled " + o_.joinTitle);
        return;
      }
      if (!JoinOverlay(stream, responses, overlayId)) return;
    }

    if (o_.sendEvery <= 0) return;
    // With --count 0, n is never compared against a limit and the loop runs until stop or stream
    // end.
    for (int n = 1; o_.count == 0 || n <= o_.count; ++n) {
      Request req;
      auto* d = req.mutable_senddata();
      d->set_datatype(o_.dataType);
      d->set_channelid(o_.channel);
      d->set_data("message " + std::to_string(n) + " from " + OriginOf(peerId_));
      auto rsp = Exchange(stream, responses, req, Response::kSendData);
      // A missing answer is noted, and the next message is still sent after the pause.
      if (!rsp) PrintLine("NOTE no answer to message " + std::to_string(n));
      if (!Pause(seconds(o_.sendEvery))) return;
    }
  }

  const AppOptions o_;
  const std::string keyPath_;
  std::atomic<bool> stopping_{false};
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  // Used by the one driver task only.
  std::string index_;
  std::string peerId_;
};

}  // namespace

int main(int argc, char** argv) {
  AppOptions o;
  std::string error;
  if (!ParseArgs(argc, argv, o, error)) {
    if (!error.empty()) std::fprintf(stderr, "navo-app: %s\n", error.c_str());
    std::fputs(kUsage, stderr);
    return error.empty() ? 0 : 2;
  }

  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t set;
  // Blocked before any gRPC thread exists. Threads created later inherit the mask, so SIGINT and
  // SIGTERM reach only the sigwait below.
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::string keyPath = o.keyFile;
  bool ownKey = false;
  // A throwaway key is made only when the app will join and no key file was given. The process id
  // keeps the name distinct.
  if (keyPath.empty() && (!o.createTitle.empty() || !o.joinTitle.empty())) {
    keyPath = (std::filesystem::temp_directory_path() /
               ("navo-app-" + std::to_string(getpid()) + "-key.pem"))
                  .string();
    if (std::string e = WriteNewKey(keyPath); !e.empty()) {
      std::fprintf(stderr, "navo-app: %s\n", e.c_str());
      return 1;
    }
    ownKey = true;
  }
  if (!keyPath.empty()) {
    std::error_code ec;
    // If absolute fails, the path is kept as given.
    auto abs = std::filesystem::absolute(keyPath, ec);
    if (!ec) keyPath = abs.string();
  }

  App app(o, keyPath);
  grpc::ServerBuilder builder;
  int port = 0;
  // grpc sets port to the bound port, or leaves it 0 when binding failed.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(o.port), grpc::InsecureServerCredentials(),
                           &port);
  builder.RegisterService(&app);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "navo-app: cannot listen on 127.0.0.1:%d\n", o.port);
    if (ownKey) std::filesystem::remove(keyPath);
    return 1;
  }
  Print("LISTENING port=%d\n", port);

  int sig = 0;
  // sigwait is retried until it reports a signal.
  while (sigwait(&set, &sig) != 0) {
  }
  Print("SIGNAL %d\n", sig);
  // Stopping first ends the driver's pauses and waits, so Shutdown's 1 s deadline is not spent
  // waiting on it.
  app.Stop();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server->Wait();
  // Only a key this process generated is removed. A key file given with --key-file is left alone.
  if (ownKey) std::filesystem::remove(keyPath);
  return 0;
}
