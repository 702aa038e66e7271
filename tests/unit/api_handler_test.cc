// ApiHandler against a recording engine: the field rules and codes of every
// request step, the callbacks it installs, and one request carried through
// the whole loop over a loopback application.
#include "api/api_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "api_test_server.h"
#include "support/task_runner.h"

namespace navo {
namespace {

using namespace std::chrono_literals;
using navoApiProto::Request;
using navoApiProto::Response;

// An engine that records what the handler asks of it and answers as told.
class FakeConnect : public Connect {
 public:
  // Fixes the peer id and the engine's CrPolicy so tests can follow them: the id into the
  // handler's client identity, the policy into a creation record unchanged, replaced by a
  // successful join, or left alone when the join's query fails.
  FakeConnect() {
    peer_.PeerId = "me;1700000000000000";
    overlay_.CrPolicy = CrPolicy{5, 2, "pull"};
  }

  // ---- what the tests set ----
  navo::OverlayInfo createResult;
  // Left as nullopt, the engine gives no query answer; the query test expects 500 then, and a join
  // still succeeds without it.
  std::optional<HybridOverlayQueryResponse> queryResult;
  // False makes SetPrivateKeyFromFile fail, after which the join test expects 601 and no change to
  // the overlay or peer record.
  bool keyOk = true;
  // Nullopt means Join has no answer, which the handler turns into 500.
  std::optional<HybridOverlayJoinResponse> joinResult;
  // Nullopt means no answer: 500 and none of the four notices are sent.
  std::optional<HybridOverlayModification> modificationResult;
  // Nullopt means no answer: 500 and no session termination notice.
  std::optional<HybridOverlayRemovalResponse> removalResult;
  // Release puts this on the queue after releaseDelay; nullopt puts nothing.
  std::optional<std::optional<HybridOverlayLeaveResponse>> releaseResult;
  // Compared against Options::leaveWait, which is 300ms in the fixture: a 1000ms delay makes the
  // handler answer 500 even though a 200 result is put on the queue later.
  std::chrono::milliseconds releaseDelay{0};
  // Returned unchanged by SendData; the handler passes any code other than its own 400 checks back
  // to the caller, for example 403.
  std::int32_t sendDataCode = 200;

  // ---- what the handler did ----
  std::mutex mu;
  // Filled by Note under mu; tests count names in it or compare its last entries, so every engine
  // method that matters calls Note first.
  std::vector<std::string> calls;  // engine operations in call order
  std::optional<HybridOverlayCreation> created;
  // Null pointer arguments are recorded as "<absent>", so a test can tell a field the handler left
  // null from one it passed as an empty string; the fourth element is always 0.
  std::vector<std::tuple<std::string, std::string, std::string, int>> queries;  // -1: absent
  std::string keyPath;
  // One entry per Join call; it stays empty when the join stops at the key file.
  std::vector<std::string> joinKeys;
  // Peers and access key handed to ConnectAfterJoin, written under mu before the promise is
  // fulfilled.
  std::vector<navo::PeerInfo> connectPeers;
  std::string connectKey;
  std::optional<HybridOverlayModification> modified;
  // Replaced, not appended to, by each SendExpulsionNoti, so it holds the list from the latest
  // request only.
  std::vector<std::string> expelled;
  std::optional<HybridOverlayRemoval> removed;
  // Channel id, data type and payload bytes of each SendData call, in call order.
  std::vector<std::tuple<std::string, std::string, std::vector<std::uint8_t>>> sent;
  // Set when GetJoinPeers runs while JoinPeersLock is not held; the search test expects it to stay
  // false.
  bool registryReadUnlocked = false;
  // Atomic because JoinPeersLock and JoinPeersUnlock write it while GetJoinPeers reads it,
  // possibly from another thread.
  std::atomic<bool> registryLocked{false};
  // Fulfilled by ConnectAfterJoin so a test can wait for it; a second call would make set_value
  // throw std::future_error, so at most one call is expected per test.
  std::promise<void> connectAfterJoinCalled;

  // The handler's callbacks, kept as installed so a test can call them the way the engine would.
  SessionTerminationCallback terminationCb;
  PeerChangeCallback peerChangeCb;
  SessionChangeCallback sessionChangeCb;
  ExpulsionCallback expulsionCb;
  DataCallback dataCb;

  // Copies the list under mu, so a test can read it while other threads may still be adding to it.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  // Goes through UpdateOverlayInfo so the test's change is made under recordMu_, like the
  // handler's own updates.
  void SetOverlay(const std::function<void(navo::OverlayInfo&)>& f) { UpdateOverlayInfo(f); }
  // Handed out by reference from GetJoinPeers; tests fill it directly before a search.
  JoinPeerMap joinPeers;

