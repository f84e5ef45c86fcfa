// The recording connection statistics of unit tests of the tunnel: each
// connection's interface recorded in the book; the rest does nothing.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "adapter/coordinator/connection_stats_testing.h"
#include "adapter/fake_book.h"

namespace velkor::adapter::testing {

class FakeConnectionStats : public NoopConnectionStatsProvider {
 public:
  explicit FakeConnectionStats(std::shared_ptr<FakeBook> book = std::make_shared<FakeBook>())
      : book_(std::move(book)) {}

  void RecordConnectionInterface(const common::uuid::UUID& connection_id, std::string_view iface) override {
    book_->Record("RecordConnectionInterface", {connection_id.String(), std::string(iface)});
  }

 private:
  const std::shared_ptr<FakeBook> book_;
};

}  // namespace velkor::adapter::testing
