/*
 * Keeps a snapshot of the host's interfaces and answers lookups from it. Update builds a complete
 * new vector from the platform's enumeration and hands it to UpdateInterfaces, which swaps one
 * shared pointer under the exclusive lock. Lookups take the pointer through Interfaces() and then
 * search without holding the lock. Those by name and index go back to the platform on a miss,
 * while the one by address relies on an earlier Update.
 */
#include "common/control/finder.h"

#include <mutex>

#include "common/control/platform.h"
#include "common/exceptions/exceptions.h"

namespace velkor::common::control {

namespace {

// An operation error record: operation, network, address, cause.
class OpError final : public exceptions::ErrorImpl {
 public:
  OpError(std::string op, std::string net, std::string addr, Error cause)
      : op_(std::move(op)), net_(std::move(net)), addr_(std::move(addr)), cause_(std::move(cause)) {}
  std::string Text() const override { return op_ + " " + net_ + " " + addr_ + ": " + cause_.Text(); }
  // Points into this record, so it is valid only as long as the record lives.
  const Error* Unwrap() const override { return &cause_; }

 private:
  std::string op_, net_, addr_;
  Error cause_;
};

const Error& ErrNoSuchInterface() {
  static const Error e = exceptions::New("no such network interface");
  return e;
}

// The first match wins. The pointer refers into the list, so the caller must keep its snapshot
// alive while using it.
template <class Pred>
const Interface* Find(const std::vector<Interface>& list, Pred pred) {
  for (const Interface& i : list) {
    if (pred(i)) return &i;
  }
  return nullptr;
}

}  // namespace

Error InterfaceNotFound(const netip::Addr& addr) {
  // The record keeps the plain 4- or 16-byte form, so the zone is not shown.
  std::string text = addr.IsValid() ? addr.WithZone("").String() : "";
  return Error(std::make_shared<const OpError>("route", "ip+net", std::move(text), ErrNoSuchInterface()));
}

std::shared_ptr<DefaultInterfaceFinder> NewDefaultInterfaceFinder() {
  return std::make_shared<DefaultInterfaceFinder>();
}

Error DefaultInterfaceFinder::Update() {
  auto links = platform::Interfaces();
  if (!links.Ok()) return links.Err();
  std::vector<Interface> list;
  list.reserve(links->size());
  for (const NetInterface& link : *links) {
    auto iface = InterfaceFromNet(link);
    // One interface failing abandons the whole refresh, so a partly filled list is never
    // published.
    if (!iface.Ok()) return iface.Err();
    list.push_back(std::move(*iface));
  }
  UpdateInterfaces(std::move(list));
  return {};
}

void DefaultInterfaceFinder::UpdateInterfaces(std::vector<Interface> interfaces) {
  // Allocated before the lock is taken, so readers are blocked only for the pointer swap.
  auto list = std::make_shared<const std::vector<Interface>>(std::move(interfaces));
  std::unique_lock lock(access_);
  interfaces_ = std::move(list);
}

InterfaceList DefaultInterfaceFinder::Interfaces() {
  std::shared_lock lock(access_);
  return interfaces_;
}

Result<Interface> DefaultInterfaceFinder::ByName(std::string_view name) {
  // One refresh at most: the platform and the enumeration report the same
  // interfaces, so a second miss means it vanished in between.
  for (int attempt = 0; attempt < 2; attempt++) {
    // Taken anew on each pass, since Update replaces the pointer and an older snapshot would miss
    // again.
    InterfaceList list = Interfaces();
    if (const Interface* i = Find(*list, [&](const Interface& x) { return x.Name == name; })) return *i;
    if (attempt == 1 || !platform::InterfaceByName(name).Ok()) break;
    if (Error err = Update()) return err;
  }
  return InterfaceNotFound();
}

Result<Interface> DefaultInterfaceFinder::ByIndex(int index) {
  for (int attempt = 0; attempt < 2; attempt++) {
    InterfaceList list = Interfaces();
    if (const Interface* i = Find(*list, [&](const Interface& x) { return x.Index == index; })) return *i;
    if (attempt == 1 || !platform::InterfaceByIndex(index).Ok()) break;
    if (Error err = Update()) return err;
  }
  return InterfaceNotFound();
}

Result<Interface> DefaultInterfaceFinder::ByAddr(const netip::Addr& addr) {
  InterfaceList list = Interfaces();
  for (const Interface& i : *list) {
    for (const netip::Prefix& p : i.Addresses) {
      if (p.GetAddr() == addr) return i;
    }
  }
  for (const Interface& i : *list) {
    for (const netip::Prefix& p : i.Addresses) {
      if (p.Contains(addr)) return i;
    }
  }
  return InterfaceNotFound(addr);
}

}  // namespace velkor::common::control
