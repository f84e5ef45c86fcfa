// Replays seed inputs through the catalogue, envelope, ticket and offline
// queue fuzz entry points so CI covers them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/records.h"

// libFuzzer's fixed entry name, with C linkage. A program can define it only once, so the other
// targets linked here go by names of their own.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
int EnvelopeFuzzOne(const uint8_t* bytes, size_t size);
int TicketsFuzzOne(const uint8_t* bytes, size_t size);
int SyncAnswerFuzzOne(const uint8_t* bytes, size_t size);
int OfflineSyncFuzzOne(const uint8_t* bytes, size_t size);

namespace {

// A pick byte, a length byte, then the payload: Record(10, "n1") is 0x0a 0x02 'n' '1'. One byte
// holds lengths up to 255, so a payload must not be longer.
std::string Record(int pick, const std::string& payload) {
  return std::string(1, static_cast<char>(pick)) + std::string(1, static_cast<char>(payload.size())) + payload;
}

TEST(CatalogFuzzSeeds, Replay) {
  data::NodesDataPayload nodes;
  auto* n = nodes.add_nodes();
  n->set_id("n1");
  n->set_updated_at("2024-05-01T10:00:00Z");
  nodes.add_current_ids("n1");
  // n2 is listed as current but has no node in the payload, so the replay covers an id without a
  // record.
  nodes.add_current_ids("n2");
  nodes.mutable_update()->mutable_last_update_at()->set_seconds(1);
  data::Node node;
  node.set_id("n3");
  // Nanosecond digits and an offset close to a full day exercise the edges of timestamp parsing.
  node.set_updated_at("2024-04-01T10:00:00.999999999-23:59");
  data::ProfilesDataPayload profiles;
  profiles.add_profiles()->set_id("p1");
  // Merely taking the mutable pointer makes the field present, which gives an update without a
  // time.
  profiles.mutable_update();
  // From empty input through valid records to broken ones: an empty id, bytes that are no valid
  // message, and a last seed whose length byte says 255 with only five bytes after it.
  std::vector<std::string> seeds = {
      "",
      Record(0, nodes.SerializeAsString()) + Record(5, node.SerializeAsString()) + Record(10, "n1"),
      Record(3, profiles.SerializeAsString()) + Record(13, "p1") + Record(13, ""),
      Record(2, "") + Record(1, "\xff") + Record(7, std::string(3, '\0')),
      std::string(1, '\0') + std::string(1, '\xff') + "short",
  };
  for (const std::string& s : seeds) {
    // The result is not checked; the seed passes when the call returns without a crash.
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
}

// Frames of the envelope target: a pick byte and a 16-bit length.
std::string Frame(int pick, const std::string& body) {
  // The length is big-endian, so a body of 300 bytes is announced as 0x01 0x2c.
  return std::string(1, static_cast<char>(pick)) + static_cast<char>(body.size() >> 8) +
         static_cast<char>(body.size() & 0xff) + body;
}

TEST(EnvelopeFuzzSeeds, Replay) {
  // Picks index the target's type list: 2 session, 3 user data, 5 profile
  // state, 8 titles, 16 title update, 17 profile update, 22 profile delete.
  data::Title title;
  title.set_id("t1");
  title.set_enabled(true);
  data::Profile profile;
  profile.set_id("p1");
  profile.set_title_id("t1");
  profile.set_flags(data::PROFILE_DEFAULT_ENABLED);
  profile.set_route_action("route");
  profile.set_rule(R"({"version":1,"rules":[{"domain_suffix":["game.example"]}]})");
  data::UserData user;
#if !defined(__SANITIZE_THREAD__)
  // Map fields do not parse under ThreadSanitizer here (see the user data
  // test); the other seeds still run there.
  auto& ts = (*user.mutable_title_states())["t1"];
  ts.set_titleid("t1");
  ts.set_active(true);
#endif
  data::ProfileState off;
  off.set_profileid("p1");
  data::SMCMessage error;
  error.set_type(data::SERVER_ERROR);
  // The literal is split because 'b' is a hex digit: joined, "\x04b" would be read as the single
  // character 0x4b. The bytes are field 1 with length 4, then "busy".
  error.set_payload("\x0a\x04" "busy");
  // Updates are followed by the delete of the same profile, so the later frames act on state left
  // by the earlier ones. The last seed announces 65535 bytes and carries five.
  std::vector<std::string> seeds = {
      "",
      Frame(3, user.SerializeAsString()) + Frame(16, title.SerializeAsString()) +
          Frame(17, profile.SerializeAsString()) + Frame(5, off.SerializeAsString()) + Frame(22, "p1"),
      Frame(17, profile.SerializeAsString()) + Frame(22, "p1") + Frame(22, ""),
      Frame(0x80, error.SerializeAsString()) + Frame(0x80, "\xff\xff\xff") + Frame(2, "\xff") + Frame(8, ""),
      std::string("\x03\xff\xff") + "short",
  };
  for (const std::string& s : seeds) {
    EnvelopeFuzzOne(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
}

// Seeds of the ticket target: a pick byte (0 ticket answer, 1 list, 2
// poll, 3 to 5 a push; 0x40 marks a failed answer) and a 16-bit length.
TEST(TicketsFuzzSeeds, Replay) {
  // Same layout as Frame above, with the pick byte also carrying the failure mark: 0x42 is a
  // failed poll and 0x44 a failed push.
  auto frame = [](int pick, const std::string& body) {
    return std::string(1, static_cast<char>(pick)) + static_cast<char>(body.size() >> 8) +
           static_cast<char>(body.size() & 0xff) + body;
  };
  data::Ticket ticket;
  ticket.set_id("t1");
  ticket.add_messages()->set_id("m1");
  // A ticket without an id is sent as an answer, inside a change list and as a push, so each of
  // these paths meets it.
  data::Ticket no_id;
  no_id.set_status("open");
  data::TicketsDataPayload list;
  *list.add_tickets() = ticket;
  list.set_unread_count(1);
  data::TicketChangesPayload changes;
  *changes.add_tickets() = ticket;
  *changes.add_tickets() = no_id;
  changes.add_receipts()->set_ticket_id("t1");
  // Adds a receipt with no fields set, next to the one that names a ticket.
  changes.add_receipts();
  data::TicketTypingUpdate typing;
  typing.set_display_name("Ann");
  data::TicketReceiptsPayload receipts;
  receipts.set_ticket_id("t1");
  // Several bodies are cut short on purpose: "\x0a\x05" promises five bytes and has none, and
  // "\x12\x80" ends in the middle of its length.
  std::vector<std::string> seeds = {
      "",
      frame(0, ticket.SerializeAsString()) + frame(0, no_id.SerializeAsString()) + frame(0x42, "") +
          frame(0, "\xff\xff"),
      frame(1, list.SerializeAsString()) + frame(1, "\x0a\x05") + frame(2, changes.SerializeAsString()) +
          frame(2, "\x0a") + frame(0x44, ""),
      frame(3, ticket.SerializeAsString()) + frame(4, receipts.SerializeAsString()) +
          frame(5, typing.SerializeAsString()) + frame(3, no_id.SerializeAsString()) + frame(5, "\x12\x80"),
  };
  for (const std::string& s : seeds) {
    EXPECT_EQ(TicketsFuzzOne(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0);
  }
}

// Seeds of the "/sync" answer target: whole replies of the server.
TEST(SyncAnswerFuzzSeeds, Replay) {
  data::SMCMessage m;
  m.set_type(data::CMD_TITLES_DATA);
  m.set_success(true);
  m.set_handle_id("h7");
  std::string body = m.SerializeAsString();
  // The head must already end in CRLF, since the Content-Length line is appended directly. The
  // length is taken from the body, so these replies agree with themselves.
  auto reply = [](const std::string& head, const std::string& b) {
    return head + "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
  };
  // Next to complete replies there are a body that is no valid message, a Content-Length of 99
  // with five bytes behind it, an HTTP/1.0 reply whose body has no stated length, a status outside
  // the usual classes and a head without a status line.
  std::vector<std::string> seeds = {
      "",
      reply("HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\n", body),
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n" + body.substr(0, 3) + "\r\n" +
          std::to_string(body.size() - 3) + "\r\n" + body.substr(3) + "\r\n0\r\n\r\n",
      "HTTP/1.1 204 No Content\r\n\r\n",
      reply("HTTP/1.1 503 Service Unavailable\r\n", "busy"),
      reply("HTTP/1.1 200 OK\r\n", "\xff\xff\xff"),
      "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\nshort",
      "HTTP/1.0 200 OK\r\n\r\n" + body,
      "HTTP/1.1 999 X\r\nContent-Length: 0\r\n\r\n",
      "garbage\r\n\r\n",
  };
  for (const std::string& s : seeds) {
    EXPECT_EQ(SyncAnswerFuzzOne(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0);
  }
}

// Seeds of the offline queue file target: whole files, good and bad.
TEST(OfflineSyncFuzzSeeds, Replay) {
  // The two raw strings on neighbouring lines with no comma between them form one seed, which has
  // an empty key, an empty payload, and a repeated key whose second entry lacks a type. The later
  // seeds hold a payload that is not base64, null in place of the entry list, a type given as a
  // string, and JSON that stops early.
  std::vector<std::string> seeds = {
      "",
      " \n",
      R"({"entries":[{"key":"title:t1","type":4609,"payload":"EgJ0MQ==","updated_at":1700000000000}]})",
      R"({"entries":[{"key":"","type":4609,"payload":"AQ=="},{"key":"visit:t1","type":4611,"payload":""},)"
      R"({"key":"profile:p1","type":4610,"payload":"GgJwMQ=="},{"key":"profile:p1","payload":"Ag=="}]})",
      R"({"entries":[{"key":"k","payload":"%%%"}]})",
      R"({"entries":null,"other":[1,{"x":"\u00e9"}]})",
      R"({"entries":[{"key":"t","type":"4609"}]})",
      "[1,2",
  };
  for (const std::string& s : seeds) {
    EXPECT_EQ(OfflineSyncFuzzOne(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0);
  }
}

}  // namespace
