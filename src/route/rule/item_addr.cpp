// Domain, expression and address items.
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <re2/re2.h>

#include "common/exceptions/exceptions.h"
#include "common/network/network.h"
#include "json/unicode.h"
#include "process/searcher.h"
#include "route/rule/item.h"

namespace velkor::route::rule {

namespace {

// Unicode case tables of the C library's UTF-8 locale; ASCII alone when the
// locale is missing.
locale_t UTF8Locale() {
  // Built once, on first use, under the language's thread-safe initialisation of local statics,
  // and kept for the life of the process. A failed lookup is kept as well and is not tried again.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return l;
  }();
  return loc;
}

// Maps one code point to one code point. ASCII is done by arithmetic ('A' is 65, 65 + 32 = 97 is
// 'a') and needs no locale; without the locale every other code point comes back as it was.
char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  locale_t loc = UTF8Locale();
  if (loc == locale_t(0)) return r;
  return char32_t(towlower_l(wint_t(r), loc));
}

// The queried domain of the domain kinds, lower-cased; empty when none.
std::string_view QueriedDomain(const InboundContext& m, std::string& scratch) {
  // Domain wins over the destination's name when both are set.
  std::string_view name = !m.Domain.empty() ? std::string_view(m.Domain) : std::string_view(m.Destination.Fqdn);
  if (name.empty()) return {};
  // The view points into the record or into scratch, so it holds only until scratch is written
  // again.
  return LowerDomain(name, scratch);
}

// One buffer per thread, so concurrent matches do not overwrite each other's name. It keeps its
// capacity between calls, which spares most of them an allocation.
thread_local std::string tls_scratch;

}  // namespace

// Looks for the first byte that may change, copies what precedes it and lowers the rest rune by
// rune. For "a.COM" the scan stops at index 2, scratch starts as "a." and then gains "com". The
// name must not point into scratch, which is overwritten while the name is still being read.
std::string_view LowerDomain(std::string_view name, std::string& scratch) {
  size_t i = 0;
  for (; i < name.size(); i++) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) break;
  }
  if (i == name.size()) return name;
  scratch.assign(name.substr(0, i));
  while (i < name.size()) {
    size_t n = 0;
    char32_t r = json::DecodeRune(name.substr(i), &n);
    // The length tells a bad byte from a real U+FFFD in the text: the latter takes three bytes in
    // UTF-8 and goes through the other branch.
    if (r == json::kRuneError && n == 1) {
      scratch += name[i];  // an invalid byte stays as it is
    } else {
      json::AppendRune(scratch, LowerRune(r));
    }
    i += n;
  }
  return scratch;
}

namespace {

// An empty suffix names no domain; left in, it would match every name.
std::vector<std::string> NonEmpty(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (!e.empty()) out.push_back(e);
  }
  return out;
}

}  // namespace

// The matcher gets the filtered suffixes, the description the entries as given: suffixes "" and
// "b.com" read "domain_suffix=[ b.com]".
DomainItem::DomainItem(const std::vector<std::string>& domains, const std::vector<std::string>& suffixes)
    : matcher_(domains, NonEmpty(suffixes)) {
  if (!domains.empty()) description_ = ListString("domain", domains, ListForm::kShort);
  if (!suffixes.empty()) {
    if (!description_.empty()) description_ += ' ';
    description_ += ListString("domain_suffix", suffixes, ListForm::kShort);
  }
}

bool DomainItem::Match(const InboundContext& m) const {
  std::string_view name = QueriedDomain(m, tls_scratch);
  return !name.empty() && matcher_.Match(name);
}

DomainKeywordItem::DomainKeywordItem(std::vector<std::string> keywords) : keywords_(std::move(keywords)) {}

// Only the name is lower-cased here, so keywords must arrive in lower case: "GAME" would not be
// found in "mygame.net".
bool DomainKeywordItem::Match(const InboundContext& m) const {
  std::string_view name = QueriedDomain(m, tls_scratch);
  if (name.empty()) return false;
  for (const auto& k : keywords_) {
    if (name.find(k) != std::string_view::npos) return true;
  }
  return false;
}

std::string DomainKeywordItem::String() const { return ListString("domain_keyword", keywords_, ListForm::kShort); }

// Defined here, where RE2 is a complete type; the header only forward-declares it, and the
// unique_ptr elements need the full type to delete.
RegexItem::~RegexItem() = default;

