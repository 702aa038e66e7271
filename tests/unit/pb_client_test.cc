// PbClient against an in-process application on loopback: the handshake,
// the heartbeat and its end of the process, the stream reader's filters, the
// response sender's index handling, and the notification calls.
#include "api/pb_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "api_test_server.h"
#include "support/records.h"
#include "support/task_runner.h"

// Under LeakSanitizer: the DNS library behind gRPC's resolver keeps a few
// bytes per resolved channel for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }

namespace navo {
namespace {

using namespace std::chrono_literals;
using navoApiProto::Request;
using navoApiProto::Response;
using test::ApiTestServer;

constexpr char kPeerId[] = "peerA;1700000000000000";

// The ApiTestServer starts listening when constructed, and SetUp only confirms it did. TearDown
// closes any client so its stream reader and heartbeat can end before the server is destroyed.
class PbClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.started()); }
  void TearDown() override {
    if (client_) client_->Close();
  }

  // Unless the test supplies one, endProcess is replaced by a counter, so a heartbeat failure is
  // observable instead of ending the test binary. The client is kept in client_ so TearDown can
  // close it.
  std::shared_ptr<PbClient> MakeClient(PbClient::Options options = {}) {
    if (!options.endProcess) options.endProcess = [this] { ++ended_; };
    client_ = PbClient::Create(server_.port(), "pi-1", kPeerId, options);
    return client_;
  }

  // Opens the stream and reads the first identity report.
  void StartStream() {
    auto client = client_;
    Go([client] { client->RecvRequest(); });
    ASSERT_TRUE(server_.WaitStream(5s));
    auto first = server_.Next();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->response_case(), Response::kPeerIndex);
  }

  // The id is the peer index the request is addressed to. The client compares it with its own
  // index to decide whether the request is its own.
  static Request Req(const std::string& id) {
    Request r;
    r.set_id(id);
    return r;
  }

  ApiTestServer server_;
  std::shared_ptr<PbClient> client_;
  std::atomic<int> ended_{0};
};

TEST_F(PbClientTest, ReadySendsTheIndexAndReturnsTheAnswer) {
  auto client = MakeClient();
  // Ready returns whatever the application answers, and each call sends the index it was given.
  EXPECT_TRUE(client->Ready("pi-1"));
  EXPECT_EQ(server_.readyIndex(), "pi-1");
  server_.readyAnswer = false;
  EXPECT_FALSE(client->Ready("pi-2"));
  EXPECT_EQ(server_.readyIndex(), "pi-2");
}