  // ---- Connect ----
  bool CheckOwner(const std::string&) const override { return false; }
  // Overwrites created on every call, so a test looping over cases checks each request right after
  // it runs; an empty OverlayId in createResult makes the handler answer 500.
  navo::OverlayInfo CreateOverlay(const HybridOverlayCreation& c) override {
    Note("CreateOverlay");
    std::lock_guard lock(mu);
    created = c;
    return createResult;
  }
  // Never asked for by the handler in these tests; it answers false.
  bool OverlayQuery(const std::string*, const std::string*, const std::string*) override {
    return false;
  }
  // Logs the call, records its three arguments as text, and answers with queryResult.
  std::optional<HybridOverlayQueryResponse> QueryOverlay(const std::string* id,
                                                         const std::string* title,
                                                         const std::string* desc) override {
    Note("QueryOverlay");
    std::lock_guard lock(mu);
    // Turns a null pointer into "<absent>" so it cannot be mistaken for an empty field.
    auto text = [](const std::string* s) { return s ? *s : std::string("<absent>"); };
    queries.emplace_back(text(id), text(title), text(desc), 0);
    return queryResult;
  }
  std::optional<HybridOverlayModification> OverlayModification(
      const HybridOverlayModification& m) override {
    Note("OverlayModification");
    std::lock_guard lock(mu);
    modified = m;
    return modificationResult;
  }
  std::optional<HybridOverlayRemovalResponse> OverlayRemove(
      const HybridOverlayRemoval& r) override {
    Note("OverlayRemove");
    std::lock_guard lock(mu);
    removed = r;
    return removalResult;
  }
  // The engine operations below are not driven by these tests and answer with nothing.
  std::optional<HybridOverlayRefreshResponse> OverlayRefresh(const HybridOverlayRefresh&) override {
    return std::nullopt;
  }
  void OverlayReport() override { Note("OverlayReport"); }
  std::optional<HybridOverlayReportOverlay> OverlayReportBy(const std::string&) override {
    return std::nullopt;
  }
  std::optional<HybridOverlayLeaveResponse> OverlayLeave() override { return std::nullopt; }
  std::optional<HybridOverlayLeaveResponse> OverlayLeaveBy(const std::string&) override {
    return std::nullopt;
  }
  std::optional<HybridOverlayUserQueryResponse> UserQuery(const HybridOverlayUserQuery&) override {
    return std::nullopt;
  }
  void Init(const std::string&, const std::string&) override {}
  // Recovery joins are logged under a different name, so a count of "Join" covers only ordinary
  // joins.
  std::optional<HybridOverlayJoinResponse> Join(bool recovery,
                                                const std::string& accessKey) override {
    Note(recovery ? "Join(recovery)" : "Join");
    std::lock_guard lock(mu);
    joinKeys.push_back(accessKey);
    return joinResult;
  }
  void JoinAndConnect(bool, const std::string&) override {}
  // The record is written in its own block and mu is released before the promise is fulfilled, so
  // when the test's wait returns and it takes mu, the peers and key are already complete.
  void ConnectAfterJoin(std::vector<navo::PeerInfo> peers, const std::string& key) override {
    {
      Note("ConnectAfterJoin");
      std::lock_guard lock(mu);
      connectPeers = std::move(peers);
      connectKey = key;
    }
    // Throws std::future_error if called a second time, because each promise can be fulfilled
    // once.
    connectAfterJoinCalled.set_value();
  }
  bool HasConnection() override { return false; }
  // Takes shared ownership of the queue, so the queue stays alive even after the handler stops
  // waiting. Closing without a put leaves the handler an empty closed queue; putting an empty
  // optional gives it an absent result, which the leave test expects to become 500.
  void Release(std::shared_ptr<LeaveResponseQueue> q) override {
    Note("Release");
    // Only the queue is touched after the pause: the test may be over by then.
    const auto result = releaseResult;
    std::this_thread::sleep_for(releaseDelay);
    if (result) q->TryPut(*result);
    q->Close();
  }
  std::string PeerId() const override { return peer_.PeerId; }
  std::string PeerOriginId() const override { return OriginId(peer_.PeerId); }
  std::string GetOriginId(const std::string& id) const override { return OriginId(id); }
  // recordMu_ is mutable so const getters like this one can still lock it; the copy is returned,
  // not a reference.
  navo::PeerInfo GetPeerInfo() const override {
    std::lock_guard lock(recordMu_);
    return peer_;
  }
  void UpdatePeerInfo(const std::function<void(navo::PeerInfo&)>& change) override {
    std::lock_guard lock(recordMu_);
    change(peer_);
  }
  navo::OverlayInfo GetOverlayInfo() const override {
    std::lock_guard lock(recordMu_);
    return overlay_;
  }
  void UpdateOverlayInfo(const std::function<void(navo::OverlayInfo&)>& change) override {
    std::lock_guard lock(recordMu_);
    change(overlay_);
  }
  // Reads through GetOverlayInfo and so takes recordMu_; it must not be called while that lock is
  // already held.
  navo::ServiceInfo GetServiceInfo() const override { return GetOverlayInfo().ServiceInfo; }
  navo::PeerStatus GetPeerStatus() const override { return {}; }
  ClientConfig GetClientConfig() const override { return {}; }
  PeerConfig GetPeerConfig() const override { return {}; }
  // The values 11 and 17 differ so the creation test can tell that the interval and the timeout
  // each land in their own field.
  std::int64_t GetHeartbeatInterval() const override { return 11; }
  void SetHeartbeatInterval(std::int64_t) override {}
  std::int64_t GetHeartbeatTimeout() const override { return 17; }
  void SetHeartbeatTimeout(std::int64_t) override {}
  std::string GetPeerIndex() const override { return ""; }
  void SetPeerIndex(const std::string&) override {}
  bool SetPrivateKey(const RsaPrivateKey&) override { return true; }
  // Records the path even when it fails, so the join test checks it in every case.
  bool SetPrivateKeyFromFile(const std::string& path) override {
    Note("SetPrivateKeyFromFile");
    std::lock_guard lock(mu);
    keyPath = path;
    return keyOk;
  }
  std::string GetPublicKeyString() const override { return ""; }
  std::optional<RsaPublicKey> ParsePublicKey(const std::string&) const override {
    return std::nullopt;
  }
  std::vector<std::uint8_t> SignStruct(const Json&) const override { return {}; }
  std::vector<std::uint8_t> SignData(std::span<const std::uint8_t>) const override { return {}; }
  bool VerifyData(std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                  const std::optional<RsaPublicKey>&) const override {
    return false;
  }
  std::optional<RsaPublicKey> GetJoinPeerPublicKey(const std::string&) override {
    return std::nullopt;
  }
  // Notes an unlocked read before handing out the registry; the flag is only ever set, never
  // cleared.
  JoinPeerMap& GetJoinPeers() override {
    if (!registryLocked) registryReadUnlocked = true;
    return joinPeers;
  }
  // The flag is raised only after joinMu_ is taken, and Unlock lowers it before releasing, so it
  // is true only while the lock is held.
  void JoinPeersLock() override {
    joinMu_.lock();
    registryLocked = true;
  }
  void JoinPeersUnlock() override {
    registryLocked = false;
    joinMu_.unlock();
  }
  // Logs, records the three arguments and answers with sendDataCode.
  std::int32_t SendData(const std::string& channelId, const std::string& dataType,
                        const std::vector<std::uint8_t>& data) override {
    Note("SendData");
    std::lock_guard lock(mu);
    sent.emplace_back(channelId, dataType, data);
    return sendDataCode;
  }
  // The four notices are only logged by name; the modification test reads their order from the
  // call list.
  void SendTransmissionNoti(const HybridOverlayModification&) override {
    Note("SendTransmissionNoti");
  }
  void SendOwnershipNoti(const HybridOverlayModification&) override { Note("SendOwnershipNoti"); }
  void SendSessionInfoNoti(const HybridOverlayModification&) override {
    Note("SendSessionInfoNoti");
  }
  void SendExpulsionNoti(const std::vector<std::string>& peerIds) override {
    Note("SendExpulsionNoti");
    std::lock_guard lock(mu);
    expelled = peerIds;
  }
  void SendSessionTerminationNoti() override { Note("SendSessionTerminationNoti"); }
  std::int64_t SendScanTree() override { return 0; }
  std::shared_ptr<transport::LocalTrack> GetTrack(const std::string&) const override {
    return nullptr;
  }
  void OnTrack(const std::string&, const std::string&,
               std::shared_ptr<transport::LocalTrack>) override {}
  // Each setter logs before storing, so the construction test sees the five names in the order the
  // handler installs them.
  void SetSessionTerminationCallback(SessionTerminationCallback cb) override {
    Note("SetSessionTerminationCallback");
    terminationCb = std::move(cb);
  }
  void SetPeerChangeCallback(PeerChangeCallback cb) override {
    Note("SetPeerChangeCallback");
    peerChangeCb = std::move(cb);
  }
  void SetSessionChangeCallback(SessionChangeCallback cb) override {
    Note("SetSessionChangeCallback");
    sessionChangeCb = std::move(cb);
  }
  void SetExpulsionCallback(ExpulsionCallback cb) override {
    Note("SetExpulsionCallback");
    expulsionCb = std::move(cb);
  }
  void SetDataCallback(DataCallback cb) override {
    Note("SetDataCallback");
    dataCb = std::move(cb);
  }