// All or nothing: the first expression that does not compile drops the item with those already
// compiled. The index in the error counts from 0, so "ok", "(" reports "parse expression 1: ".
Result<std::unique_ptr<RuleItem>> NewRegexItem(RegexItem::Subject subject, std::vector<std::string> expressions) {
  auto item = std::unique_ptr<RegexItem>(new RegexItem());
  item->subject_ = subject;
  RE2::Options options;
  // A bad expression is reported through the returned error, so RE2 need not log it too.
  options.set_log_errors(false);
  for (size_t i = 0; i < expressions.size(); i++) {
    auto re = std::make_unique<RE2>(expressions[i], options);
    if (!re->ok()) return exceptions::New("parse expression ", i, ": ", re->error());
    item->matchers_.push_back(std::move(re));
  }
  item->description_ = ListString(subject == RegexItem::Subject::kDomain ? "domain_regex" : "process_path_regex",
                                   expressions, ListForm::kExpression);
  return std::unique_ptr<RuleItem>(std::move(item));
}

// Domain expressions see the lower-cased name, while process paths are tested with their case
// kept. An empty text fails before any expression runs, even one such as ".*" that accepts it.
bool RegexItem::Match(const InboundContext& m) const {
  std::string_view text;
  if (subject_ == Subject::kDomain) {
    text = QueriedDomain(m, tls_scratch);
  } else if (m.ProcessInfo) {
    text = m.ProcessInfo->ProcessPath;
  }
  if (text.empty()) return false;
  for (const auto& re : matchers_) {
    if (RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

Result<std::unique_ptr<RuleItem>> NewIPCIDRItem(bool is_source, const std::vector<std::string>& entries) {
  common::netipx::IPSetBuilder builder;
  for (size_t i = 0; i < entries.size(); i++) {
    auto prefix = common::netip::ParsePrefix(entries[i]);
    if (prefix.Ok()) {
      builder.AddPrefix(*prefix);
      continue;
    }
    auto addr = common::netip::ParseAddr(entries[i]);
    if (addr.Ok()) {
      builder.Add(*addr);
      continue;
    }
    // Neither form parsed. The prefix parser's error is the one reported, even if the entry was
    // meant as a single address.
    return exceptions::Cause(prefix.Err(), "parse [", i, "]");
  }
  auto set = builder.Build();
  if (!set.Ok()) return set.Err();
  auto item = std::unique_ptr<IPCIDRItem>(new IPCIDRItem());
  item->set_ = std::move(*set);
  item->is_source_ = is_source;
  item->description_ = ListString(is_source ? "source_ip_cidr" : "ip_cidr", entries, ListForm::kShort);
  return std::unique_ptr<RuleItem>(std::move(item));
}

bool IPCIDRItem::Match(const InboundContext& m) const {
  if (is_source_) return m.Source.IsIP() && set_.Contains(m.Source.Addr);
  // An IP destination decides alone; the resolved addresses count only for a destination that is
  // not an IP, and then one hit is enough.
  if (m.Destination.IsIP()) return set_.Contains(m.Destination.Addr);
  for (const auto& a : m.DestinationAddresses) {
    if (set_.Contains(a)) return true;
  }
  return false;
}

// Takes its address in the same order as IPCIDRItem: source only, else an IP destination, else the
// resolved addresses, where a single non-public one gives true.
bool IPIsPrivateItem::Match(const InboundContext& m) const {
  using common::network::IsPublicAddr;
  if (is_source_) return m.Source.IsIP() && !IsPublicAddr(m.Source.Addr);
  if (m.Destination.IsIP()) return !IsPublicAddr(m.Destination.Addr);
  for (const auto& a : m.DestinationAddresses) {
    if (!IsPublicAddr(a)) return true;
  }
  return false;
}

std::string IPIsPrivateItem::String() const {
  return is_source_ ? "source_ip_is_private=true" : "ip_is_private=true";
}

bool IPVersionItem::Match(const InboundContext& m) const {
  // Zero means the version is not set; any other value but 6 counts as 4. A mismatch does not end
  // the test, so a record with IPVersion 4 and an IPv6 destination matches both the version 4 and
  // the version 6 item.
  if (m.IPVersion != 0 && (m.IPVersion == 6) == is_ipv6_) return true;
  return m.Destination.IsIP() && m.Destination.IsIPv6() == is_ipv6_;
}

}  // namespace velkor::route::rule
