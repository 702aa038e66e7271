// The WebRTC transport layer: two connections on 127.0.0.1 in one process
// (signaling handed over directly), and one against a remote peer in a child
// process for the death of a remote.
#include "links/transport/transport.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "links/transport/data_channel.h"
#include "links/transport/peer_connection.h"
#include "support/json.h"
#include "support/logger.h"

namespace navo::transport {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Host candidates come only from the local IPv4 loopback address; the test below expects this to
// yield a single UDP host candidate per side.
const IceSettings kLoopback{"", {"127.0.0.1"}};

// Byte i is (seed + 31·i) mod 256. With seed 1 this gives 1, 32, 63, 94, and so on. Because 31 is
// odd, the sequence repeats only every 256 bytes, so a reordered or shifted chunk shows up as a
// mismatch.
Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31);
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Everything one side of a link reports, with waits on it.
class Recorder {
 public:
  // One delivered message, kept with the text/binary flag it arrived with so tests can check the
  // kind as well as the bytes.
  struct Message {
    Bytes data;
    bool binary;
  };

  // The candidate sink is passed in because candidates must go to the other side's relay. State
  // changes and arriving channels are recorded here.
  PeerConnection::Callbacks ConnectionCallbacks(
      std::function<void(const std::string&)> candidates) {
    PeerConnection::Callbacks cb;
    cb.on_local_candidate = std::move(candidates);
    // The extra hook runs after Add has released mu_. A hook that calls back into the connection
    // (such as Close) therefore does not hold the recorder lock while doing so.
    cb.on_state_change = [this](const std::string& state) {
      Add([&] { states_.push_back(state); });
      if (on_state_extra) on_state_extra(state);
    };
    // Callbacks are set before the channel is published. Any message that arrives right after the
    // channel is announced then reaches this recorder.
    cb.on_data_channel = [this](std::shared_ptr<DataChannel> channel) {
      channel->SetCallbacks(ChannelCallbacks());
      Add([&] { channel_ = channel; });
    };
    return cb;
  }

  // Shared by the offerer's own channel and the channel the answerer receives. Both sides count
  // opens, messages and closes the same way.
  DataChannel::Callbacks ChannelCallbacks() {
    DataChannel::Callbacks cb;
    cb.on_open = [this] { Add([&] { ++opens_; }); };
    cb.on_message = [this](Bytes data, bool binary) {
      Add([&] { messages_.push_back({std::move(data), binary}); });
    };
    cb.on_close = [this] {
      Add([&] { ++closes_; });
      if (on_close_extra) on_close_extra();
    };
    return cb;
  }

  // The predicate is checked under mu_, and every change goes through Add, which notifies.
  // Predicates can therefore read the fields directly. Returns false if the timeout passes first.
  bool WaitFor(std::function<bool()> done, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done(); });
  }
  bool WaitOpen() {
    return WaitFor([&] { return opens_ > 0; });
  }
  bool WaitState(const std::string& state, std::chrono::milliseconds timeout = 10s) {
    // Only the latest state counts, so a state that was reached and then left does not satisfy the
    // wait.
    return WaitFor([&] { return !states_.empty() && states_.back() == state; }, timeout);
  }
  bool WaitMessages(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    return WaitFor([&] { return messages_.size() >= n; }, timeout);
  }
  bool WaitClose() {
    return WaitFor([&] { return closes_ > 0; });
  }

  std::shared_ptr<DataChannel> Channel() {
    std::lock_guard lock(mu_);
    return channel_;
  }
  // Used for the offerer, whose channel is created locally and never passes through
  // on_data_channel.
  void SetChannel(std::shared_ptr<DataChannel> channel) {
    Add([&] { channel_ = std::move(channel); });
  }
  std::vector<Message> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<std::string> States() {
    std::lock_guard lock(mu_);
    return states_;
  }
  int Opens() {
    std::lock_guard lock(mu_);
    return opens_;
  }
  int Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

  // Optional hooks that run on the callback thread after the event has been recorded.
  std::function<void()> on_close_extra;
  std::function<void(const std::string&)> on_state_extra;

 private:
  // Every mutation goes through here so that waiters in WaitFor are woken under the same lock that
  // guards the data.
  void Add(const std::function<void()>& change) {
    std::lock_guard lock(mu_);
    change();
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> states_;
  std::vector<Message> messages_;
  std::shared_ptr<DataChannel> channel_;
  int opens_ = 0;
  int closes_ = 0;
};

