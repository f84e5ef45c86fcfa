/*
 * Keeps scripted answers and a log of calls behind one mutex, and turns records into the text the
 * log stores. A test writes answers with Script; a fake records its call, copies the table and
 * answers from the copy, and the test then reads the log. The rest builds routes for tests and
 * writes hops and path keys as text.
 */
#include "adapter/fake_book.h"

#include <utility>

#include "data/records.h"

namespace velkor::adapter::testing {

void FakeBook::Script(const std::function<void(FakeTable&)>& change) {
  std::lock_guard lock(mu_);
  // Runs with the lock held, and the mutex is not recursive, so change must not call back into
  // this book.
  change(table_);
}

FakeTable FakeBook::Table() const {
  std::lock_guard lock(mu_);
  return table_;
}

void FakeBook::Record(std::string name, std::vector<std::string> args) {
  std::lock_guard lock(mu_);
  calls_.push_back({std::move(name), std::move(args)});
}

std::vector<FakeCall> FakeBook::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakeCall> FakeBook::Calls(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<FakeCall> out;
  for (const auto& c : calls_)
    if (c.name == name) out.push_back(c);
  return out;
}

// Calls takes the lock itself; taking it here as well would deadlock.
size_t FakeBook::Count(std::string_view name) const { return Calls(name).size(); }

std::vector<FakeCall> FakeBook::Take() {
  std::lock_guard lock(mu_);
  // Reading and emptying happen under one lock, so no call recorded in between is lost.
  return std::exchange(calls_, {});
}

std::string ArgText(const Ref<data::ProfileState>& s) { return s ? s->profileid() : "<nil>"; }
std::string ArgText(const Ref<data::Profile>& p) { return p ? p->id() : "<nil>"; }
std::string ArgText(const std::vector<std::string>& v) {
  std::string out;
  // The separator goes before every item but the first: {"a", "b"} gives "a,b" and an empty list
  // gives "".
  for (size_t i = 0; i < v.size(); i++) out += (i ? "," : "") + v[i];
  return out;
}
std::string ArgText(const RefList<data::NodeRoute>& routes) {
  std::vector<std::string> v;
  for (const auto& r : routes) v.push_back(r ? HopText(*r) : "<nil>");
  return ArgText(v);
}
std::string PathKey(std::string_view iface, std::string_view path, std::string_view transport) {
  return std::string(iface) + "|" + std::string(path) + "|" + std::string(transport);
}

std::string HopText(const data::NodeRoute& route) {
  std::string out;
  for (int i = 0; i < route.hops_size(); i++) out += (i ? "->" : "") + route.hops()[i].ip();
  return out;
}

data::NodeRoute MakeNodeRoute(std::vector<std::string> hop_ips, bool udp, bool tcp) {
  data::NodeRoute r;
  for (size_t i = 0; i < hop_ips.size(); i++) {
    auto* h = r.add_hops();
    h->set_ip(std::move(hop_ips[i]));
    h->set_hop_index(static_cast<int32_t>(i));
  }
  r.set_udp_available(udp);
  r.set_tcp_available(tcp);
  return r;
}

Ref<data::RelayRoute> MakeRelayRoute(std::string tag, std::vector<data::NodeRoute> routes, std::string addr) {
  auto rr = std::make_shared<data::RelayRoute>();
  rr->set_tag(std::move(tag));
  rr->set_addr(std::move(addr));
  for (auto& r : routes) *rr->add_routes() = std::move(r);
  return rr;
}

}  // namespace velkor::adapter::testing