 private:
  // Takes mu itself, so callers must not already hold mu when they call it.
  void Note(const std::string& call) {
    std::lock_guard lock(mu);
    calls.push_back(call);
  }

  // Guards peer_ and overlay_; a separate mutex from mu, so the record getters never wait on the
  // call log.
  mutable std::mutex recordMu_;
  navo::PeerInfo peer_;
  navo::OverlayInfo overlay_;
  // Lock for the join-peer registry, taken and released through JoinPeersLock and JoinPeersUnlock.
  std::mutex joinMu_;
};

class ApiHandlerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh engine and handler, so the recorded calls begin with the five callback
  // installs from construction.
  void SetUp() override {
    ApiHandler::Options options;
    // Short enough that the TooSlow leave case, whose release takes 1000ms, ends in 500 within the
    // test.
    options.leaveWait = 300ms;
    // An empty function, so anything the client runs through it does nothing in tests.
    options.client.endProcess = [] {};
    // Nothing listens on port 1: only tests that need the application start one.
    handler_ = NewApiHandler(1, "pi-1", engine_, options);
    // Set after construction; the leave and search tests compare a request's overlay id with
    // "ov-1", and "ov-2" gets 401.
    engine_.SetOverlay([](navo::OverlayInfo& o) { o.OverlayId = "ov-1"; });
  }
  // Closes the handler before the engine it refers to is destroyed with the fixture.
  void TearDown() override { handler_->Close(); }

  // Wraps a request in ApiRequest and expects the matching response type; on a mismatch it records
  // a failure and returns a default response, whose code is 0, so the test can go on.
  template <typename Rsp, typename Req>
  Rsp Run(const Req& req) {
    ApiResponse rsp = handler_->Handle(ApiRequest(req));
    EXPECT_TRUE(std::holds_alternative<Rsp>(rsp));
    return std::holds_alternative<Rsp>(rsp) ? std::get<Rsp>(rsp) : Rsp();
  }

  static navoApiProto::Channel Chan(const std::string& id, const std::string& type) {
    navoApiProto::Channel c;
    c.set_channelid(id);
    c.set_channeltype(type);
    return c;
  }

