/*
 * Bridges the agent and a local gRPC application server: it connects lazily to localhost, reads
 * requests from the bidirectional Homp stream into a request queue, writes handler results from a
 * response queue back onto the same stream, and makes unary notification calls. RecvRequest opens
 * the stream and starts SendResponse on it as a separate task; the two share one Stream, whose
 * mutex serializes every write and the final Finish. The current index, guarded by indexMu_, is
 * read by both loops, and only SendResponse changes it. Heartbeat runs alongside these; a failed
 * or false heartbeat ends the whole process tree. Close sets isClosed_, wakes every wait, closes
 * both queues and cancels the open stream.
 */
#include "api/pb_client.h"

#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include "api/api.grpc.pb.h"
#include "support/logger.h"
#include "support/secret_mask.h"
#include "support/task_runner.h"

namespace navo {

using navoApiProto::NavoApiProto;
using navoApiProto::Request;
using navoApiProto::Response;

namespace {

// Byte fields longer than this are shortened in log lines.
constexpr std::size_t kLoggedBytes = 64;

// Visitor built from several lambdas, so std::visit can take one overload per variant alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Matched by exact field name at any nesting level, since MaskForLog recurses into submessages.
bool IsSecretField(const std::string& name) {
  return name == "adminKey" || name == "accessKey" || name == "newAdminKey";
}

// Rewrites `m` in place for logging, so callers pass a copy. Secret strings are masked only when
// non-empty. Bytes fields longer than kLoggedBytes are cut: a 100-byte field becomes its first 64
// bytes plus "...(100 bytes)". Repeated string and bytes fields are left as they are.
void MaskForLog(google::protobuf::Message& m) {
  using google::protobuf::FieldDescriptor;
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Recurses into set singular submessages and into every element of repeated ones.
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int k = 0; k < r->FieldSize(m, f); ++k)
          MaskForLog(*r->MutableRepeatedMessage(&m, f, k));
      } else if (r->HasField(m, f)) {
        MaskForLog(*r->MutableMessage(&m, f));
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING && !f->is_repeated()) {
      const std::string value = r->GetString(m, f);
      if (f->type() == FieldDescriptor::TYPE_STRING && IsSecretField(f->name()) && !value.empty()) {
        r->SetString(&m, f, std::string(kSecretMask));
      } else if (f->type() == FieldDescriptor::TYPE_BYTES && value.size() > kLoggedBytes) {
        r->SetString(
            &m, f,
            value.substr(0, kLoggedBytes) + "...(" + std::to_string(value.size()) + " bytes)");
      }
    }
  }
}

// Names in the form used in StatusText's log line; any code outside the listed ones prints as
// "Code".
const char* StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Code";
  }
}

// "rpc error: code = Unavailable desc = ..."
std::string StatusText(const grpc::Status& status) {
  return std::string("rpc error: code = ") + StatusCodeName(status.error_code()) +
         " desc = " + status.error_message();
}

// Direct children of every process, read from /proc.
std::multimap<pid_t, pid_t> ChildrenByParent() {
  std::multimap<pid_t, pid_t> out;
  // If /proc cannot be opened, the map is empty, and the caller then finds no descendants.
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Skips entries that are not wholly a positive decimal number, such as "self" or "123abc".
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long ppid = 0;
    // A process that has exited since readdir yields empty text and is skipped here or at the ')'
    // search.
    if (!(rest >> state >> ppid)) continue;
    out.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
  }
  closedir(dir);
  return out;
}