TEST_F(PbClientTest, ReadyFailsAtOnceWhenNobodyListens) {
  const int port = server_.port();
  server_.Shutdown();
  auto client = PbClient::Create(port, "pi-1", kPeerId);
  const auto start = std::chrono::steady_clock::now();
  // With the server shut down, Ready must fail within five seconds rather than wait for the
  // application to appear.
  EXPECT_FALSE(client->Ready("pi-1"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(PbClientTest, HeartbeatKeepsGoingWhileAnsweredTrue) {
  auto client = MakeClient({.heartbeatInterval = 50ms});
  Go([client] { client->Heartbeat(); });
  const auto end = std::chrono::steady_clock::now() + 5s;
  // Polls for up to five seconds; at a 50 ms interval, three heartbeats normally arrive in about
  // 150 ms.
  while (server_.heartbeats < 3 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(server_.heartbeats, 3);
  EXPECT_EQ(server_.lastHeartbeatDummy, 1);
  EXPECT_EQ(ended_, 0);
}

TEST_F(PbClientTest, HeartbeatAnsweredFalseEndsTheProcess) {
  server_.heartbeatAnswer = false;
  auto client = MakeClient({.heartbeatInterval = 50ms});
  std::promise<void> done;
  Go([client, &done] {
    client->Heartbeat();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ended_, 1);
  // A single false answer ends the process; the server saw exactly one heartbeat, so none was
  // retried.
  EXPECT_EQ(server_.heartbeats, 1);  // no miss is tolerated
}

TEST_F(PbClientTest, HeartbeatToAGoneApplicationEndsTheProcess) {
  auto client = MakeClient({.heartbeatInterval = 50ms});
  // Ready succeeds first, so the later failure comes from the application going away, not from
  // never being there.
  ASSERT_TRUE(client->Ready("pi-1"));
  server_.Shutdown();
  std::promise<void> done;
  Go([client, &done] {
    client->Heartbeat();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ended_, 1);
}

TEST_F(PbClientTest, CloseDuringTheWaitStopsTheHeartbeatWithoutACall) {
  server_.heartbeatAnswer = false;
  // With a 300 ms interval and Close after 50 ms, the close lands before the first heartbeat is
  // due. So the heartbeat waits before its first call, and ended_ stays 0 although the answer
  // would have been false.
  auto client = MakeClient({.heartbeatInterval = 300ms});
  std::promise<void> done;
  Go([client, &done] {
    client->Heartbeat();
    done.set_value();
  });
  std::this_thread::sleep_for(50ms);
  client->Close();
  ASSERT_EQ(done.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_EQ(server_.heartbeats, 0);
  EXPECT_EQ(ended_, 0);
}

TEST_F(PbClientTest, FirstStreamMessageIsTheIdentityReport) {
  auto client = MakeClient();
  Go([client] { client->RecvRequest(); });
  ASSERT_TRUE(server_.WaitStream(5s));
  auto first = server_.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id(), "pi-1");
  ASSERT_EQ(first->response_case(), Response::kPeerIndex);
  EXPECT_EQ(first->peerindex().peerid(), kPeerId);
  EXPECT_EQ(first->peerindex().peerindex(), "pi-1");
}

TEST_F(PbClientTest, RequestsForAnotherIndexGetNotMineAndKindlessOnesNothing) {
  MakeClient();
  ASSERT_NO_FATAL_FAILURE(StartStream());

  // Addressed to this peer but without a kind: dropped unanswered.
  ASSERT_TRUE(server_.Send(Req("pi-1")));
  // Addressed elsewhere, whatever it holds: notMine.
  Request other = Req("pi-2");
  // The creation field gives the request a kind, which still does not stop the notMine reply when
  // the index is another's.
  other.mutable_creation()->set_title("t");
  ASSERT_TRUE(server_.Send(other));

  auto r = server_.Next();
  ASSERT_TRUE(r);
  // The kindless request sent first produced nothing, so the notMine is the first reply. It
  // carries this peer's index pi-1, not the request's pi-2, and nothing else follows within 200
  // ms.
  EXPECT_EQ(r->response_case(), Response::kNotMine);  // nothing came before it
  EXPECT_EQ(r->notmine().rspcode(), 500);
  EXPECT_EQ(r->id(), "pi-1");
  EXPECT_FALSE(server_.Next(200ms));
}

TEST_F(PbClientTest, BusyHandlerRefusesWith500OfTheSameKind) {
  auto client = MakeClient();
  ASSERT_NO_FATAL_FAILURE(StartStream());

  // Nobody takes from the request queue: every request is refused.
  struct Case {
    // Captureless lambdas convert to these function pointers. `fill` sets one field to pick the
    // request's kind, and `code` reads the rspcode of the matching response kind.
    void (*fill)(Request&);
    Response::ResponseCase kind;
    int (*code)(const Response&);
  };
  const Case cases[] = {
      {[](Request& r) { r.mutable_creation()->set_title("t"); }, Response::kCreation,
       [](const Response& r) { return r.creation().rspcode(); }},
      {[](Request& r) { r.mutable_query()->set_title("t"); }, Response::kQuery,
       [](const Response& r) { return r.query().rspcode(); }},
      {[](Request& r) { r.mutable_join()->set_overlayid("o"); }, Response::kJoin,
       [](const Response& r) { return r.join().rspcode(); }},
      {[](Request& r) { r.mutable_modification()->set_overlayid("o"); }, Response::kModification,
       [](const Response& r) { return r.modification().rspcode(); }},
      {[](Request& r) { r.mutable_removal()->set_overlayid("o"); }, Response::kRemoval,
       [](const Response& r) { return r.removal().rspcode(); }},
      {[](Request& r) { r.mutable_leave()->set_overlayid("o"); }, Response::kLeave,
       [](const Response& r) { return r.leave().rspcode(); }},
      {[](Request& r) { r.mutable_searchpeer()->set_overlayid("o"); }, Response::kSearchPeer,
       [](const Response& r) { return r.searchpeer().rspcode(); }},
      {[](Request& r) { r.mutable_senddata()->set_data("x"); }, Response::kSendData,
       [](const Response& r) { return r.senddata().rspcode(); }},
  };
  // With no handler taking requests, each one is answered at once with a 500 of its own kind,
  // stamped with this peer's index.
  for (const auto& c : cases) {
    Request req = Req("pi-1");
    c.fill(req);
    ASSERT_TRUE(server_.Send(req));
    auto r = server_.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->response_case(), c.kind);
    EXPECT_EQ(c.code(*r), 500);
    EXPECT_EQ(r->id(), "pi-1");
  }
}

TEST_F(PbClientTest, SecondRequestWhileTheFirstRunsIsRefusedFirst) {
  auto client = MakeClient();
  ASSERT_NO_FATAL_FAILURE(StartStream());

  // The handler takes the first request and works on it. Requests are offered
  // without waiting, so resend until the handler is waiting for one.
  std::promise<ApiRequest> taken;
  auto fut = taken.get_future();
  auto recv = client->RecvChan();
  // Joined on every way out of the test; the take gives up after a while.
  std::jthread handler([&taken, recv] {
    std::optional<ApiRequest> got;
    recv->TakeFor(10s, got);
    taken.set_value(got.value_or(std::monostate{}));
  });
  bool handed = false;
  for (int attempt = 0; attempt < 50 && !handed; ++attempt) {
    Request q = Req("pi-1");
    q.mutable_query()->set_title("first");
    ASSERT_TRUE(server_.Send(q));
    // If the handler took the request within 200 ms the loop ends. Otherwise the request was
    // offered while nobody waited and must have been refused, and that refusal is read so the
    // queue of replies stays in step.
    if (fut.wait_for(200ms) == std::future_status::ready) {
      handed = true;
      break;
    }
    auto refused = server_.Next();
    ASSERT_TRUE(refused);
    ASSERT_EQ(refused->response_case(), Response::kQuery);
    ASSERT_EQ(refused->query().rspcode(), 500);
  }
  ASSERT_TRUE(handed) << "the first request never reached the handler";
  const ApiRequest body = fut.get();
  ASSERT_TRUE(std::holds_alternative<navoApiProto::QueryRequest>(body));
  EXPECT_EQ(std::get<navoApiProto::QueryRequest>(body).title(), "first");

  Request second = Req("pi-1");
  second.mutable_senddata()->set_data("x");
  // The handler still holds the first request, so this second one, of a different kind, is refused
  // with a 500 of its own kind.
  ASSERT_TRUE(server_.Send(second));
  auto refusal = server_.Next();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->response_case(), Response::kSendData);
  EXPECT_EQ(refusal->senddata().rspcode(), 500);

  navoApiProto::QueryResponse answer;
  answer.set_rspcode(200);
  ASSERT_TRUE(client->SendChan()->Put(answer));
  auto real = server_.Next();
  ASSERT_TRUE(real);
  EXPECT_EQ(real->response_case(), Response::kQuery);
  EXPECT_EQ(real->query().rspcode(), 200);
  // Every answer written for the application is followed by a fresh identity report, here with the
  // index unchanged.
  auto report = server_.Next();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->response_case(), Response::kPeerIndex);
  EXPECT_EQ(report->peerindex().peerindex(), "pi-1");
}

TEST_F(PbClientTest, SuccessfulCreationOrJoinMovesTheIndexToTheOverlayId) {
  auto client = MakeClient();
  ASSERT_NO_FATAL_FAILURE(StartStream());
  auto send = client->SendChan();

  // Answers that are not 200 leave the index alone.
  navoApiProto::CreationResponse failed;
  failed.set_rspcode(500);
  failed.set_overlayid("ov-x");
  ASSERT_TRUE(send->Put(failed));
  navoApiProto::JoinResponse refused;
  refused.set_rspcode(403);
  refused.set_overlayid("ov-y");
  ASSERT_TRUE(send->Put(refused));
  // Two answers each followed by an identity report make four messages, all stamped pi-1, because
  // neither code was 200.
  for (int i = 0; i < 4; ++i) {
    auto r = server_.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id(), "pi-1");
    if (r->response_case() == Response::kPeerIndex) {
      EXPECT_EQ(r->peerindex().peerindex(), "pi-1");
    }
  }

  navoApiProto::CreationResponse created;
  created.set_rspcode(200);
  created.set_overlayid("ov-1");
  ASSERT_TRUE(send->Put(created));
  auto rsp = server_.Next();
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->response_case(), Response::kCreation);
  // Only a 200 creation or join moves the index, and the answer itself is stamped before the move.
  // The report that follows carries the new index as both its id and its peerindex.
  EXPECT_EQ(rsp->id(), "pi-1");  // stamped before the change
  auto report = server_.Next();
  ASSERT_TRUE(report);
  ASSERT_EQ(report->response_case(), Response::kPeerIndex);
  EXPECT_EQ(report->id(), "ov-1");
  EXPECT_EQ(report->peerindex().peerindex(), "ov-1");
  EXPECT_EQ(report->peerindex().peerid(), kPeerId);
  EXPECT_EQ(client->PeerIndex(), "ov-1");

  // The old index is no longer this peer's.
  Request old = Req("pi-1");
  old.mutable_query()->set_title("t");
  ASSERT_TRUE(server_.Send(old));
  // After the move, a request to the old index is answered notMine, stamped with the new index
  // ov-1.
  auto notMine = server_.Next();
  ASSERT_TRUE(notMine);
  EXPECT_EQ(notMine->response_case(), Response::kNotMine);
  EXPECT_EQ(notMine->id(), "ov-1");

  navoApiProto::JoinResponse joined;
  joined.set_rspcode(200);
  joined.set_overlayid("ov-2");
  ASSERT_TRUE(send->Put(joined));
  rsp = server_.Next();
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->id(), "ov-1");
  report = server_.Next();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->peerindex().peerindex(), "ov-2");
}

