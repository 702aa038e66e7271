// Receiving broadcast data and control notices, the source check, buffermap
// differences and the media cache, on an engine whose links have no network.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "links/peer.h"
#include "links/webrtc_connect.h"
#include "support/logger.h"

using namespace navo;

namespace {

// Reads a whole file into one string; tests use it to search the engine's log for lines it must
// have written.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One call of the data callback, with the payload bytes turned into a string so tests can compare
// it with plain literals.
struct Delivery {
  std::string channel, sender, type, data;
};

// Gives each test a fresh engine whose overlay is owned by "owner". It has three channels covering
// the three kinds of source list, two registered members with known keys, and one incoming link
// "neighbour;1" that every received broadcast arrives on.
class DataPlaneTest : public ::testing::Test {
 protected:
  // Both server addresses point at port 1 on loopback, so the engine never reaches a server. File
  // logging is on so tests can read what the engine logged. The two member keys are made once here
  // and shared by every test.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/navo-data-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/clientconfig.json")
        << R"({"OVERLAY_SERVER_ADDR": "http://127.0.0.1:1", "SIGNALING_SERVER_ADDR":
              "ws://127.0.0.1:1", "FILE_LOG": true, "STDOUT_LOG": false})";
    std::string error;
    ownerKey_ = *GenerateRsaKey(2048, error);
    otherKey_ = *GenerateRsaKey(2048, error);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // A new engine per test keeps received sequences, cached media and join peers from leaking
  // between tests.
  void SetUp() override {
    engine_ = new WebrtcConnect();  // background tasks may still use it after the test
    engine_->Init("me", dir_);
    std::string error;
    engine_->SetPrivateKey(*GenerateRsaKey(2048, error));
    engine_->UpdateOverlayInfo([](OverlayInfo& o) {
      o.OverlayId = "ov";
      o.OwnerId = "owner";
      // The channels differ only in the fourth field: a list holding "*", an empty list, and no
      // list at all (std::nullopt). The SourceList set below is what the last one relies on.
      ChannelInfo open{"open", "text", {}, StringList{"*"}};
      ChannelInfo closed{"closed", "text", {}, StringList{}};
      ChannelInfo inherit{"inherit", "text", {}, std::nullopt};
      o.ServiceInfo.SourceList = StringList{"owner"};
      o.ServiceInfo.ChannelList = std::vector<ChannelInfo>{open, closed, inherit};
    });
    // Only these two ids get public keys in the join-peer table; data from any other id, such as
    // "stranger;1", has no key to be checked against.
    Register("owner;1", *ownerKey_);
    Register("other;1", *otherKey_);
    // The callback appends under mu_, the same lock Delivered() takes, so a snapshot never sees a
    // half-added entry.
    engine_->SetDataCallback([this](const std::string&, const std::string& channel,
                                    const std::string& sender, const std::string& type,
                                    const std::vector<std::uint8_t>& data) {
      std::lock_guard lock(mu_);
      delivered_.push_back({channel, sender, type, std::string(data.begin(), data.end())});
      return true;
    });
    // The link has no network behind it; it is only the arrival link passed to recvBroadcastData.
    link_ = Peer::NewPeer("neighbour;1", PeerPosition::InComingPrimary,
                          std::make_shared<Queue<bool>>(1), engine_);
  }

  // Creates or overwrites the entry for id in the engine's join-peer map while holding
  // JoinPeerMux, and stores only the PEM of the key's public half.
  void Register(const std::string& id, const RsaPrivateKey& key) {
    std::string error;
    std::lock_guard lock(engine_->JoinPeerMux);
    auto& entry = engine_->GetJoinPeers()[id];
    entry.PeerId = id;
    entry.PublicKeyPEM = *PublicKeyPem(key, error);
  }

  // A received broadcast message: header and the bytes after it.
  void Receive(const std::string& origin, std::int64_t seq, const std::string& ext,
               const std::vector<std::uint8_t>& payload, std::int64_t extLen = -1) {
    BroadcastDataParams params;
    params.Operation = BroadcastDataParamsOperation{};
    params.Peer = {origin, seq};
    // A negative extLen, the default, means "use the real header length". Tests pass 0 or a value
    // past the end (500 with an empty payload) to declare a length that does not fit the bytes.
    params.ExtHeaderLen = extLen >= 0 ? extLen : static_cast<std::int64_t>(ext.size());
    // The engine gets one buffer: the ext header JSON followed by the payload, split at
    // ExtHeaderLen. For DataExt("open") with Signed(key, "hello"), the part after the split is
    // "hello" followed by its signature.
    std::vector<std::uint8_t> rest(ext.begin(), ext.end());
    rest.insert(rest.end(), payload.begin(), payload.end());
    engine_->recvBroadcastData(link_, BroadcastDataHeader(params), rest);
  }

  // Data payload layout: the bytes, then their RSA SHA-256 signature appended directly with no
  // separator. With these 2048-bit keys the signature is 256 bytes, so a five-byte payload cannot
  // hold one.
  static std::vector<std::uint8_t> Signed(const RsaPrivateKey& key, const std::string& data) {
    std::string error;
    auto sig = SignSha256(key, data, error);
    std::vector<std::uint8_t> out(data.begin(), data.end());
    out.insert(out.end(), sig.begin(), sig.end());
    return out;
  }
  // Control notices carry only a signature, taken over the ext header text itself.
  static std::vector<std::uint8_t> Signature(const RsaPrivateKey& key, const std::string& data) {
    std::string error;
    return SignSha256(key, data, error);
  }

  // Returns a copy taken under the lock, so assertions work on a fixed snapshot.
  std::vector<Delivery> Delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }

  static inline std::string dir_;
  static inline std::optional<RsaPrivateKey> ownerKey_, otherKey_;
  WebrtcConnect* engine_ = nullptr;
  std::shared_ptr<Peer> link_;
  std::mutex mu_;
  std::vector<Delivery> delivered_;
};