// Hands candidates to a connection that may not exist yet, in order.
class CandidateRelay {
 public:
  // Candidates that arrive before Attach are queued in held_. After Attach they are added
  // directly, and each failure text is collected. seen_ counts both cases.
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& candidate) {
      std::lock_guard lock(mu_);
      ++seen_;
      if (target_ == nullptr) {
        held_.push_back(candidate);
        cv_.notify_all();
        return;
      }
      std::string error;
      if (!target_->AddRemoteCandidate(candidate, error)) errors_.push_back(error);
      cv_.notify_all();
    };
  }
  // Held candidates are replayed in arrival order under the lock. A candidate that arrives
  // concurrently through the sink cannot overtake them.
  void Attach(PeerConnection* target) {
    std::lock_guard lock(mu_);
    target_ = target;
    for (const auto& candidate : held_) {
      std::string error;
      if (!target_->AddRemoteCandidate(candidate, error)) errors_.push_back(error);
    }
    held_.clear();
  }
  // After Detach, new candidates are held again instead of being handed to a connection that may
  // be gone.
  void Detach() {
    std::lock_guard lock(mu_);
    target_ = nullptr;
  }
  int Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits up to 10 s until at least n candidates have passed through the sink, whether held or
  // delivered.
  bool WaitSeen(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return seen_ >= n; });
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  PeerConnection* target_ = nullptr;
  std::vector<std::string> held_;
  std::vector<std::string> errors_;
  int seen_ = 0;
};

// Two connections in this process, the offerer with a channel "data".
struct Link {
  Recorder offer_side;
  Recorder answer_side;
  CandidateRelay to_answerer;  // offerer's candidates
  CandidateRelay to_offerer;   // answerer's candidates
  std::unique_ptr<PeerConnection> offerer;
  std::unique_ptr<PeerConnection> answerer;
  std::shared_ptr<DataChannel> offer_channel;
  std::string offer;
  std::string answer;
  bool return_candidates = true;  // the answerer's candidates reach the offerer

  // The body runs before the members are destroyed. The connections (declared last, destroyed
  // first) therefore cannot hand late candidates to the other, already destroyed connection.
  ~Link() {
    to_answerer.Detach();
    to_offerer.Detach();
  }

  // Makes both connections and the offer; the answerer is attached to the
  // offerer's candidates at once, so candidates reach it before the offer.
  void Start(const std::string& name = "link") {
    std::string error;
    // Each side's candidates feed the relay toward the other side. The offerer's go to
    // to_answerer.
    offerer = PeerConnection::Create(kLoopback, offer_side.ConnectionCallbacks(to_answerer.Sink()),
                                     name + "-a", error);
    ASSERT_TRUE(offerer) << error;
    answerer = PeerConnection::Create(kLoopback, answer_side.ConnectionCallbacks(to_offerer.Sink()),
                                      name + "-b", error);
    ASSERT_TRUE(answerer) << error;
    // The channel must exist before CreateOffer. The test further down shows that creating one
    // after the offer fails.
    offer_channel = offerer->CreateDataChannel("data", offer_side.ChannelCallbacks(), error);
    ASSERT_TRUE(offer_channel) << error;
    offer_side.SetChannel(offer_channel);
    // The answerer is attached before it has any remote description, so the offerer's early
    // candidates reach it ahead of the offer.
    to_answerer.Attach(answerer.get());
    ASSERT_TRUE(offerer->CreateOffer(offer, error)) << error;
  }

