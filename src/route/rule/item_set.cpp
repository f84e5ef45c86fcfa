// Set, port, query-type and network-state items, and the list text forms.
#include <charconv>

#include "common/exceptions/exceptions.h"
#include "common/format/format.h"
#include "dns/message/types.h"
#include "process/searcher.h"
#include "route/rule/item.h"

namespace velkor::route::rule {

namespace {

// In "C:\Games\game.exe" the last separator is at index 8, which leaves "game.exe". A path without
// separators is returned whole, and one that ends in a separator gives an empty name.
std::string_view FileName(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string_view SubjectKey(TextSetItem::Subject s) {
  using S = TextSetItem::Subject;
  // No default case, so a compiler's switch warning can point out a Subject that has no key yet.
  switch (s) {
    case S::kInbound: return "inbound";
    case S::kNetwork: return "network";
    case S::kProtocol: return "protocol";
    case S::kClient: return "client";
    case S::kPackageName: return "package_name";
    case S::kProcessName: return "process_name";
    case S::kProcessPath: return "process_path";
  }
  return "";
}

// Copies the entries, since the items keep the vector too: the set drops order and duplicates,
// which the text form still shows.
TextSet ToSet(const std::vector<std::string>& entries) { return TextSet(entries.begin(), entries.end()); }

template <class T>
std::vector<std::string> Texts(const std::vector<T>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(format::ToString(v));
  return out;
}

}  // namespace

// Exactly one entry is written bare and an empty list gives "k=[]". Entries are not quoted or
// escaped, so one that contains a space reads like two.
std::string ListString(std::string_view key, const std::vector<std::string>& entries, ListForm form) {
  std::string out(key);
  out += '=';
  if (entries.size() == 1) return out + entries[0];
  size_t shown = form == ListForm::kPlain ? entries.size() : std::min<size_t>(entries.size(), 3);
  out += '[';
  for (size_t i = 0; i < shown; i++) {
    if (i > 0) out += ' ';
    out += entries[i];
  }
  // Tests the full count, not the number shown: three entries print as "[a b c]", four as "[a b
  // c...]". The expression form drops the rest without a mark.
  if (form == ListForm::kShort && entries.size() > 3) out += "...";
  return out + ']';
}

// Members are initialised in the order the class declares them, so set_ is built from entries_
// after the move. With set_ declared first it would read a vector that is not yet constructed.
TextSetItem::TextSetItem(Subject subject, std::vector<std::string> entries)
    : subject_(subject), entries_(std::move(entries)), set_(ToSet(entries_)) {}

// The first four kinds look up the record's text even when it is empty, so an empty entry matches
// a record that lacks the value. The process kinds need ProcessInfo, and package and process name
// also need a non-empty text.
bool TextSetItem::Match(const InboundContext& m) const {
  using S = Subject;
  switch (subject_) {
    case S::kInbound: return set_.contains(m.Inbound);
    case S::kNetwork: return set_.contains(m.Network);
    case S::kProtocol: return set_.contains(m.Protocol);
    case S::kClient: return set_.contains(m.Client);
    case S::kPackageName:
      return m.ProcessInfo && !m.ProcessInfo->PackageName.empty() && set_.contains(m.ProcessInfo->PackageName);
    case S::kProcessName:
      // Looks up by view through the transparent hash, so no temporary string is built for the
      // file name.
      return m.ProcessInfo && !m.ProcessInfo->ProcessPath.empty() &&
             set_.find(FileName(m.ProcessInfo->ProcessPath)) != set_.end();
    case S::kProcessPath: return m.ProcessInfo && set_.contains(m.ProcessInfo->ProcessPath);
  }
  return false;
}

std::string TextSetItem::String() const { return ListString(SubjectKey(subject_), entries_, ListForm::kPlain); }

// This factory and the six below differ only in the Subject they fix, which selects both the field
// that Match reads and the key that String prints.
std::unique_ptr<RuleItem> NewInboundItem(std::vector<std::string> v) {
  return std::make_unique<TextSetItem>(TextSetItem::Subject::kInbound, std::move(v));
}
std::unique_ptr<RuleItem> NewNetworkItem(std::vector<std::string> v) {
  return std::make_unique<TextSetItem>(TextSetItem::Subject::kNetwork, std::move(v));
}
std::unique_ptr<RuleItem> NewProtocolItem(std::vector<std::string> v) {
  return std::make_unique<TextSetItem>(TextSetItem::Subject::kProtocol, std::move(v));
}
std::unique_ptr<RuleItem> NewClientItem(std::vector<std::string> v) {
  return std::make_unique<TextSetItem>(TextSetItem::Subject::kClient, std::move(v));
}
std::unique_ptr<RuleItem> NewPackageNameItem(std::vector<std::string> v) {
  return std::make_unique<TextSetItem>(TextSetItem::Subject::kPackageName, std::move(v));
}
// Entries should be bare file names: FileName cuts at the last separator, so an entry that
// contains "/" or "\" can never match.
std::unique_ptr<RuleItem> NewProcessItem(std::vector<std::string> v) {
  return std::make_unique<TextSetItem>(TextSetItem::Subject::kProcessName, std::move(v));
}
std::unique_ptr<RuleItem> NewProcessPathItem(std::vector<std::string> v) {
  return std::make_unique<TextSetItem>(TextSetItem::Subject::kProcessPath, std::move(v));
}

// The word "any" becomes a flag and stays out of the set, while outbounds_ keeps it for the text
// form.
OutboundItem::OutboundItem(std::vector<std::string> outbounds) : outbounds_(std::move(outbounds)) {
  for (const auto& o : outbounds_) {
    if (o == "any") {
      match_any_ = true;
    } else {
      set_.insert(o);
    }
  }
}

bool OutboundItem::Match(const InboundContext& m) const {
  // An empty Outbound falls through to the set, so "any" alone does not match it.
  if (match_any_ && !m.Outbound.empty()) return true;
  return set_.contains(m.Outbound);
}

std::string OutboundItem::String() const { return ListString("outbound", outbounds_, ListForm::kPlain); }

// 65536 / 64 = 1024 zeroed words, one bit for each port. The parentheses matter: braces would make
// a vector with the single element 1024.
PortItem::PortItem(bool is_source, std::vector<uint16_t> ports)
    : is_source_(is_source), ports_(std::move(ports)), bits_(65536 / 64) {
  // Port 443 sets bit 59 of word 6, as 6 * 64 + 59 = 443. The 1 must be 64 bits wide, because the
  // shift goes up to 63.
  for (uint16_t p : ports_) bits_[p / 64] |= uint64_t(1) << (p % 64);
}

// Needs no bounds check: a 16-bit port gives a word index of at most 65535 / 64 = 1023.
bool PortItem::Match(const InboundContext& m) const {
  uint16_t p = is_source_ ? m.Source.Port : m.Destination.Port;
  return (bits_[p / 64] >> (p % 64)) & 1;
}

std::string PortItem::String() const {
  return ListString(is_source_ ? "source_port" : "port", Texts(ports_), ListForm::kPlain);
}

namespace {

// A decimal 16-bit number, with the number parser's error text.
Result<uint16_t> ParsePort(std::string_view text) {
  // Wider than a port, so that a value such as 70000 is read in full and rejected by the
  // comparison below; one too large even for 32 bits comes back as result_out_of_range.
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && end == text.data() + text.size() && v > 65535)) {
    return exceptions::New("strconv.ParseUint: parsing \"", text, "\": value out of range");
  }
  // from_chars stops at the first character that is not a digit, so text left over is an error as
  // well: "80x" reads 80 and is refused here. A sign or a leading space is not accepted either.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return exceptions::New("strconv.ParseUint: parsing \"", text, "\": invalid syntax");
  }
  return uint16_t(v);
}

}  // namespace

