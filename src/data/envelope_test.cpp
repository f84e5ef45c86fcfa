/*
 * Holds the envelope codec against protobuf's own parser and serialiser. Frames from
 * EncodeEnvelope are parsed by protobuf, and frames protobuf wrote go through DecodeEnvelope and
 * DecodePayload. Damaged or unusual frames must be accepted or refused by both alike.
 */
#include <gtest/gtest.h>

#include "data/records.h"

namespace data {
namespace {

// The handle is a parameter so that a case can make the envelope's own fields too large for the
// in-place reading, or break their UTF-8.
SMCMessage Head(std::string handle = "0123456789abcdef") {
  SMCMessage m;
  m.set_type(CMD_NODES_DATA);
  m.set_handle_id(std::move(handle));
  m.set_timestamp(1765879200000);
  m.set_success(true);
  return m;
}

NodesDataPayload Nodes(int n) {
  NodesDataPayload p;
  for (int i = 0; i < n; ++i) {
    auto* node = p.add_nodes();
    node->set_id("n" + std::to_string(i));
    (*node->mutable_city())["en"] = "Amsterdam";
    p.add_current_ids(node->id());
  }
  return p;
}

// Frames written in place read back with protobuf's own parse, and frames
// protobuf wrote (the payload between the other fields, as any server
// writes them) read in place: the payload is a view into the frame.
TEST(EnvelopeCodec, InPlaceAgreesWithProtobuf) {
  const auto payload = Nodes(200);
  std::string frame;
  ASSERT_TRUE(EncodeEnvelope(Head(), payload, &frame));
  SMCMessage plain;
  ASSERT_TRUE(plain.ParseFromString(frame));
  SMCMessage want = Head();
  want.set_payload(payload.SerializeAsString());
  // The raw frames differ, as EncodeEnvelope appends the payload after the other fields.
  // Serialising the parsed message again gives both the same field order.
  EXPECT_EQ(plain.SerializeAsString(), want.SerializeAsString());

  CMSMessage request;
  request.set_type(UPDATE_GET_NODES);
  request.set_handle_id("h1");
  HeartbeatPayload beat;
  beat.set_status("online");
  ASSERT_TRUE(EncodeEnvelope(request, beat, &frame));
  CMSMessage back;
  ASSERT_TRUE(back.ParseFromString(frame));
  EXPECT_EQ(back.handle_id(), "h1");
  EXPECT_EQ(back.payload(), beat.SerializeAsString());

  const std::string server = want.SerializeAsString();
  SMCMessage head;
  std::string_view bytes;
  ASSERT_TRUE(DecodeEnvelope(server, &head, &bytes));
  EXPECT_TRUE(head.payload().empty());
  EXPECT_EQ(head.handle_id(), "0123456789abcdef");
  EXPECT_EQ(head.timestamp(), 1765879200000);
  EXPECT_TRUE(head.success());
  // Both ends lying inside the frame show that the payload was not copied, so the frame must
  // outlive the view.
  EXPECT_GE(bytes.data(), server.data());
  EXPECT_LE(bytes.data() + bytes.size(), server.data() + server.size());
  NodesDataPayload read;
  ASSERT_TRUE(DecodePayload(bytes, &read));
  EXPECT_EQ(read.SerializeAsString(), payload.SerializeAsString());
}

TEST(EnvelopeCodec, UnusualFrames) {
  auto with = [](SMCMessage m, std::string payload) {
    m.set_payload(std::move(payload));
    return m.SerializeAsString();
  };
  // Protobuf reads two joined messages as one merged message: the later payload wins, and the
  // handle stays because the second part sets none.
  std::string twice = with(Head(), "first") + with(SMCMessage(), "second");
  std::string good = with(Head(), "body");
  struct Case {
    const char* name;
    std::string frame;
    bool ok;
    std::string payload, handle;
  };
  // The 600-byte handle exceeds the 512-byte copy limit, so that frame is parsed whole and the
  // view points into the envelope's payload instead. In the broken ones, 0x80 announces a further
  // byte that is absent, and tag 0x02 shifted right by three is field 0.
  std::vector<Case> cases = {
      {"no payload field", Head().SerializeAsString(), true, "", "0123456789abcdef"},
      {"empty frame", "", true, "", ""},
      {"payload twice: the last one", twice, true, "second", "0123456789abcdef"},
      {"own fields past the copy limit", with(Head(std::string(600, 'h')), "body"), true, "body",
       std::string(600, 'h')},
      {"payload longer than the frame", good.substr(0, good.size() - 1), false, "", ""},
      {"truncated varint", std::string("\x08\x80", 2), false, "", ""},
      {"field number 0", std::string("\x02\x00", 2), false, "", ""},
      {"handle that is no UTF-8", with(Head("\xff\xfe"), "body"), false, "", ""},
  };
  for (const auto& c : cases) {
    SMCMessage head, plain;
    std::string_view bytes;
    bool ok = DecodeEnvelope(c.frame, &head, &bytes);
    EXPECT_EQ(ok, plain.ParseFromString(c.frame)) << c.name;
    ASSERT_EQ(ok, c.ok) << c.name;
    if (!ok) continue;
    EXPECT_EQ(bytes, c.payload) << c.name;
    EXPECT_EQ(head.handle_id(), c.handle) << c.name;
  }
}

// Appending a payload to an envelope that already has one would put the field in the frame twice.
TEST(EnvelopeCodec, EncodeRefusesAnEnvelopeThatCarriesAPayload) {
  SMCMessage m = Head();
  m.set_payload("already");
  std::string frame;
  EXPECT_FALSE(EncodeEnvelope(m, HeartbeatPayload(), &frame));
  // An empty payload message still writes its (empty) field.
  ASSERT_TRUE(EncodeEnvelope(Head(), HeartbeatPayload(), &frame));
  SMCMessage head;
  // Starts non-empty, so the check below proves that decoding replaced the view.
  std::string_view bytes("x");
  ASSERT_TRUE(DecodeEnvelope(frame, &head, &bytes));
  EXPECT_TRUE(bytes.empty());
}

}  // namespace
}  // namespace data