TEST_F(PbClientTest, AnElementOfNoKnownKindIsNotWritten) {
  auto client = MakeClient();
  ASSERT_NO_FATAL_FAILURE(StartStream());
  // The put itself succeeds, but nothing is written for std::monostate. The next message the
  // server sees is the leave response.
  ASSERT_TRUE(client->SendChan()->Put(std::monostate{}));
  navoApiProto::LeaveResponse leave;
  leave.set_rspcode(401);
  ASSERT_TRUE(client->SendChan()->Put(leave));
  auto r = server_.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->response_case(), Response::kLeave);
}

TEST_F(PbClientTest, StreamEndedByTheApplicationStopsTheReader) {
  auto client = MakeClient();
  std::promise<void> done;
  Go([client, &done] {
    client->RecvRequest();
    done.set_value();
  });
  ASSERT_TRUE(server_.WaitStream(5s));
  ASSERT_TRUE(server_.Next());  // identity report
  server_.EndStream();
  // The client only notices the closed stream when it next writes, and the notMine reply to this
  // request is that write.
  ASSERT_TRUE(server_.Send(Req("elsewhere")));  // its notMine lets the server see the end
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  // A stream the application ends stops the reader but does not close the client.
  EXPECT_FALSE(client->IsClosed());
}

TEST_F(PbClientTest, CloseEndsTheReaderAndLaterCallsFail) {
  auto client = MakeClient();
  std::promise<void> done;
  Go([client, &done] {
    client->RecvRequest();
    done.set_value();
  });
  ASSERT_TRUE(server_.WaitStream(5s));
  client->Close();
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  // After Close, notification and Ready calls fail without reaching the server, as the zero
  // notification count shows.
  EXPECT_FALSE(client->Data("o", "c", "s", "data", {1}));
  EXPECT_FALSE(client->Ready("pi-1"));
  EXPECT_EQ(server_.notifications, 0);
}

