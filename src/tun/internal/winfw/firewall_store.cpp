// The objects behind "HNetCfg.FwPolicy2" and "HNetCfg.FWRule": one
// process-wide in-memory rule store in place of the host firewall (Linux
// has no per-program inbound rules). Rule objects are property bags of the
// names the firewall's rule object has; the collection offers "_NewEnum",
// "Add", "Remove", "Item" and "Count".
// GCC 12 under ASan takes the empty alternative of a Variant moved into a
// Result for an uninitialised string (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "tun/internal/winfw/com.h"
#include "tun/internal/winfw/winfw.h"

namespace velkor::tun::internal::winfw {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // Comparing sizes first keeps std::equal from reading past b. The unsigned char casts matter
  // because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The accepted property names, in the spelling used as map keys.
constexpr std::string_view kRuleProperties[] = {
    "Name",           "Description",     "Applicationname", "ServiceName", "Protocol",  "IcmpTypesAndCodes",
    "LocalPorts",     "RemotePorts",     "LocalAddresses",  "RemoteAddresses", "Direction", "Enabled",
    "Grouping",       "Profiles",        "Action",          "EdgeTraversal"};

class Rule final : public IDispatch {
 public:
  Result<Variant> GetProperty(std::string_view name) override {
    std::lock_guard lock(mu_);
    auto key = Known(name);
    if (key.empty()) return ComError(DISP_E_UNKNOWNNAME);
    auto it = props_.find(std::string(key));
    // A known property that was never set reads as an empty Variant, not as an error.
    return it == props_.end() ? Variant() : it->second;
  }
  Error PutProperty(std::string_view name, const Variant& value) override {
    auto key = Known(name);
    if (key.empty()) return ComError(DISP_E_UNKNOWNNAME);
    // Only strings, integers and booleans are stored, so a property once set cannot be made empty
    // again.
    if (std::holds_alternative<std::monostate>(value) || std::holds_alternative<std::shared_ptr<IDispatch>>(value) ||
        std::holds_alternative<std::shared_ptr<IUnknown>>(value))
      return ComError(DISP_E_TYPEMISMATCH);
    std::lock_guard lock(mu_);
    props_[std::string(key)] = value;
    return {};
  }
  Result<Variant> CallMethod(std::string_view, const std::vector<Variant>&) override {
    return ComError(DISP_E_MEMBERNOTFOUND);
  }

 private:
  // Returns the table's own spelling, so "applicationName" and "APPLICATIONNAME" share the key
  // "Applicationname". An empty view means the name is unknown.
  static std::string_view Known(std::string_view name) {
    for (auto k : kRuleProperties)
      if (EqualFold(k, name)) return k;
    return {};
  }
  std::mutex mu_;  // guards props_
  std::map<std::string, Variant> props_;
};

// A missing or non-string name yields an empty string, so such rules can still be compared and
// removed.
std::string NameOf(const std::shared_ptr<IDispatch>& r) {
  auto v = r->GetProperty("Name");
  const auto* s = v.Ok() ? std::get_if<std::string>(&v.Value()) : nullptr;
  return s ? *s : std::string();
}

// Walks its own copy of the list, so Add and Remove during enumeration do not disturb it. The
// position has no lock, so one enumerator must not be shared between threads.
class RuleEnum final : public IEnumVARIANT {
 public:
  explicit RuleEnum(std::vector<std::shared_ptr<IDispatch>> rules) : rules_(std::move(rules)) {}
  Result<Variant> Next() override {
    if (next_ >= rules_.size()) return Variant();
    return Variant(rules_[next_++]);
  }