// The default type "data" is accepted; other values such as "video" are rejected on receipt.
std::string DataExt(const std::string& channel, const std::string& type = "data") {
  return DumpJson(Json{{"channel-id", channel}, {"media-type", type}});
}

}  // namespace

TEST_F(DataPlaneTest, SourceCheckRules) {
  // "*" admits any id whatever its suffix.
  EXPECT_TRUE(engine_->CheckSource("anyone;5", "open"));
  EXPECT_FALSE(engine_->CheckSource("owner;1", "closed")) << "present but empty list admits nobody";
  // The service list holds "owner", yet "owner;9" passes, so ids are matched on the part before
  // the semicolon.
  EXPECT_TRUE(engine_->CheckSource("owner;9", "inherit")) << "falls back to the service list";
  EXPECT_FALSE(engine_->CheckSource("other;1", "inherit"));
  EXPECT_FALSE(engine_->CheckSource("owner;1", "missing"));
  // SendData answers with HTTP-style codes. It returns 403 because "me" is not a source of
  // "closed" and 400 for an unknown media type. It returns 200 even though the link has no
  // network.
  EXPECT_EQ(engine_->SendData("closed", "data", {'x'}), 403);
  EXPECT_EQ(engine_->SendData("open", "nonsense", {'x'}), 400);
  EXPECT_EQ(engine_->SendData("open", "data", {'x'}), 200);
}

TEST_F(DataPlaneTest, DataIsVerifiedDeliveredOnceAndDuplicatesDropped) {
  Receive("other;1", 7, DataExt("open"), Signed(*otherKey_, "hello"));
  Receive("other;1", 7, DataExt("open"), Signed(*otherKey_, "hello"));  // second copy
  Receive("other;1", 5, DataExt("open"), Signed(*otherKey_, "older"));  // older: dropped, stored
  Receive("other;1", 6, DataExt("open"), Signed(*otherKey_, "six"));    // after 5: accepted
  // Sequences 7 and 6 are delivered; the repeat of 7 and sequence 5 are not. So acceptance is not
  // a plain "greater than the last one" test.
  auto got = Delivered();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, "hello");
  EXPECT_EQ(got[0].sender, "other;1");
  EXPECT_EQ(got[0].channel, "open");
  EXPECT_EQ(got[1].data, "six");
  // The log text has two spaces before the dash and is matched exactly.
  EXPECT_NE(ReadAll(log::CurrentLogFile()).find("Already recv broadcast data seq: other;1  -  7"),
            std::string::npos);
}