TEST_F(PbClientTest, NotificationsCarryTheirFields) {
  auto client = MakeClient();
  // The bytes include a zero and 0xff. The expected string is built with an explicit length of 4
  // because a C string would stop at the leading zero.
  const std::vector<std::uint8_t> bytes{0, 'h', 'i', 0xff};
  EXPECT_TRUE(client->Data("ov", "chan", "sender;1", "data-cache", bytes));
  EXPECT_TRUE(client->PeerChange("ov", "peerB;2", "Bee", true));
  EXPECT_TRUE(client->Expulsion("ov", "peerA"));
  EXPECT_TRUE(client->SessionTerminate("ov", "peerA"));

  auto data = server_.data();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].overlayid(), "ov");
  EXPECT_EQ(data[0].channelid(), "chan");
  EXPECT_EQ(data[0].sendpeerid(), "sender;1");
  EXPECT_EQ(data[0].datatype(), "data-cache");
  EXPECT_EQ(data[0].data(), std::string("\0hi\xff", 4));
  auto peers = server_.peerChanges();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].peerid(), "peerB;2");
  EXPECT_EQ(peers[0].displayname(), "Bee");
  EXPECT_TRUE(peers[0].isleave());
  ASSERT_EQ(server_.expulsions().size(), 1u);
  EXPECT_EQ(server_.expulsions()[0].peerid(), "peerA");
  ASSERT_EQ(server_.terminations().size(), 1u);
  EXPECT_EQ(server_.terminations()[0].overlayid(), "ov");

  // With the application acknowledging false, the notification calls return false.
  server_.ackAnswer = false;
  EXPECT_FALSE(client->Data("ov", "chan", "s", "data", bytes));
  EXPECT_FALSE(client->Expulsion("ov", "peerA"));
}

