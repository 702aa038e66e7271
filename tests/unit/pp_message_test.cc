// Peer-protocol frames (building, encoding, parsing, splitting) and the
// link-message headers.
#include "links/pp_message.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "links/link_messages.h"
#include "support/codes.h"
#include "support/json.h"
#include "support/logger.h"

namespace navo {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string ToText(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// Frame bytes from a hand-made header text (no checks, for malformed input).
Bytes RawFrame(std::string_view header, std::size_t declaredLength, std::string_view tail = "") {
  Bytes out = {1, 1, static_cast<std::uint8_t>(declaredLength >> 8),
               static_cast<std::uint8_t>(declaredLength & 0xFF)};
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Bytes RawFrame(std::string_view header, std::string_view tail = "") {
  return RawFrame(header, header.size(), tail);
}

HelloPeer SampleHello() {
  HelloPeer h;
  h.ReqParams.Operation.OverlayId = "ov-1";
  h.ReqParams.Operation.ConnNum = 3;
  h.ReqParams.Operation.Ttl = 2;
  h.ReqParams.Peer.PeerId = "alice;1700000000000000";
  h.ReqParams.Peer.Address = "";
  h.ReqParams.Peer.TicketId = 7;
  return h;
}

// ---------------------------------------------------------------------------
// Building and encoding

TEST(PPFrame, HelloWithoutPayloadIsHeadPlusHeaderOnly) {
  Json header = SampleHello().ToJson();
  auto msg = GetPPMessage(header, std::nullopt, {});
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Header, DumpJson(header));
  EXPECT_TRUE(msg->ExtensionHeader.empty());
  EXPECT_EQ(msg->Length, msg->Header.size());

  Bytes frame = Encode(*msg);
  ASSERT_EQ(frame.size(), 4 + msg->Header.size());
  EXPECT_EQ(frame[0], 1);
  EXPECT_EQ(frame[1], 1);
  EXPECT_EQ((frame[2] << 8) | frame[3], static_cast<int>(msg->Header.size()));
  EXPECT_EQ(ToText(std::span(frame).subspan(4)), msg->Header);
}

TEST(PPFrame, LengthIsBigEndian) {
  // Grow the overlay id until the header is exactly 300 bytes (0x012C).
  HelloPeer h = SampleHello();
  h.ReqParams.Operation.OverlayId.clear();
  const std::size_t base = DumpJson(h.ToJson()).size();
  h.ReqParams.Operation.OverlayId.assign(300 - base, 'x');
  auto msg = GetPPMessage(h.ToJson(), std::nullopt, {});
  ASSERT_TRUE(msg);
  ASSERT_EQ(msg->Header.size(), 300u);
  Bytes frame = Encode(*msg);
  EXPECT_EQ(frame[2], 0x01);
  EXPECT_EQ(frame[3], 0x2C);
  EXPECT_EQ(frame.size(), 304u);
}

TEST(PPFrame, ExtensionHeaderAndPayloadFollowTheHeader) {
  Json header = {{"req-code", 6},
                 {"req-params",
                  {{"operation", {{"ack", false}, {"candidate-path", false}}},
                   {"peer", {{"peer-id", "a;1"}, {"sequence", 5}}},
                   {"payload", {{"length", 0}, {"payload-type", ""}}},
                   {"ext-header-len", 0}}}};
  Json ext = {{"channel-id", "ch"}, {"media-type", "data"}};
  Bytes payload = {0x00, 0xFF, 0x10, 0x00};
  auto msg = GetPPMessage(header, ext, payload);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->ExtensionHeader, DumpJson(ext));

  Bytes frame = Encode(*msg);
  EXPECT_EQ(frame.size(), 4 + msg->Header.size() + msg->ExtensionHeader.size() + payload.size());

  std::string reason;
  auto parsed = ParseFrame(frame, reason);
  ASSERT_TRUE(parsed) << reason;
  EXPECT_EQ(parsed->reqCode, 6);
  EXPECT_FALSE(parsed->rspCode);
  auto len = FindExtHeaderLen(parsed->header);
  ASSERT_TRUE(len);
  EXPECT_EQ(*len, static_cast<std::int64_t>(DumpJson(ext).size()));
  auto split = SplitExtension(parsed->rest, *len);
  ASSERT_TRUE(split);
  EXPECT_EQ(ToText(split->extHeader), DumpJson(ext));
  EXPECT_EQ(Bytes(split->payload.begin(), split->payload.end()), payload);
}

TEST(PPFrame, ExtHeaderLenWrittenForTheFourKinds) {
  const Json ext = {{"channel-id", "c"}};
  const auto extLen = static_cast<std::int64_t>(DumpJson(ext).size());

  PrimaryPeerResponse primary;
  primary.RspParams.ParentPeer = ParentPeer{"p;1", ""};
  struct Case {
    const char* name;
    Json header;
    const char* paramsKey;  // nullptr: top level
  } cases[] = {
      {"broadcast data",
       {{"req-code", 6}, {"req-params", {{"peer", {{"peer-id", "a"}}}}}},
       "req-params"},
      {"get-data request",
       {{"req-code", 11}, {"req-params", {{"overlay-id", "o"}}}, {"ext-header-len", 0}},
       nullptr},
      {"get-data response", {{"rsp-code", 11200}, {"rsp-params", {{"sequence", 1}}}}, "rsp-params"},
      {"primary accepted", primary.ToJson(), "rsp-params"},
      {"primary refused", {{"rsp-code", 4603}}, "rsp-params"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = GetPPMessage(c.header, ext, {});
    ASSERT_TRUE(msg);
    auto sent = ParseJson(msg->Header);
    ASSERT_TRUE(sent);
    const Json& where = c.paramsKey ? (*sent)[c.paramsKey] : *sent;
    ASSERT_TRUE(where.contains("ext-header-len")) << msg->Header;
    EXPECT_EQ(where["ext-header-len"], extLen);
    EXPECT_EQ(FindExtHeaderLen(*sent), extLen);
    if (c.paramsKey) {
      EXPECT_FALSE(sent->contains("ext-header-len"));
    }
  }

  // An existing member keeps its place among the others.
  auto msg = GetPPMessage(primary.ToJson(), ext, {});
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Header,
            R"({"rsp-code":4200,"rsp-params":{"parent-peer":{"peer-id":"p;1","address":""},)"
            R"("ext-header-len":18,"payload":{"length":0,"payload-type":""}}})");
}

TEST(PPFrame, ExtHeaderLenPlacementRules) {
  const Json ext = {{"k", "v"}};  // {"k":"v"} = 9 bytes

  // Other kinds get no member even with an extension header.
  auto hello = GetPPMessage(SampleHello().ToJson(), ext, {});
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->Header.find("ext-header-len"), std::string::npos);
  EXPECT_EQ(hello->ExtensionHeader, R"({"k":"v"})");