// Splits each entry at its first colon and parses the two sides; the first bad entry ends the
// build with an error. Any further colon falls into the end part, so "1:2:3" fails on "2:3".
Result<std::unique_ptr<RuleItem>> NewPortRangeItem(bool is_source, std::vector<std::string> ranges) {
  auto item = std::unique_ptr<PortRangeItem>(new PortRangeItem());
  item->is_source_ = is_source;
  for (const auto& entry : ranges) {
    size_t colon = entry.find(':');
    if (colon == std::string::npos) return exceptions::New("bad port range: ", entry);
    // The defaults stand in for an empty side: ":1024" is 0 to 1024, "8000:" is 8000 to 65535 and
    // ":" covers every port.
    PortRangeItem::Range r{0, 65535};
    std::string_view start = std::string_view(entry).substr(0, colon);
    std::string_view end = std::string_view(entry).substr(colon + 1);
    if (!start.empty()) {
      auto v = ParsePort(start);
      if (!v.Ok()) return exceptions::Cause(v.Err(), "bad port range: ", entry);
      r.start = *v;
    }
    if (!end.empty()) {
      auto v = ParsePort(end);
      if (!v.Ok()) return exceptions::Cause(v.Err(), "bad port range: ", entry);
      r.end = *v;
    }
    item->ranges_.push_back(r);
  }
  // Moved only after the loop, which reads the entries through references and views into this
  // vector.
  item->texts_ = std::move(ranges);
  return std::unique_ptr<RuleItem>(std::move(item));
}