TEST_F(DataPlaneTest, MalformedOrUnauthorisedDataIsDropped) {
  auto good = Signed(*otherKey_, "payload");
  auto forged = Signed(*ownerKey_, "payload");  // signed with another member's key
  Receive(engine_->PeerId(), 1, DataExt("open"), good);                 // own echo
  Receive("other;1", 1, DataExt("open"), forged);                       // bad signature
  Receive("other;1", 2, DataExt("closed"), good);                       // not a source
  Receive("other;1", 3, DataExt("open", "video"), good);                // unknown media type
  Receive("other;1", 4, DataExt("open"), {'s', 'h', 'o', 'r', 't'});   // no room for a signature
  Receive("other;1", 5, DataExt("open"), good, 0);                      // ext-header-len 0
  Receive("other;1", 6, DataExt("open"), {}, 500);                      // length past the end
  Receive("stranger;1", 1, DataExt("open"), good);                      // no key anywhere
  EXPECT_TRUE(Delivered().empty());
  // Only five of the eight cases leave a distinct log line checked here. The own echo, the short
  // payload and the overrunning length are covered only by the empty delivery list.
  std::string log = ReadAll(log::CurrentLogFile());
  for (const char* line : {"!!!! Failed to VerifyData !!!!", "Data recv but not source:",
                           "Recv data media-type error: video", "Recv data ext-header-len error: 0",
                           "PublicKey is nil"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// Cache items carry their own source-id and sequence in the header. The item sequences (10, 9, 12)
// are what decide acceptance, not the broadcast sequences (10, 11, 12).
TEST_F(DataPlaneTest, DataCacheKeepsOnlyNewerItems) {
  auto cacheExt = [](std::int64_t seq) {
    return DumpJson(Json{{"channel-id", "open"},
                         {"media-type", "data-cache"},
                         {"source-id", "other;1"},
                         {"sequence", seq}});
  };
  Receive("other;1", 10, cacheExt(10), Signed(*otherKey_, "v10"));
  Receive("other;1", 11, cacheExt(9), Signed(*otherKey_, "v9"));  // older item: relayed only
  Receive("other;1", 12, cacheExt(12), Signed(*otherKey_, "v12"));
  auto got = Delivered();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, "v10");
  EXPECT_EQ(got[1].data, "v12");
  // One cached item per source and channel: 12 replaced 10, and 9 never entered.
  auto item = engine_->GetCachingMedia("other;1", "open");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Sequence, 12);
  EXPECT_EQ(std::string(item->Media.begin(), item->Media.end()), "v12");
}

TEST_F(DataPlaneTest, ControlNoticesNeedTheOwnerAndAValidSignature) {
  // A "trans-ctrl" notice with an empty channel-id. Its source-list sets the service block list
  // and the source list of each named channel. "nowhere" is not a channel of the overlay.
  Json trans = {{"channel-id", ""},
                {"media-type", "control"},
                {"control-type", "trans-ctrl"},
                {"source-list",
                 {{"service-block-list", Json::array({Json{{"peer-id", "bad"}}})},
                  {"channel-src-list",
                   Json::array({Json{{"channel-id", "closed"},
                                     {"source-list", Json::array({Json{{"peer-id", "other"}}})}},
                                Json{{"channel-id", "nowhere"}, {"source-list", nullptr}}})}}}};
  const std::string ext = DumpJson(trans);
  std::vector<SessionChangeInfo> changes;
  engine_->SetSessionChangeCallback([&](const SessionChangeInfo& c) {
    changes.push_back(c);
    return true;
  });
  // The payload is only the signature over ext; control notices have no data bytes after the
  // header.
  Receive("other;1", 1, ext, Signature(*otherKey_, ext));  // not the owner
  EXPECT_FALSE(engine_->CheckSource("other;1", "closed"));
  Receive("owner;1", 1, ext, Signature(*otherKey_, ext));  // owner, wrong key
  EXPECT_FALSE(engine_->CheckSource("other;1", "closed"));
  // A fresh sequence keeps this from matching the rejected owner;1 message that used sequence 1.
  Receive("owner;1", 2, ext, Signature(*ownerKey_, ext));
  // The channel list now holds "other", which admits "other;1" because matching ignores the
  // suffix.
  EXPECT_TRUE(engine_->CheckSource("other;1", "closed"));
  EXPECT_EQ(*engine_->GetServiceInfo().BlockList, StringList{"bad"});
  // Only the applied notice raises a session change; the two rejected ones raise none.
  ASSERT_EQ(changes.size(), 1u);
  ASSERT_TRUE(changes[0].ChannelList);
  ASSERT_EQ(changes[0].ChannelList->size(), 1u) << "an unknown channel is left out";
  EXPECT_FALSE(changes[0].SourceList) << "the service source list was not in the notice";
  EXPECT_NE(ReadAll(log::CurrentLogFile()).find("Control data recv but not owner: other;1"),
            std::string::npos);

  // An ownership notice whose type differs only in case is relayed, not applied.
  Json owner = {{"channel-id", ""}, {"media-type", "control"}, {"control-type", "Owner-noti"},
                {"owner-info", {{"peer-id", "other"}}}};
  const std::string oext = DumpJson(owner);
  Receive("owner;1", 3, oext, Signature(*ownerKey_, oext));
  // Ownership stays with "owner", and "owner;7" still counts as owner.
  EXPECT_TRUE(engine_->CheckOwner("owner;7"));
}

TEST_F(DataPlaneTest, JoinNoticeRegistersOncePrimaryAnswerKeysAreReadByOffset) {
  std::vector<std::string> joined;
  engine_->SetPeerChangeCallback(
      [&](const std::string&, const std::string& id, const std::string&, bool leave) {
        if (!leave) joined.push_back(id);
        return true;
      });
  std::string error;
  auto key = *GenerateRsaKey(2048, error);
  Json join = {{"channel-id", ""},
               {"media-type", "control"},
               {"control-type", "join-noti"},
               {"joiner-info",
                {{"peer-id", "new;1"}, {"display-name", "New"}, {"public-key", *PublicKeyPem(key, error)}}}};
  const std::string ext = DumpJson(join);
  Receive("new;1", 1, ext, Signature(key, ext));
  // The second identical join, with a new sequence, gives no second callback because new;1 is
  // already registered.
  Receive("new;1", 2, ext, Signature(key, ext));
  EXPECT_EQ(joined, std::vector<std::string>{"new;1"});

  // Three flagged keys, the second already known: the third is still taken
  // from bytes 918 to 1376.
  ASSERT_TRUE(engine_->GetJoinPeerPublicKey("other;1"));  // known, with a parsed key
  // The three PEMs are joined with no separator, so the engine finds each one by offset. The slot
  // of the already known peer is still counted when locating the third.
  PrimaryPeerResponseExtensionHeader ext2;
  std::vector<std::uint8_t> payload;
  std::vector<RsaPrivateKey> keys;
  for (const char* id : {"a;1", "other;1", "c;1"}) {
    keys.push_back(*GenerateRsaKey(2048, error));
    ext2.Peers.push_back({id, id, true, {}});
    std::string pem = *PublicKeyPem(keys.back(), error);
    payload.insert(payload.end(), pem.begin(), pem.end());
  }
  engine_->checkJoinPeers(ext2, payload);
  auto c = engine_->GetJoinPeerPublicKey("c;1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ModulusHex(), keys[2].ModulusHex());
  // other;1 keeps the key stored by Register, not keys[1].
  EXPECT_EQ(engine_->GetJoinPeerPublicKey("other;1")->ModulusHex(), otherKey_->ModulusHex())
      << "a known key is kept";
  // A short payload leaves the missing keys absent without harm.
  PrimaryPeerResponseExtensionHeader ext3;
  // d;1 is flagged as having a key and lists one caching entry for "open". The 100-byte payload
  // cannot hold a whole key.
  ext3.Peers.push_back({"d;1", "d", true, {{"open", 4}}});
  engine_->checkJoinPeers(ext3, std::vector<std::uint8_t>(100, 'x'));
  // The lock is held to the end of the test because GetJoinPeers hands out the shared map itself.
  std::lock_guard lock(engine_->JoinPeerMux);
  EXPECT_TRUE(engine_->GetJoinPeers()["d;1"].PublicKeyPEM.empty());
  EXPECT_EQ(engine_->GetJoinPeers()["d;1"].CachingMedia.size(), 1u) << "placeholder item";
}

TEST(BuffermapTest, Differences) {
  // CheckBuffermap(a, b) lists, for each source in b and in b's order, the sequences b has that a
  // lacks. Here x gets {4}, y (only in a) is left out, and z (absent from a) comes whole.
  Buffermap a = {{"x", {1, 2, 3}}, {"y", {5}}};
  Buffermap b = {{"x", {2, 3, 4}}, {"z", {9}}};
  EXPECT_EQ(CheckBuffermap({}, b).size(), 2u) << "empty source: the whole target";
  EXPECT_TRUE(CheckBuffermap(a, {}).empty());
  Buffermap d = CheckBuffermap(a, b);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].SourcePeerId, "x");
  EXPECT_EQ(d[0].Sequence, std::vector<std::int64_t>{4});
  EXPECT_EQ(d[1].SourcePeerId, "z");
  // Comparing a with itself still yields an entry per source, each with an empty sequence list.
  EXPECT_EQ(CheckBuffermap(a, a)[0].Sequence.size(), 0u) << "identical: empty element";
  // An empty sequence list is written as null, not as [].
  EXPECT_EQ(BuffermapToJson({{"q", {}}}).dump(), R"([{"SourcePeerId":"q","Sequence":null}])");
  BroadcastDataParams p = BroadcastDataParams::FromJson(Json::parse(
      R"({"operation": null, "peer": {"peer-id": "a", "sequence": 3}, "ext-header-len": 9})"));
  // A null operation gives neither the Ack nor the CandidatePath flag.
  EXPECT_FALSE(p.Ack());
  EXPECT_FALSE(p.CandidatePath());
  EXPECT_EQ(p.Peer.Sequence, 3);
}