  // Without an extension header the carried value is kept.
  Json cached = {{"rsp-code", 11200}, {"rsp-params", {{"ext-header-len", 17}}}};
  auto kept = GetPPMessage(cached, std::nullopt, ToBytes("payload"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Header, R"({"rsp-code":11200,"rsp-params":{"ext-header-len":17}})");

  // An explicit place overrides the code rule.
  auto top = GetPPMessage(Json{{"req-code", 99}}, ext, {}, ExtLenPlace::TopLevel);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->Header, R"({"req-code":99,"ext-header-len":9})");
  auto none = GetPPMessage(Json{{"req-code", 6}}, ext, {}, ExtLenPlace::None);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Header, R"({"req-code":6})");

  // A params member of the wrong type cannot carry the length.
  EXPECT_FALSE(GetPPMessage(Json{{"req-code", 6}, {"req-params", 3}}, ext, {}));
}

TEST(PPFrame, RawExtensionHeaderBytesAreForwardedUnchanged) {
  const std::string received = "{ \"media-type\" : \"control\",\"x\":\"\xC3\xA9\" }";
  Json header = {{"req-code", 6}, {"req-params", {{"ext-header-len", 1}}}};
  auto msg = GetPPMessage(header, ExtHeaderBytes(received), ToBytes("SIG"));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->ExtensionHeader, received);
  Bytes frame = Encode(*msg);
  std::string reason;
  auto parsed = ParseFrame(frame, reason);
  ASSERT_TRUE(parsed) << reason;
  auto split = SplitExtension(parsed->rest, *FindExtHeaderLen(parsed->header));
  ASSERT_TRUE(split);
  EXPECT_EQ(ToText(split->extHeader), received);
  EXPECT_EQ(ToText(split->payload), "SIG");
}

TEST(PPFrame, HeaderLongerThan65535IsRefused) {
  auto sized = [](std::size_t total) {
    Json h = {{"req-code", 8}, {"pad", ""}};
    const std::size_t base = DumpJson(h).size();
    h["pad"] = std::string(total - base, 'p');
    return h;
  };
  auto fits = GetPPMessage(sized(65535), std::nullopt, {});
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->Length, 0xFFFF);
  Bytes frame = Encode(*fits);
  EXPECT_EQ(frame[2], 0xFF);
  EXPECT_EQ(frame[3], 0xFF);
  std::string reason;
  EXPECT_TRUE(ParseFrame(frame, reason)) << reason;

  EXPECT_FALSE(GetPPMessage(sized(65536), std::nullopt, {}));
  // The extension header does not count against the limit, but its length
  // written into the header does.
  EXPECT_TRUE(GetPPMessage(Json{{"req-code", 11}}, Json{{"pad", std::string(70000, 'e')}}, {}));
}

