/*
 * Relays datagrams through one NAT table per user and holds the live flows of all of them to
 * shared limits. NewPacket finds or makes the user's table, whose prepare step takes a place in
 * live_ before the caller's own prepare_ runs. A place taken back merely queues its flow, which
 * closeReclaimed removes after the table call. mu_ guards the map of tables and reclaimed_mu_ the
 * queue, while a sweep task expires idle flows until the destructor stops it.
 */
#include "protocol/vrn/server/relay_flows.h"

#include <algorithm>
#include <optional>

#include "common/held.h"
#include "runtime/timer.h"

namespace velkor::protocol::vrn::server {

relayFlows::relayFlows(std::shared_ptr<common::network::UDPConnectionHandlerEx> handler,
                       common::udpnat2::PrepareFunc prepare, runtime::Duration timeout, relayFlowLimits limits,
                       runtime::Clock& clock)
    : handler_(std::move(handler)),
      prepare_(std::move(prepare)),
      timeout_(timeout),
      limits_(limits),
      clock_(clock),
      live_(limits.live_total, limits.live_per_user) {
  // A quarter of the timeout within bounds: 2 s gives 500 ms, 60 s gives 1 s.
  auto period = std::clamp<runtime::Duration>(timeout / 4, std::chrono::milliseconds(1), std::chrono::seconds(1));
  auto ticker = runtime::Ticker::New(clock_, period);
  sweep_ = runtime::Task::Spawn(
      [this, ticker, stop = stop_] {
        for (;;) {
          std::optional<runtime::MonoTime> tick;
          runtime::RecvCase ticked(ticker->C(), tick);
          runtime::SignalCase stopped(*stop);
          // Index 1 is the stop signal, second in the list.
          if (runtime::Select({&ticked, &stopped}) == 1) break;
          PurgeExpired();
        }
        ticker->Stop();
      },
      {"relay-flows-expire", runtime::kSmallStack});
}

relayFlows::~relayFlows() {
  // Fired before the join, which would otherwise wait forever; the task uses this, so it must end
  // first.
  stop_->Fire();
  if (sweep_.Joinable()) sweep_.Join();
}

std::shared_ptr<relayFlows::Table> relayFlows::tableFor(const UUID& user) {
  auto& t = tables_[user];
  if (t) return t;
  // Each flow of the table takes a place of its user's share first; the
  // place goes with the flow's reply writer, which the flow holds to its end.
  auto prepare = [this, user](const Socksaddr& source, const Socksaddr& destination, const std::any& any) {
    // The callback just queues, as reaching the tables needs mu_, which NewPacket already holds
    // while a flow is prepared.
    auto place = live_.take(user, [this, user, source, destination] {
      std::lock_guard lock(reclaimed_mu_);
      reclaimed_.push_back({user, source, destination});
    });
    if (!place.ticket) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return common::udpnat2::Prepared{};
    }
    common::udpnat2::Prepared p = prepare_(source, destination, any);
    // If the flow is turned down or has no writer, the ticket stays in place and is released on
    // return.
    if (p.accept && p.writer) p.writer = common::Holding(std::move(p.writer), std::move(place.ticket));
    return p;
  };
  t = std::make_shared<Table>(handler_, std::move(prepare), timeout_, false, clock_, nullptr, limits_.per_user, false);
  return t;
}

void relayFlows::closeReclaimed() {
  std::vector<reclaimed> out;
  {
    std::lock_guard lock(reclaimed_mu_);
    // Swapped out so that reclaimed_mu_ is not held during Remove.
    out.swap(reclaimed_);
  }
  for (const auto& r : out) {
    auto it = tables_.find(r.user);
    if (it != tables_.end()) (void)it->second->Remove(r.source, r.destination);
  }
}

void relayFlows::NewPacket(const UUID& user, std::span<const common::io::ConstBytes> data, const Socksaddr& source,
                           const Socksaddr& destination) {
  // Held across lookup and insertion, so PurgeExpired cannot drop the table in between.
  std::lock_guard lock(mu_);
  tableFor(user)->NewPacket(data, source, destination);
  closeReclaimed();
}

void relayFlows::Purge() {
  std::map<UUID, std::shared_ptr<Table>> all;
  {
    std::lock_guard lock(mu_);
    // Tables are closed outside the lock; a packet arriving meanwhile starts a new one.
    all.swap(tables_);
  }
  for (auto& [user, table] : all) table->Purge();
}

void relayFlows::PurgeExpired() {
  std::vector<std::shared_ptr<Table>> tables;
  {
    std::lock_guard lock(mu_);
    for (auto& [user, table] : tables_) tables.push_back(table);
  }
  for (auto& t : tables) t->PurgeExpired();
  // A table is let go only while nothing can add to it.
  std::lock_guard lock(mu_);
  // Length is checked again under mu_, so a table that gained a flow since the sweep stays.
  std::erase_if(tables_, [](const auto& e) { return e.second->Len() == 0; });
}

size_t relayFlows::Flows(const UUID& user) {
  std::lock_guard lock(mu_);
  // Uses find because indexing would add an empty entry.
  auto it = tables_.find(user);
  return it == tables_.end() ? 0 : size_t(it->second->Len());
}

size_t relayFlows::Tables() {
  std::lock_guard lock(mu_);
  return tables_.size();
}

}  // namespace velkor::protocol::vrn::server