  // The answer path, with a chance to rewrite the answer the offerer gets.
  void Answer(const std::function<std::string(std::string)>& rewrite = nullptr) {
    std::string error;
    ASSERT_TRUE(answerer->SetRemoteDescription("offer", offer, error)) << error;
    ASSERT_TRUE(answerer->CreateAnswer(answer, error)) << error;
    ASSERT_TRUE(answerer->SetLocalDescription("answer", answer, error)) << error;
    // The answerer keeps its own answer unchanged; only the copy given to the offerer can be
    // rewritten.
    std::string delivered = rewrite ? rewrite(answer) : answer;
    ASSERT_TRUE(offerer->SetRemoteDescription("answer", delivered, error)) << error;
    // When false, to_offerer is never attached, so the answerer's candidates stay held and the
    // offerer never learns any.
    if (return_candidates) to_offerer.Attach(offerer.get());
  }

  void Open(const std::string& name = "link") {
    ASSERT_NO_FATAL_FAILURE(Start(name));
    // Some of the offerer's candidates reach the answerer before its remote
    // description.
    ASSERT_TRUE(to_answerer.WaitSeen(1));
    ASSERT_NO_FATAL_FAILURE(Answer());
    ASSERT_TRUE(offer_side.WaitOpen());
    ASSERT_TRUE(answer_side.WaitOpen());
  }
};

TEST(TransportTest, ChannelOpensAndCarriesMessagesBothWaysInOrder) {
  Link link;
  ASSERT_NO_FATAL_FAILURE(link.Open());
  EXPECT_TRUE(link.to_answerer.Errors().empty());
  EXPECT_TRUE(link.to_offerer.Errors().empty());
  EXPECT_TRUE(link.offer_side.WaitState("connected"));
  EXPECT_TRUE(link.answer_side.WaitState("connected"));
  EXPECT_EQ(link.offerer->State(), "connected");
  EXPECT_EQ(link.answerer->State(), "connected");

  auto a = link.offer_channel;
  auto b = link.answer_side.Channel();
  ASSERT_TRUE(b);
  EXPECT_EQ(a->Label(), "data");
  EXPECT_EQ(b->Label(), "data");
  EXPECT_EQ(a->ReadyState(), "open");
  EXPECT_EQ(b->ReadyState(), "open");
  EXPECT_GE(a->Id(), 0);
  // The same SCTP stream id on both sides confirms that the announced channel is the one the
  // offerer created.
  EXPECT_EQ(a->Id(), b->Id());

  // Sizes from empty to the largest allowed, both kinds, both directions.
  const std::size_t max = a->MaxMessageSize();
  std::vector<std::pair<Bytes, bool>> sent;
  for (int i = 0; i < 300; ++i) {
    // Example: i=3 gives 2991 bytes and i=7 gives max. Since 997 and 3000 share no factor, size 0
    // occurs only at i=0. That index is a text message, whose bytes come from "text 0", so no
    // empty message is sent.
    std::size_t size = i % 50 == 7 ? max : static_cast<std::size_t>((i * 997) % 3000);
    // Every fifth message (i = 0, 5, 10, ...) is text. Its bytes are the string, and the computed
    // size is ignored.
    bool binary = i % 5 != 0;
    Bytes data =
        binary ? Pattern(size, static_cast<std::uint8_t>(i)) : Text("text " + std::to_string(i));
    sent.emplace_back(std::move(data), binary);
  }
  std::string error;
  // Sends alternate direction. Each side must still receive the other's sequence in exactly the
  // order it was sent.
  for (const auto& [data, binary] : sent) {
    ASSERT_TRUE(a->Send(data, binary, error)) << error;
    ASSERT_TRUE(b->Send(data, binary, error)) << error;
  }
  ASSERT_TRUE(link.answer_side.WaitMessages(sent.size()));
  ASSERT_TRUE(link.offer_side.WaitMessages(sent.size()));
  // The comparison is by index, so a lost, duplicated or reordered message fails at the first
  // index where it appears.
  for (Recorder* side : {&link.answer_side, &link.offer_side}) {
    auto got = side->Messages();
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].binary, sent[i].second) << i;
      ASSERT_EQ(got[i].data, sent[i].first) << "message " << i;
    }
  }
}

