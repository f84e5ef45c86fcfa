/*
 * Adds, updates and removes firewall rules by name through the late-bound policy object
 * HNetCfg.FwPolicy2. An add, ensure or remove starts its own API object, takes the Rules
 * collection from it, finds the name by walking the collection's enumerator, and then writes to
 * the collection or to the rule it found. FirewallRuleExistsByName works instead on a collection
 * its caller already holds, so COM must be up there. Errors travel back as values whose text
 * starts with the step that failed.
 */
#include "tun/internal/winfw/winfw.h"

#include <functional>

#include "common/exceptions/exceptions.h"

namespace velkor::tun::internal::winfw {

namespace exceptions = common::exceptions;

namespace {

Error Failed(const char* what, const Error& err) { return exceptions::New(what, err.Text()); }

// COM for one operation on this thread, and the policy's IDispatch.
class API {
 public:
  Error Init() {
    HRESULT hr = CoInitializeEx();
    // Only S_OK goes on. S_FALSE, which says COM was already initialised on this thread, is
    // refused as well, so an operation does not run inside its caller's COM session.
    if (hr != S_OK) {
      CoUninitialize();  // the count went up on S_FALSE too
      return Failed("Failed to initialize COM: ", ComError(hr));
    }
    // Set only now: the branch above has already given its count back, while a failure further
    // down leaves that to the destructor.
    initialised_ = true;
    auto obj = CreateObject("HNetCfg.FwPolicy2");
    if (!obj.Ok()) return Failed("Failed to create FwPolicy Object: ", obj.Err());
    auto disp = obj.Value()->QueryInterface(IID_IDispatch);
    if (!disp.Ok()) return Failed("Failed to create FwPolicy Object (2): ", disp.Err());
    policy_ = std::dynamic_pointer_cast<IDispatch>(disp.Value());
    return {};
  }
  ~API() {
    // The interface has to be released while COM is still up; left to member destruction it would
    // go only after CoUninitialize.
    policy_.reset();
    if (initialised_) CoUninitialize();
  }
  // Call only after Init returned without error.
  IDispatch& Policy() { return *policy_; }

  Result<std::shared_ptr<IDispatch>> Rules() {
    auto v = policy_->GetProperty("Rules");
    if (!v.Ok()) return Failed("Failed to get Rules: ", v.Err());
    const auto* d = std::get_if<std::shared_ptr<IDispatch>>(&v.Value());
    // A value of another type and a null object both become a type mismatch error, so a caller
    // that gets a value may dereference it.
    if (!d || !*d) return Failed("Failed to get Rules: ", ComError(DISP_E_TYPEMISMATCH));
    return *d;
  }