  FakeConnect engine_;
  std::shared_ptr<ApiHandler> handler_;
};

// The handler takes its client identity from three sources: the engine's peer id, the peer index
// argument and the port.
TEST_F(ApiHandlerTest, ConstructionInstallsTheFiveCallbacksInOrder) {
  const std::vector<std::string> expected = {"SetSessionTerminationCallback",
                                             "SetPeerChangeCallback", "SetSessionChangeCallback",
                                             "SetExpulsionCallback", "SetDataCallback"};
  EXPECT_EQ(engine_.Calls(), expected);
  EXPECT_EQ(handler_->Client().PeerId(), "me;1700000000000000");
  EXPECT_EQ(handler_->Client().PeerIndex(), "pi-1");
  EXPECT_EQ(handler_->Client().ServerPort(), 1);
}

// Open only when there is no access key and no peer list; for example {"", {"a", "b"}} becomes
// closed with a PeerList, and the key is always copied as given.
TEST_F(ApiHandlerTest, CreationAccessType) {
  struct Case {
    std::string accessKey;
    std::vector<std::string> peers;
    std::string type;
  };
  const Case cases[] = {
      {"", {}, "open"}, {"k", {}, "closed"}, {"", {"a", "b"}, "closed"}, {"k", {"a"}, "closed"}};
  for (const auto& c : cases) {
    navoApiProto::CreationRequest req;
    req.set_title("t");
    req.set_accesskey(c.accessKey);
    for (const auto& p : c.peers) req.add_peerlist(p);
    Run<navoApiProto::CreationResponse>(req);
    // created holds only the latest request, so each case is checked right after its own Run.
    ASSERT_TRUE(engine_.created);
    const auto& auth = engine_.created->Overlay.Auth;
    EXPECT_EQ(auth.Type, c.type) << c.accessKey << " " << c.peers.size();
    EXPECT_EQ(auth.AccessKey, c.accessKey);
    EXPECT_EQ(auth.PeerList.has_value(), !c.peers.empty());
  }
}

TEST_F(ApiHandlerTest, CreationRecordAndAnswer) {
  navoApiProto::CreationRequest req;
  req.set_title("Title");
  req.set_ownerid("me");
  req.set_adminkey("adm");
  req.set_usesourcelist(true);  // empty but in force
  // With its flag off the block list is dropped, so BlockList ends up absent even though an entry
  // was given.
  req.set_useblocklist(false);
  req.add_blocklist("ignored");
  req.set_startdatetime("20240101000000");
  *req.add_channellist() = Chan("c1", "control");
  req.mutable_channellist(0)->set_isservicechannel(true);
  *req.add_channellist() = Chan("c2", "video/feature");  // no attribute given
  // The only channel with its source-list flag on, so it is the only one given a SourceList.
  auto audio = Chan("c3", "audio");
  audio.mutable_audio()->set_codec("AAC");
  audio.set_usesourcelist(true);
  audio.add_sourcelist("peerB");
  *req.add_channellist() = audio;
  auto text = Chan("c4", "text");
  text.mutable_text()->set_format("text/plain");
  *req.add_channellist() = text;
  *req.add_channellist() = Chan("c5", "other");

  // The overlay id and start time of the engine's answer are copied into the response; the end
  // time stays empty.
  engine_.createResult.OverlayId = "ov-new";
  engine_.createResult.ServiceInfo.StartDatetime = "20240101000000";
  auto rsp = Run<navoApiProto::CreationResponse>(req);
  EXPECT_EQ(rsp.rspcode(), 200);
  EXPECT_EQ(rsp.overlayid(), "ov-new");
  EXPECT_EQ(rsp.startdatetime(), "20240101000000");
  EXPECT_EQ(rsp.enddatetime(), "");

  ASSERT_TRUE(engine_.created);
  const auto& ov = engine_.created->Overlay;
  // Type and subtype are fixed by the handler, the heartbeat values come from the engine's
  // getters, and the CrPolicy from the engine's overlay info.
  EXPECT_EQ(ov.Type, "core");
  EXPECT_EQ(ov.SubType, "tree");
  EXPECT_EQ(ov.OwnerId, "me");
  EXPECT_EQ(ov.HeartbeatInterval, 11);
  EXPECT_EQ(ov.HeartbeatTimeout, 17);
  EXPECT_EQ(ov.Auth.AdminKey, "adm");
  EXPECT_EQ(ov.CrPolicy, (CrPolicy{5, 2, "pull"}));
  const auto& svc = ov.ServiceInfo;
  EXPECT_EQ(svc.Title, "Title");
  EXPECT_EQ(svc.Description, "");
  EXPECT_EQ(svc.SourceList, StringList{});
  EXPECT_FALSE(svc.BlockList);
  // The service description is left out, the title kept.
  const Json j = engine_.created->ToJson();
  EXPECT_FALSE(j["overlay"]["service-info"].contains("description"));
  EXPECT_EQ(j["overlay"]["service-info"]["title"], "Title");

  // Attributes follow the channel type: control and unknown types get monostate, video/feature
  // without data gets a default ChannelAttributeVideoFeature, and audio and text carry what the
  // request set.
  ASSERT_TRUE(svc.ChannelList);
  const auto& ch = *svc.ChannelList;
  ASSERT_EQ(ch.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(ch[0].ChannelAttribute));
  ASSERT_TRUE(std::holds_alternative<ChannelAttributeVideoFeature>(ch[1].ChannelAttribute));
  EXPECT_EQ(std::get<ChannelAttributeVideoFeature>(ch[1].ChannelAttribute),
            ChannelAttributeVideoFeature{});
  ASSERT_TRUE(std::holds_alternative<ChannelAttributeAudio>(ch[2].ChannelAttribute));
  EXPECT_EQ(std::get<ChannelAttributeAudio>(ch[2].ChannelAttribute).Codec, "AAC");
  EXPECT_EQ(ch[2].SourceList, StringList{"peerB"});
  // No source list because this channel's flag was not set.
  EXPECT_FALSE(ch[1].SourceList);
  ASSERT_TRUE(std::holds_alternative<ChannelAttributeText>(ch[3].ChannelAttribute));
  EXPECT_EQ(std::get<ChannelAttributeText>(ch[3].ChannelAttribute).Format, "text/plain");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(ch[4].ChannelAttribute));

  // An answer with an empty overlay id counts as a failed creation.
  engine_.createResult.OverlayId.clear();
  EXPECT_EQ(Run<navoApiProto::CreationResponse>(req).rspcode(), 500);
}

TEST_F(ApiHandlerTest, QueryConvertsOverlaysAndChannels) {
  navoApiProto::QueryRequest req;
  req.set_title("T");
  EXPECT_EQ(Run<navoApiProto::QueryResponse>(req).rspcode(), 500);  // no answer
  // Unset id and description arrive as empty strings, not null pointers, unlike the query a join
  // makes.
  ASSERT_EQ(engine_.queries.size(), 1u);
  EXPECT_EQ(engine_.queries[0],
            std::make_tuple(std::string(""), std::string("T"), std::string(""), 0));

  HybridOverlayQueryResponse server;
  server.Overlay.emplace();
  HybridOverlayQueryResponseOverlay a;
  a.OverlayId = "ov-a";
  a.Title = "overlay title";
  a.Description = "overlay desc";
  a.OwnerId = "owner";
  a.Auth.Type = "open";
  a.ServiceInfo.Title = "service title";
  a.ServiceInfo.StartDatetime = "s";
  // One channel per attribute form: monostate, typed video feature, generic Json for audio, text
  // with no attribute, and a text attribute on an unknown type.
  a.ServiceInfo.ChannelList = std::vector<ChannelInfo>{
      {"c1", "control", std::monostate{}, std::nullopt},
      {"c2", "video/feature",
       ChannelAttributeVideoFeature{"face", "KDM", "256", "30", "k", "u", "h", "d"},
       StringList{"x"}},
      {"c3", "audio", Json{{"codec", "AAC"}, {"sample-rate", "44100"}}, std::nullopt},
      {"c4", "text", std::monostate{}, std::nullopt},
      {"c5", "weird", ChannelAttributeText{"f", "e"}, std::nullopt}};
  HybridOverlayQueryResponseOverlay b;
  b.OverlayId = "ov-b";
  b.Title = "b title";
  b.Auth.Type = "closed";
  server.Overlay->push_back(a);
  server.Overlay->push_back(b);
  engine_.queryResult = server;

  auto rsp = Run<navoApiProto::QueryResponse>(req);
  EXPECT_EQ(rsp.rspcode(), 200);
  ASSERT_EQ(rsp.overlaylist_size(), 2);
  const auto& oa = rsp.overlaylist(0);
  EXPECT_EQ(oa.overlayid(), "ov-a");
  // The title comes from the service info while the description comes from the overlay; overlay b
  // below has no service title, so its title falls back to "b title".
  EXPECT_EQ(oa.title(), "service title");
  EXPECT_EQ(oa.description(), "overlay desc");
  EXPECT_EQ(oa.ownerid(), "owner");
  // An "open" auth type gives 0, "closed" gives 1.
  EXPECT_EQ(oa.closed(), 0);
  EXPECT_EQ(oa.startdatetime(), "s");
  ASSERT_EQ(oa.channellist_size(), 5);
  // The control channel is marked as the service channel; with no source list, its flag stays off.
  EXPECT_TRUE(oa.channellist(0).isservicechannel());
  EXPECT_FALSE(oa.channellist(0).usesourcelist());
  // The attribute was built positionally; the test maps the eighth field to dimension and the
  // fifth to keypointstype.
  EXPECT_EQ(oa.channellist(1).videofeature().dimension(), "d");
  EXPECT_EQ(oa.channellist(1).videofeature().keypointstype(), "k");
  EXPECT_TRUE(oa.channellist(1).usesourcelist());
  EXPECT_EQ(oa.channellist(1).sourcelist(0), "x");
  EXPECT_EQ(oa.channellist(2).audio().samplerate(), "44100");  // generic attribute decoded
  EXPECT_TRUE(oa.channellist(3).has_text());                   // kind without attribute: empty
  EXPECT_EQ(oa.channellist(3).text().format(), "");
  // An unknown type gets no attribute, even though the engine gave it a text one.
  EXPECT_EQ(oa.channellist(4).channelAttribute_case(),
            navoApiProto::Channel::CHANNELATTRIBUTE_NOT_SET);
  const auto& ob = rsp.overlaylist(1);
  EXPECT_EQ(ob.title(), "b title");
  EXPECT_EQ(ob.description(), "");
  EXPECT_EQ(ob.closed(), 1);
  EXPECT_EQ(ob.channellist_size(), 0);
}

