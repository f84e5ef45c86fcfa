/*
 * Runs a catalogue against a scripted server and checks what it then holds, asks for, announces
 * and logs. A test queues answers with Reply, then calls an Update step, which pulls them through
 * the fetch hook; pushes and deletes skip the queue and go straight into the Handle methods. An
 * Error is true on failure, so EXPECT_FALSE around a call means it succeeded. The time parser, on
 * which the watermark checks also lean, is tested on its own at the end.
 */
#include "coordinator/stores.h"

#include <gtest/gtest.h>

#include <deque>

#include "common/exceptions/exceptions.h"
#include "data/records.h"

namespace velkor::coordinator {
namespace {

namespace ex = common::exceptions;

// Scripted server: every fetch takes the next answer and records the
// request it answers.
struct Server {
  // Taken from the front in the order queued, so a test must queue an answer before the sync that
  // uses it.
  std::deque<Result<Answer>> answers;
  std::vector<std::pair<data::ClientMessage, data::UpdatePayload>> requests;
  std::vector<std::string> events, logs;
  std::vector<std::string> removed_profiles;
  // Its hooks write to the members above through this, so it is declared last and destroyed first,
  // and a Server must stay where it was built.
  std::unique_ptr<Catalog> catalog;

  Server() {
    CatalogHooks hooks;
    hooks.fetch = [this](data::ClientMessage type, const google::protobuf::Message* payload) -> Result<Answer> {
      data::UpdatePayload p;
      // The payload is copied because only its pointer is passed in. CopyFrom needs the same
      // message type, so each fetch must carry an UpdatePayload; a null one is recorded as an
      // empty request.
      if (payload) p.CopyFrom(*payload);
      requests.emplace_back(type, p);
      // A sync that asks more often than the test planned gets an error here, after its request
      // has been recorded.
      if (answers.empty()) return ex::New("no more answers");
      auto a = answers.front();
      answers.pop_front();
      return a;
    };
    hooks.emit = [this](std::string_view event, const std::any& value) {
      std::string text(event);
      // any_cast on a pointer gives null for another type, so a string value yields
      // "node-delete:b", a node list "nodes:2", and other values leave the bare event name.
      if (auto* id = std::any_cast<std::string>(&value)) text += ":" + *id;
      if (auto* nodes = std::any_cast<RefList<data::Node>>(&value)) text += ":" + std::to_string(nodes->size());
      events.push_back(text);
    };
    hooks.log_error = [this](std::string_view text) { logs.emplace_back(text); };
    // Returning a state rather than null is what lets the tests see "profile_states" follow
    // "profiles".
    hooks.profile_added = [](Ref<data::Profile> p) -> Ref<data::ProfileState> {
      auto s = std::make_shared<data::ProfileState>();
      s->set_profileid(p->id());
      s->set_active((p->flags() & data::PROFILE_DEFAULT_ENABLED) != 0);
      return s;
    };
    hooks.profile_removed = [this](const std::string& id) { removed_profiles.push_back(id); };
    catalog = std::make_unique<Catalog>(hooks);
  }
  // With success false the payload should be an ErrorPayload, whose message ends up in the step's
  // error text.
  void Reply(const google::protobuf::Message& payload, bool success = true) {
    auto m = std::make_shared<data::SMCMessage>();
    m->set_success(success);
    m->set_payload(payload.SerializeAsString());
    answers.push_back(coordinator::Answer(m));
  }
};

data::Node MakeNode(std::string id, std::string updated_at) {
  data::Node n;
  n.set_id(std::move(id));
  n.set_updated_at(std::move(updated_at));
  return n;
}

// The update's time is one second after the epoch, far below the node times used here, so a
// watermark taken from it instead of from the nodes would show up in the checks.
data::NodesDataPayload Nodes(std::vector<data::Node> nodes, bool with_update = true) {
  data::NodesDataPayload p;
  for (auto& n : nodes) *p.add_nodes() = n;
  if (with_update) p.mutable_update()->mutable_last_update_at()->set_seconds(1);
  return p;
}

// Keeps the map's walk order; the expected lists are written in ascending key order.
std::vector<std::string> Keys(const RefMap<data::Node>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(Stores, NodesAnswersReplaceWhatTheServerNoLongerHas) {
  Server s;
  // Node c has an unreadable time: it is stored all the same but takes no part in the watermark,
  // which comes from b, the newest readable one.
  s.Reply(Nodes({MakeNode("a", "2024-05-01T10:00:00Z"), MakeNode("b", "2024-05-02T10:00:00Z"),
                  MakeNode("c", "not a time")}));
  ASSERT_FALSE(s.catalog->UpdateNodes());
  // The first sync asks for everything.
  EXPECT_FALSE(s.requests[0].second.has_last_update_at());
  EXPECT_EQ(s.catalog->Marks().Watermark(data::UPDATE_TYPE_NODES), ParseRFC3339("2024-05-02T10:00:00Z"));

  // Two nodes, no current_ids: exactly those two stay.
  s.events.clear();
  // Node d is older than the watermark and is still stored: unlike a push, a record in a data
  // answer is not dropped for its age.
  s.Reply(Nodes({MakeNode("a", "2024-05-01T10:00:00Z"), MakeNode("d", "2024-04-01T00:00:00Z")}));
  ASSERT_FALSE(s.catalog->UpdateNodes());
  // A reference into the requests vector, so it must be read before the next sync appends to it.
  const auto& second = s.requests[1].second;
  // The clock counts nanoseconds; dividing by 1000000000 gives the whole seconds the request
  // carries.
  EXPECT_EQ(second.last_update_at().seconds(), ParseRFC3339("2024-05-02T10:00:00Z")->time_since_epoch().count() / 1000000000);
  // All held keys go out: a, b and also c, despite its unreadable time.
  EXPECT_EQ(second.current_ids_size(), 3);
  EXPECT_EQ(Keys(s.catalog->GetNodes()), (std::vector<std::string>{"a", "d"}));
  // The deletes are announced before the new node list.
  EXPECT_EQ(s.events, (std::vector<std::string>{"node-delete:b", "node-delete:c", "nodes:2"}));
  // Removing the newest node lowers the derived watermark.
  EXPECT_EQ(s.catalog->Marks().Watermark(data::UPDATE_TYPE_NODES), ParseRFC3339("2024-05-01T10:00:00Z"));

  // clear on an accepted answer: emptied without deletes, then filled.
  s.events.clear();
  auto cleared = Nodes({MakeNode("e", "")});
  cleared.set_clear(true);
  s.Reply(cleared);
  ASSERT_FALSE(s.catalog->UpdateNodes());
  EXPECT_EQ(Keys(s.catalog->GetNodes()), (std::vector<std::string>{"e"}));
  EXPECT_EQ(s.events, (std::vector<std::string>{"nodes:1"}));
  // No node has a valid time now: the watermark stays.
  EXPECT_EQ(s.catalog->Marks().Watermark(data::UPDATE_TYPE_NODES), ParseRFC3339("2024-05-01T10:00:00Z"));
}

TEST(Stores, AnswersThatAreNotAcceptedChangeNothing) {
  Server s;
  s.Reply(Nodes({MakeNode("a", "2024-05-01T10:00:00Z")}));
  ASSERT_FALSE(s.catalog->UpdateNodes());
  data::TitlesDataPayload titles;
  // This answer has no update and is still accepted, unlike the nodes and regions answers without
  // one further down.
  titles.add_titles()->set_id("t1");
  s.Reply(titles);
  ASSERT_FALSE(s.catalog->UpdateTitles());
  s.events.clear();

  // clear without an update: not accepted, so the store keeps its nodes.
  auto clear_only = Nodes({}, false);
  clear_only.set_clear(true);
  s.Reply(clear_only);
  // An answer without update is no error for the step: it is logged and dropped, and the sync goes
  // on.
  EXPECT_FALSE(s.catalog->UpdateNodes());
  EXPECT_EQ(s.catalog->GetNodes().size(), 1u);
  EXPECT_EQ(s.logs, (std::vector<std::string>{"empty nodes received"}));

  // A failed answer or none at all fails the step; titles stay.
  data::ErrorPayload e;
  e.set_message("maintenance");
  s.Reply(e, false);
  s.answers.push_back(coordinator::Answer());  // HTTP 204
  struct Case {
    std::string want;
  };
  // The two texts follow the order of the queued answers; the step puts its own name before the
  // cause.
  for (const auto& want : {"update titles: maintenance", "update titles: no answer"}) {
    auto err = s.catalog->UpdateTitles();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), want);
    EXPECT_EQ(s.catalog->GetTitles().size(), 1u);
  }
  // Covers the dropped nodes answer as well as both failed titles steps, as the events were last
  // cleared before them.
  EXPECT_TRUE(s.events.empty());
  EXPECT_FALSE(s.catalog->Marks().Watermark(data::UPDATE_TYPE_TITLES));