 private:
  std::vector<std::shared_ptr<IDispatch>> rules_;
  size_t next_ = 0;
};

class Rules final : public IDispatch {
 public:
  Result<Variant> GetProperty(std::string_view name) override {
    // Each read makes a fresh enumerator at the first rule. It is handed out as IUnknown, so the
    // caller asks for IID_IEnumVARIANT before calling Next.
    if (EqualFold(name, "_NewEnum")) return Variant(std::shared_ptr<IUnknown>(std::make_shared<RuleEnum>(Snapshot())));
    if (EqualFold(name, "Count")) return Variant(int32_t(Snapshot().size()));
    return ComError(DISP_E_UNKNOWNNAME);
  }
  Error PutProperty(std::string_view, const Variant&) override { return ComError(DISP_E_MEMBERNOTFOUND); }
  Result<Variant> CallMethod(std::string_view name, const std::vector<Variant>& args) override {
    // Checked before the name, so an unknown method with two arguments reports a bad count.
    if (args.size() != 1) return ComError(DISP_E_BADPARAMCOUNT);
    if (EqualFold(name, "Add")) {
      const auto* r = std::get_if<std::shared_ptr<IDispatch>>(&args[0]);
      if (!r || !*r) return ComError(DISP_E_TYPEMISMATCH);
      std::lock_guard lock(mu_);
      // Keeps the pointer, not a copy: later property changes on the object show in the store.
      // Duplicate names are accepted.
      rules_.push_back(*r);
      return Variant();
    }
    const auto* n = std::get_if<std::string>(&args[0]);
    if (!n) return ComError(DISP_E_TYPEMISMATCH);
    if (EqualFold(name, "Item")) {
      // The firewall matches rule names without regard to case here.
      for (const auto& r : Snapshot())
        if (EqualFold(NameOf(r), *n)) return Variant(r);
      return ComError(E_INVALIDARG);
    }
    if (EqualFold(name, "Remove")) {
      // Removes every rule with a matching name and succeeds even when none matches. NameOf takes
      // each rule's lock while mu_ is held, so a rule must never call back into this collection.
      std::lock_guard lock(mu_);
      std::erase_if(rules_, [&](const auto& r) { return EqualFold(NameOf(r), *n); });
      return Variant();
    }
    return ComError(DISP_E_UNKNOWNNAME);
  }
  // Copying under the lock lets callers read rule properties without holding mu_.
  std::vector<std::shared_ptr<IDispatch>> Snapshot() {
    std::lock_guard lock(mu_);
    return rules_;
  }

 private:
  std::mutex mu_;  // guards rules_
  std::vector<std::shared_ptr<IDispatch>> rules_;
};

std::shared_ptr<Rules> TheRules() {
  // Built on first use, with thread-safe initialisation, and shared by every Policy object.
  static auto rules = std::make_shared<Rules>();
  return rules;
}

class Policy final : public IDispatch {
 public:
  Result<Variant> GetProperty(std::string_view name) override {
    if (EqualFold(name, "CurrentProfileTypes")) return Variant(int32_t(kNetFwProfile2Private | kNetFwProfile2Public));
    if (EqualFold(name, "Rules")) return Variant(std::shared_ptr<IDispatch>(TheRules()));
    return ComError(DISP_E_UNKNOWNNAME);
  }
  Error PutProperty(std::string_view, const Variant&) override { return ComError(DISP_E_MEMBERNOTFOUND); }
  Result<Variant> CallMethod(std::string_view, const std::vector<Variant>&) override {
    return ComError(DISP_E_MEMBERNOTFOUND);
  }
};

}  // namespace

// ProgIDs are compared exactly, unlike member names. Each Policy is new but reaches the same
// rules; a new Rule is in no collection until it is passed to "Add".
Result<std::shared_ptr<IUnknown>> CreateRegisteredObject(std::string_view progid) {
  if (progid == "HNetCfg.FwPolicy2") return std::shared_ptr<IUnknown>(std::make_shared<Policy>());
  if (progid == "HNetCfg.FWRule") return std::shared_ptr<IUnknown>(std::make_shared<Rule>());
  return ComError(REGDB_E_CLASSNOTREG);
}

std::vector<std::map<std::string, Variant>> StoredRulesForTest() {
  std::vector<std::map<std::string, Variant>> out;
  for (const auto& r : TheRules()->Snapshot()) {
    std::map<std::string, Variant> m;
    for (auto k : kRuleProperties) {
      auto v = r->GetProperty(k);
      // Unset properties are left out, so a missing key means the property was never put.
      if (v.Ok() && !std::holds_alternative<std::monostate>(v.Value())) m[std::string(k)] = v.Value();
    }
    out.push_back(std::move(m));
  }
  return out;
}

void ClearRulesForTest() {
  // Loops over a snapshot because Remove changes the live list. With two rules of one name, the
  // first pass removes both and the second matches nothing, which still succeeds.
  for (const auto& r : TheRules()->Snapshot()) (void)TheRules()->CallMethod("Remove", {Variant(NameOf(r))});
}

}  // namespace velkor::tun::internal::winfw