// One join scenario: whether the key file loads, the server's code, how many peers it lists, the
// code expected back, and whether ConnectAfterJoin or OverlayReport should follow.
struct JoinCase {
  const char* name;
  bool keyOk;
  std::optional<int> serverCode;  // nullopt: no answer
  int peers;                      // peers listed by the join answer
  int expected;
  bool connects;
  bool reports;
};

class ApiHandlerJoinTest : public ApiHandlerTest, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(ApiHandlerJoinTest, CodesAndFollowUp) {
  const JoinCase& c = GetParam();
  engine_.keyOk = c.keyOk;
  if (c.serverCode) {
    HybridOverlayJoinResponse j;
    j.RspCode = *c.serverCode;
    // Listed peers are named "peer0;1", "peer1;1" and so on.
    for (int i = 0; i < c.peers; ++i) {
      navo::PeerInfo p;
      p.PeerId = "peer" + std::to_string(i) + ";1";
      j.Overlay.Status.PeerInfoList.push_back(p);
    }
    engine_.joinResult = j;
  }
  // The query answer is always prepared; only successful joins are expected to use it.
  HybridOverlayQueryResponse q;
  HybridOverlayQueryResponseOverlay found;
  found.Type = "core";
  found.SubType = "tree";
  found.OwnerId = "owner;99";
  found.CrPolicy = CrPolicy{1, 1, "push"};
  q.Overlay = std::vector{found};
  engine_.queryResult = q;
  // Seeded so a failed key load can be seen to leave the overlay untouched.
  engine_.SetOverlay([](navo::OverlayInfo& o) {
    o.OverlayId = "before";
    o.ServiceInfo.Title = "svc";
    o.ServiceInfo.SourceList = StringList{"*"};
    o.ServiceInfo.ChannelList = std::vector<ChannelInfo>{{"c1", "control", {}, {}}};
  });

  navoApiProto::JoinRequest req;
  req.set_overlayid("ov-j");
  req.set_accesskey("ak");
  req.set_displayname("Me");
  req.set_peerid("ignored");
  req.set_privatekeypath("/keys/me.pem");
  auto rsp = Run<navoApiProto::JoinResponse>(req);
  EXPECT_EQ(rsp.rspcode(), c.expected);
  // The key path is passed even when loading fails.
  EXPECT_EQ(engine_.keyPath, "/keys/me.pem");

  const auto ov = engine_.GetOverlayInfo();
  // When the key fails, the handler stops before writing the overlay or the display name and
  // before calling Join.
  if (!c.keyOk) {
    EXPECT_EQ(ov.OverlayId, "before");  // nothing changed
    EXPECT_EQ(engine_.GetPeerInfo().DisplayName, "");
    EXPECT_TRUE(engine_.joinKeys.empty());
    return;
  }
  // With a readable key, the overlay id, access key and display name are stored whatever Join
  // answers, even with no answer at all.
  EXPECT_EQ(ov.OverlayId, "ov-j");
  EXPECT_EQ(ov.Auth.AccessKey, "ak");
  EXPECT_EQ(engine_.GetPeerInfo().DisplayName, "Me");
  EXPECT_EQ(engine_.joinKeys, std::vector<std::string>{"ak"});

  // ConnectAfterJoin may run on another thread, so the test waits up to five seconds for it before
  // reading what it received.
  if (c.connects) {
    ASSERT_EQ(engine_.connectAfterJoinCalled.get_future().wait_for(5s), std::future_status::ready);
    std::lock_guard lock(engine_.mu);
    EXPECT_EQ(engine_.connectPeers.size(), static_cast<std::size_t>(c.peers));
    EXPECT_EQ(engine_.connectKey, "ak");
  }
  const auto calls = engine_.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ConnectAfterJoin"), c.connects ? 1 : 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "OverlayReport"), c.reports ? 1 : 0);
  // On success the handler queries by overlay id only (title and description null), copies type,
  // owner and policy from the answer, and stores "owner;99" as "owner".
  if (c.expected == 200) {
    ASSERT_EQ(engine_.queries.size(), 1u);
    EXPECT_EQ(engine_.queries[0], std::make_tuple(std::string("ov-j"), std::string("<absent>"),
                                                  std::string("<absent>"), 0));
    EXPECT_EQ(ov.Type, "core");
    EXPECT_EQ(ov.OwnerId, "owner");
    EXPECT_EQ(ov.CrPolicy, (CrPolicy{1, 1, "push"}));
    EXPECT_EQ(rsp.overlayid(), "ov-j");
    // The answer's title, source list and channels come from the stored service info, with the
    // control channel marked as the service channel.
    EXPECT_EQ(rsp.title(), "svc");
    ASSERT_EQ(rsp.sourcelist_size(), 1);
    ASSERT_EQ(rsp.channellist_size(), 1);
    EXPECT_TRUE(rsp.channellist(0).isservicechannel());
  } else {
    EXPECT_TRUE(engine_.queries.empty());
    EXPECT_EQ(rsp.overlayid(), "");
  }
}