// The offerer's only candidate reaches the answerer before the offer, and
// the offerer learns nothing back: the link can form only if the early
// candidate was kept.
TEST(TransportTest, CandidatesThatArriveBeforeTheRemoteDescriptionAreKept) {
  Link link;
  // The offerer never receives the answerer's candidates. Connectivity can only come from the
  // answerer using the one offerer candidate it received before its remote description.
  link.return_candidates = false;
  ASSERT_NO_FATAL_FAILURE(link.Start());
  ASSERT_TRUE(link.to_answerer.WaitSeen(1));
  ASSERT_NO_FATAL_FAILURE(link.Answer());
  EXPECT_TRUE(link.offer_side.WaitOpen());
  EXPECT_TRUE(link.answer_side.WaitOpen());
  EXPECT_EQ(link.to_answerer.Seen(), 1) << "one UDP host candidate on 127.0.0.1";
  EXPECT_TRUE(link.to_answerer.Errors().empty());
}

TEST(TransportTest, SendsItCannotDeliverAreRefused) {
  Link link;
  ASSERT_NO_FATAL_FAILURE(link.Start());
  std::string error;
  // Before the channel is open (the stack would crash on such a send).
  EXPECT_EQ(link.offer_channel->ReadyState(), "connecting");
  EXPECT_EQ(link.offer_channel->Id(), -1);
  EXPECT_FALSE(link.offer_channel->Send(Pattern(10, 1), true, error));
  EXPECT_NE(error.find("not open"), std::string::npos) << error;
  ASSERT_TRUE(link.to_answerer.WaitSeen(1));
  ASSERT_NO_FATAL_FAILURE(link.Answer());
  ASSERT_TRUE(link.offer_side.WaitOpen());
  ASSERT_TRUE(link.answer_side.WaitOpen());

  auto a = link.offer_channel;
  const std::size_t max = a->MaxMessageSize();
  // With the default answer, the limit is the 65536 cap.
  EXPECT_EQ(max, 65536u);
  error.clear();
  EXPECT_FALSE(a->Send(Pattern(max + 1, 2), true, error));
  EXPECT_NE(error.find("exceeds"), std::string::npos) << error;
  // Empty messages fail the whole link in the stack.
  for (bool binary : {true, false}) {
    error.clear();
    EXPECT_FALSE(a->Send(Bytes{}, binary, error));
    EXPECT_FALSE(error.empty());
  }
  // A text message containing a NUL byte must also be refused.
  EXPECT_FALSE(a->Send(Bytes{'a', 0, 'b'}, false, error)) << "text with a NUL";
  // What was refused never arrives; what was accepted arrives whole, and the
  // link is unharmed.
  ASSERT_TRUE(a->Send(Pattern(max, 3), true, error)) << error;
  ASSERT_TRUE(a->Send(Text("last"), false, error)) << error;
  ASSERT_TRUE(link.answer_side.WaitMessages(2));
  // This gives any message that was refused but still sent time to arrive. The exact count of 2
  // below would then fail.
  std::this_thread::sleep_for(100ms);
  auto got = link.answer_side.Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, Pattern(max, 3));
  EXPECT_EQ(got[1].data, Text("last"));
  EXPECT_FALSE(got[1].binary);
  EXPECT_EQ(link.offerer->State(), "connected");
}

