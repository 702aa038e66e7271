// Overlay records: encoding rules, decoding rules, OverlayInfo.Copy, channel
// attribute conversion and secret masking.
#include "support/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/secret_mask.h"

namespace navo {
namespace {

Json Parse(const std::string& text) {
  auto j = ParseJson(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j.value_or(Json());
}

// ---- Encoding ----

TEST(RecordEncoding, OpenAuthWithoutKeysHasOnlyType) {
  OverlayAuth auth;
  auth.Type = "open";
  EXPECT_EQ(DumpJson(auth.ToJson()), R"({"type":"open"})");

  auth.AdminKey = "adm";
  auth.AccessKey = "acc";
  auth.PeerList = StringList{};
  EXPECT_EQ(DumpJson(auth.ToJson()),
            R"({"type":"open","admin_key":"adm","access_key":"acc","peerlist":[]})");
}

TEST(RecordEncoding, OverlayInfoWritesNullCrPolicyWhileCreationLeavesItOut) {
  OverlayInfo info;
  EXPECT_EQ(DumpJson(info.ToJson()),
            R"({"overlay-id":"","title":"","type":"","sub-type":"","owner-id":"",)"
            R"("description":"","heartbeat-interval":0,"heartbeat-timeout":0,)"
            R"("auth":{"type":""},"cr-policy":null,"status":{"num_peers":0,"status":""},)"
            R"("service-info":{"channel-list":null}})");

  HybridOverlayCreationOverlay creation;
  Json c = creation.ToJson();
  EXPECT_FALSE(c.contains("cr-policy"));
  EXPECT_FALSE(c.contains("description"));  // left out when empty

  creation.CrPolicy = CrPolicy{3, 10, "pull"};
  creation.Description = "d";
  EXPECT_EQ(DumpJson(creation.ToJson()),
            R"({"title":"","type":"","sub-type":"","owner-id":"","description":"d",)"
            R"("heartbeat-interval":0,"heartbeat-timeout":0,"auth":{"type":""},)"
            R"("cr-policy":{"mN_Cache":3,"mD_Cache":10,"recovery-by":"pull"},)"
            R"("service-info":{"channel-list":null}})");
}

TEST(RecordEncoding, CostMapListsAreEmptyArraysWhenPresentAndNullWhenAbsent) {
  PeerStatus status;
  status.NumPrimary = 1;
  status.CostMap.Primary = StringList{"a;1"};
  status.CostMap.OutgoingCandidate = StringList{};
  EXPECT_EQ(DumpJson(status.ToJson()),
            R"({"num_primary":1,"num_out_candidate":0,"num_in_candidate":0,)"
            R"("costmap":{"primary":["a;1"],"outgoing_candidate":[],"incoming_candidate":null}})");
}

TEST(RecordEncoding, OptionalMembersAreLeftOutAndListsKeepAbsentVersusEmpty) {
  ServiceInfo service;
  service.ChannelList = std::vector<ChannelInfo>{};
  EXPECT_EQ(DumpJson(service.ToJson()), R"({"channel-list":[]})");

  ChannelInfo control;
  control.ChannelId = "c1";
  control.ChannelType = "control";
  service.SourceList = StringList{};
  service.ChannelList->push_back(control);
  EXPECT_EQ(DumpJson(service.ToJson()),
            R"({"source-list":[],"channel-list":[{"channel-id":"c1","channel-type":"control"}]})");

  OverlayStatus st;
  st.PeerInfoList = {};  // left out when empty
  EXPECT_EQ(DumpJson(st.ToJson()), R"({"num_peers":0,"status":""})");

  HybridOverlayModification mod;  // no ownership, no service info
  EXPECT_EQ(DumpJson(mod.ToJson()),
            R"({"rsp-code":0,"overlay":{"overlay-id":"","owner-id":"","auth":{"type":""}}})");
  mod.Ownership = HybridOverlayModificationOwnership{"", "newkey"};
  EXPECT_EQ(DumpJson(mod.ToJson()["ownership"]), R"({"admin-key":"newkey"})");
}

// Records written the way the overlay server writes them decode and encode
// back to the same text: keys, order and omissions all match.
TEST(RecordEncoding, ServerRecordsRoundTripUnchanged) {
  struct Case {
    const char* name;
    std::function<Json(const Json&)> roundTrip;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"join response",
       [](const Json& j) { return HybridOverlayJoinResponse::FromJson(j).ToJson(); },
       R"({"rsp-code":200,"overlay":{"overlay-id":"ov1","type":"core","sub-type":"tree",)"
       R"("status":{"num_peers":2,"peer_info_list":[{"peer-id":"b;2","address":"ws://s",)"
       R"("auth":{"password":"","public-key":""},"ticket-id":1,"display-name":"Bob"}],)"
       R"("status":"active"},"heartbeat-interval":10,"heartbeat-timeout":15,)"
       R"("cr-policy":{"mN_Cache":5,"mD_Cache":2,"recovery-by":"push"},)"
       R"("service-info":{"start-datetime":"20240101000000","end-datetime":"20991231235959",)"
       R"("title":"t","description":"d","source-list":["*"],"block-list":["x"],)"
       R"("channel-list":[{"channel-id":"v","channel-type":"video/feature",)"
       R"("channel-attribute":{"target":"face"},"source-list":["a"]}]}},)"
       R"("peer":{"peer-id":"a;1","ticket-id":3,"expires":3600,"display-name":"Al"}})"},
      {"query response",
       [](const Json& j) { return HybridOverlayQueryResponse::FromJson(j).ToJson(); },
       R"({"overlay":[{"overlay-id":"ov1","title":"T","type":"core","sub-type":"tree",)"
       R"("owner-id":"own;1","status":{"num_peers":1,"status":"s"},"description":"D",)"
       R"("auth":{"type":"closed","peerlist":["a","b"]},"service-info":{"channel-list":[]}}]})"},
      {"creation response",
       [](const Json& j) { return HybridOverlayCreationResponse::FromJson(j).ToJson(); },
       R"({"overlay":{"overlay-id":"ov1","type":"core","sub-type":"tree","owner-id":"o",)"
       R"("heartbeat-interval":10,"heartbeat-timeout":15,"auth":{"type":"open"},)"
       R"("service-info":{"channel-list":null}}})"},
      {"join request", [](const Json& j) { return HybridOverlayJoin::FromJson(j).ToJson(); },
       R"({"overlay":{"overlay-id":"ov1","type":"core","sub-type":"tree",)"
       R"("auth":{"type":"closed","access_key":"k"}},"peer":{"peer-id":"a;1","address":"ws://s",)"
       R"("auth":{"password":"p","public-key":"PEM"},"expires":0,"ticket-id":-1,)"
       R"("display-name":"Al"}})"},
      {"modification",
       [](const Json& j) { return HybridOverlayModification::FromJson(j).ToJson(); },
       R"({"rsp-code":0,"overlay":{"overlay-id":"ov1","title":"T","owner-id":"o",)"
       R"("description":"D","auth":{"type":"open","admin_key":"a"},)"
       R"("service-info":{"channel-list":null}},"ownership":{"owner-id":"n","admin-key":"k"}})"},
      {"removal", [](const Json& j) { return HybridOverlayRemoval::FromJson(j).ToJson(); },
       R"({"overlay":{"overlay-id":"ov1","owner-id":"o","auth":{"type":"open","admin_key":"a"}}})"},
      {"leave", [](const Json& j) { return HybridOverlayLeave::FromJson(j).ToJson(); },
       R"({"overlay":{"overlay-id":"ov1","auth":{"type":"open"}},)"
       R"("peer":{"peer-id":"a;1","auth":{"password":"p","public-key":""}}})"},
      {"leave response",
       [](const Json& j) { return HybridOverlayLeaveResponse::FromJson(j).ToJson(); },
       R"({"rsp-code":200,"overlay":{"overlay-id":"ov1"}})"},
      {"refresh", [](const Json& j) { return HybridOverlayRefresh::FromJson(j).ToJson(); },
       R"({"overlay":{"overlay-id":"ov1"},"peer":{"peer-id":"a;1","address":"ws://s",)"
       R"("auth":{"password":"p","public-key":""},"expires":60}})"},
      {"refresh response",
       [](const Json& j) { return HybridOverlayRefreshResponse::FromJson(j).ToJson(); },
       R"({"overlay":{"overlay-id":"ov1"},"peer":{"peer-id":"a;1","expires":60}})"},
      {"report", [](const Json& j) { return HybridOverlayReport::FromJson(j).ToJson(); },
       R"({"overlay":{"overlay-id":"ov1"},"peer":{"peer-id":"a;1",)"
       R"("auth":{"password":"p","public-key":""}},"status":{"num_primary":1,)"
       R"("num_out_candidate":2,"num_in_candidate":0,"costmap":{"primary":["b;2"],)"
       R"("outgoing_candidate":["c;3","d;4"],"incoming_candidate":[]}}})"},
      {"user query response",
       [](const Json& j) { return HybridOverlayUserQueryResponse::FromJson(j).ToJson(); },
       R"({"rsp-code":200,"peer":{"peer-id":"a;1","auth":{"password":"","public-key":"PEM"},)"
       R"("display-name":"Al"}})"},
      {"overlay info", [](const Json& j) { return OverlayInfo::FromJson(j).ToJson(); },
       R"({"overlay-id":"ov1","title":"T","type":"core","sub-type":"tree","owner-id":"o",)"
       R"("description":"","heartbeat-interval":10,"heartbeat-timeout":15,)"
       R"("auth":{"type":"open"},"cr-policy":{"mN_Cache":1,"mD_Cache":2,"recovery-by":"pull"},)"
       R"("status":{"num_peers":0,"status":""},"service-info":{"channel-list":[]}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DumpJson(c.roundTrip(Parse(c.text))), c.text) << c.name;
  }
}

// ---- Decoding ----

TEST(RecordDecoding, KeysMatchIgnoringCaseAndUnknownKeysAreIgnored) {
  auto rsp = HybridOverlayJoinResponse::FromJson(
      Parse(R"({"RSP-CODE":201,"Overlay":{"Overlay-Id":"ov1","HEARTBEAT-interval":7,"extra":[1,2],)"
            R"("Service-Info":{"Channel-List":[{"CHANNEL-ID":"c","Channel-Type":"text"}]}},)"
            R"("peer":{"Peer-ID":"a;1","Ticket-Id":4},"unknown":{"x":1}})"));
  EXPECT_EQ(rsp.RspCode, 201);
  EXPECT_EQ(rsp.Overlay.OverlayId, "ov1");
  EXPECT_EQ(rsp.Overlay.HeartbeatInterval, 7);
  ASSERT_TRUE(rsp.Overlay.ServiceInfo.ChannelList.has_value());
  ASSERT_EQ(rsp.Overlay.ServiceInfo.ChannelList->size(), 1u);
  EXPECT_EQ((*rsp.Overlay.ServiceInfo.ChannelList)[0].ChannelId, "c");
  EXPECT_EQ(rsp.Peer.PeerId, "a;1");
  EXPECT_EQ(rsp.Peer.TicketId, 4);

  // An exact match wins over a case-folded one.
  auto auth = OverlayAuth::FromJson(Parse(R"({"type":"open","TYPE":"closed"})"));
  EXPECT_EQ(auth.Type, "open");
}

TEST(RecordDecoding, MistypedOrMissingMembersStayEmpty) {
  auto info = OverlayInfo::FromJson(
      Parse(R"({"overlay-id":5,"title":"T","heartbeat-interval":"10","auth":"open",)"
            R"("cr-policy":[1],"status":null,"service-info":{"source-list":["a",1],)"
            R"("channel-list":{"channel-id":"x"}}})"));
  EXPECT_EQ(info.OverlayId, "");
  EXPECT_EQ(info.Title, "T");
  EXPECT_EQ(info.HeartbeatInterval, 0);
  EXPECT_EQ(info.Auth, OverlayAuth{});
  EXPECT_FALSE(info.CrPolicy.has_value());
  EXPECT_EQ(info.Status, OverlayStatus{});
  EXPECT_FALSE(info.ServiceInfo.SourceList.has_value());
  EXPECT_FALSE(info.ServiceInfo.ChannelList.has_value());

  // Optional records and integers: absent when missing or mistyped.
  auto peer = HybridOverlayJoinPeer::FromJson(Parse(R"({"expires":"60","ticket-id":2})"));
  EXPECT_FALSE(peer.Expires.has_value());
  EXPECT_EQ(peer.TicketId, 2);
  auto leave = HybridOverlayLeavePeer::FromJson(Parse(R"({"auth":"x"})"));
  EXPECT_FALSE(leave.Auth.has_value());

  // List elements that are not objects decode as empty records.
  auto q = HybridOverlayQueryResponse::FromJson(Parse(R"({"overlay":[3,{"overlay-id":"b"}]})"));
  ASSERT_TRUE(q.Overlay.has_value());
  ASSERT_EQ(q.Overlay->size(), 2u);
  EXPECT_EQ((*q.Overlay)[0].OverlayId, "");
  EXPECT_EQ((*q.Overlay)[1].OverlayId, "b");
}

TEST(RecordDecoding, NonObjectInputGivesEmptyRecords) {
  for (const char* text : {"null", "42", "\"x\"", "[1,2]", "true", "{}"}) {
    Json j = Parse(text);
    EXPECT_EQ(HybridOverlayJoinResponse::FromJson(j), HybridOverlayJoinResponse{}) << text;
    EXPECT_EQ(OverlayInfo::FromJson(j), OverlayInfo{}) << text;
    EXPECT_EQ(HybridOverlayQueryResponse::FromJson(j), HybridOverlayQueryResponse{}) << text;
  }
}

TEST(RecordDecoding, ChannelAttributeIsKeptAsGenericJsonUntilConverted) {
  auto ch = ChannelInfo::FromJson(
      Parse(R"({"channel-id":"a","channel-type":"audio","channel-attribute":{"codec":"opus"}})"));
  ASSERT_TRUE(std::holds_alternative<Json>(ch.ChannelAttribute));
  EXPECT_EQ(DumpJson(std::get<Json>(ch.ChannelAttribute)), R"({"codec":"opus"})");

  auto none = ChannelInfo::FromJson(Parse(R"({"channel-attribute":null})"));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(none.ChannelAttribute));
  EXPECT_FALSE(none.ToJson().contains("channel-attribute"));
}

// ---- Channel attribute conversion ----

TEST(ChannelAttributes, ConversionFollowsTheChannelType) {
  auto list =
      ServiceInfo::FromJson(
          Parse(
              R"({"channel-list":[)"
              R"({"channel-id":"v","channel-type":"video/feature","channel-attribute":{"target":"face",)"
              R"("mode":"m","resolution":"640x480","frame-rate":"30","keypoints-type":"k",)"
              R"("dimension":"3","model-uri":"u","hash":"h"}},)"
              R"({"channel-id":"a","channel-type":"audio","channel-attribute":{"codec":"opus",)"
              R"("sample-rate":"48000","bitrate":7,"channel-type":"stereo"}},)"
              R"({"channel-id":"t","channel-type":"text","channel-attribute":{"format":"json"}},)"
              R"({"channel-id":"c","channel-type":"control","channel-attribute":{"x":"y"}},)"
              R"({"channel-id":"a2","channel-type":"audio"},)"
              R"({"channel-id":"t2","channel-type":"text","channel-attribute":"plain"}]})"))
          .ChannelList;
  ASSERT_TRUE(list.has_value());
  ConvertChannelAttribute(list);
  const auto& ch = *list;
  ASSERT_EQ(ch.size(), 6u);

  ASSERT_TRUE(std::holds_alternative<ChannelAttributeVideoFeature>(ch[0].ChannelAttribute));
  EXPECT_EQ(std::get<ChannelAttributeVideoFeature>(ch[0].ChannelAttribute),
            (ChannelAttributeVideoFeature{"face", "m", "640x480", "30", "k", "u", "h", "3"}));

  // A non-text member is taken as "".
  ASSERT_TRUE(std::holds_alternative<ChannelAttributeAudio>(ch[1].ChannelAttribute));
  EXPECT_EQ(std::get<ChannelAttributeAudio>(ch[1].ChannelAttribute),
            (ChannelAttributeAudio{"opus", "48000", "", "stereo"}));

  // A missing member is taken as "".
  ASSERT_TRUE(std::holds_alternative<ChannelAttributeText>(ch[2].ChannelAttribute));
  EXPECT_EQ(std::get<ChannelAttributeText>(ch[2].ChannelAttribute),
            (ChannelAttributeText{"json", ""}));

  // Control channels keep their generic attribute; channels without one stay
  // without one.
  ASSERT_TRUE(std::holds_alternative<Json>(ch[3].ChannelAttribute));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(ch[4].ChannelAttribute));

