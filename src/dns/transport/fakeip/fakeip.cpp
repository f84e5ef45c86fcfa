/*
 * Answers A and AAAA questions with made-up addresses and remembers which name each one stands
 * for, so an address can be turned back into its name. Exchange hands the name to the store's
 * Create, which returns the address the name already has or moves a per-family cursor on and
 * records the new pair. Start must run before Create, because it makes the storage and sets the
 * cursors. When a range is used up the cursor wraps, and addresses pass from old names to new
 * ones.
 */
#include "dns/transport/fakeip/fakeip.h"

#include "common/exceptions/exceptions.h"
#include "dns/message_util.h"

namespace velkor::dns::transport::fakeip {

namespace {

// base + n, as a 32- or 128-bit number; the invalid address past the top.
Addr Add(const Addr& a, uint64_t n) {
  if (a.Is4()) {
    auto b = a.As4();
    uint64_t v = (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
    v += n;
    if (v > 0xFFFFFFFFull) return Addr();
    return Addr::V4(uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v));
  }
  auto b = a.As16();
  uint64_t carry = n;
  for (int i = 15; i >= 0 && carry != 0; i--) {
    // Adds one byte of n at a time from the low end: a last byte of 0xFF plus 2 makes 0x101, so
    // 0x01 stays and 1 carries on.
    uint64_t sum = b[i] + (carry & 0xFF);
    carry = (carry >> 8) + (sum >> 8);
    b[i] = static_cast<uint8_t>(sum);
  }
  if (carry != 0) return Addr();
  return Addr::From16(b);
}

}  // namespace

Error MemoryStorage::FakeIPStore(const Addr& address, std::string_view domain) {
  std::unique_lock a(address_access_);
  std::unique_lock d(domain_access_);
  auto& own = address.Is4() ? domain_cache4_ : domain_cache6_;
  if (auto it = address_cache_.find(address); it != address_cache_.end()) {
    // The name that held this address loses it, but only if it still points here. Otherwise that
    // name would keep resolving to an address now owned by another.
    if (auto old = own.find(it->second); old != own.end() && old->second == address) own.erase(old);
  }
  // A name that moves to a new address gives its old one up.
  if (auto prev = own.find(domain); prev != own.end()) address_cache_.erase(prev->second);
  address_cache_[address] = std::string(domain);
  own.insert_or_assign(std::string(domain), address);
  return {};
}

std::optional<std::string> MemoryStorage::FakeIPLoad(const Addr& address) {
  std::shared_lock a(address_access_);
  auto it = address_cache_.find(address);
  if (it == address_cache_.end()) return std::nullopt;
  return it->second;
}

std::optional<Addr> MemoryStorage::FakeIPLoadDomain(std::string_view domain, bool ipv6) {
  std::shared_lock d(domain_access_);
  const auto& m = ipv6 ? domain_cache6_ : domain_cache4_;
  auto it = m.find(domain);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

Error MemoryStorage::FakeIPReset() {
  std::unique_lock a(address_access_);
  std::unique_lock d(domain_access_);
  address_cache_.clear();
  domain_cache4_.clear();
  domain_cache6_.clear();
  return {};
}

Store::Store(adapter::LoggerPtr logger, Prefix inet4, Prefix inet6)
    : logger_(std::move(logger)), inet4_(inet4), inet6_(inet6) {}

// Create steps before it hands out, so a cursor at base+2 makes base+3 the first address. A family
// without a range keeps an invalid cursor. Starting again drops all pairs.
Error Store::Start() {
  std::lock_guard lock(access_);
  storage_ = std::make_shared<MemoryStorage>();
  if (inet4_.IsValid()) inet4_current_ = Add(inet4_.GetAddr(), 2);
  if (inet6_.IsValid()) inet6_current_ = Add(inet6_.GetAddr(), 2);
  return {};
}

// Takes no lock itself: Close and Create call it while holding access_, which can't be locked
// twice by one thread.
adapter::FakeIPMetadata Store::Metadata() const {
  return adapter::FakeIPMetadata{inet4_, inet6_, inet4_current_, inet6_current_};
}

Error Store::Close() {
  std::lock_guard lock(access_);
  if (!storage_) return {};
  return storage_->FakeIPSaveMetadata(Metadata());
}

bool Store::Contains(const Addr& address) {
  return (inet4_.IsValid() && inet4_.Contains(address)) || (inet6_.IsValid() && inet6_.Contains(address));
}

Result<Addr> Store::Create(std::string_view domain, bool ipv6) {
  std::lock_guard lock(access_);
  if (!storage_) return common::exceptions::New("fakeip store not started");
  // A known name keeps its address and the cursor stays put. Search and store happen under one
  // lock, so two callers with the same new name can't get two addresses.
  if (auto existing = storage_->FakeIPLoadDomain(domain, ipv6)) return *existing;
  Addr& current = ipv6 ? inet6_current_ : inet4_current_;
  const Prefix& range = ipv6 ? inet6_ : inet4_;
  if (!current.IsValid()) {
    return common::exceptions::New(ipv6 ? "missing IPv6 fakeip address range" : "missing IPv4 fakeip address range");
  }
  Addr candidate = Add(current, 1);
  // Past the end the cursor returns to base+2: in a /24, .255 is followed by .2. Nothing checks
  // whether the address is taken; storing it evicts the earlier name.
  if (!candidate.IsValid() || !range.Contains(candidate)) candidate = Add(range.GetAddr(), 2);
  // A range too small for base+2 has nothing to hand out.
  if (!candidate.IsValid() || !range.Contains(candidate)) {
    return common::exceptions::New("fakeip address range too small: ", range.String());
  }
  current = candidate;
  storage_->FakeIPStoreAsync(candidate, domain, logger_);
  storage_->FakeIPSaveMetadataAsync(Metadata());
  return candidate;
}

std::optional<std::string> Store::Lookup(const Addr& address) {
  std::shared_ptr<adapter::FakeIPStorage> storage;
  {
    std::lock_guard lock(access_);
    // The copied pointer keeps the storage alive while it is read after the lock is released, even
    // if Start replaces it.
    storage = storage_;
  }
  if (!storage) return std::nullopt;
  return storage->FakeIPLoad(address);
}

Error Store::Reset() {
  std::lock_guard lock(access_);
  if (!storage_) return {};
  // The cursors stay where they are, so numbering goes on from the last address instead of
  // starting over.
  return storage_->FakeIPReset();
}

Transport::Transport(std::string tag, adapter::LoggerPtr logger, std::shared_ptr<fakeip::Store> store)
    : tag_(std::move(tag)), logger_(std::move(logger)), store_(std::move(store)) {}

Error Transport::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return {};
  return store_->Start();
}

Result<Msg> Transport::Exchange(const runtime::Context& ctx, const Msg& message) {
  if (message.Question.empty()) return common::exceptions::New("only IP queries are supported by fakeip");
  const message::Question& q = message.Question[0];
  if (q.Qtype != message::TypeA && q.Qtype != message::TypeAAAA) {
    return common::exceptions::New("only IP queries are supported by fakeip");
  }
  // Without the final dot, "a.example." and "a.example" share one key. Letter case is left as it
  // came.
  auto address = store_->Create(TrimDot(q.Name), q.Qtype == message::TypeAAAA);
  if (!address.Ok()) return address.Err();
  return FixedResponse(message.Hdr.Id, q, {address.Value()}, 600);
}

Result<std::shared_ptr<adapter::DNSTransport>> NewTransport(const runtime::Context& ctx, adapter::LoggerPtr logger,
                                                            std::string tag, option::FakeIPDNSServerOptions options) {
  // A range left out becomes an invalid prefix, which Create later reports as missing for that
  // family.
  Prefix inet4 = options.Inet4Range ? options.Inet4Range->prefix : Prefix();
  Prefix inet6 = options.Inet6Range ? options.Inet6Range->prefix : Prefix();
  auto store = std::make_shared<Store>(logger, inet4, inet6);
  return std::shared_ptr<adapter::DNSTransport>(std::make_shared<Transport>(std::move(tag), logger, store));
}

}  // namespace velkor::dns::transport::fakeip