// The server's 407 becomes 403 and 202 becomes 200; peers listed on success lead to
// ConnectAfterJoin, none lead to OverlayReport, and a 404 is passed on without connecting even
// though a peer is listed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApiHandlerJoinTest,
    ::testing::Values(JoinCase{"KeyFileUnreadable", false, 200, 1, 601, false, false},
                      JoinCase{"NoServerAnswer", true, std::nullopt, 0, 500, false, false},
                      JoinCase{"AccessKeyRefused", true, 407, 0, 403, false, false},
                      JoinCase{"OkWithPeers", true, 200, 2, 200, true, false},
                      JoinCase{"TreeOkWithPeers", true, 202, 1, 200, true, false},
                      JoinCase{"OkAlone", true, 200, 0, 200, false, true},
                      JoinCase{"OtherCodePassedOn", true, 404, 1, 404, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed lookup after a successful join still answers 200 and leaves the engine's CrPolicy as it
// was.
TEST_F(ApiHandlerTest, JoinWhoseQueryFailsStillSucceeds) {
  HybridOverlayJoinResponse j;
  j.RspCode = 200;
  engine_.joinResult = j;
  navoApiProto::JoinRequest req;
  req.set_overlayid("ov-j");
  EXPECT_EQ(Run<navoApiProto::JoinResponse>(req).rspcode(), 200);
  EXPECT_EQ(engine_.GetOverlayInfo().CrPolicy, (CrPolicy{5, 2, "pull"}));  // untouched
}

// oldPeers is the overlay's peer list before the request; expelled is the list the expulsion
// notice should carry.
struct ModCase {
  const char* name;
  std::optional<StringList> oldPeers;
  std::optional<StringList> newPeers;   // nullopt: flag off
  std::optional<StringList> blockList;  // nullopt: flag off
  StringList expelled;
};

class ApiHandlerModificationTest : public ApiHandlerTest,
                                   public ::testing::WithParamInterface<ModCase> {};

TEST_P(ApiHandlerModificationTest, ExpulsionList) {
  const ModCase& c = GetParam();
  // The old peer list is set in the engine's overlay record; the expulsion list is computed from
  // it.
  engine_.SetOverlay([&](navo::OverlayInfo& o) { o.Auth.PeerList = c.oldPeers; });
  HybridOverlayModification ok;
  ok.RspCode = 200;
  engine_.modificationResult = ok;
  navoApiProto::ModificationRequest req;
  req.set_overlayid("ov-1");
  if (c.newPeers) {
    req.set_modificationpeerlist(true);
    for (const auto& p : *c.newPeers) req.add_peerlist(p);
  }
  if (c.blockList) {
    req.set_modificationblocklist(true);
    for (const auto& p : *c.blockList) req.add_blocklist(p);
  }
  EXPECT_EQ(Run<navoApiProto::ModificationResponse>(req).rspcode(), 200);
  EXPECT_EQ(engine_.expelled, c.expelled);
  if (c.newPeers) {
    // The new peer list is passed to the engine as given.
    EXPECT_EQ(engine_.modified->Overlay.Auth.PeerList, c.newPeers);
  }
}

// Old peers missing from the new list are expelled in their old order, then every block list entry
// is added without removing repeats: old {a, b}, new {b} gives a, and block {a} adds a again, so
// {a, a}.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApiHandlerModificationTest,
    ::testing::Values(
        ModCase{"DropsTwoOldPeers",
                StringList{"a", "b", "c"},
                StringList{"b", "d"},
                std::nullopt,
                {"a", "c"}},
        ModCase{
            "EmptyNewListExpelsAll", StringList{"a", "b"}, StringList{}, std::nullopt, {"a", "b"}},
        ModCase{"NoOldListExpelsNone", std::nullopt, StringList{"x"}, std::nullopt, {}},
        ModCase{"BlockListExpelsEveryEntry",
                std::nullopt,
                std::nullopt,
                StringList{"p", "q"},
                {"p", "q"}},
        ModCase{"BothSourcesMayRepeat",
                StringList{"a", "b"},
                StringList{"b"},
                StringList{"a"},
                {"a", "a"}},
        ModCase{"NoFlagsNoExpulsion", StringList{"a"}, std::nullopt, std::nullopt, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiHandlerTest, ModificationRecordAndNotices) {
  navoApiProto::ModificationRequest req;
  req.set_overlayid("ov-1");
  req.set_ownerid("me");
  req.set_adminkey("adm");
  // With its flag off, the title stays empty in the record.
  req.set_title("ignored without its flag");
  req.set_modificationdescription(true);
  req.set_description("new desc");
  req.set_modificationaccesskey(true);
  req.set_accesskey("new-ak");
  req.set_modificationsourcelist(true);
  req.add_sourcelist("s1");
  req.set_modificationenddatetime(true);
  req.set_enddatetime("20991231235959");
  req.set_modificationchannellist(true);
  auto ch = Chan("c2", "text");
  ch.set_usesourcelist(true);
  ch.add_sourcelist("peerB");
  *req.add_channellist() = ch;
  *req.add_channellist() = Chan("c3", "audio");
  req.set_modificationadminkey(true);
  req.set_newadminkey("adm2");

  // No answer: 500 and nothing broadcast.
  EXPECT_EQ(Run<navoApiProto::ModificationResponse>(req).rspcode(), 500);
  // Refused: the server's code, nothing broadcast.
  HybridOverlayModification refused;
  refused.RspCode = 403;
  engine_.modificationResult = refused;
  EXPECT_EQ(Run<navoApiProto::ModificationResponse>(req).rspcode(), 403);
  // A refusal by the server means none of the notices are sent.
  auto calls = engine_.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "SendTransmissionNoti"), 0);

  HybridOverlayModification ok;
  ok.RspCode = 200;
  engine_.modificationResult = ok;
  EXPECT_EQ(Run<navoApiProto::ModificationResponse>(req).rspcode(), 200);
  calls = engine_.Calls();
  // After a success, the modification is followed by the four notices in this fixed order, and the
  // expulsion notice is sent even though neither the peer list nor the block list is changed.
  const std::vector<std::string> tail(calls.end() - 5, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"OverlayModification", "SendTransmissionNoti",
                                            "SendOwnershipNoti", "SendSessionInfoNoti",
                                            "SendExpulsionNoti"}));

  const auto& m = *engine_.modified;
  EXPECT_EQ(m.Overlay.OverlayId, "ov-1");
  EXPECT_EQ(m.Overlay.OwnerId, "me");
  EXPECT_EQ(m.Overlay.Auth.AdminKey, "adm");
  EXPECT_EQ(m.Overlay.Auth.AccessKey, "new-ak");
  // No peer list flag, so PeerList stays absent while the new access key is carried.
  EXPECT_FALSE(m.Overlay.Auth.PeerList);
  ASSERT_TRUE(m.Overlay.ServiceInfo);
  EXPECT_EQ(m.Overlay.ServiceInfo->Title, "");
  EXPECT_EQ(m.Overlay.ServiceInfo->Description, "new desc");
  EXPECT_EQ(m.Overlay.ServiceInfo->SourceList, StringList{"s1"});
  EXPECT_EQ(m.Overlay.ServiceInfo->EndDatetime, "20991231235959");
  EXPECT_FALSE(m.Overlay.ServiceInfo->BlockList);
  ASSERT_TRUE(m.Overlay.ServiceInfo->ChannelList);
  const auto& chans = *m.Overlay.ServiceInfo->ChannelList;
  ASSERT_EQ(chans.size(), 2u);
  EXPECT_EQ(chans[0].ChannelId, "c2");
  // In a modification record the channel type comes out empty and the attribute as monostate,
  // while the source list is kept when its flag is on.
  EXPECT_EQ(chans[0].ChannelType, "");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(chans[0].ChannelAttribute));
  EXPECT_EQ(chans[0].SourceList, StringList{"peerB"});
  EXPECT_FALSE(chans[1].SourceList);
  // A new admin key creates an ownership block with an empty owner id.
  ASSERT_TRUE(m.Ownership);
  EXPECT_EQ(m.Ownership->OwnerId, "");
  EXPECT_EQ(m.Ownership->AdminKey, "adm2");
}