  // An attribute that is not an object gives a record of empty texts.
  ASSERT_TRUE(std::holds_alternative<ChannelAttributeText>(ch[5].ChannelAttribute));
  EXPECT_EQ(std::get<ChannelAttributeText>(ch[5].ChannelAttribute), ChannelAttributeText{});

  // Typed attributes encode under their keys, and converting again changes
  // nothing.
  EXPECT_EQ(DumpJson(ch[2].ToJson()), R"({"channel-id":"t","channel-type":"text",)"
                                      R"("channel-attribute":{"format":"json","encoding":""}})");
  auto again = *list;
  ConvertChannelAttribute(again);
  EXPECT_EQ(again, *list);

  std::optional<std::vector<ChannelInfo>> absent;
  ConvertChannelAttribute(absent);
  EXPECT_FALSE(absent.has_value());
}

// ---- OverlayInfo.Copy ----

HybridOverlayQueryResponseOverlay QueryOverlayRecord() {
  HybridOverlayQueryResponseOverlay q;
  q.OverlayId = "ov1";
  q.Title = "overlay title";
  q.Type = "core";
  q.SubType = "tree";
  q.OwnerId = "owner;1700000000000000";
  q.Status.NumPeers = 3;
  q.Description = "overlay description";
  q.Auth.Type = "closed";
  q.Auth.AccessKey = "k";
  q.CrPolicy = CrPolicy{4, 1, "pull"};
  q.ServiceInfo.Title = "service title";
  q.ServiceInfo.Description = "service description";
  q.ServiceInfo.ChannelList = std::vector<ChannelInfo>{};
  return q;
}

TEST(OverlayInfoCopy, QueryResultPrefersServiceTitleAndDescription) {
  struct Case {
    const char* name;
    std::string serviceTitle, overlayTitle, serviceDesc, overlayDesc;
    std::string wantTitle, wantDesc;
  };
  const std::vector<Case> cases = {
      {"service texts win", "ST", "OT", "SD", "OD", "ST", "SD"},
      {"empty service title takes overlay title", "", "OT", "", "OD", "OT", "OD"},
      {"no description anywhere keeps the old one", "", "OT", "", "", "OT", "old"},
      {"both titles empty gives empty", "", "", "SD", "", "", "SD"},
  };
  for (const auto& c : cases) {
    auto q = QueryOverlayRecord();
    q.ServiceInfo.Title = c.serviceTitle;
    q.Title = c.overlayTitle;
    q.ServiceInfo.Description = c.serviceDesc;
    q.Description = c.overlayDesc;
    OverlayInfo info;
    info.Title = "old";
    info.Description = "old";
    info.Copy(&q);
    EXPECT_EQ(info.Title, c.wantTitle) << c.name;
    EXPECT_EQ(info.Description, c.wantDesc) << c.name;
  }
}

TEST(OverlayInfoCopy, QueryResultTakesEveryOtherField) {
  auto q = QueryOverlayRecord();
  OverlayInfo info;
  info.HeartbeatInterval = 10;
  info.CrPolicy = CrPolicy{1, 1, "push"};
  info.Copy(&q);
  EXPECT_EQ(info.OverlayId, "ov1");
  EXPECT_EQ(info.Type, "core");
  EXPECT_EQ(info.SubType, "tree");
  EXPECT_EQ(info.OwnerId, "owner");
  EXPECT_EQ(info.Status, q.Status);
  EXPECT_EQ(info.Auth, q.Auth);
  EXPECT_EQ(info.CrPolicy, q.CrPolicy);
  EXPECT_EQ(info.ServiceInfo, q.ServiceInfo);
  EXPECT_EQ(info.HeartbeatInterval, 10);  // not in a query result

  // An absent cache policy in the source replaces the old one.
  q.CrPolicy.reset();
  info.Copy(&q);
  EXPECT_FALSE(info.CrPolicy.has_value());
}

TEST(OverlayInfoCopy, CreationRequestStoresOriginOwnerId) {
  HybridOverlayCreationOverlay c;
  c.Title = "T";
  c.Type = "core";
  c.SubType = "tree";
  c.OwnerId = "alice;1700000000000000;x";
  c.Description = "D";
  c.HeartbeatInterval = 10;
  c.HeartbeatTimeout = 15;
  c.Auth.Type = "open";
  c.Auth.AdminKey = "adm";
  c.CrPolicy = CrPolicy{2, 3, "push"};
  c.ServiceInfo.Title = "S";
  OverlayInfo info;
  info.OverlayId = "keep";
  info.Copy(&c);
  EXPECT_EQ(info.OwnerId, "alice");
  EXPECT_EQ(info.OverlayId, "keep");
  EXPECT_EQ(info.Title, "T");
  EXPECT_EQ(info.Description, "D");
  EXPECT_EQ(info.HeartbeatInterval, 10);
  EXPECT_EQ(info.HeartbeatTimeout, 15);
  EXPECT_EQ(info.Auth, c.Auth);
  EXPECT_EQ(info.CrPolicy, c.CrPolicy);
  EXPECT_EQ(info.ServiceInfo, c.ServiceInfo);

  c.OwnerId = "bob";  // an origin id is stored as it is
  info.Copy(&c);
  EXPECT_EQ(info.OwnerId, "bob");
}

TEST(OverlayInfoCopy, CreationAndJoinResponsesTakeOnlyTheirFields) {
  OverlayInfo base;
  base.OverlayId = "old";
  base.Title = "T";
  base.Type = "core";
  base.SubType = "tree";
  base.HeartbeatInterval = 1;
  base.CrPolicy = CrPolicy{1, 1, "push"};

  HybridOverlayCreationResponseOverlayInfo created;
  created.OverlayId = "ov9";
  created.Type = "other";
  created.HeartbeatInterval = 99;
  created.ServiceInfo.Title = "S";
  OverlayInfo a = base;
  a.Copy(&created);
  OverlayInfo wantA = base;
  wantA.OverlayId = "ov9";
  wantA.ServiceInfo = created.ServiceInfo;
  EXPECT_EQ(a, wantA);

  HybridOverlayJoinResponseOverlay joined;
  joined.OverlayId = "zzz";
  joined.Type = "x";
  joined.SubType = "y";
  joined.HeartbeatInterval = 20;
  joined.HeartbeatTimeout = 30;
  joined.Status.NumPeers = 5;
  joined.CrPolicy.reset();
  joined.ServiceInfo.EndDatetime = "20991231235959";
  OverlayInfo b = base;
  b.Copy(&joined);
  OverlayInfo wantB = base;
  wantB.HeartbeatInterval = 20;
  wantB.HeartbeatTimeout = 30;
  wantB.Status = joined.Status;
  wantB.ServiceInfo = joined.ServiceInfo;
  EXPECT_EQ(b, wantB);
}

TEST(OverlayInfoCopy, AbsentSourceChangesNothing) {
  OverlayInfo base;
  base.OverlayId = "ov1";
  base.Title = "T";
  base.OwnerId = "o";
  base.CrPolicy = CrPolicy{1, 2, "pull"};
  OverlayInfo info = base;
  info.Copy(std::optional<HybridOverlayCreationResponseOverlayInfo>{});
  info.Copy(static_cast<const HybridOverlayCreationOverlay*>(nullptr));
  info.Copy(std::optional<HybridOverlayJoinResponseOverlay>{});
  info.Copy(std::optional<HybridOverlayQueryResponseOverlay>{});
  EXPECT_EQ(info, base);
}

// ---- Secret masking and plain renderings ----

TEST(SecretMask, MasksSecretValuesAtAnyDepthAndKeepsOrder) {
  Json in = Parse(R"({"overlay":{"auth":{"type":"closed","admin_key":"A1","access_key":"K1"}},)"
                  R"("peer":{"peer-id":"a;1","auth":{"password":"P1","public-key":"PEM"}},)"
                  R"("ownership":{"admin-key":"A2"},"list":[{"Password":"P2"},{"password":""}],)"
                  R"("other":{"password":5}})");
  Json out = MaskSecrets(in);
  EXPECT_EQ(
      DumpJson(out),
      R"({"overlay":{"auth":{"type":"closed","admin_key":"********","access_key":"********"}},)"
      R"("peer":{"peer-id":"a;1","auth":{"password":"********","public-key":"PEM"}},)"
      R"("ownership":{"admin-key":"********"},"list":[{"Password":"********"},)"
      R"({"password":""}],"other":{"password":5}})");
  // The input is left as it was.
  EXPECT_EQ(in["peer"]["auth"]["password"], "P1");
}

TEST(PlainRendering, LeaveAndRemovalResponsesShowCodeAndOverlayId) {
  HybridOverlayLeaveResponse leave;
  leave.RspCode = 200;
  leave.Overlay.OverlayId = "abc";
  EXPECT_EQ(ToPlain(leave), "{rsp-code:200 overlay-id:abc}");
  EXPECT_EQ(ToPlain(std::optional<HybridOverlayLeaveResponse>{}), "<absent>");
  HybridOverlayRemovalResponse removal;
  removal.RspCode = 404;
  EXPECT_EQ(ToPlain(std::optional<HybridOverlayRemovalResponse>(removal)),
            "{rsp-code:404 overlay-id:}");
}

}  // namespace
}  // namespace navo