// The limit follows the remote side's a=max-message-size, capped at 65536:
// larger messages would reach the remote application in pieces.
TEST(TransportTest, MaxMessageSizeFollowsTheRemoteAnnouncement) {
  struct Case {
    const char* announced;  // nullptr: attribute removed
    std::size_t expected;
  };
  // Each case uses a fresh Link. A missing attribute and an announcement of 0 both fall back to
  // 65536, and 1000000 is capped to 65536.
  for (const Case& c :
       {Case{nullptr, 65536}, Case{"16384", 16384}, Case{"1000000", 65536}, Case{"0", 65536}}) {
    SCOPED_TRACE(c.announced ? c.announced : "none");
    Link link;
    ASSERT_NO_FATAL_FAILURE(link.Start());
    // The rewrite below depends on the offer, and thus the answer, carrying exactly this attribute
    // line.
    ASSERT_NE(link.offer.find("a=max-message-size:65536"), std::string::npos) << link.offer;
    ASSERT_NO_FATAL_FAILURE(link.Answer([&](std::string answer) {
      // Only the answer delivered to the offerer is altered, so only the offerer's limit should
      // follow the rewritten value.
      const std::string attribute = "a=max-message-size:65536\r\n";
      std::size_t at = answer.find(attribute);
      EXPECT_NE(at, std::string::npos) << answer;
      if (at == std::string::npos) return answer;
      std::string replacement =
          c.announced ? std::string("a=max-message-size:") + c.announced + "\r\n" : "";
      return answer.replace(at, attribute.size(), replacement);
    }));
    ASSERT_TRUE(link.offer_side.WaitOpen());
    ASSERT_TRUE(link.answer_side.WaitOpen());
    auto a = link.offer_channel;
    EXPECT_EQ(a->MaxMessageSize(), c.expected);
    std::string error;
    // One byte over the limit is refused, while a message of exactly the limit is sent and arrives
    // intact.
    EXPECT_FALSE(a->Send(Pattern(c.expected + 1, 4), true, error));
    ASSERT_TRUE(a->Send(Pattern(c.expected, 5), true, error)) << error;
    ASSERT_TRUE(link.answer_side.WaitMessages(1));
    EXPECT_EQ(link.answer_side.Messages()[0].data, Pattern(c.expected, 5));
  }
}