// With nothing to carry, ServiceInfo and Ownership are left absent rather than empty.
TEST_F(ApiHandlerTest, ModificationWithoutServiceOrOwnershipChangesLeavesThemAbsent) {
  HybridOverlayModification ok;
  ok.RspCode = 200;
  engine_.modificationResult = ok;
  navoApiProto::ModificationRequest req;
  req.set_overlayid("ov-1");
  req.set_modificationchannellist(true);  // flag without channels: nothing
  EXPECT_EQ(Run<navoApiProto::ModificationResponse>(req).rspcode(), 200);
  EXPECT_FALSE(engine_.modified->Overlay.ServiceInfo);
  EXPECT_FALSE(engine_.modified->Ownership);
}

// Without an answer, no notice is sent; any answer, 200 or 403, sends the termination notice and
// passes its code on, so two answers give two notices.
TEST_F(ApiHandlerTest, RemovalSendsTheTerminationWhateverTheServerSaid) {
  navoApiProto::RemovalRequest req;
  req.set_overlayid("ov-1");
  req.set_ownerid("me");
  req.set_adminkey("adm");
  EXPECT_EQ(Run<navoApiProto::RemovalResponse>(req).rspcode(), 500);
  auto calls = engine_.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "SendSessionTerminationNoti"), 0);

  for (int code : {200, 403}) {
    HybridOverlayRemovalResponse r;
    r.RspCode = code;
    engine_.removalResult = r;
    EXPECT_EQ(Run<navoApiProto::RemovalResponse>(req).rspcode(), code);
  }
  calls = engine_.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "SendSessionTerminationNoti"), 2);
  EXPECT_EQ(engine_.removed->Overlay.OverlayId, "ov-1");
  EXPECT_EQ(engine_.removed->Overlay.OwnerId, "me");
  EXPECT_EQ(engine_.removed->Overlay.Auth.AdminKey, "adm");
}

// delay is how long Release sleeps before putting its result; releases says whether Release should
// be called at all.
struct LeaveCase {
  const char* name;
  std::string overlayId;
  std::string peerId;
  std::optional<std::optional<int>> release;  // nullopt: nothing; inner nullopt: absent result
  std::chrono::milliseconds delay;
  int expected;
  bool releases;
};

class ApiHandlerLeaveTest : public ApiHandlerTest,
                            public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(ApiHandlerLeaveTest, Codes) {
  const LeaveCase& c = GetParam();
  if (c.release) {
    if (*c.release) {
      HybridOverlayLeaveResponse r;
      r.RspCode = **c.release;
      engine_.releaseResult = std::optional<HybridOverlayLeaveResponse>(r);
    } else {
      engine_.releaseResult = std::optional<HybridOverlayLeaveResponse>();
    }
  }
  engine_.releaseDelay = c.delay;
  navoApiProto::LeaveRequest req;
  req.set_overlayid(c.overlayId);
  req.set_peerid(c.peerId);
  req.set_accesskey("ak2");
  EXPECT_EQ(Run<navoApiProto::LeaveResponse>(req).rspcode(), c.expected);
  const auto calls = engine_.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Release"), c.releases ? 1 : 0);
  // The access key from the request is stored only when the handler goes on to Release; a refused
  // leave leaves it empty.
  EXPECT_EQ(engine_.GetOverlayInfo().Auth.AccessKey, c.releases ? "ak2" : "");
}

