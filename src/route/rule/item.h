// Rule items: one condition each over a connection's metadata record or the
// machine's network state, with the short text form that a rule's text is
// made of. Everything is parsed, compiled and indexed when an item is built;
// afterwards an item never changes and serves concurrent matches. Match
// reads the record only and does not allocate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "adapter/inbound.h"
#include "adapter/router.h"
#include "common/domain/matcher.h"
#include "common/netipx/ipset.h"
#include "constant/network.h"

namespace re2 {
class RE2;
}

namespace velkor::route::rule {

namespace exceptions = common::exceptions;
namespace format = common::format;

using adapter::InboundContext;

class RuleItem {
 public:
  virtual ~RuleItem() = default;
  virtual bool Match(const InboundContext& metadata) const = 0;
  virtual std::string String() const = 0;
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Exact, case-sensitive texts; looked up by view without a copy.
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// The set-based kinds: the record's text (as the kind picks it) in the set.
class TextSetItem : public RuleItem {
 public:
  enum class Subject { kInbound, kNetwork, kProtocol, kClient, kPackageName, kProcessName, kProcessPath };
  TextSetItem(Subject subject, std::vector<std::string> entries);
  bool Match(const InboundContext& metadata) const override;
  std::string String() const override;
  const std::vector<std::string>& Entries() const { return entries_; }

 private:
  Subject subject_;
  std::vector<std::string> entries_;
  TextSet set_;
};

std::unique_ptr<RuleItem> NewInboundItem(std::vector<std::string> inbounds);
std::unique_ptr<RuleItem> NewNetworkItem(std::vector<std::string> networks);
std::unique_ptr<RuleItem> NewProtocolItem(std::vector<std::string> protocols);
std::unique_ptr<RuleItem> NewClientItem(std::vector<std::string> clients);
std::unique_ptr<RuleItem> NewPackageNameItem(std::vector<std::string> names);
// The last element of the process path ("\" and "/" both separate).
std::unique_ptr<RuleItem> NewProcessItem(std::vector<std::string> names);
std::unique_ptr<RuleItem> NewProcessPathItem(std::vector<std::string> paths);

// "any" matches every record with a non-empty Outbound.
class OutboundItem : public RuleItem {
 public:
  explicit OutboundItem(std::vector<std::string> outbounds);
  bool Match(const InboundContext& metadata) const override;
  std::string String() const override;

 private:
  std::vector<std::string> outbounds_;
  TextSet set_;
  bool match_any_ = false;
};

class PortItem : public RuleItem {
 public:
  PortItem(bool is_source, std::vector<uint16_t> ports);
  bool Match(const InboundContext& metadata) const override;
  std::string String() const override;

 private:
  bool is_source_;
  std::vector<uint16_t> ports_;
  std::vector<uint64_t> bits_;  // one bit per port
};

class PortRangeItem : public RuleItem {
 public:
  bool Match(const InboundContext& metadata) const override;
  std::string String() const override;

 private:
  friend Result<std::unique_ptr<RuleItem>> NewPortRangeItem(bool is_source, std::vector<std::string> ranges);
  struct Range {
    uint16_t start, end;
  };
  bool is_source_ = false;
  std::vector<std::string> texts_;
  std::vector<Range> ranges_;
};
// "bad port range: " entry, with ": " and the number error when a part is bad.
Result<std::unique_ptr<RuleItem>> NewPortRangeItem(bool is_source, std::vector<std::string> ranges);

class QueryTypeItem : public RuleItem {
 public:
  explicit QueryTypeItem(std::vector<uint16_t> types);
  bool Match(const InboundContext& metadata) const override;
  std::string String() const override;

 private:
  std::vector<uint16_t> types_;
  std::unordered_set<uint16_t> set_;
};

// Domain kinds test the queried domain: Domain, else the destination's name,
// lower-cased; neither gives false.
class DomainItem : public RuleItem {
 public:
  DomainItem(const std::vector<std::string>& domains, const std::vector<std::string>& suffixes);
  bool Match(const InboundContext& metadata) const override;
  std::string String() const override { return description_; }

 private:
  common::domain::Matcher matcher_;
  std::string description_;
};

class DomainKeywordItem : public RuleItem {
 public:
  explicit DomainKeywordItem(std::vector<std::string> keywords);
  bool Match(const InboundContext& metadata) const override;
  std::string String() const override;

 private:
  std::vector<std::string> keywords_;
};

// Compiled expressions, matched anywhere in the text.
class RegexItem : public RuleItem {
 public:
  enum class Subject { kDomain, kProcessPath };
  ~RegexItem() override;
  bool Match(const InboundContext& metadata) const override;
  std::string String() const override { return description_; }