// Every process descended from `root`, parents before their children.
std::vector<pid_t> Descendants(pid_t root) {
  // Takes one snapshot of /proc, so processes created after it are not seen in this call.
  const auto children = ChildrenByParent();
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  // Stack walk; each child is recorded before its own children are expanded. With root 10,
  // children 11 and 12, and 13 under 11, the result is 11, 12, 13. The root itself is not
  // included.
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    auto [first, last] = children.equal_range(p);
    for (auto it = first; it != last; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

}  // namespace

std::string ApiText(const google::protobuf::Message& message) {
  // New() gives a message of the same concrete type, so masking never touches the caller's
  // message.
  std::unique_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  MaskForLog(*copy);
  return copy->ShortDebugString();
}

namespace {
// "<MessageName> { <fields> }" for a queue element.
template <typename Variant>
std::string ElementText(const Variant& body) {
  return std::visit(Overloaded{[](const std::monostate&) { return std::string("<none>"); },
                               [](const auto& m) {
                                 return m.GetDescriptor()->name() + " { " + ApiText(m) + " }";
                               }},
                    body);
}
}  // namespace

std::string ApiText(const ApiRequest& body) { return ElementText(body); }

std::string ApiText(const ApiResponse& body) { return ElementText(body); }

// Up to three passes, each re-reading /proc; it stops early once a pass finds no descendants.
void KillOwnProcessTree(std::string& error) {
  const pid_t self = getpid();
  // Children are killed before the process itself, parents before their own
  // children; a second pass catches what was forked during the first.
  for (int pass = 0; pass < 3; ++pass) {
    const auto tree = Descendants(self);
    if (tree.empty()) break;
    for (pid_t p : tree) kill(p, SIGKILL);
  }
  // Only a failed kill of the process itself is reported; failures on descendants are ignored.
  if (kill(self, SIGKILL) != 0) {
    error = std::strerror(errno);
    return;
  }
  // SIGKILL is delivered before kill returns to a single-threaded caller, and
  // at the latest shortly after in a multi-threaded one.
  for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Reached only if the process is still running after roughly one second of sleeping.
  error = "the process survived SIGKILL";
}

// ---- connection and stream ----

struct PbClient::Conn {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<NavoApiProto::Stub> stub;
};

struct PbClient::Stream {
  // The stream holds the connection, so the channel stays alive after Close drops conn_.
  std::shared_ptr<Conn> conn;  // keeps the channel alive for the stream
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<Response, Request>> rw;

  // Guards Write and FinishOnce together, so Finish never overlaps a write.
  std::mutex writeMu;
  bool finished = false;
  grpc::Status status;

  // One write at a time; nothing is written once the call is finished.
  bool Write(const Response& r) {
    std::lock_guard lock(writeMu);
    // Once Finish has run, writes return false instead of touching the finished call.
    if (finished || !rw) return false;
    return rw->Write(r);
  }
  // The call's final status, fetched once.
  grpc::Status FinishOnce() {
    std::lock_guard lock(writeMu);
    // Later calls return the cached status without calling Finish again.
    if (!finished && rw) {
      status = rw->Finish();
      finished = true;
    }
    return status;
  }
};

std::shared_ptr<PbClient> PbClient::Create(int port, const std::string& peerIndex,
                                           const std::string& peerId, Options options) {
  // Built with new because the constructor is private and std::make_shared cannot reach it.
  return std::shared_ptr<PbClient>(new PbClient(port, peerIndex, peerId, std::move(options)));
}

PbClient::PbClient(int port, const std::string& peerIndex, const std::string& peerId,
                   Options options)
    : serverPort_(port),
      peerId_(peerId),
      options_(std::move(options)),
      peerIndex_(peerIndex),
      recvChan_(std::make_shared<ApiRequestQueue>(0)),
      // Responses are offered without waiting; a small buffer keeps one from being
      // lost while the sender is still writing the previous one.
      sendChan_(std::make_shared<ApiResponseQueue>(16)) {}

PbClient::~PbClient() = default;

std::string PbClient::PeerIndex() const {
  std::lock_guard lock(indexMu_);
  return peerIndex_;
}

void PbClient::SetPeerIndex(const std::string& index) {
  std::lock_guard lock(indexMu_);
  peerIndex_ = index;
}

std::shared_ptr<PbClient::Conn> PbClient::getProtoClient() {
  // Checked once without the lock as a fast path, and again under connMu_. Close sets the flag
  // before it takes connMu_ to drop conn_, so no connection is created after Close has taken it.
  if (isClosed_) return nullptr;
  std::lock_guard lock(connMu_);
  if (isClosed_) return nullptr;
  // One connection is cached and shared by the stream, the heartbeat and every notification call.
  if (conn_) return conn_;
  Println(INFO, "Connecting to API...");
  const std::string target = "localhost:" + std::to_string(serverPort_);
  std::shared_ptr<grpc::Channel> channel;
  try {
    channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  } catch (const std::exception& e) {
    Println(ERROR, "Did not connect to API: ", e.what());
    return nullptr;
  }
  if (!channel) {
    Println(ERROR, "Did not connect to API: ", "no channel to " + target);
    return nullptr;
  }
  auto conn = std::make_shared<Conn>();
  conn->channel = channel;
  conn->stub = NavoApiProto::NewStub(channel);
  conn_ = conn;
  Println(INFO, "Connected to API");
  return conn;
}

// Unary call on the cached connection; returns the application's isOk, or false if the call
// failed.
bool PbClient::Ready(const std::string& index) {
  auto conn = getProtoClient();
  if (!conn) return false;
  navoApiProto::ReadyRequest req;
  req.set_index(index);
  Println(INFO, "ReadyRequest: ", ApiText(req));
  grpc::ClientContext ctx;
  navoApiProto::ReadyResponse rsp;
  const grpc::Status status = conn->stub->Ready(&ctx, req, &rsp);
  if (!status.ok()) {
    Println(ERROR, "Could not send ready to API: ", StatusText(status));
    return false;
  }
  Println(INFO, "Success to send ready to API: ", rsp.isok());
  return rsp.isok();
}

void PbClient::Heartbeat() {
  while (!isClosed_) {
    {
      std::unique_lock lock(waitMu_);
      // Returns early when Close sets isClosed_, so Close does not wait out a full interval.
      waitCv_.wait_for(lock, options_.heartbeatInterval, [this] { return isClosed_.load(); });
    }
    if (isClosed_) return;
    auto conn = getProtoClient();
    if (!conn) {
      if (!isClosed_) Println(ERROR, "Could not get protoClient");
      return;
    }
    navoApiProto::HeartbeatRequest req;
    req.set_dummy(1);
    navoApiProto::HeartbeatResponse rsp;
    grpc::ClientContext ctx;
    const grpc::Status status = conn->stub->Heartbeat(&ctx, req, &rsp);
    // A transport failure and a false answer are handled the same way.
    if (!status.ok() || !rsp.response()) {
      // A client closed while the call was out is shutting down on purpose.
      if (isClosed_) return;
      killProcess();
      return;
    }
  }
}

void PbClient::killProcess() {
  // A set endProcess hook replaces the kill, and the heartbeat loop then returns.
  if (options_.endProcess) {
    options_.endProcess();
    return;
  }
  std::string error;
  // KillOwnProcessTree returns only on failure; the exit that follows skips destructors and atexit
  // handlers.
  KillOwnProcessTree(error);
  Println(ERROR, "Failed to kill process: ", error);
  std::fflush(stdout);
  std::_Exit(1);
}

void PbClient::RecvRequest() {
  auto conn = getProtoClient();
  if (!conn) {
    Println(ERROR, "protoClient is nil");
    return;
  }
  auto stream = std::make_shared<Stream>();
  stream->conn = conn;
  {
    // Registered under connMu_ before the stream opens, so Close can cancel it. If Close has
    // already run, nothing is opened.
    std::lock_guard lock(connMu_);
    if (isClosed_) return;
    stream_ = stream;  // Close cancels it
  }
  stream->rw = conn->stub->Homp(&stream->ctx);
  if (!stream->rw) {
    Println(ERROR, "Could not create stream: ", "the stub gave no stream");
    return;
  }

  auto self = shared_from_this();
  // The sender gets its own task and the same Stream. The captured shared pointer keeps this
  // client alive while the task runs.
  Go([self, stream] { self->SendResponse(stream); });

  Request req;
  // After a failure the loop does not call Read again. Each later pass gets the cached status from
  // FinishOnce, so an error status is logged again after every readErrorPause until Close.
  bool ended = false;  // the call has ended with an error: reads keep failing
  while (!isClosed_) {
    req.Clear();
    const bool ok = !ended && stream->rw->Read(&req);
    // Close cancels the call, which makes Read fail; this check keeps that from being logged as an
    // error.
    if (isClosed_) break;
    if (!ok) {
      ended = true;
      const grpc::Status status = stream->FinishOnce();
      // A clean end of the stream returns at once and leaves the sender task waiting on the queue.
      if (status.ok()) {
        Println(INFO, "Received EOF");
        return;
      }
      Println(ERROR, "Error receiving request: ", StatusText(status));
      std::unique_lock lock(waitMu_);
      waitCv_.wait_for(lock, options_.readErrorPause, [this] { return isClosed_.load(); });
      continue;
    }
    Println(INFO, "RecvRequest: ", ApiText(req));

    const std::string index = PeerIndex();
    // Requests addressed to another index get a notMine 500 stamped with this agent's index and
    // are not queued.
    if (req.id() != index) {
      Println(ERROR, "Received request is not for me: ", req.id() + ", me:" + index);
      Response notMine;
      notMine.set_id(index);
      notMine.mutable_notmine()->set_rspcode(500);
      stream->Write(notMine);
      continue;
    }

    ApiRequest body;
    // A 500 of the request's own kind is prepared in advance, so it can be written at once if the
    // queue refuses the body.
    Response refusal;
    refusal.set_id(index);
    switch (req.request_case()) {
      case Request::kCreation:
        Println(INFO, "CreationRequest: ", ApiText(req.creation()));
        body = req.creation();
        refusal.mutable_creation()->set_rspcode(500);
        break;
      case Request::kJoin:
        Println(INFO, "JoinRequest: ", ApiText(req.join()));
        body = req.join();
        refusal.mutable_join()->set_rspcode(500);
        break;
      case Request::kQuery:
        Println(INFO, "QueryRequest: ", ApiText(req.query()));
        body = req.query();
        refusal.mutable_query()->set_rspcode(500);
        break;
      case Request::kModification:
        Println(INFO, "ModificationRequest: ", ApiText(req.modification()));
        body = req.modification();
        refusal.mutable_modification()->set_rspcode(500);
        break;
      case Request::kSendData:
        Println(INFO, "SendDataRequest: ", ApiText(req.senddata()));
        body = req.senddata();
        refusal.mutable_senddata()->set_rspcode(500);
        break;
      case Request::kRemoval:
        Println(INFO, "RemovalRequest: ", ApiText(req.removal()));
        body = req.removal();
        refusal.mutable_removal()->set_rspcode(500);
        break;
      case Request::kLeave:
        Println(INFO, "LeaveRequest: ", ApiText(req.leave()));
        body = req.leave();
        refusal.mutable_leave()->set_rspcode(500);
        break;
      case Request::kSearchPeer:
        Println(INFO, "SearchPeerRequest: ", ApiText(req.searchpeer()));
        body = req.searchpeer();
        refusal.mutable_searchpeer()->set_rspcode(500);
        break;
      case Request::REQUEST_NOT_SET:
      default:
        Println(ERROR, "Received request is unknown: ", ApiText(req));
        // Requests of no known kind are logged and dropped without any response.
        continue;
    }
    // On refusal the application is answered with the prepared 500; the body is not retried.
    if (!recvChan_->TryPut(std::move(body))) {
      Println(ERROR, "recvChan is full or nil or closed or no receiver");
      stream->Write(refusal);
    }
  }
  // Closed: the call was cancelled; collect its status so the call ends.
  stream->FinishOnce();
}

// Identity report: the response id and peerIndex carry the current index, and peerid carries the
// full id.
void PbClient::SendPeerIndex(Stream& stream) {
  const std::string index = PeerIndex();
  Response r;
  r.set_id(index);
  auto* report = r.mutable_peerindex();
  report->set_peerid(peerId_);
  report->set_peerindex(index);
  stream.Write(r);
}

void PbClient::SendResponse(std::shared_ptr<Stream> stream) {
  SendPeerIndex(*stream);
  while (!isClosed_) {
    // Blocks until an element arrives; an empty result means the queue was closed, and the loop
    // ends.
    std::optional<ApiResponse> element = sendChan_->Take();
    if (!element || isClosed_) return;
    Println(INFO, "SendResponse: ", ApiText(*element));
    Response r;
    // The id is read before any index change below, so a response carries the index it was
    // requested under.
    r.set_id(PeerIndex());
    std::string newIndex;
    const bool known = std::visit(Overloaded{[](const std::monostate&) { return false; },
                                             [&](const navoApiProto::CreationResponse& b) {
                                               *r.mutable_creation() = b;
                                               // Only a 200 creation or join moves the index. With
                                               // index "p1" and a 200 creation for overlay "ov7",
                                               // the response goes out with id "p1" and the next
                                               // identity report carries "ov7".
                                               if (b.rspcode() == 200) newIndex = b.overlayid();
                                               return true;
                                             },
                                             [&](const navoApiProto::JoinResponse& b) {
                                               *r.mutable_join() = b;
                                               if (b.rspcode() == 200) newIndex = b.overlayid();
                                               return true;
                                             },
                                             [&](const navoApiProto::QueryResponse& b) {
                                               *r.mutable_query() = b;
                                               return true;
                                             },
                                             [&](const navoApiProto::ModificationResponse& b) {
                                               *r.mutable_modification() = b;
                                               return true;
                                             },
                                             [&](const navoApiProto::RemovalResponse& b) {
                                               *r.mutable_removal() = b;
                                               return true;
                                             },
                                             [&](const navoApiProto::LeaveResponse& b) {
                                               *r.mutable_leave() = b;
                                               return true;
                                             },
                                             [&](const navoApiProto::SearchPeerResponse& b) {
                                               *r.mutable_searchpeer() = b;
                                               return true;
                                             },
                                             [&](const navoApiProto::SendDataResponse& b) {
                                               *r.mutable_senddata() = b;
                                               return true;
                                             }},
                                  *element);
    // An empty element is logged and dropped, and no identity report follows it.
    if (!known) {
      Println(ERROR, "Failed to send response. Response : ", ApiText(*element));
      continue;
    }
    if (!newIndex.empty()) SetPeerIndex(newIndex);
    stream->Write(r);
    SendPeerIndex(*stream);
  }
}

// ---- notifications ----

navoApiProto::SessionChangeRequest PbClient::BuildSessionChange(const SessionChangeInfo& c) {
  // Each field present in the record sets its matching changed flag and its value; absent fields
  // leave both at their proto defaults.
  navoApiProto::SessionChangeRequest req;
  req.set_overlayid(c.OverlayId);
  if (c.Title) {
    req.set_titlechanged(true);
    req.set_title(*c.Title);
  }
  if (c.Description) {
    req.set_descriptionchanged(true);
    req.set_description(*c.Description);
  }
  if (c.OwnerId) {
    req.set_owneridchanged(true);
    req.set_ownerid(*c.OwnerId);
  }
  if (c.AccessKey) {
    req.set_accesskeychanged(true);
    req.set_accesskey(*c.AccessKey);
  }
  if (c.StartDateTime) {
    req.set_startdatetimechanged(true);
    req.set_startdatetime(*c.StartDateTime);
  }
  if (c.EndDateTime) {
    req.set_enddatetimechanged(true);
    req.set_enddatetime(*c.EndDateTime);
  }
  if (c.SourceList) {
    req.set_sourcelistchanged(true);
    for (const auto& s : *c.SourceList) req.add_sourcelist(s);
  }
  if (c.ChannelList) {
    req.set_channelsourcechanged(true);
    // Each channel carries its id; its source list is added only when the record has one.
    for (const auto& ch : *c.ChannelList) {
      auto* out = req.add_channellist();
      out->set_channelid(ch.ChannelId);
      if (ch.SourceList) {
        for (const auto& s : *ch.SourceList) out->add_sourcelist(s);
      }
    }
  }
  return req;
}

namespace {

// Makes one notification call: the application's ack, false when the call
// failed. `call` runs the stub method.
template <typename Rsp, typename Call>
bool Notify(const char* errorText, const char* falseText, Call&& call) {
  // Each call gets a fresh context, since a ClientContext serves only one call.
  grpc::ClientContext ctx;
  Rsp rsp;
  const grpc::Status status = call(ctx, rsp);
  if (!status.ok()) {
    Println(ERROR, errorText, StatusText(status));
    return false;
  }
  // A false ack is logged and returned like a failed call, so callers cannot tell the two apart.
  if (!rsp.ack()) Println(ERROR, falseText);
  return rsp.ack();
}

}  // namespace

bool PbClient::SessionTerminate(const std::string& overlayId, const std::string& peerId) {
  auto conn = getProtoClient();
  if (!conn) {
    Println(ERROR, "Could not get protoClient");
    return false;
  }
  navoApiProto::SessionTerminateRequest req;
  req.set_overlayid(overlayId);
  req.set_peerid(peerId);
  const bool ack = Notify<navoApiProto::SessionTerminateResponse>(
      "Could not send termination to API: ", "Termination Response is FALSE",
      [&](grpc::ClientContext& ctx, navoApiProto::SessionTerminateResponse& rsp) {
        return conn->stub->SessionTermination(&ctx, req, &rsp);
      });
  // Logged whatever the outcome of the call.
  Println(INFO, "PBClient SessionTerminate");
  return ack;
}

bool PbClient::PeerChange(const std::string& overlayId, const std::string& peerId,
                          const std::string& displayName, bool isLeave) {
  auto conn = getProtoClient();
  if (!conn) {
    Println(ERROR, "Could not get protoClient");
    return false;
  }
  navoApiProto::PeerChangeRequest req;
  req.set_overlayid(overlayId);
  req.set_peerid(peerId);
  req.set_displayname(displayName);
  req.set_isleave(isLeave);
  const bool ack = Notify<navoApiProto::PeerChangeResponse>(
      "Could not send peer change to API: ", "Peer Change Response is FALSE",
      [&](grpc::ClientContext& ctx, navoApiProto::PeerChangeResponse& rsp) {
        return conn->stub->PeerChange(&ctx, req, &rsp);
      });
  Println(WORK, "pbclinet - Send Peer Change ");
  return ack;
}

bool PbClient::SessionChange(const SessionChangeInfo* change) {
  auto conn = getProtoClient();
  if (!conn) {
    Println(ERROR, "Could not get protoClient");
    return false;
  }
  // The connection is fetched before this check, so a null or id-less record still opens the
  // connection if none exists yet.
  if (change == nullptr || change->OverlayId.empty()) {
    Println(ERROR, "SessionChangeInfo is nil or OverlayId is empty");
    return false;
  }
  const navoApiProto::SessionChangeRequest req = BuildSessionChange(*change);
  return Notify<navoApiProto::SessionChangeResponse>(
      "Could not send session change to API: ", "Session Change Response is FALSE",
      [&](grpc::ClientContext& ctx, navoApiProto::SessionChangeResponse& rsp) {
        return conn->stub->SessionChange(&ctx, req, &rsp);
      });
}

bool PbClient::Expulsion(const std::string& overlayId, const std::string& peerId) {
  auto conn = getProtoClient();
  if (!conn) {
    Println(ERROR, "Could not get protoClient");
    return false;
  }
  navoApiProto::ExpulsionRequest req;
  req.set_overlayid(overlayId);
  req.set_peerid(peerId);
  return Notify<navoApiProto::ExpulsionResponse>(
      "Could not send expulsion to API: ", "Expulsion Response is FALSE",
      [&](grpc::ClientContext& ctx, navoApiProto::ExpulsionResponse& rsp) {
        return conn->stub->Expulsion(&ctx, req, &rsp);
      });
}

bool PbClient::Data(const std::string& overlayId, const std::string& channelId,
                    const std::string& sendPeerId, const std::string& dataType,
                    const std::vector<std::uint8_t>& data) {
  auto conn = getProtoClient();
  if (!conn) {
    Println(ERROR, "Could not get protoClient");
    return false;
  }
  navoApiProto::DataRequest req;
  req.set_overlayid(overlayId);
  req.set_channelid(channelId);
  req.set_sendpeerid(sendPeerId);
  req.set_datatype(dataType);
  // The byte vector is copied into the proto bytes field as is.
  req.set_data(reinterpret_cast<const char*>(data.data()), data.size());
  return Notify<navoApiProto::DataResponse>(
      "Could not send data to API: ", "Data Response is FALSE",
      [&](grpc::ClientContext& ctx, navoApiProto::DataResponse& rsp) {
        return conn->stub->Data(&ctx, req, &rsp);
      });
}

void PbClient::Close() {
  // Set first, so every loop checks it before it waits again.
  isClosed_ = true;
  { std::lock_guard lock(waitMu_); }
  // The empty lock just above makes sure a heartbeat or read-error waiter has either seen the flag
  // or is already waiting when this notification is sent.
  waitCv_.notify_all();
  // Closing the queues wakes a blocked Take in SendResponse and in the request handler.
  recvChan_->Close();
  sendChan_->Close();
  std::shared_ptr<Stream> stream;
  std::shared_ptr<Conn> conn;
  {
    // Both pointers are taken under connMu_, so RecvRequest cannot register a stream after this
    // point.
    std::lock_guard lock(connMu_);
    stream = std::move(stream_);
    conn = std::move(conn_);
  }
  // The channel itself goes when the last call holding it ends.
  if (stream) stream->ctx.TryCancel();
}

}  // namespace navo