  // A regions answer without update changes nothing.
  data::RegionsDataPayload regions;
  regions.add_regions()->set_tag("eu");
  s.Reply(regions);
  EXPECT_FALSE(s.catalog->UpdateRegions());
  EXPECT_TRUE(s.catalog->GetRegions().empty());
  EXPECT_EQ(s.logs.back(), "empty regions data received");
}

TEST(Stores, MissingIdsAreFetchedOnceMore) {
  Server s;
  auto first = Nodes({MakeNode("a", "")});
  first.add_current_ids("a");
  first.add_current_ids("z");
  first.add_current_ids("");
  s.Reply(first);
  // The first answer named z as existing without sending it, which triggers the second request.
  // That one carries only the held key a and no time, so z can come back however old it is.
  auto second = Nodes({MakeNode("z", "")});
  second.add_current_ids("a");
  second.add_current_ids("z");
  second.add_current_ids("y");  // still missing: no third request
  s.Reply(second);
  ASSERT_FALSE(s.catalog->UpdateNodes());
  ASSERT_EQ(s.requests.size(), 2u);
  EXPECT_FALSE(s.requests[1].second.has_last_update_at());
  EXPECT_EQ(s.requests[1].second.current_ids_size(), 1);
  EXPECT_EQ(Keys(s.catalog->GetNodes()), (std::vector<std::string>{"a", "z"}));
}

TEST(Stores, PushesAgainstTheWatermarkAndDeletes) {
  Server s;
  s.Reply(Nodes({MakeNode("a", "2024-05-01T10:00:00Z")}));
  ASSERT_FALSE(s.catalog->UpdateNodes());
  struct Case {
    std::string id, updated_at;
    bool applied;
  };
  // The order of the rows matters, since an applied push can raise the watermark: after "new", the
  // time of "eq" would be too old. Equal and empty times pass, and one second below is refused.
  for (const auto& c : std::vector<Case>{{"eq", "2024-05-01T10:00:00Z", true},
                                         {"old", "2024-05-01T09:59:59Z", false},
                                         {"empty", "", true},
                                         {"new", "2024-06-01T00:00:00+02:00", true}}) {
    data::SMCMessage m;
    m.set_type(data::BROADCAST_NODE_UPDATE);
    m.set_payload(MakeNode(c.id, c.updated_at).SerializeAsString());
    EXPECT_FALSE(s.catalog->HandleNodeUpdate(m));
    EXPECT_EQ(s.catalog->GetNode(c.id) != nullptr, c.applied) << c.id;
  }
  // The offset is subtracted to get UTC: midnight on 1 June at +02:00 is 22:00 on 31 May.
  EXPECT_EQ(s.catalog->Marks().Watermark(data::UPDATE_TYPE_NODES), ParseRFC3339("2024-05-31T22:00:00Z"));

  data::Profile p;
  p.set_id("p1");
  p.set_flags(data::PROFILE_DEFAULT_ENABLED);
  data::SMCMessage push;
  push.set_payload(p.SerializeAsString());
  s.events.clear();
  EXPECT_FALSE(s.catalog->HandleProfileUpdate(push));
  EXPECT_EQ(s.events, (std::vector<std::string>{"profiles", "profile_states"}));

  s.events.clear();
  // HandleDelete picks the kind from the message type, and the payload is the bare id, not a
  // serialized message. Ids that are not held, even an empty one, are still announced, and an
  // unknown profile still reaches profile_removed.
  for (auto [type, id] : std::vector<std::pair<data::ServerMessage, std::string>>{
           {data::BROADCAST_NODE_DELETE, "a"}, {data::BROADCAST_PROFILE_DELETE, "p1"},
           {data::BROADCAST_PROFILE_DELETE, "unknown"}, {data::BROADCAST_NODE_DELETE, ""}}) {
    data::SMCMessage m;
    m.set_type(type);
    m.set_payload(id);
    EXPECT_FALSE(s.catalog->HandleDelete(m));
  }
  EXPECT_EQ(s.catalog->GetNode("a"), nullptr);
  EXPECT_EQ(s.catalog->GetProfile("p1"), nullptr);
  EXPECT_EQ(s.events, (std::vector<std::string>{"node-delete:a", "profile-delete:p1", "profile-delete:unknown",
                                                "node-delete:"}));
  EXPECT_EQ(s.removed_profiles, (std::vector<std::string>{"p1", "unknown"}));

  data::SMCMessage bad;
  // Both bytes have the varint continuation bit set, so the first field tag never ends and parsing
  // fails.
  bad.set_payload("\xff\xff");
  EXPECT_TRUE(s.catalog->HandleNodeUpdate(bad));
  EXPECT_TRUE(s.catalog->HandleNodesData(bad));
}

// A record without its key can be neither named nor deleted, and a profile's
// rules hang on its id: such records are dropped and said so.
TEST(Stores, RecordsWithoutTheirKeyAreDropped) {
  Server s;
  data::ProfilesDataPayload profiles;
  // Makes the update field present though empty.
  profiles.mutable_update();
  for (const char* id : {"", "p1"}) {
    auto* p = profiles.add_profiles();
    p->set_id(id);
    p->set_flags(data::PROFILE_DEFAULT_ENABLED);
  }
  s.Reply(profiles);
  ASSERT_FALSE(s.catalog->UpdateProfiles());
  EXPECT_EQ(s.catalog->GetProfiles().size(), 1u);
  EXPECT_NE(s.catalog->GetProfile("p1"), nullptr);
  // One pair of events for the whole answer; the dropped record adds none.
  EXPECT_EQ(s.events, (std::vector<std::string>{"profiles", "profile_states"}));
  EXPECT_EQ(s.logs, (std::vector<std::string>{"Profile records without their key dropped: 1"}));

  s.events.clear();
  data::SMCMessage push;
  push.set_type(data::BROADCAST_NODE_UPDATE);
  push.set_payload(MakeNode("", "").SerializeAsString());
  // A push without a key is dropped with a log line, not reported as an error, and announces
  // nothing.
  EXPECT_FALSE(s.catalog->HandleNodeUpdate(push));
  EXPECT_TRUE(s.catalog->GetNodes().empty());
  EXPECT_TRUE(s.events.empty());
  ASSERT_FALSE(s.logs.empty());
  EXPECT_EQ(s.logs.back(), "Node records without their key dropped: 1");
}

TEST(Stores, RFC3339Texts) {
  using namespace std::chrono;
  struct Case {
    std::string text;
    std::optional<int64_t> unix_ns;
  };
  // Worked offset: 10:00:00+01:30 is 08:30:00Z, 5400 seconds less than the 10:00:00Z of the row
  // below it. Lower-case t and z are accepted; a space as separator, a missing offset, a point
  // without digits, hour 24 and 29 February in a common year are not. The lowest valid time is
  // -9223372037 seconds plus 145224192 nanoseconds: those seconds alone, as nanoseconds, already
  // overflow int64, so the limit has to be judged on the sum.
  for (const auto& c : std::vector<Case>{
           {"1970-01-01T00:00:00Z", 0},
           {"2024-02-29T12:30:45.5Z", 1709209845500000000},
           {"2024-05-01T10:00:00+01:30", 1714552200000000000},
           {"2024-05-01t10:00:00z", 1714557600000000000},
           {"2023-02-29T00:00:00Z", std::nullopt},
           {"2024-05-01 10:00:00Z", std::nullopt},
           {"2024-05-01T10:00:00", std::nullopt},
           {"2024-05-01T10:00:00.Z", std::nullopt},
           {"2024-05-01T24:00:00Z", std::nullopt},
           {"", std::nullopt},
           // Beyond what the clock's nanosecond count holds: not a time.
           {"2262-04-11T23:47:16.854775807Z", INT64_MAX},
           {"2262-04-11T23:47:16.854775808Z", std::nullopt},
           {"9999-12-31T23:59:59Z", std::nullopt},
           {"1677-09-21T00:12:43.145224192Z", INT64_MIN},
           {"0001-01-01T00:00:00Z", std::nullopt},
       }) {
    auto t = ParseRFC3339(c.text);
    // ASSERT stops at the first mismatch, so below it a parsed time implies an expected value to
    // dereference.
    ASSERT_EQ(t.has_value(), c.unix_ns.has_value()) << c.text;
    if (t) EXPECT_EQ(t->time_since_epoch().count(), *c.unix_ns) << c.text;
  }
}

}  // namespace
}  // namespace velkor::coordinator