// ---------------------------------------------------------------------------
// Parsing

TEST(PPParse, CodesAreReadAsIntegers) {
  struct Case {
    const char* header;
    std::optional<std::int64_t> req, rsp;
  } cases[] = {
      {R"({"req-code":8,"rsp-code":8200})", 8, 8200},
      {R"({"req-code":4.7})", 4, std::nullopt},
      {R"({"rsp-code":4200.9})", std::nullopt, 4200},
      {R"({"REQ-Code":1})", 1, std::nullopt},
      {R"({"req-code":"1","rsp-code":1202})", std::nullopt, 1202},
      {R"({"req-code":-3})", -3, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::string reason;
    Bytes frame = RawFrame(c.header);
    auto parsed = ParseFrame(frame, reason);
    ASSERT_TRUE(parsed) << reason;
    EXPECT_EQ(parsed->reqCode, c.req);
    EXPECT_EQ(parsed->rspCode, c.rsp);
    EXPECT_TRUE(parsed->rest.empty());
    EXPECT_EQ(ToText(parsed->headerBytes), c.header);
  }
}

TEST(PPParse, MalformedFramesAreRefused) {
  const std::string deep = "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}";
  struct Case {
    const char* name;
    Bytes frame;
  } cases[] = {
      {"empty", {}},
      {"one byte", {1}},
      {"two bytes", {1, 1}},
      {"three bytes", {1, 1, 0}},
      {"length past the end", RawFrame(R"({"req-code":8})", 15)},
      {"length far past the end", RawFrame(R"({"req-code":8})", 0xFFFF)},
      {"empty header", RawFrame("")},
      {"not JSON", RawFrame("{req-code:8}")},
      {"header cut short", RawFrame(R"({"req-code":8})", 10)},
      {"JSON array", RawFrame(R"([{"req-code":8}])")},
      {"JSON number", RawFrame("8")},
      {"string code", RawFrame(R"({"req-code":"8"})")},
      {"null code", RawFrame(R"({"rsp-code":null})")},
      {"code too large", RawFrame(R"({"req-code":1e300})")},
      {"no code", RawFrame(R"({"req-params":{}})")},
      {"nested too deeply", RawFrame(deep)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    EXPECT_FALSE(ParseFrame(c.frame, reason));
    EXPECT_FALSE(reason.empty());
  }
}

TEST(PPParse, SplitExtensionBounds) {
  const Bytes rest = ToBytes("{\"a\":1}PAYLOAD");
  struct Case {
    std::int64_t len;
    bool ok;
  } cases[] = {{0, true},   {7, true},          {14, true},        {15, false},
               {-1, false}, {INT64_MIN, false}, {INT64_MAX, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    auto split = SplitExtension(rest, c.len);
    ASSERT_EQ(split.has_value(), c.ok);
    if (!split) continue;
    EXPECT_EQ(split->extHeader.size(), static_cast<std::size_t>(c.len));
    EXPECT_EQ(split->extHeader.size() + split->payload.size(), rest.size());
  }
  auto at7 = SplitExtension(rest, 7);
  EXPECT_EQ(ToText(at7->extHeader), "{\"a\":1}");
  EXPECT_EQ(ToText(at7->payload), "PAYLOAD");
}

TEST(PPParse, PrimaryResponseRoundTrip) {
  PrimaryPeerResponseExtensionHeader ext;
  ext.Peers.push_back({"a;1", "Alice", true, {{"ch1", 4}, {"ch2", 9}}});
  ext.Peers.push_back({"b;2", "Bob", false, {}});
  ext.Peers.push_back({"c;3", "Carol", true, {}});
  const std::string pems =
      "-----BEGIN RSA PUBLIC KEY-----\nA\n-----END RSA PUBLIC KEY-----\n"
      "-----BEGIN RSA PUBLIC KEY-----\nC\n-----END RSA PUBLIC KEY-----\n";
  PrimaryPeerResponse rsp;
  rsp.RspParams.ParentPeer = ParentPeer{"g;0", "addr"};
  auto msg = GetPPMessage(rsp.ToJson(), ext.ToJson(), ToBytes(pems));
  ASSERT_TRUE(msg);

  Bytes frame = Encode(*msg);
  std::string reason;
  auto parsed = ParseFrame(frame, reason);
  ASSERT_TRUE(parsed) << reason;
  EXPECT_EQ(parsed->rspCode, RspCode_Primary_Yes);
  PrimaryPeerResponse got = PrimaryPeerResponse::FromJson(parsed->header);
  EXPECT_EQ(got.RspCode, RspCode_Primary_Yes);
  ASSERT_TRUE(got.RspParams.ParentPeer);
  EXPECT_EQ(*got.RspParams.ParentPeer, (ParentPeer{"g;0", "addr"}));
  auto split = SplitExtension(parsed->rest, got.RspParams.ExtHeaderLen);
  ASSERT_TRUE(split);
  auto extJson = ParseWireJson(split->extHeader, reason);
  ASSERT_TRUE(extJson) << reason;
  EXPECT_EQ(PrimaryPeerResponseExtensionHeader::FromJson(*extJson), ext);
  EXPECT_EQ(ToText(split->payload), pems);
}

TEST(PPParse, PrimaryResponseWithoutExtensionHeader) {
  PrimaryPeerResponse rsp;  // ext-header-len 0
  auto msg = GetPPMessage(rsp.ToJson(), std::nullopt, ToBytes("whole rest"));
  ASSERT_TRUE(msg);
  Bytes frame = Encode(*msg);
  std::string reason;
  auto parsed = ParseFrame(frame, reason);
  ASSERT_TRUE(parsed) << reason;
  PrimaryPeerResponse got = PrimaryPeerResponse::FromJson(parsed->header);
  EXPECT_EQ(got.RspParams.ExtHeaderLen, 0);
  auto split = SplitExtension(parsed->rest, got.RspParams.ExtHeaderLen);
  ASSERT_TRUE(split);
  EXPECT_TRUE(split->extHeader.empty());
  EXPECT_EQ(ToText(split->payload), "whole rest");
}

// ---------------------------------------------------------------------------
// Link-message headers

TEST(LinkMessages, EncodedTexts) {
  HelloPeer vertical = SampleHello();
  vertical.ReqParams.Operation.VerticalCandidate = true;
  vertical.ReqParams.Operation.Recovery = false;

  EstabPeer estab;
  estab.ReqParams.Operation.OverlayId = "ov";
  estab.ReqParams.AllowPrimaryReq = true;
  estab.ReqParams.Peer = {"b;2", 11};

  ProbePeerRequest probe;
  probe.ReqParams.Operation.NtpTime = "2024-03-07 09:05:01.042";
  ProbePeerResponse probeRsp;
  probeRsp.RspParams = probe.ReqParams;

  PrimaryPeer withMap;
  withMap.ReqParams.Buffermap = Json::parse(R"([{"SourcePeerId":"a;1","Sequence":[1,2]}])");

  PrimaryPeerResponse refused;
  refused.RspCode = RspCode_Primary_No;
  refused.RspParams.Buffermap = Json::array();

  PrimaryPeerResponseExtensionHeader ext;
  ext.Peers.push_back({"a;1", "A", false, {}});

  ReleasePeer release;
  release.ReqParams.Operation.Ack = true;
  EstabPeerResponse estabNo{RspCode_Estab_No};

  struct Case {
    Json json;
    const char* text;
  } cases[] = {
      {SampleHello().ToJson(),
       R"({"req-code":1,"req-params":{"operation":{"overlay-id":"ov-1","conn_num":3,"ttl":2},)"
       R"("peer":{"peer-id":"alice;1700000000000000","address":"","ticket-id":7}}})"},
      {vertical.ToJson(),
       R"({"req-code":1,"req-params":{"operation":{"overlay-id":"ov-1","conn_num":3,"ttl":2,)"
       R"("recovery":false,"vertical-candidate":true},)"
       R"("peer":{"peer-id":"alice;1700000000000000","address":"","ticket-id":7}}})"},
      {HelloPeerResponse{}.ToJson(), R"({"rsp-code":1202})"},
      {estab.ToJson(),
       R"({"req-code":2,"req-params":{"operation":{"overlay-id":"ov"},"allow-primary-req":true,)"
       R"("peer":{"peer-id":"b;2","ticket-id":11}}})"},
      {estabNo.ToJson(), R"({"rsp-code":2603})"},
      {probe.ToJson(),
       R"({"req-code":3,"req-params":{"operation":{"ntp-time":"2024-03-07 09:05:01.042"}}})"},
      {probeRsp.ToJson(),
       R"({"rsp-code":3200,"rsp-params":{"operation":{"ntp-time":"2024-03-07 09:05:01.042"}}})"},
      {PrimaryPeer{}.ToJson(), R"({"req-code":4,"req-params":{}})"},
      {withMap.ToJson(),
       R"({"req-code":4,"req-params":{"buffermap":[{"SourcePeerId":"a;1","Sequence":[1,2]}]}})"},
      {PrimaryPeerResponse{}.ToJson(),
       R"({"rsp-code":4200,"rsp-params":{"ext-header-len":0,"payload":{"length":0,"payload-type":""}}})"},
      {refused.ToJson(), R"({"rsp-code":4603,"rsp-params":{"buffermap":[],"ext-header-len":0,)"
                         R"("payload":{"length":0,"payload-type":""}}})"},
      {PrimaryPeerResponseExtensionHeader{}.ToJson(), R"({"peers":[]})"},
      {ext.ToJson(),
       R"({"peers":[{"peer-id":"a;1","display-name":"A","public-key":false,"cached-data":[]}]})"},
      {CandidatePeer{}.ToJson(), R"({"req-code":5})"},
      {CandidatePeerResponse{}.ToJson(), R"({"rsp-code":5200})"},
      {BroadcastDataResponse{}.ToJson(), R"({"rsp-code":6200})"},
      {release.ToJson(), R"({"req-code":7,"req-params":{"operation":{"ack":true}}})"},
      {ReleasePeer{}.ToJson(), R"({"req-code":7,"req-params":{"operation":{"ack":false}}})"},
      {ReleasePeerResponse{}.ToJson(), R"({"rsp-code":7200})"},
      {HeartBeat{}.ToJson(), R"({"req-code":8})"},
      {HeartBeatResponse{}.ToJson(), R"({"rsp-code":8200})"},
  };
  for (const auto& c : cases) EXPECT_EQ(DumpJson(c.json), c.text);
}

TEST(LinkMessages, DecodingIgnoresCaseAndToleratesBadMembers) {
  auto hello = HelloPeer::FromJson(Json::parse(
      R"({"Req-Code":1,"REQ-PARAMS":{"Operation":{"Overlay-Id":"ov","CONN_NUM":2.9,"ttl":"3",)"
      R"("Vertical-Candidate":true,"recovery":"yes"},"peer":{"peer-id":5,"ticket-id":12,"extra":1}}})"));
  EXPECT_EQ(hello.ReqParams.Operation.OverlayId, "ov");
  EXPECT_EQ(hello.ReqParams.Operation.ConnNum, 2);
  EXPECT_EQ(hello.ReqParams.Operation.Ttl, 0);  // a text is not a number
  EXPECT_EQ(hello.ReqParams.Operation.VerticalCandidate, true);
  EXPECT_FALSE(hello.ReqParams.Operation.Recovery);
  EXPECT_EQ(hello.ReqParams.Peer.PeerId, "");
  EXPECT_EQ(hello.ReqParams.Peer.TicketId, 12);

  // Wrong shapes all decode to defaults.
  for (const char* text : {"null", "[]", "5", "\"x\"", R"({"req-params":[1,2]})",
                           R"({"req-params":{"operation":null}})"}) {
    SCOPED_TRACE(text);
    Json j = Json::parse(text);
    EXPECT_EQ(HelloPeer::FromJson(j).ReqParams, HelloPeerReqParams{});
    EXPECT_EQ(EstabPeer::FromJson(j).ReqParams, EstabPeerReqParams{});
    EXPECT_FALSE(ReleasePeer::FromJson(j).ReqParams.Operation.Ack);
    EXPECT_FALSE(PrimaryPeer::FromJson(j).ReqParams.Buffermap);
    EXPECT_EQ(PrimaryPeerResponseExtensionHeader::FromJson(j).Peers.size(), 0u);
  }

  // A response without a readable code is never an acceptance.
  EXPECT_EQ(EstabPeerResponse::FromJson(Json::object()).RspCode, 0);
  EXPECT_EQ(PrimaryPeerResponse::FromJson(Json::parse(R"({"rsp-code":"4200"})")).RspCode, 0);
  EXPECT_EQ(EstabPeerResponse::FromJson(Json::parse(R"({"RSP-CODE":2603})")).RspCode, 2603);

  auto rsp = PrimaryPeerResponse::FromJson(Json::parse(
      R"({"rsp-code":4200,"rsp-params":{"buffermap":null,"parent-peer":"x","Ext-Header-Len":12.5,)"
      R"("payload":{"length":"9"}}})"));
  EXPECT_FALSE(rsp.RspParams.Buffermap);
  EXPECT_FALSE(rsp.RspParams.ParentPeer);
  EXPECT_EQ(rsp.RspParams.ExtHeaderLen, 12);
  EXPECT_EQ(rsp.RspParams.Payload.Length, 0);

  auto ext = PrimaryPeerResponseExtensionHeader::FromJson(Json::parse(
      R"({"Peers":[1,{"peer-id":"a","public-key":true,"cached-data":[{"channel-id":"c",)"
      R"("sequence":3},"bad",{"SEQUENCE":4}]},null]})"));
  ASSERT_EQ(ext.Peers.size(), 1u);
  EXPECT_TRUE(ext.Peers[0].PublicKey);
  EXPECT_EQ(ext.Peers[0].CachedData,
            (std::vector<PrimaryPeerResponseExtensionHeaderPeersCachingMedia>{{"c", 3}, {"", 4}}));
}

// ---------------------------------------------------------------------------
// Probe time text

TEST(NtpTime, FormatInFixedZone) {
  using namespace std::chrono;
  // 2024-03-07 00:05:01.042999 UTC.
  const system_clock::time_point t = sys_days{2024y / March / 7} + 5min + 1s + 42999us;
  EXPECT_EQ(FormatNtpTime(t, ProbeTimeOffset), "2024-03-07 09:05:01.042");
  EXPECT_EQ(FormatNtpTime(t, minutes{0}), "2024-03-07 00:05:01.042");
  // The offset moves the date: 20:30 UTC on the 28th is past midnight of a
  // leap day in UTC+09:00 and still the 28th in UTC-05:00.
  const system_clock::time_point late = sys_days{2024y / February / 28} + 20h + 30min;
  EXPECT_EQ(FormatNtpTime(late, ProbeTimeOffset), "2024-02-29 05:30:00.000");
  EXPECT_EQ(FormatNtpTime(late, -hours{5}), "2024-02-28 15:30:00.000");
}

TEST(NtpTime, ParseRoundTripAndRejects) {
  using namespace std::chrono;
  const system_clock::time_point t = sys_days{2024y / March / 7} + 5min + 1s + 42ms;
  EXPECT_EQ(ParseNtpTime("2024-03-07 09:05:01.042", ProbeTimeOffset), t);
  EXPECT_EQ(ParseNtpTime("2024-03-07 00:05:01.042", minutes{0}), t);
  EXPECT_EQ(ParseNtpTime("2024-03-07 09:05:01.0429", ProbeTimeOffset), t);
  EXPECT_EQ(ParseNtpTime("2024-03-07 09:05:01.04", ProbeTimeOffset), t - 2ms);
  EXPECT_EQ(ParseNtpTime("2024-03-07 09:05:01", ProbeTimeOffset), t - 42ms);

  const auto now = floor<milliseconds>(system_clock::now());
  EXPECT_EQ(ParseNtpTime(FormatNtpTime(now, ProbeTimeOffset), ProbeTimeOffset), now);

  for (const char* bad :
       {"", "2024-03-07", "2024-03-07T09:05:01.042", "2024-3-07 09:05:01.042",
        "2024-02-30 09:05:01.042", "2024-13-01 00:00:00.000", "2024-03-07 24:00:00.000",
        "2024-03-07 09:60:00.000", "2024-03-07 09:05:01.", "2024-03-07 09:05:01.04x",
        "2024-03-07 09:05:01.0123456789", "2024-03-07 09:05:01.042 ", "-024-03-07 09:05:01.042"}) {
    EXPECT_FALSE(ParseNtpTime(bad, ProbeTimeOffset)) << bad;
  }
}

// ---------------------------------------------------------------------------
// Random and mutated input

// Applies every decoder to `j` and checks that decoding what it encodes
// gives the same encoding again (what a decoder keeps, its encoder writes).
template <typename R>
void CheckStable(const Json& j) {
  const Json once = R::FromJson(j).ToJson();
  const Json twice = R::FromJson(once).ToJson();
  ASSERT_TRUE(once == twice) << DumpJson(j) << " gives " << DumpJson(once) << " then "
                             << DumpJson(twice);
}

void CheckAllDecoders(const Json& j) {
  CheckStable<HelloPeer>(j);
  CheckStable<HelloPeerReqParams>(j);
  CheckStable<HelloPeerResponse>(j);
  CheckStable<EstabPeer>(j);
  CheckStable<EstabPeerResponse>(j);
  CheckStable<ProbePeerRequest>(j);
  CheckStable<ProbePeerResponse>(j);
  CheckStable<PrimaryPeer>(j);
  CheckStable<PrimaryPeerResponse>(j);
  CheckStable<PrimaryPeerResponseParams>(j);
  CheckStable<PrimaryPeerResponseExtensionHeader>(j);
  CheckStable<PrimaryPeerResponseExtensionHeaderPeers>(j);
  CheckStable<CandidatePeer>(j);
  CheckStable<CandidatePeerResponse>(j);
  CheckStable<BroadcastDataResponse>(j);
  CheckStable<ReleasePeer>(j);
  CheckStable<ReleasePeerResponse>(j);
  CheckStable<HeartBeat>(j);
  CheckStable<HeartBeatResponse>(j);
}

class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : rng_(seed) {}

  std::size_t Below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }

  Bytes RandomBytes() {
    Bytes out(Below(64));
    for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
    // Often make the length field plausible so the header is looked at.
    if (out.size() >= 4 && Below(2) == 0) {
      const std::size_t len = Below(out.size() - 3);
      out[2] = static_cast<std::uint8_t>(len >> 8);
      out[3] = static_cast<std::uint8_t>(len);
    }
    return out;
  }

  void MutateBytes(Bytes& b) {
    const std::size_t steps = 1 + Below(4);
    for (std::size_t i = 0; i < steps; ++i) {
      switch (Below(5)) {
        case 0:
          if (!b.empty()) b[Below(b.size())] = static_cast<std::uint8_t>(rng_());
          break;
        case 1:
          if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(Below(b.size())));
          break;
        case 2:
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(Below(b.size() + 1)),
                   static_cast<std::uint8_t>("{}[]\":,0-.e"[Below(11)]));
          break;
        case 3:
          b.resize(Below(b.size() + 1));
          break;
        case 4:
          if (b.size() >= 4) b[2 + Below(2)] = static_cast<std::uint8_t>(rng_());
          break;
      }
    }
  }

  Json RandomValue(int depth) {
    switch (Below(depth > 2 ? 8 : 10)) {
      case 0:
        return nullptr;
      case 1:
        return Below(2) == 0;
      case 2:
        return static_cast<std::int64_t>(rng_()) - (1LL << 31);
      case 3:
        return std::uint64_t{18446744073709551615ULL};
      case 4:
        return (static_cast<double>(rng_()) / 7.0) - 1e9;
      case 5:
        return std::string(Below(4), 'a' + static_cast<char>(Below(26)));
      case 6:
        return 1e300;
      case 7:
        return "\xFF\xFE";  // invalid UTF-8 must not throw when dumped
      case 8: {
        Json arr = Json::array();
        for (std::size_t i = Below(3); i > 0; --i) arr.push_back(RandomValue(depth + 1));
        return arr;
      }
      default: {
        Json obj = Json::object();
        for (std::size_t i = Below(3); i > 0; --i) obj[RandomKey()] = RandomValue(depth + 1);
        return obj;
      }
    }
  }

  // Replaces, removes or re-cases members somewhere in `j`.
  void MutateJson(Json& j, int depth = 0) {
    if (j.is_object() && !j.empty()) {
      auto it = j.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(Below(j.size())));
      switch (Below(4)) {
        case 0:
          it.value() = RandomValue(depth + 1);
          break;
        case 1: {
          std::string key = it.key();
          Json v = it.value();
          j.erase(key);
          for (auto& c : key) c = static_cast<char>(Below(2) ? std::toupper(c) : c);
          j[key] = std::move(v);
          break;
        }
        case 2:
          j.erase(it.key());
          break;
        default:
          MutateJson(it.value(), depth + 1);
          break;
      }
    } else if (j.is_array() && !j.empty()) {
      MutateJson(j[Below(j.size())], depth + 1);
    } else {
      j = RandomValue(depth);
    }
  }

  std::string RandomKey() {
    static const char* keys[] = {
        "req-code",  "rsp-code",       "req-params", "rsp-params",  "operation",   "peer", "peers",
        "buffermap", "ext-header-len", "payload",    "cached-data", "parent-peer", "ack",  "ttl",
        "x"};
    return keys[Below(std::size(keys))];
  }

 private:
  std::mt19937 rng_;
};