TEST(TransportTest, BadDescriptionsAndCandidatesAreRefusedWithoutHarm) {
  std::string error;
  // The first entry has an unparsable host address. The second has an http URL in the first field.
  // Creation must fail with a message for both.
  for (const IceSettings& bad :
       {IceSettings{"", {"not an address"}}, IceSettings{"http://127.0.0.1:3478", {"127.0.0.1"}}}) {
    error.clear();
    EXPECT_FALSE(PeerConnection::Create(bad, {}, "bad settings", error));
    EXPECT_FALSE(error.empty());
  }
  std::string offer;
  {
    // The source connection only supplies a valid offer. It is destroyed when the block ends, and
    // only the text is kept.
    auto source = PeerConnection::Create(kLoopback, {}, "source", error);
    ASSERT_TRUE(source) << error;
    ASSERT_TRUE(source->CreateDataChannel("data", {}, error)) << error;
    ASSERT_TRUE(source->CreateOffer(offer, error)) << error;
  }
  // Drops every CRLF-terminated line that starts with prefix and keeps all other lines with their
  // line endings. A last line without CRLF is kept up to the end of the text.
  auto without = [&](const std::string& prefix) {
    std::string out;
    std::size_t pos = 0;
    while (pos < offer.size()) {
      std::size_t end = offer.find("\r\n", pos);
      end = end == std::string::npos ? offer.size() : end + 2;
      if (offer.compare(pos, prefix.size(), prefix) != 0) out += offer.substr(pos, end - pos);
      pos = end;
    }
    return out;
  };
  struct Case {
    const char* what;
    std::string type;
    std::string sdp;
  };
  // "a=ice-" removes every line that starts that way, which includes the ufrag and pwd credential
  // lines.
  const std::vector<Case> cases = {
      {"empty", "offer", ""},
      {"not sdp", "offer", "garbage"},
      {"no media", "offer", "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"},
      {"truncated", "offer", offer.substr(0, offer.size() / 3)},
      {"no fingerprint", "offer", without("a=fingerprint")},
      {"no ice credentials", "offer", without("a=ice-")},
      {"unknown type", "pranswer", offer},
      {"answer without an offer", "answer", offer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto pc = PeerConnection::Create(kLoopback, {}, "bad", error);
    ASSERT_TRUE(pc) << error;
    error.clear();
    EXPECT_FALSE(pc->SetRemoteDescription(c.type, c.sdp, error));
    EXPECT_FALSE(error.empty());
    std::string answer;
    // After a refused remote description there is nothing to answer, so CreateAnswer must fail
    // too, and Close must still reach "closed".
    EXPECT_FALSE(pc->CreateAnswer(answer, error));
    pc->Close();
    EXPECT_EQ(pc->State(), "closed");
  }

  // Candidates: not candidate text is refused; malformed candidate text is
  // dropped by the stack, and the link still opens.
  Link link;
  ASSERT_NO_FATAL_FAILURE(link.Start());
  // Text without the candidate form is refused. The empty string is accepted as the
  // end-of-candidates marker.
  EXPECT_FALSE(link.answerer->AddRemoteCandidate("garbage", error));
  EXPECT_TRUE(link.answerer->AddRemoteCandidate("", error)) << "end of candidates";
  for (const char* bad : {"candidate:", "candidate:1 1 UDP x 127.0.0.1 notaport typ host",
                          "a=candidate:1 1 TCP 1 ::zz 9 typ host tcptype active"}) {
    EXPECT_TRUE(link.answerer->AddRemoteCandidate(bad, error)) << bad << ": " << error;
  }
  // The link must still open after the malformed candidates were accepted and dropped.
  ASSERT_NO_FATAL_FAILURE(link.Answer());
  EXPECT_TRUE(link.offer_side.WaitOpen());
  EXPECT_TRUE(link.answer_side.WaitOpen());
}

TEST(TransportTest, ChannelsAreCreatedOnlyBeforeTheFirstOffer) {
  Link link;
  ASSERT_NO_FATAL_FAILURE(link.Start());
  std::string error;
  // Start has already called CreateOffer, so this channel would come after the first offer.
  EXPECT_FALSE(link.offerer->CreateDataChannel("late", {}, error));
  EXPECT_FALSE(error.empty());
}

TEST(TransportTest, CloseIsIdempotentAndTheRemoteSeesTheLinkClose) {
  Link link;
  ASSERT_NO_FATAL_FAILURE(link.Open());
  auto a = link.offer_channel;
  auto b = link.answer_side.Channel();
  ASSERT_TRUE(b);
  // The remote closes its own connection from inside its callback.
  link.answer_side.on_state_extra = [&](const std::string& state) {
    // This exercises Close called on the answerer from inside its own state callback.
    if (state == "closed") link.answerer->Close();
  };

  link.offerer->Close();
  // A second Close on an already closed connection must be harmless and leave the state "closed".
  link.offerer->Close();
  EXPECT_EQ(link.offerer->State(), "closed");
  EXPECT_EQ(a->ReadyState(), "closed");
  std::string error;
  EXPECT_FALSE(a->Send(Pattern(5, 1), true, error));

  ASSERT_TRUE(link.answer_side.WaitClose());
  ASSERT_TRUE(link.answer_side.WaitState("closed"));
  EXPECT_EQ(b->ReadyState(), "closed");
  EXPECT_FALSE(b->Send(Pattern(5, 1), true, error));
  EXPECT_TRUE(link.answer_side.WaitFor([&] { return link.answerer->State() == "closed"; }));
  // No callback of the closing side after Close().
  EXPECT_EQ(link.offer_side.Closes(), 0);
  // The closing side's own recorder stays at its pre-close values: no channel close and no
  // "closed" state.
  EXPECT_EQ(link.offer_side.States().back(), "connected");
}

TEST(TransportTest, ClosingOnlyTheChannelIsSeenOnBothSidesAndKeepsTheLink) {
  Link link;
  ASSERT_NO_FATAL_FAILURE(link.Open());
  // The channel is closed twice, yet only one close is counted, and both connections stay
  // connected.
  link.offer_channel->Close();
  link.offer_channel->Close();
  EXPECT_TRUE(link.offer_side.WaitClose());
  EXPECT_TRUE(link.answer_side.WaitClose());
  EXPECT_EQ(link.offer_channel->ReadyState(), "closed");
  EXPECT_EQ(link.offer_side.Closes(), 1);
  EXPECT_EQ(link.offerer->State(), "connected");
  EXPECT_EQ(link.answerer->State(), "connected");
}

// Counts this process's threads as the entries of /proc/self/task other than "." and "..". Returns
// 0 if the directory cannot be opened.
std::size_t ThreadCount() {
  std::size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    closedir(dir);
  }
  return n;
}

