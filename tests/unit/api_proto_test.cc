// The API schema on the wire: field numbers, oneof members and method paths.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

#include "api/api.grpc.pb.h"
#include "api/api.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Bytes of a length-delimited field: tag (number << 3 | 2), length, text.
std::string Delimited(int number, const std::string& text) {
  std::string out;
  out.push_back(static_cast<char>((number << 3) | 2));
  out.push_back(static_cast<char>(text.size()));
  out += text;
  return out;
}

TEST(ApiProtoTest, ReadyRequestIndexTravelsAsFieldTwo) {
  navoApiProto::ReadyRequest req;
  req.set_index("pi-7");
  EXPECT_EQ(req.SerializeAsString(), Delimited(2, "pi-7"));

  // A reader that expects the index under number 1 sees nothing.
  navoApiProto::PeerIndexResponse asFieldOne;  // field 1 is a string too
  ASSERT_TRUE(asFieldOne.ParseFromString(req.SerializeAsString()));
  EXPECT_EQ(asFieldOne.peerid(), "");
  EXPECT_EQ(asFieldOne.peerindex(), "pi-7");
}

TEST(ApiProtoTest, DataRequestWireOrderDiffersFromArgumentOrder) {
  navoApiProto::DataRequest req;
  req.set_overlayid("o");
  req.set_datatype("t");
  req.set_channelid("c");
  req.set_sendpeerid("s");
  req.set_data("d");
  EXPECT_EQ(req.SerializeAsString(), Delimited(1, "o") + Delimited(2, "t") + Delimited(3, "c") +
                                         Delimited(4, "s") + Delimited(5, "d"));
}

// Field number and, for oneof members, the oneof name of every field that is
// easy to get wrong.
struct FieldCase {
  const Descriptor* message;
  const char* field;
  int number;
  const char* oneof;  // "" when not in a oneof
  bool repeated;
};

TEST(ApiProtoTest, FieldNumbersAndOneofs) {
  using namespace navoApiProto;
  const FieldCase cases[] = {
      {Request::descriptor(), "id", 1, "", false},
      {Request::descriptor(), "creation", 2, "request", false},
      {Request::descriptor(), "sendData", 9, "request", false},
      {Response::descriptor(), "sendData", 9, "response", false},
      {Response::descriptor(), "notMine", 10, "response", false},
      {Response::descriptor(), "peerIndex", 11, "response", false},
      {Channel::descriptor(), "isServiceChannel", 5, "channelAttribute", false},
      {Channel::descriptor(), "videoFeature", 6, "channelAttribute", false},
      {Channel::descriptor(), "text", 8, "channelAttribute", false},
      {Channel::descriptor(), "sourceList", 4, "", true},
      {ChannelAttributeVideoFeature::descriptor(), "keyPointsType", 5, "", false},
      {ChannelAttributeVideoFeature::descriptor(), "dimension", 8, "", false},
      {ChannelAttributeAudio::descriptor(), "channelType", 4, "", false},
      {SessionChangeRequest::descriptor(), "channelSourceChanged", 16, "", false},
      {SessionChangeRequest::descriptor(), "channelList", 17, "", true},
      {CreationRequest::descriptor(), "channelList", 13, "", true},
      {QueryResponseOverlay::descriptor(), "closed", 5, "", false},
      {JoinRequest::descriptor(), "privateKeyPath", 5, "", false},
      {JoinResponse::descriptor(), "channelList", 8, "", true},
      {ModificationRequest::descriptor(), "modificationChannelList", 20, "", false},
      {ModificationRequest::descriptor(), "newAdminKey", 25, "", false},
      {SearchPeerResponse::descriptor(), "peerList", 2, "", true},
      {SendDataRequest::descriptor(), "data", 3, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message->name()) + "." + c.field);
    const FieldDescriptor* f = c.message->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), c.number);
    EXPECT_EQ(f->is_repeated(), c.repeated);
    if (*c.oneof != '\0') {
      ASSERT_NE(f->containing_oneof(), nullptr);
      EXPECT_EQ(f->containing_oneof()->name(), c.oneof);
    } else {
      EXPECT_EQ(f->containing_oneof(), nullptr);
    }
  }
  EXPECT_EQ(ModificationRequest::descriptor()->field_count(), 25);
  EXPECT_EQ(SessionChangeRequest::descriptor()->field_count(), 17);
  EXPECT_EQ(CreationRequest::descriptor()->field_count(), 13);
}

TEST(ApiProtoTest, ServiceMethodsInOrder) {
  const auto* service =
      navoApiProto::ReadyRequest::descriptor()->file()->FindServiceByName("NavoApiProto");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "navoApiProto.NavoApiProto");
  const char* names[] = {"Ready",      "Heartbeat", "SessionChange", "SessionTermination",
                         "PeerChange", "Expulsion", "Data",          "Homp"};
  ASSERT_EQ(service->method_count(), 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(service->method(i)->name(), names[i]);
  const auto* term = service->FindMethodByName("SessionTermination");
  EXPECT_EQ(term->input_type()->name(), "SessionTerminateRequest");
  EXPECT_EQ(term->output_type()->name(), "SessionTerminateResponse");
  const auto* homp = service->FindMethodByName("Homp");
  EXPECT_TRUE(homp->client_streaming());
  EXPECT_TRUE(homp->server_streaming());
  EXPECT_EQ(homp->input_type()->name(), "Response");
  EXPECT_EQ(homp->output_type()->name(), "Request");
  EXPECT_EQ(service->file()->message_type_count(), 41);
}

}  // namespace
