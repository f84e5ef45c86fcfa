// libFuzzer target for profile rule bytes: the input is a profile's rule
// text, applied as an active profile of an enabled title with the real rule
// engine behind it (built with VELKOR_BUILD_FUZZ; the profile tests replay
// seeds through ProfileRuleFuzzOne). Properties: nothing crashes, and an
// application leaves at most one router rule, tagged with the profile.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "coordinator/profiles.h"
#include "data/records.h"
#include "route/rule/rule.h"

int ProfileRuleFuzzOne(const uint8_t* bytes, size_t size) {
  using namespace velkor;
  auto profile = std::make_shared<data::Profile>();
  profile->set_id("p1");
  profile->set_title_id("t1");
  profile->set_route_action(size > 0 && bytes[0] % 3 == 0 ? "block" : "route");
  profile->set_flags(size > 0 && bytes[0] % 2 ? data::PROFILE_HIJACK_DNS : 0);
  profile->set_rule(std::string(reinterpret_cast<const char*>(bytes), size));
  auto title = std::make_shared<data::Title>();
  title->set_id("t1");
  title->set_enabled(true);
  auto title_state = std::make_shared<data::TitleState>();
  title_state->set_titleid("t1");
  title_state->set_active(true);

  std::map<std::string, std::shared_ptr<adapter::Rule>> rules;
  coordinator::ProfileSinks s;
  s.build_rule = [](const option::Rule& r, const adapter::FindNodeSubject& subject) {
    return route::rule::NewRule(runtime::Context(), nullptr, r, true, subject);
  };
  s.build_dns_rule = [](const option::DNSRule& r) {
    return route::rule::NewDNSRule(runtime::Context(), nullptr, true, r);
  };
  s.upsert_rule = [&](std::shared_ptr<adapter::Rule> r) {
    rules[r->Tag()] = r;
    return Error();
  };
  s.remove_rule = [&](std::string_view tag) {
    rules.erase(std::string(tag));
    return Error();
  };
  s.set_filter_rule = [](const coordinator::ProfileFilterRule&) {};
  s.profile = [&](std::string_view) { return profile; };
  s.title = [&](std::string_view) { return title; };
  s.title_state = [&](std::string_view) { return title_state; };
  auto p = coordinator::ProfileRules::New(s);
  auto state = std::make_shared<data::ProfileState>();
  state->set_profileid("p1");
  state->set_titleid("t1");
  state->set_active(true);
  (void)p->ApplyProfileState(state);
  if (rules.size() > 1 || (rules.size() == 1 && rules.begin()->first != "p1")) std::abort();
  return 0;
}

#ifdef VELKOR_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) { return ProfileRuleFuzzOne(bytes, size); }
#endif