// Waits for threads that are still ending to go.
std::size_t SettledThreadCount(std::size_t at_most) {
  // Polls at most 50 times, 100 ms apart (about 5 s). With at_most 0 it always runs the full 5 s,
  // because at least the calling thread is counted.
  for (int i = 0; i < 50 && ThreadCount() > at_most; ++i) std::this_thread::sleep_for(100ms);
  return ThreadCount();
}

TEST(TransportTest, CreateAndCloseCyclesLeaveNoThreads) {
  std::string error;
  auto cycle = [&] {
    auto pc = PeerConnection::Create(kLoopback, {}, "cycle", error);
    ASSERT_TRUE(pc) << error;
    ASSERT_TRUE(pc->CreateDataChannel("data", {}, error)) << error;
    std::string offer;
    ASSERT_TRUE(pc->CreateOffer(offer, error)) << error;
    pc->Close();
  };
  // Warm-up cycles, so that threads started once on first use are part of the baseline.
  for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(cycle());
  // Passing 0 makes this wait the full settling time before the baseline is read.
  const std::size_t baseline = SettledThreadCount(0);
  for (int i = 0; i < 300; ++i) ASSERT_NO_FATAL_FAILURE(cycle());
  // Full links too: ICE, DTLS and SCTP up, then closed from both sides.
  for (int i = 0; i < 20; ++i) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(link.Open("cycle"));
    link.offerer->Close();
    link.answerer->Close();
  }
  // A few pool threads of the event tasks may remain; links' threads may not.
  EXPECT_LE(SettledThreadCount(baseline + 4), baseline + 4);
}

// A remote peer in a child process, signaling over its standard input and
// output.
class RemotePeer {
 public:
  bool Start() {
    int to_child[2];
    int from_child[2];
    // O_CLOEXEC keeps the pipe ends out of the child. Only the two descriptors duplicated onto 0
    // and 1 survive the exec, because dup2 does not copy the flag.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    char* argv[] = {const_cast<char*>(TRANSPORT_REMOTE_PEER), nullptr};
    int rc = posix_spawn(&pid_, TRANSPORT_REMOTE_PEER, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. When the child exits, its standard output closes and the
    // reader sees end of file.
    close(to_child[0]);
    close(from_child[1]);
    if (rc != 0) return false;
    in_ = to_child[1];
    // The read end is wrapped in a FILE so that Read can use getline on it.
    out_ = fdopen(from_child[0], "r");
    // on_candidate must already be set at this point, since the reader thread calls it without a
    // lock.
    reader_ = std::thread([this] { Read(); });
    return true;
  }

  // The order matters. Killing the child closes its output so the reader's getline ends, join then
  // succeeds, and only after that is the FILE the reader used closed.
  ~RemotePeer() {
    Kill();
    if (in_ >= 0) close(in_);
    if (reader_.joinable()) reader_.join();
    if (out_ != nullptr) fclose(out_);
  }

  // SIGKILL is followed by waitpid, which reaps the child. Resetting pid_ makes a second Kill,
  // such as the destructor's, do nothing.
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // Candidate callbacks and the test thread both write. write_mu_ keeps each JSON line whole, and
  // a short write counts as a test failure.
  void Send(const Json& message) {
    std::string line = DumpJson(message) + "\n";
    std::lock_guard lock(write_mu_);
    if (in_ >= 0 && write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      ADD_FAILURE() << "cannot write to the remote peer";
    }
  }

  // Next message of `type` (skipping others), or nullopt after the timeout.
  std::optional<Json> Next(const std::string& type, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    std::optional<Json> found;
    // Scans all buffered messages, not just the first, and removes the first one of the requested
    // type. It stops waiting at end of file even if nothing matched, leaving found empty.
    cv_.wait_for(lock, timeout, [&] {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        std::string t;
        if (ReadString(*it, "type", t) && t == type) {
          found = *it;
          lines_.erase(it);
          return true;
        }
      }
      return eof_;
    });
    return found;
  }

  std::vector<std::string> States() {
    std::lock_guard lock(mu_);
    return states_;
  }

  std::function<void(const std::string&)> on_candidate;