 private:
  bool initialised_ = false;
  std::shared_ptr<IDispatch> policy_;
};

// Walks the collection; fn answers true to stop. The element's name is
// compared byte for byte by the callers.
Error EachRule(IDispatch& rules, const std::function<bool(const std::shared_ptr<IDispatch>&, const std::string&)>& fn) {
  // _NewEnum is the customary automation property for a collection's enumerator; it arrives as
  // IUnknown and has to be queried for IEnumVARIANT.
  auto v = rules.GetProperty("_NewEnum");
  if (!v.Ok()) return exceptions::New("Failed to get enumeration property on Rules: ", v.Err().Text());
  const auto* unk = std::get_if<std::shared_ptr<IUnknown>>(&v.Value());
  if (!unk || !*unk) return exceptions::New("can't get IEnumVARIANT, enum is nil");
  auto e = (*unk)->QueryInterface(IID_IEnumVARIANT);
  if (!e.Ok()) return exceptions::New("Failed to cast enum to correct type: ", e.Err().Text());
  auto en = std::dynamic_pointer_cast<IEnumVARIANT>(e.Value());
  if (!en) return exceptions::New("can't get IEnumVARIANT, enum is nil");
  for (;;) {
    auto item = en->Next();
    if (!item.Ok()) return exceptions::New("Failed to seek next Rule item: ", item.Err().Text());
    // An empty variant marks the end of the collection, so a walk without a match also ends
    // without error.
    if (std::holds_alternative<std::monostate>(item.Value())) return {};
    const auto* d = std::get_if<std::shared_ptr<IDispatch>>(&item.Value());
    if (!d || !*d) continue;
    auto name = (*d)->GetProperty("Name");
    if (!name.Ok()) return exceptions::New("Failed to get Property (Name) of Rule");
    const auto* s = std::get_if<std::string>(&name.Value());
    // A Name that is not text reaches fn as an empty string instead of ending the walk.
    if (fn(*d, s ? *s : std::string())) return {};
  }
}

// Gives the first match. No match is an Ok result holding a null pointer, so callers must test the
// value as well as the error.
Result<std::shared_ptr<IDispatch>> FindRule(IDispatch& rules, const std::string& name) {
  std::shared_ptr<IDispatch> found;
  Error err = EachRule(rules, [&](const std::shared_ptr<IDispatch>& r, const std::string& n) {
    if (n != name) return false;
    found = r;
    return true;
  });
  if (err) return err;
  return found;
}

// Fills a new rule object completely before handing it to the collection, so a refused property
// leaves the collection as it was. It does not look for duplicates; both callers do that first.
// The record is a copy because Profiles may be filled in here.
Result<bool> Add(API& api, IDispatch& rules, FirewallRule rule) {
  if (rule.Profiles == 0) {
    auto p = api.Policy().GetProperty("CurrentProfileTypes");
    if (!p.Ok()) return Failed("Failed to get CurrentProfiles: ", p.Err());
    // With the private (2) and public (4) profiles active, Profiles becomes 6.
    if (const auto* v = std::get_if<int32_t>(&p.Value())) rule.Profiles = *v;
  }
  auto obj = CreateObject("HNetCfg.FWRule");
  if (!obj.Ok()) return Failed("Error creating Rule object: ", obj.Err());
  auto disp = obj.Value()->QueryInterface(IID_IDispatch);
  if (!disp.Ok()) return Failed("Error creating Rule object (2): ", disp.Err());
  auto r = std::dynamic_pointer_cast<IDispatch>(disp.Value());
  // Where set is false the property is not written and the new object keeps its own default.
  // Protocol stands before the ports because the Windows firewall refuses ports on a rule whose
  // protocol is not yet set.
  struct Prop {
    const char* name;
    Variant value;
    bool set;
  } props[] = {
      {"Name", rule.Name, true},
      {"Description", rule.Description, true},
      {"Applicationname", rule.ApplicationName, !rule.ApplicationName.empty()},
      {"ServiceName", rule.ServiceName, !rule.ServiceName.empty()},
      {"Protocol", rule.Protocol, rule.Protocol != 0},
      {"IcmpTypesAndCodes", rule.ICMPTypesAndCodes, !rule.ICMPTypesAndCodes.empty()},
      {"LocalPorts", rule.LocalPorts, !rule.LocalPorts.empty()},
      {"RemotePorts", rule.RemotePorts, !rule.RemotePorts.empty()},
      {"LocalAddresses", rule.LocalAddresses, !rule.LocalAddresses.empty()},
      {"RemoteAddresses", rule.RemoteAddresses, !rule.RemoteAddresses.empty()},
      {"Direction", rule.Direction, rule.Direction != 0},
      {"Enabled", rule.Enabled, true},
      {"Grouping", rule.Grouping, true},
      {"Profiles", rule.Profiles, true},
      {"Action", rule.Action, true},
      {"EdgeTraversal", true, rule.EdgeTraversal},
  };
  for (const auto& p : props) {
    if (!p.set) continue;
    if (Error err = r->PutProperty(p.name, p.value))
      return exceptions::New("Error setting property (", p.name, ") of Rule: ", err.Text());
  }
  auto added = rules.CallMethod("Add", {Variant(r)});
  if (!added.Ok()) return Failed("Error adding Rule: ", added.Err());
  return true;
}

}  // namespace

Result<bool> FirewallRuleExistsByName(IDispatch& rules, const std::string& name) {
  auto r = FindRule(rules, name);
  if (!r.Ok()) return r.Err();
  return r.Value() != nullptr;
}

Result<bool> FirewallRuleAddAdvanced(const FirewallRule& rule) {
  // Refused before COM is touched. An empty name would also match rules whose Name is not text,
  // since EachRule reports those as empty.
  if (rule.Name.empty()) return exceptions::New("empty FW Rule name, name is mandatory");
  // Declared before the collection and so destroyed after it: automation objects are released
  // while COM is still up.
  API api;
  if (Error err = api.Init()) return err;
  auto rules = api.Rules();
  if (!rules.Ok()) return rules.Err();
  auto exists = FirewallRuleExistsByName(*rules.Value(), rule.Name);
  if (!exists.Ok()) return Failed("Error while checking rules for duplicate: ", exists.Err());
  if (exists.Value()) return false;
  return Add(api, *rules.Value(), rule);
}

Result<bool> FirewallRuleEnsure(const FirewallRule& rule) {
  if (rule.Name.empty()) return exceptions::New("empty FW Rule name, name is mandatory");
  API api;
  if (Error err = api.Init()) return err;
  auto rules = api.Rules();
  if (!rules.Ok()) return rules.Err();
  auto found = FindRule(*rules.Value(), rule.Name);
  if (!found.Ok()) return Failed("Error while checking rules for duplicate: ", found.Err());
  if (!found.Value()) return Add(api, *rules.Value(), rule);
  bool changed = false;
  // Only these two properties are compared. A difference in ports, profiles or Enabled is left
  // alone and does not count as a change.
  for (auto [name, want] : {std::pair<const char*, const std::string*>{"Applicationname", &rule.ApplicationName},
                            {"LocalAddresses", &rule.LocalAddresses}}) {
    auto have = found.Value()->GetProperty(name);
    const auto* s = have.Ok() ? std::get_if<std::string>(&have.Value()) : nullptr;
    if (s && *s == *want) continue;
    // A property that cannot be read as text counts as equal to an empty wish. If it does hold
    // text, an empty wish clears it below.
    if (want->empty() && !s) continue;
    if (Error err = found.Value()->PutProperty(name, *want))
      return exceptions::New("Error setting property (", name, ") of Rule: ", err.Text());
    changed = true;
  }
  return changed;
}

Error FirewallRuleRemove(const std::string& name) {
  API api;
  if (Error err = api.Init()) return err;
  auto rules = api.Rules();
  if (!rules.Ok()) return rules.Err();
  // Looked up first, so that an absent name ends as success without asking the collection to
  // remove it.
  auto found = FindRule(*rules.Value(), name);
  if (!found.Ok()) return found.Err();
  if (!found.Value()) return {};
  auto r = rules.Value()->CallMethod("Remove", {Variant(name)});
  if (!r.Ok()) return exceptions::New("Error removing Rule: ", r.Err().Text());
  return {};
}

}  // namespace velkor::tun::internal::winfw