// The overlay id must be "ov-1" and the peer id "me"; the engine's full peer id is refused with
// 401. A 1000ms release exceeds the 300ms leaveWait, so it ends in 500.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApiHandlerLeaveTest,
    ::testing::Values(
        LeaveCase{"Released", "ov-1", "me", std::optional<int>(200), 0ms, 200, true},
        LeaveCase{"ServerCodePassedOn", "ov-1", "me", std::optional<int>(404), 0ms, 404, true},
        LeaveCase{"AbsentResult", "ov-1", "me", std::optional<int>(), 0ms, 500, true},
        LeaveCase{"TooSlow", "ov-1", "me", std::optional<int>(200), 1000ms, 500, true},
        LeaveCase{"OtherOverlay", "ov-2", "me", std::optional<int>(200), 0ms, 401, false},
        LeaveCase{"FullPeerId", "ov-1", "me;1700000000000000", std::optional<int>(200), 0ms, 401,
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// Another overlay id gives 401 with no peers. For "ov-1", every registry entry except the
// handler's own full peer id is listed, including one with an empty display name, and the registry
// is read only under its lock, which is released afterwards.
TEST_F(ApiHandlerTest, SearchPeerListsOthersUnderTheLock) {
  engine_.joinPeers["me;1700000000000000"] = JoinPeerInfo{"me;1700000000000000", "Me"};
  engine_.joinPeers["b;2"] = JoinPeerInfo{"b;2", "Bee"};
  engine_.joinPeers["c;3"] = JoinPeerInfo{"c;3", ""};
  navoApiProto::SearchPeerRequest req;
  req.set_overlayid("ov-2");
  auto rsp = Run<navoApiProto::SearchPeerResponse>(req);
  EXPECT_EQ(rsp.rspcode(), 401);
  EXPECT_EQ(rsp.peerlist_size(), 0);

  req.set_overlayid("ov-1");
  rsp = Run<navoApiProto::SearchPeerResponse>(req);
  EXPECT_EQ(rsp.rspcode(), 200);
  ASSERT_EQ(rsp.peerlist_size(), 2);
  EXPECT_EQ(rsp.peerlist(0).peerid(), "b;2");
  EXPECT_EQ(rsp.peerlist(0).displayname(), "Bee");
  EXPECT_EQ(rsp.peerlist(1).peerid(), "c;3");
  EXPECT_FALSE(engine_.registryReadUnlocked);
  EXPECT_FALSE(engine_.registryLocked);
}

// A request gets 400 without reaching the engine unless its data is non-empty, its channel is
// non-empty, and its type is exactly "data" or "data-cache" ("Data" fails); otherwise the engine's
// code is returned.
TEST_F(ApiHandlerTest, SendDataChecks) {
  struct Case {
    std::string data, type, channel;
    std::int32_t engineCode;
    int expected;
  };
  const Case cases[] = {
      {"x", "data", "c", 200, 200}, {"x", "data-cache", "c", 200, 200},
      {"x", "data", "c", 403, 403}, {"", "data", "c", 200, 400},
      {"x", "Data", "c", 200, 400}, {"x", "media", "c", 200, 400},
      {"x", "", "c", 200, 400},     {"x", "data", "", 200, 400},
  };
  std::size_t expectedCalls = 0;
  for (const auto& c : cases) {
    engine_.sendDataCode = c.engineCode;
    navoApiProto::SendDataRequest req;
    req.set_data(c.data);
    req.set_datatype(c.type);
    req.set_channelid(c.channel);
    EXPECT_EQ(Run<navoApiProto::SendDataResponse>(req).rspcode(), c.expected)
        << c.data << "/" << c.type << "/" << c.channel;
    // Only requests that pass the checks reach the engine, so the send count grows only for them.
    if (c.expected != 400) ++expectedCalls;
    EXPECT_EQ(engine_.sent.size(), expectedCalls);
  }
  // The second engine call came from the data-cache case; the payload arrives as the bytes of "x".
  EXPECT_EQ(engine_.sent[1], std::make_tuple(std::string("c"), std::string("data-cache"),
                                             std::vector<std::uint8_t>{'x'}));
}

// A request holding no element gets no response element back.
TEST_F(ApiHandlerTest, UnknownElementGivesNoResponse) {
  EXPECT_TRUE(std::holds_alternative<std::monostate>(handler_->Handle(std::monostate{})));
}

// The whole road over loopback: the application's request reaches the
// engine through the loop and its answer comes back with the identity report;
// the engine's data callback becomes a Data call.
TEST(ApiHandlerLoopTest, RequestLoopAndCallbacksOverLoopback) {
  test::ApiTestServer app;
  ASSERT_TRUE(app.started());
  FakeConnect engine;
  engine.sendDataCode = 403;
  ApiHandler::Options options;
  options.client.endProcess = [] {};
  // Unlike the fixture, the handler connects to a real listening application here.
  auto handler = NewApiHandler(app.port(), "pi-9", engine, options);
  // The application records the peer index sent with Ready.
  ASSERT_TRUE(handler->Ready("pi-9"));
  EXPECT_EQ(app.readyIndex(), "pi-9");
  // Recv runs the request loop; it is handed to Go so the test thread can keep driving the
  // application.
  Go([handler] { handler->Recv(); });
  ASSERT_TRUE(app.WaitStream(5s));
  // The first thing on the stream is an identity report.
  auto first = app.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->response_case(), Response::kPeerIndex);

  // Both queues are offered to without waiting: right after start the loop
  // may not be waiting yet (busy refusal, 500) or the response sender may not
  // be (the answer is dropped). Resend until a real answer comes.
  std::optional<Response> answer;
  // At most 50 attempts, each waiting up to one second for an answer, with a 20ms pause between
  // attempts.
  for (int i = 0; i < 50; ++i) {
    Request req;
    req.set_id("pi-9");
    req.mutable_senddata()->set_datatype("data");
    req.mutable_senddata()->set_channelid("c");
    req.mutable_senddata()->set_data("hello");
    ASSERT_TRUE(app.Send(req));
    answer = app.Next(1s);
    if (answer) {
      ASSERT_EQ(answer->response_case(), Response::kSendData);
      // A 500 may be the busy refusal, so only another code ends the retries.
      if (answer->senddata().rspcode() != 500) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(answer);
  // The engine's 403 reaches the application unchanged.
  EXPECT_EQ(answer->senddata().rspcode(), 403);
  // Each answer is followed by a fresh identity report carrying the engine's peer id.
  auto report = app.Next();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->response_case(), Response::kPeerIndex);
  EXPECT_EQ(report->peerindex().peerid(), "me;1700000000000000");

  // The data callback forwards the payload to the application as a Data message and reports
  // success.
  ASSERT_TRUE(engine.dataCb);
  EXPECT_TRUE(engine.dataCb("ov", "c", "sender;1", "data", {'h', 'i'}));
  ASSERT_EQ(app.data().size(), 1u);
  EXPECT_EQ(app.data()[0].data(), "hi");
  EXPECT_TRUE(engine.peerChangeCb("ov", "p;1", "P", false));
  EXPECT_TRUE(engine.expulsionCb("ov", "me"));
  EXPECT_TRUE(engine.terminationCb("ov", "me"));
  SessionChangeInfo change;
  change.OverlayId = "ov";
  EXPECT_TRUE(engine.sessionChangeCb(change));
  // The five callback calls leave five notifications at the application.
  EXPECT_EQ(app.notifications, 5);

  // After Close the callbacks still run but report failure.
  handler->Close();
  EXPECT_FALSE(engine.dataCb("ov", "c", "sender;1", "data", {'h'}));
  handler.reset();  // callbacks kept by the engine stay harmless
  EXPECT_FALSE(engine.expulsionCb("ov", "me"));
}

}  // namespace
}  // namespace navo
