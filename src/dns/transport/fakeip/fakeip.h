// The fake-IP transport: every name gets an address of its own from the
// configured IPv4 and IPv6 ranges, kept in memory for the engine's life.
// The store hands out one address at a time (a mutex around each Create);
// the memory table takes its address lock before its domain lock, and
// readers take one lock for reading.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "adapter/router.h"
#include "dns/transport_adapter.h"

namespace velkor::dns::transport::fakeip {

using common::netip::Addr;
using common::netip::Prefix;
using message::Msg;

class MemoryStorage final : public adapter::FakeIPStorage {
 public:
  std::optional<adapter::FakeIPMetadata> FakeIPMetadata() override { return std::nullopt; }
  Error FakeIPSaveMetadata(const adapter::FakeIPMetadata&) override { return {}; }
  void FakeIPSaveMetadataAsync(const adapter::FakeIPMetadata&) override {}
  Error FakeIPStore(const Addr& address, std::string_view domain) override;
  void FakeIPStoreAsync(const Addr& address, std::string_view domain, adapter::LoggerPtr) override {
    (void)FakeIPStore(address, domain);
  }
  std::optional<std::string> FakeIPLoad(const Addr& address) override;
  std::optional<Addr> FakeIPLoadDomain(std::string_view domain, bool ipv6) override;
  Error FakeIPReset() override;

 private:
  std::shared_mutex address_access_;
  std::map<Addr, std::string> address_cache_;
  std::shared_mutex domain_access_;
  std::map<std::string, Addr, std::less<>> domain_cache4_;
  std::map<std::string, Addr, std::less<>> domain_cache6_;
};

class Store final : public adapter::FakeIPStore {
 public:
  Store(adapter::LoggerPtr logger, Prefix inet4, Prefix inet6);

  Error Start() override;
  Error Close() override;
  bool Contains(const Addr& address) override;
  Result<Addr> Create(std::string_view domain, bool ipv6) override;
  std::optional<std::string> Lookup(const Addr& address) override;
  Error Reset() override;

 private:
  adapter::FakeIPMetadata Metadata() const;

  adapter::LoggerPtr logger_;
  const Prefix inet4_;
  const Prefix inet6_;
  std::mutex access_;  // one Create at a time; guards the fields below
  std::shared_ptr<adapter::FakeIPStorage> storage_;
  Addr inet4_current_;
  Addr inet6_current_;
};

class Transport final : public adapter::FakeIPTransport, public adapter::AsyncDNSTransport {
 public:
  Transport(std::string tag, adapter::LoggerPtr logger, std::shared_ptr<fakeip::Store> store);

  std::string Type() const override { return "fakeip"; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Dependencies() const override { return {}; }
  Error Start(adapter::StartStage stage) override;
  Error Close() override { return store_->Close(); }
  Result<Msg> Exchange(const runtime::Context& ctx, const Msg& message) override;
  // Answered at once, on the caller's task.
  bool ExchangeAsync(const runtime::Context& ctx, const Msg& message, adapter::DNSAnswerFunc done) override {
    done(Exchange(ctx, message));
    return true;
  }
  std::shared_ptr<adapter::FakeIPStore> Store() override { return store_; }

 private:
  std::string tag_;
  adapter::LoggerPtr logger_;
  std::shared_ptr<fakeip::Store> store_;
};

Result<std::shared_ptr<adapter::DNSTransport>> NewTransport(const runtime::Context& ctx, adapter::LoggerPtr logger,
                                                            std::string tag, option::FakeIPDNSServerOptions options);

}  // namespace velkor::dns::transport::fakeip
