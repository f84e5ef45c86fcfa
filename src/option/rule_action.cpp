// GCC 12 reports a false maybe-uninitialized on copying the optional DNS
// record (a std::variant) under the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "option/rule_action.h"
#include "option/excerpt.h"

#include <cstdio>

#include "common/exceptions/exceptions.h"
#include "json/badjson/merge.h"

namespace velkor::option {

using common::exceptions::New;
namespace badjson = json::badjson;

namespace {

// The action name alone, as it sits among the rule's keys.
struct ActionHead {
  std::string Action;
};
// With omitempty an empty name writes no key, which the writers below use for "route".
void JSONDescribe(json::Record<ActionHead>& r) { r.Field("Action", &ActionHead::Action, "action,omitempty"); }

// The action's options from the keys left beside "action": records without
// a read of their own refuse keys they do not know.
template <class Options>
Error ReadOptions(const json::Context& ctx, std::string_view raw, Options* options) {
  // Names the key to leave out of the options read; the callers have already taken the action
  // name, so its value is dropped.
  ActionHead head;
  return badjson::UnmarshallExcludedContext(ctx, raw, &head, options);
}

template <class Options>
Result<std::string> WriteOptions(const std::string& name, const Options& options) {
  // Name and options are merged into one object, the flat form in which an action sits in its
  // rule.
  return badjson::MarshallObjectsContext(json::Context(), ActionHead{name}, options);
}

}  // namespace

Error MillisDelay::UnmarshalJSON(std::string_view raw) {
  uint32_t number = 0;
  // A bare number is tried first. Any failure falls through to the text form, so the number read's
  // own error is not reported.
  if (!json::Unmarshal(raw, &number)) {
    ms = number;
    return {};
  }
  std::string text;
  if (Error err = json::Unmarshal(raw, &text)) return err;
  auto ns = json::badoption::ParseDuration(text);
  if (!ns.Ok()) return ns.Err();
  // Nanoseconds to whole milliseconds, dropping the rest: "1.5s" is 1500000000 ns and gives 1500,
  // "1.5ms" gives 1.
  int64_t value = *ns / 1000000;
  // The sign is tested on the nanoseconds because -0.5 ms would divide to 0 and pass; the upper
  // bound keeps the cast below from wrapping.
  if (*ns < 0 || value > int64_t(UINT32_MAX)) return New("fallback delay out of range: ", text);
  ms = uint32_t(value);
  return {};
}

Result<std::string> MillisDelay::MarshalJSON() const { return json::Marshal(ms); }

Error RouteOptionsActionOptions::UnmarshalJSON(std::string_view raw) {
  // Reading into the base type keeps the codec from coming back to this method.
  auto* fields = static_cast<RawRouteOptionsActionOptions*>(this);
  if (Error err = json::Unmarshal(raw, fields)) return err;
  // An option given its zero value counts as unset: {"override_port":0} is refused like {}.
  if (*fields == RawRouteOptionsActionOptions()) return New("empty route option action");
  return {};
}

Error DirectActionOptions::UnmarshalJSON(std::string_view raw) {
  if (Error err = json::Unmarshal(raw, static_cast<DialerOptions*>(this))) return err;
  // The dialer fields keep what was read even when this refuses them.
  if (!Detour.empty()) return New("detour is not available in the current context");
  return {};
}

// Switches appear as a bare name and values as name=text; options at their zero value are left
// out.
std::vector<std::string> DirectActionOptions::Descriptions() const {
  std::vector<std::string> out;
  if (!BindInterface.empty()) out.push_back("bind_interface=" + BindInterface);
  if (Inet4BindAddress) out.push_back("inet4_bind_address=" + Inet4BindAddress->addr.String());
  if (Inet6BindAddress) out.push_back("inet6_bind_address=" + Inet6BindAddress->addr.String());
  if (RoutingMark.value != 0) {
    // Room for "0x", eight hex digits and the ending zero; a mark of 255 prints as "0xff".
    char buf[24];
    std::snprintf(buf, sizeof(buf), "0x%x", RoutingMark.value);
    out.push_back(std::string("routing_mark=") + buf);
  }
  if (ReuseAddr) out.push_back("reuse_addr");
  if (ConnectTimeout.ns != 0) out.push_back("connect_timeout=" + json::badoption::DurationString(ConnectTimeout.ns));
  if (TCPFastOpen) out.push_back("tcp_fast_open");
  if (TCPMultiPath) out.push_back("tcp_multi_path");
  // Absent adds nothing, but a set false is listed, as udp_fragment=false.
  if (UDPFragment) out.push_back(std::string("udp_fragment=") + (*UDPFragment ? "true" : "false"));
  if (FallbackDelay.ns != 0) out.push_back("fallback_delay=" + json::badoption::DurationString(FallbackDelay.ns));
  return out;
}

Error RejectActionOptions::UnmarshalJSON(std::string_view raw) {
  if (Error err = json::Unmarshal(raw, static_cast<RejectActionFields*>(this))) return err;
  // Must come before the check below, which would refuse an empty name. The filled-in word is also
  // what gets written back.
  if (Method.empty()) Method = "default";
  if (Method != "default" && Method != "drop") return New("unknown reject method: ", Excerpt(Method));
  if (Method == "drop" && NoDrop) return New("no_drop is not available in current context");
  return {};
}

Error DNSRouteOptionsActionOptions::UnmarshalJSON(std::string_view raw) {
  auto* fields = static_cast<DNSRouteOptionsActionFields*>(this);
  if (Error err = json::Unmarshal(raw, fields)) return err;
  // Compared by value as for route options, but an optional counts once it is set:
  // {"rewrite_ttl":0} passes, {"disable_cache":false} does not.
  if (*fields == DNSRouteOptionsActionFields()) return New("empty DNS route option action");
  return {};
}

// Takes the name first, then reads the same text again into the one options record it selects. The
// other records keep what they held.
Error RuleAction::UnmarshalJSON(std::string_view raw) {
  const json::Context ctx;
  ActionHead head;
  if (Error err = json::Unmarshal(raw, &head)) return err;
  Action = head.Action;
  if (Action.empty() || Action == "route") {
    // An absent action becomes the explicit word, so {} and {"action":"route"} read alike.
    Action = "route";
    return ReadOptions(ctx, raw, &RouteOptions);
  }
  if (Action == "route-options") return ReadOptions(ctx, raw, &RouteOptionsOptions);
  if (Action == "direct") return ReadOptions(ctx, raw, &DirectOptions);
  if (Action == "reject") return ReadOptions(ctx, raw, &RejectOptions);
  if (Action == "sniff") return ReadOptions(ctx, raw, &SniffOptions);
  if (Action == "resolve") return ReadOptions(ctx, raw, &ResolveOptions);
  if (Action == "find-node") return ReadOptions(ctx, raw, &FindNodeOptions);
  if (Action == "hijack-dns") {
    // No options: "action" is the only key allowed.
    ActionHead only;
    // The name is already stored; this second read is there only to refuse other keys.
    return json::UnmarshalDisallowUnknownFields(raw, &only);
  }
  return New("unknown rule action: ", Excerpt(Action));
}

Result<std::string> RuleAction::MarshalJSON() const {
  // An action that was neither read nor set. Reading "{}" back gives "route", not an empty name.
  if (Action.empty()) return std::string("{}");
  // The empty name leaves "action" out, since reading takes a missing one as "route".
  if (Action == "route") return WriteOptions("", RouteOptions);
  if (Action == "route-options") return WriteOptions(Action, RouteOptionsOptions);
  if (Action == "direct") return WriteOptions(Action, DirectOptions);
  if (Action == "reject") return WriteOptions(Action, RejectOptions);
  if (Action == "sniff") return WriteOptions(Action, SniffOptions);
  if (Action == "resolve") return WriteOptions(Action, ResolveOptions);
  if (Action == "find-node") return WriteOptions(Action, FindNodeOptions);
  if (Action == "hijack-dns") return json::Marshal(ActionHead{Action});
  return New("unknown rule action: ", Excerpt(Action));
}

// Same steps as RuleAction, but the caller's context is handed on to the nested reads instead of
// an empty one.
Error DNSRuleAction::UnmarshalJSONContext(const json::Context& ctx, std::string_view raw) {
  ActionHead head;
  if (Error err = json::UnmarshalContext(ctx, raw, &head)) return err;
  Action = head.Action;
  if (Action.empty() || Action == "route") {
    Action = "route";
    return ReadOptions(ctx, raw, &RouteOptions);
  }
  if (Action == "route-options") return ReadOptions(ctx, raw, &RouteOptionsOptions);
  if (Action == "reject") return ReadOptions(ctx, raw, &RejectOptions);
  if (Action == "predefined") return ReadOptions(ctx, raw, &PredefinedOptions);
  return New("unknown DNS rule action: ", Excerpt(Action));
}

Result<std::string> DNSRuleAction::MarshalJSON() const {
  if (Action.empty()) return std::string("{}");
  // As in RuleAction, "route" is written by leaving the key out.
  if (Action == "route") return WriteOptions("", RouteOptions);
  if (Action == "route-options") return WriteOptions(Action, RouteOptionsOptions);
  if (Action == "reject") return WriteOptions(Action, RejectOptions);
  if (Action == "predefined") return WriteOptions(Action, PredefinedOptions);
  return New("unknown DNS rule action: ", Excerpt(Action));
}

}  // namespace velkor::option
