// Replays seed inputs through the fuzz entry point so CI covers it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/records.h"

// Aborts the process when a property fails, so a seed passes simply by returning.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Puts the fuzz entry's selector byte before a serialised envelope. Values below 128 choose the
// envelope reading, and the value modulo 12 the payload type, so 3 goes with nodes, 0 with an
// error and 2 with user data.
std::string Binary(int pick, const google::protobuf::Message& payload, data::ServerMessage type) {
  data::SMCMessage m;
  m.set_type(type);
  m.set_handle_id("0123456789abcdef");
  m.set_success(true);
  m.set_payload(payload.SerializeAsString());
  return std::string(1, static_cast<char>(pick)) + m.SerializeAsString();
}

TEST(DataFuzzSeeds, Replay) {
  data::NodesDataPayload nodes;
  auto* n = nodes.add_nodes();
  n->set_id("n1");
  // JSON has no NaN, so the writer has to leave this field out for the text to survive a second
  // round.
  n->set_latitude(std::numeric_limits<double>::quiet_NaN());
  (*n->mutable_city())["en"] = "Oslo";
  n->set_flags(static_cast<data::NodeFlag>(39));
  nodes.mutable_update()->mutable_last_update_at()->set_seconds(1);
  data::ErrorPayload error;
  error.set_message("denied");
  (*error.mutable_details())["k"] = "v";
  data::UserData user;
  (*user.mutable_profile_states())["p"].set_tcp_connections(0);
  // Bytes 0x80 to 0xef choose the JSON reading, and from 0xf0 on the two binary readings are only
  // compared. Strings with an explicit length keep that length whatever bytes they hold. Tag 0x12
  // is (2 << 3) | 2, the payload field.
  std::vector<std::string> seeds = {
      "",
      std::string(1, '\0'),
      Binary(3, nodes, data::CMD_NODES_DATA),
      Binary(0, error, data::SERVER_ERROR),
      Binary(2, user, data::CMD_USER_DATA),
      Binary(5, error, static_cast<data::ServerMessage>(9999)),
      std::string("\x01\x0a\x05", 3),  // a truncated field
      std::string("\xf0\x12\x01x\x12\x01y", 7),  // the payload twice
      std::string("\xf0\x12\x05x", 4),
      std::string(1, '\x80') + R"({"backup_interfaces":[],"route_accuracy":3,"tcp_routes":4294967295})",
      std::string(1, '\x83') + R"({"nodes":[{"id":"a","latitude":1e308,"city":{"":""}}],"clear":true})",
      std::string(1, '\x81') + R"({"user_id":"\ud83d","expires_at":""})",
      std::string(1, '\x82') + R"({"title_states":{"t":{"visited_at":-9223372036854775808}}})",
      std::string(1, '\x86') + R"({"profiles":[{"rule":"e30=","name":{"en":null}}]})",
      std::string(1, '\x86') + R"({"profiles":[{"rule":"*"}]})",
      std::string(1, '\x8b') + std::string(5000, '[') + std::string(5000, ']'),
  };
  for (const std::string& s : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
}

}  // namespace