// Both ends are inclusive. A reversed range is accepted when built but holds no port: for
// "2000:1000", 1500 already fails the start test.
bool PortRangeItem::Match(const InboundContext& m) const {
  uint16_t p = is_source_ ? m.Source.Port : m.Destination.Port;
  for (const auto& r : ranges_) {
    if (r.start <= p && p <= r.end) return true;
  }
  return false;
}

std::string PortRangeItem::String() const {
  return ListString(is_source_ ? "source_port_range" : "port_range", texts_, ListForm::kPlain);
}

QueryTypeItem::QueryTypeItem(std::vector<uint16_t> types)
    : types_(std::move(types)), set_(types_.begin(), types_.end()) {}

// Zero stands for a record without a query, so a listed 0 shows in the text but does not match.
bool QueryTypeItem::Match(const InboundContext& m) const { return m.QueryType != 0 && set_.contains(m.QueryType); }

std::string QueryTypeItem::String() const {
  std::vector<std::string> names;
  for (uint16_t t : types_) {
    std::string_view name = dns::message::TypeName(t);
    // A type without a known name is written as its number.
    names.push_back(name.empty() ? std::to_string(t) : std::string(name));
  }
  return ListString("query_type", names, ListForm::kPlain);
}

NetworkTypeItem::NetworkTypeItem(std::shared_ptr<adapter::NetworkManager> manager,
                                 std::vector<constant::InterfaceType> types)
    : manager_(std::move(manager)), types_(std::move(types)) {}

// The record plays no part, so the same item may answer differently for the same record once the
// default interface changes.
bool NetworkTypeItem::Match(const InboundContext&) const {
  if (!manager_) return false;
  // Fetched once, so all the types are compared with the same interface.
  auto iface = manager_->DefaultNetworkInterface();
  if (!iface) return false;
  for (const auto& t : types_) {
    if (t == iface->Type) return true;
  }
  return false;
}

std::string NetworkTypeItem::String() const {
  std::vector<std::string> names;
  for (const auto& t : types_) names.push_back(t.String());
  return ListString("network_type", names, ListForm::kPlain);
}

bool NetworkFlagItem::Match(const InboundContext&) const {
  if (!manager_) return false;
  auto iface = manager_->DefaultNetworkInterface();
  if (!iface) return false;
  return flag_ == Flag::kExpensive ? iface->Expensive : iface->Constrained;
}

std::string NetworkFlagItem::String() const {
  return flag_ == Flag::kExpensive ? "network_is_expensive=true" : "network_is_constrained=true";
}

WIFIItem::WIFIItem(std::shared_ptr<adapter::NetworkManager> manager, Field field, std::vector<std::string> entries)
    : manager_(std::move(manager)), field_(field), entries_(std::move(entries)), set_(ToSet(entries_)) {}

bool WIFIItem::Match(const InboundContext&) const {
  // Without a manager the state is empty, as when no platform reports it.
  adapter::WIFIState state = manager_ ? manager_->WIFIState() : adapter::WIFIState{};
  // An empty state is looked up like any other, so an empty entry matches when the SSID or BSSID
  // is not reported.
  return set_.contains(field_ == Field::kSSID ? state.SSID : state.BSSID);
}

std::string WIFIItem::String() const {
  return ListString(field_ == Field::kSSID ? "wifi_ssid" : "wifi_bssid", entries_, ListForm::kPlain);
}

}  // namespace velkor::route::rule