 private:
  // Runs on its own thread until the child's output ends. Lines that are not JSON are skipped.
  void Read() {
    char* raw = nullptr;
    size_t cap = 0;
    while (getline(&raw, &cap, out_) > 0) {
      std::optional<Json> message = ParseJson(raw);
      if (!message) continue;
      std::string type;
      std::string text;
      ReadString(*message, "type", type);
      // Candidates go straight to the local connection and are not buffered. Every other message
      // is stored for Next.
      if (type == "candidate" && ReadString(*message, "candidate", text) && on_candidate) {
        on_candidate(text);
        continue;
      }
      std::lock_guard lock(mu_);
      // State messages are recorded in states_ and also kept in lines_.
      if (type == "state" && ReadString(*message, "state", text)) states_.push_back(text);
      lines_.push_back(std::move(*message));
      cv_.notify_all();
    }
    free(raw);
    std::lock_guard lock(mu_);
    // Marks end of file so that any pending Next returns.
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
  std::thread reader_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> lines_;
  std::vector<std::string> states_;
  bool eof_ = false;
};

// An idle link stays up well past the failure time-out (the layer keeps it
// alive); the death of the remote process brings it to "failed".
TEST(TransportTest, DeadRemoteProcessIsReportedFailedButAnIdleLinkStaysUp) {
  Recorder local;
  RemotePeer remote;
  std::string error;
  auto pc = PeerConnection::Create(kLoopback,
                                   local.ConnectionCallbacks([&](const std::string& candidate) {
                                     remote.Send({{"type", "candidate"}, {"candidate", candidate}});
                                   }),
                                   "local", error);
  ASSERT_TRUE(pc) << error;
  auto channel = pc->CreateDataChannel("data", local.ChannelCallbacks(), error);
  ASSERT_TRUE(channel) << error;
  // Set before Start because the reader thread calls this hook.
  remote.on_candidate = [&](const std::string& candidate) {
    std::string add_error;
    EXPECT_TRUE(pc->AddRemoteCandidate(candidate, add_error)) << add_error;
  };
  ASSERT_TRUE(remote.Start());
  std::string offer;
  ASSERT_TRUE(pc->CreateOffer(offer, error)) << error;
  // The child answers and adds the offer's candidates, which it may receive before or after this
  // line depending on timing.
  remote.Send({{"type", "offer"}, {"sdp", offer}});
  auto answer = remote.Next("answer");
  ASSERT_TRUE(answer);
  std::string answer_sdp;
  ASSERT_TRUE(ReadString(*answer, "sdp", answer_sdp));
  ASSERT_TRUE(pc->SetRemoteDescription("answer", answer_sdp, error)) << error;
  ASSERT_TRUE(local.WaitOpen());
  ASSERT_TRUE(channel->Send(Pattern(1000, 9), true, error)) << error;
  ASSERT_TRUE(local.WaitMessages(1)) << "echo";
  EXPECT_EQ(local.Messages()[0].data, Pattern(1000, 9));

  // Idle for longer than the failure time-out.
  std::this_thread::sleep_for(12s);
  // After 12 s of idle time, neither side may report failure.
  EXPECT_EQ(pc->State(), "connected");
  EXPECT_EQ(local.States().back(), "connected");
  for (const auto& state : remote.States()) EXPECT_NE(state, "failed");

  // Measured from the kill so the log shows how long failure detection took.
  const auto killed = std::chrono::steady_clock::now();
  remote.Kill();
  ASSERT_TRUE(local.WaitState("failed", 25s));
  const auto took = std::chrono::steady_clock::now() - killed;
  Println(INFO, "dead remote reported failed after",
          std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), "ms");
  EXPECT_EQ(pc->State(), "failed");
  EXPECT_TRUE(local.WaitClose()) << "the channel of a failed link closes";
  // Once the link has failed and the channel is closed, sends are refused.
  EXPECT_FALSE(channel->Send(Pattern(10, 1), true, error));
  pc->Close();
  EXPECT_EQ(pc->State(), "closed");
}

}  // namespace
}  // namespace navo::transport