 private:
  friend Result<std::unique_ptr<RuleItem>> NewRegexItem(Subject, std::vector<std::string>);
  Subject subject_ = Subject::kDomain;
  std::vector<std::unique_ptr<re2::RE2>> matchers_;
  std::string description_;
};
// "parse expression " index ": " compiler error at the first bad entry.
Result<std::unique_ptr<RuleItem>> NewRegexItem(RegexItem::Subject subject, std::vector<std::string> expressions);
inline Result<std::unique_ptr<RuleItem>> NewDomainRegexItem(std::vector<std::string> expressions) {
  return NewRegexItem(RegexItem::Subject::kDomain, std::move(expressions));
}
inline Result<std::unique_ptr<RuleItem>> NewProcessPathRegexItem(std::vector<std::string> expressions) {
  return NewRegexItem(RegexItem::Subject::kProcessPath, std::move(expressions));
}

class IPCIDRItem : public RuleItem {
 public:
  bool Match(const InboundContext& metadata) const override;
  std::string String() const override { return description_; }
  const common::netipx::IPSet& GetIPSet() const { return set_; }

 private:
  friend Result<std::unique_ptr<RuleItem>> NewIPCIDRItem(bool, const std::vector<std::string>&);
  common::netipx::IPSet set_;
  bool is_source_ = false;
  std::string description_;
};
// Each entry a prefix or a single address; "parse [" index "]: " and the
// prefix parser's error at the first that is neither.
Result<std::unique_ptr<RuleItem>> NewIPCIDRItem(bool is_source, const std::vector<std::string>& entries);

// Not public: private, loopback, multicast, link-local, unspecified.
class IPIsPrivateItem : public RuleItem {
 public:
  explicit IPIsPrivateItem(bool is_source) : is_source_(is_source) {}
  bool Match(const InboundContext& metadata) const override;
  std::string String() const override;

 private:
  bool is_source_;
};

class IPAcceptAnyItem : public RuleItem {
 public:
  bool Match(const InboundContext& metadata) const override { return !metadata.DestinationAddresses.empty(); }
  std::string String() const override { return "ip_accept_any=true"; }
};

class IPVersionItem : public RuleItem {
 public:
  explicit IPVersionItem(bool is_ipv6) : is_ipv6_(is_ipv6) {}
  bool Match(const InboundContext& metadata) const override;
  std::string String() const override { return is_ipv6_ ? "ip_version=6" : "ip_version=4"; }

 private:
  bool is_ipv6_;
};

// Network-state kinds ask the network manager on every call; no manager or
// no default interface gives false.
class NetworkTypeItem : public RuleItem {
 public:
  NetworkTypeItem(std::shared_ptr<adapter::NetworkManager> manager, std::vector<constant::InterfaceType> types);
  bool Match(const InboundContext& metadata) const override;
  std::string String() const override;

 private:
  std::shared_ptr<adapter::NetworkManager> manager_;
  std::vector<constant::InterfaceType> types_;
};

class NetworkFlagItem : public RuleItem {
 public:
  enum class Flag { kExpensive, kConstrained };
  NetworkFlagItem(std::shared_ptr<adapter::NetworkManager> manager, Flag flag)
      : manager_(std::move(manager)), flag_(flag) {}
  bool Match(const InboundContext& metadata) const override;
  std::string String() const override;

 private:
  std::shared_ptr<adapter::NetworkManager> manager_;
  Flag flag_;
};

class WIFIItem : public RuleItem {
 public:
  enum class Field { kSSID, kBSSID };
  WIFIItem(std::shared_ptr<adapter::NetworkManager> manager, Field field, std::vector<std::string> entries);
  bool Match(const InboundContext& metadata) const override;
  std::string String() const override;

 private:
  std::shared_ptr<adapter::NetworkManager> manager_;
  Field field_;
  std::vector<std::string> entries_;
  TextSet set_;
};

// Text forms of entry lists: "k=e" for one entry, "k=[a b]" for more. The
// short form keeps three entries and adds "..." after them; the expression
// form keeps three without "...".
enum class ListForm { kPlain, kShort, kExpression };
std::string ListString(std::string_view key, const std::vector<std::string>& entries, ListForm form);

// Full Unicode lower-casing; returns `name` itself when nothing changes,
// else a view of `scratch`.
std::string_view LowerDomain(std::string_view name, std::string& scratch);

}  // namespace velkor::route::rule