// Everything the receiving side does with outside bytes, with invariants
// that hold for any input.
void Exercise(std::span<const std::uint8_t> data, Mutator& m) {
  std::string reason;
  auto frame = ParseFrame(data, reason);
  if (!frame) {
    ASSERT_FALSE(reason.empty());
    return;
  }
  ASSERT_TRUE(frame->header.is_object());
  ASSERT_TRUE(frame->reqCode || frame->rspCode);
  ASSERT_EQ(4 + frame->headerBytes.size() + frame->rest.size(), data.size());

  const std::int64_t len = m.Below(2)
                               ? FindExtHeaderLen(frame->header).value_or(0)
                               : static_cast<std::int64_t>(m.Below(frame->rest.size() + 3)) - 1;
  auto split = SplitExtension(frame->rest, len);
  ASSERT_EQ(split.has_value(), len >= 0 && static_cast<std::size_t>(len) <= frame->rest.size());
  if (split) {
    ASSERT_EQ(split->extHeader.data(), frame->rest.data());
    ASSERT_EQ(split->extHeader.size() + split->payload.size(), frame->rest.size());
    if (auto ext = ParseWireJson(split->extHeader, reason)) CheckAllDecoders(*ext);
  }
  CheckAllDecoders(frame->header);
  // Nested members as records of their own (one per frame keeps the run fast).
  if (!frame->header.empty()) {
    auto it = frame->header.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(m.Below(frame->header.size())));
    CheckAllDecoders(it.value());
  }

  // Rebuilding from a received header with some extension header either is
  // refused or gives a frame that parses to the same codes and the written
  // length.
  Json ext = m.RandomValue(1);
  auto rebuilt = GetPPMessage(frame->header, ext, {});
  if (rebuilt) {
    Bytes again = Encode(*rebuilt);
    auto reparsed = ParseFrame(again, reason);
    ASSERT_TRUE(reparsed) << reason;
    ASSERT_EQ(reparsed->reqCode, frame->reqCode);
    ASSERT_EQ(reparsed->rspCode, frame->rspCode);
    if (ExtLenPlaceOf(reparsed->header) != ExtLenPlace::None) {
      ASSERT_EQ(FindExtHeaderLen(reparsed->header),
                static_cast<std::int64_t>(rebuilt->ExtensionHeader.size()));
    }
  }
}

