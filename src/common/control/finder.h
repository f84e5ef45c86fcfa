// The cached list of host interfaces with lookups by name, index and
// address. The cache is replaced whole and never edited, so readers share it;
// lookups hand out copies.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "common/control/interface.h"

namespace velkor::common::control {

using InterfaceList = std::shared_ptr<const std::vector<Interface>>;

class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  virtual Result<Interface> ByAddr(const netip::Addr& addr) = 0;
  virtual Result<Interface> ByIndex(int index) = 0;
  virtual Result<Interface> ByName(std::string_view name) = 0;
  virtual InterfaceList Interfaces() = 0;
  virtual Error Update() = 0;
};

class DefaultInterfaceFinder final : public InterfaceFinder {
 public:
  DefaultInterfaceFinder() : interfaces_(std::make_shared<const std::vector<Interface>>()) {}

  // Re-enumerates; on failure the old cache stays.
  Error Update() override;
  void UpdateInterfaces(std::vector<Interface> interfaces);
  InterfaceList Interfaces() override;
  // A miss that the platform knows of refreshes the cache once and looks again.
  Result<Interface> ByName(std::string_view name) override;
  Result<Interface> ByIndex(int index) override;
  // Exact address first, then the first prefix holding it; never refreshes.
  Result<Interface> ByAddr(const netip::Addr& addr) override;

 private:
  std::shared_mutex access_;
  InterfaceList interfaces_;  // guarded by access_
};

std::shared_ptr<DefaultInterfaceFinder> NewDefaultInterfaceFinder();

// "route ip+net <address>: no such network interface" (an empty address for
// lookups by name or index).
Error InterfaceNotFound(const netip::Addr& addr = {});

}  // namespace velkor::common::control