TEST_F(PbClientTest, SessionChangeFlagsFollowPresence) {
  auto client = MakeClient();
  SessionChangeInfo change;
  change.OverlayId = "ov";
  // Each field of the record that is present sets its changed flag, even when empty like this
  // title. Fields left absent keep their flags false.
  change.Title = "";  // present though empty
  change.OwnerId = "peerB";
  change.SourceList = StringList{"a", "b"};
  change.ChannelList = std::vector<SessionChangeInfoChannel>{{"c1", StringList{"x"}}, {"c2", {}}};
  ASSERT_TRUE(client->SessionChange(&change));

  auto seen = server_.sessionChanges();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.overlayid(), "ov");
  EXPECT_TRUE(r.titlechanged());
  EXPECT_EQ(r.title(), "");
  EXPECT_FALSE(r.descriptionchanged());
  EXPECT_TRUE(r.owneridchanged());
  EXPECT_EQ(r.ownerid(), "peerB");
  EXPECT_FALSE(r.accesskeychanged());
  EXPECT_FALSE(r.startdatetimechanged());
  EXPECT_FALSE(r.enddatetimechanged());
  EXPECT_TRUE(r.sourcelistchanged());
  EXPECT_EQ(r.sourcelist_size(), 2);
  EXPECT_TRUE(r.channelsourcechanged());
  ASSERT_EQ(r.channellist_size(), 2);
  EXPECT_EQ(r.channellist(0).channelid(), "c1");
  EXPECT_EQ(r.channellist(0).sourcelist_size(), 1);
  EXPECT_EQ(r.channellist(1).sourcelist_size(), 0);

  // No record or no overlay id: no call.
  EXPECT_FALSE(client->SessionChange(nullptr));
  SessionChangeInfo noId;
  noId.Title = "t";
  EXPECT_FALSE(client->SessionChange(&noId));
  EXPECT_EQ(server_.sessionChanges().size(), 1u);
}