// Valid frames of every kind, the starting points of the mutations. Refused
// rebuilds log an ERROR line each; the runs keep the log quiet.
class PPFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    savedLevel_ = log::LEVEL;
    log::LEVEL = -1;
    auto add = [&](const Json& header, const std::optional<Json>& ext, std::string_view payload) {
      auto msg = GetPPMessage(header, ext, ToBytes(payload));
      ASSERT_TRUE(msg);
      seeds_.push_back(Encode(*msg));
    };
    HelloPeer vertical = SampleHello();
    vertical.ReqParams.Operation.VerticalCandidate = true;
    PrimaryPeerResponseExtensionHeader ext;
    ext.Peers.push_back({"a;1", "A", true, {{"c", 1}}});
    PrimaryPeerResponse primary;
    primary.RspParams.ParentPeer = ParentPeer{"p", "q"};
    primary.RspParams.Buffermap = Json::parse(R"([{"SourcePeerId":"a","Sequence":[1]}])");
    PrimaryPeer primaryReq;
    primaryReq.ReqParams.Buffermap = Json::array();
    add(SampleHello().ToJson(), std::nullopt, "");
    add(vertical.ToJson(), std::nullopt, "");
    add(HelloPeerResponse{}.ToJson(), std::nullopt, "");
    add(EstabPeer{}.ToJson(), std::nullopt, "");
    add(EstabPeerResponse{}.ToJson(), std::nullopt, "");
    add(ProbePeerRequest{}.ToJson(), std::nullopt, "");
    add(ProbePeerResponse{}.ToJson(), std::nullopt, "");
    add(primaryReq.ToJson(), std::nullopt, "");
    add(primary.ToJson(), ext.ToJson(), "-----BEGIN RSA PUBLIC KEY-----\n");
    add(PrimaryPeerResponse{}.ToJson(), std::nullopt, "rest");
    add(ReleasePeer{}.ToJson(), std::nullopt, "");
    add(Json{{"req-code", 6}, {"req-params", {{"ext-header-len", 0}}}},
        Json{{"channel-id", "c"}, {"media-type", "data"}}, std::string(300, 's'));
    add(Json{{"req-code", 11}, {"ext-header-len", 0}}, Json{{"channel-id", "c"}}, "");
    add(Json{{"req-code", 8}, {"rsp-code", 8200}}, std::nullopt, "");
  }
  void TearDown() override { log::LEVEL = savedLevel_; }

  // Runs `make` then Exercise: at least `minRuns` times, then on until `cap`
  // runs or the time is up. Counts the inputs that parsed as frames.
  template <typename Make>
  void Run(std::size_t minRuns, std::size_t cap, Make make) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (; runs_ < cap && (runs_ < minRuns || std::chrono::steady_clock::now() < deadline);
         ++runs_) {
      Bytes data = make();
      std::string reason;
      if (ParseFrame(data, reason)) ++parsed_;
      ASSERT_NO_FATAL_FAILURE(Exercise(data, m_));
    }
    RecordProperty("runs", static_cast<int>(runs_));
    RecordProperty("parsed", static_cast<int>(parsed_));
  }

  Mutator m_{20240307};
  std::vector<Bytes> seeds_;
  std::size_t runs_ = 0;
  std::size_t parsed_ = 0;

 private:
  int savedLevel_ = 0;
};

TEST_F(PPFuzz, RandomAndByteMutatedFrames) {
  Run(5000, 200000, [&] {
    if (m_.Below(2) == 0) return m_.RandomBytes();
    Bytes data = seeds_[m_.Below(seeds_.size())];
    m_.MutateBytes(data);
    return data;
  });
  EXPECT_GT(parsed_, 0u);
}

TEST_F(PPFuzz, StructurallyMutatedHeaders) {
  // Still frames with a JSON object header, but with members replaced,
  // removed, re-cased or of the wrong type, so the decoders see them.
  Run(500, 50000, [&] {
    const Bytes& seed = seeds_[m_.Below(seeds_.size())];
    std::string reason;
    auto frame = ParseFrame(seed, reason);
    Json header = frame ? frame->header : Json::object();
    for (std::size_t i = 1 + m_.Below(3); i > 0; --i) m_.MutateJson(header);
    if (!header.is_object()) header = Json{{"req-code", header}};
    Bytes data = RawFrame(DumpJson(header));
    if (frame) data.insert(data.end(), frame->rest.begin(), frame->rest.end());
    return data;
  });
  EXPECT_GT(parsed_, runs_ / 4);
}

}  // namespace
}  // namespace navo
