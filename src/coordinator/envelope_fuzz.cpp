// libFuzzer target for received envelopes: the input is a series of frames
// read off one server connection by a coordinator with every server message
// handler registered and the real rule engine behind its profile rules
// (built with VELKOR_BUILD_FUZZ; fuzz_seed_test.cpp replays seeds through
// EnvelopeFuzzOne). A frame is a pick byte, a 16-bit length and that many
// bytes: with the pick's high bit set the bytes are the whole envelope,
// otherwise the pick names the type of a successful envelope whose payload
// they are. Properties: nothing crashes, every task ends, the stores stay
// keyed by their records' own keys, and a router rule exists only for a
// stored profile.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "coordinator/coordinator.h"
#include "coordinator/frame_conn_testing.h"
#include "data/records.h"
#include "route/rule/rule.h"

namespace velkor::coordinator {
namespace {

constexpr data::ServerMessage kEnvelopeTypes[] = {
    data::SERVER_ERROR,           data::SERVER_HEARTBEAT,          data::CMD_SESSION,
    data::CMD_USER_DATA,          data::CMD_USER_TITLE_STATE,      data::CMD_USER_PROFILE_STATE,
    data::CMD_NODES_DATA,         data::CMD_REGIONS_DATA,          data::CMD_TITLES_DATA,
    data::CMD_PROFILES_DATA,      data::CMD_NODE_GROUPS_DATA,      data::CMD_GEOIP_OVERRIDES_DATA,
    data::CMD_VERSIONS_DATA,      data::CMD_ROUTES_DATA,           data::BROADCAST_NODE_UPDATE,
    data::BROADCAST_REGION_UPDATE, data::BROADCAST_TITLE_UPDATE,   data::BROADCAST_PROFILE_UPDATE,
    data::BROADCAST_NODE_GROUP_UPDATE, data::BROADCAST_NODE_DELETE, data::BROADCAST_REGION_DELETE,
    data::BROADCAST_TITLE_DELETE, data::BROADCAST_PROFILE_DELETE,  data::BROADCAST_NODE_GROUP_DELETE,
    data::BROADCAST_VERSION,
};

using fakes::FrameConn;

int RunEnvelopes(const uint8_t* bytes, size_t size) {
  std::deque<std::string> frames;
  size_t at = 0;
  for (int n = 0; n < 64 && at + 3 <= size; ++n) {
    uint8_t pick = bytes[at];
    size_t len = std::min<size_t>(size_t(bytes[at + 1]) << 8 | bytes[at + 2], size - at - 3);
    std::string body(reinterpret_cast<const char*>(bytes + at + 3), len);
    at += 3 + len;
    if (pick & 0x80) {
      frames.push_back(std::move(body));
      continue;
    }
    data::SMCMessage m;
    m.set_type(kEnvelopeTypes[pick % (sizeof(kEnvelopeTypes) / sizeof(kEnvelopeTypes[0]))]);
    m.set_success(true);
    m.set_payload(std::move(body));
    frames.push_back(m.SerializeAsString());
  }

  runtime::FakeClock clock;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<adapter::Rule>> rules;
  CoordinatorOptions o;
  o.clock = &clock;
  o.startup_out = nullptr;
  o.hardware_root = "/nonexistent";
  o.profile_sinks.build_rule = [](const option::Rule& r, const adapter::FindNodeSubject& s) {
    return route::rule::NewRule(runtime::Context(), nullptr, r, true, s);
  };
  o.profile_sinks.upsert_rule = [&](std::shared_ptr<adapter::Rule> r) {
    std::lock_guard lock(mu);
    rules[r->Tag()] = r;
    return Error();
  };
  o.profile_sinks.remove_rule = [&](std::string_view tag) {
    std::lock_guard lock(mu);
    rules.erase(std::string(tag));
    return Error();
  };
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto c = Coordinator::New(ctx, o);
  (void)c->Start({2});
  // The end of the frames loses the link: no reconnect waits on the clock.
  c->Parts().handler->SetReconnectEnabled(false);
  c->Parts().handler->SetConnection(std::make_shared<FrameConn>(std::move(frames)));
  // Bounded: every handler runs on a task of its own.
  for (int i = 0; i < 100000 && (c->Parts().handler->IsConnected() || c->RunningTasks() > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  if (c->RunningTasks() > 0) std::abort();
  for (const auto& [key, node] : c->Catalogue().GetNodes()) {
    if (key != node->id()) std::abort();
  }
  for (const auto& [key, profile] : c->Catalogue().GetProfiles()) {
    if (key != profile->id()) std::abort();
  }
  {
    std::lock_guard lock(mu);
    for (const auto& [tag, rule] : rules) {
      if (!c->Catalogue().GetProfile(tag)) std::abort();
    }
  }
  cancel();
  (void)c->Close();
  return 0;
}

}  // namespace
}  // namespace velkor::coordinator

int EnvelopeFuzzOne(const uint8_t* bytes, size_t size) { return velkor::coordinator::RunEnvelopes(bytes, size); }

#ifdef VELKOR_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) { return EnvelopeFuzzOne(bytes, size); }
#endif