TEST(ApiTextTest, SecretsAreMaskedAndLongBytesShortened) {
  navoApiProto::Request req;
  req.mutable_join()->set_accesskey("s3cret-key");
  req.mutable_join()->set_overlayid("ov");
  const std::string text = ApiText(req);
  EXPECT_EQ(text.find("s3cret-key"), std::string::npos);
  EXPECT_NE(text.find("ov"), std::string::npos);

  navoApiProto::SendDataRequest data;
  // A 1000-byte payload is shown as a short text naming its size rather than the bytes themselves.
  data.set_data(std::string(1000, 'z'));
  const std::string shown = ApiText(data);
  EXPECT_LT(shown.size(), 200u);
  EXPECT_NE(shown.find("1000 bytes"), std::string::npos);
}

// The forced end kills the process and its descendants, and nothing else of
// the process group (the test itself survives).
TEST(KillOwnProcessTreeTest, EndsTheProcessAndItsChildrenOnly) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // The forked "agent" stands for the process that calls KillOwnProcessTree. Its child and
  // grandchild report their pids through the pipe, and the parent test process checks afterwards
  // that all three are gone.
  const pid_t agent = fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    // The "agent": one child and one grandchild, then the forced end.
    close(pipefd[0]);
    const pid_t child = fork();
    if (child == 0) {
      const pid_t grandchild = fork();
      if (grandchild == 0) {
        while (true) pause();
      }
      // Forked children leave with _exit, so gtest and atexit handlers copied from the test
      // process never run in them. Exit code 3 marks a failed pipe write.
      if (write(pipefd[1], &grandchild, sizeof grandchild) != sizeof grandchild) _exit(3);
      while (true) pause();
    }
    if (write(pipefd[1], &child, sizeof child) != sizeof child) _exit(3);
    // Wait until the grandchild exists before ending the tree.
    usleep(200 * 1000);
    // _exit(2) below only runs if KillOwnProcessTree returns. The test expects the agent to die by
    // SIGKILL instead.
    std::string error;
    KillOwnProcessTree(error);
    _exit(2);
  }
  // The two pids arrive in whichever order the child and the agent write them; both must be gone,
  // so the order does not matter.
  close(pipefd[1]);
  pid_t pids[2] = {0, 0};
  ASSERT_EQ(read(pipefd[0], &pids[0], sizeof(pid_t)), static_cast<ssize_t>(sizeof(pid_t)));
  ASSERT_EQ(read(pipefd[0], &pids[1], sizeof(pid_t)), static_cast<ssize_t>(sizeof(pid_t)));
  close(pipefd[0]);

  int status = 0;
  // waitpid reaps the agent directly; WIFSIGNALED with SIGKILL shows the forced end reached the
  // agent itself.
  ASSERT_EQ(waitpid(agent, &status, 0), agent);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  // The descendants are gone (or zombies waiting for a reaper).
  auto gone = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name in /proc/<pid>/stat is in parentheses and may itself contain ")". So the
    // last ")" is used, and the state letter sits two characters after it. A missing stat file
    // means the pid is already gone, and "Z" means a zombie.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
  };
  for (pid_t pid : pids) {
    bool done = false;
    // Polls up to 200 times at 10 ms, about two seconds per pid.
    for (int i = 0; i < 200 && !done; ++i) {
      done = gone(pid);
      if (!done) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(done) << "process " << pid << " survived";
    // A survivor is killed here so a failed test does not leave processes behind.
    if (!done) kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace navo
