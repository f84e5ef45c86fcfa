// The recording server data of unit tests of the tunnel: the profile states
// from the book's table; the rest does nothing.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "adapter/coordinator/server_data_testing.h"
#include "adapter/fake_book.h"

namespace velkor::adapter::testing {

class FakeServerData : public NoopServerData {
 public:
  explicit FakeServerData(std::shared_ptr<FakeBook> book = std::make_shared<FakeBook>()) : book_(std::move(book)) {}

  Ref<data::ProfileState> GetProfileState(std::string_view id) override {
    book_->Record("GetProfileState", {std::string(id)});
    auto t = book_->Table();
    auto it = t.profile_states.find(std::string(id));
    return it == t.profile_states.end() ? nullptr : it->second;
  }

 private:
  const std::shared_ptr<FakeBook> book_;
};

}  // namespace velkor::adapter::testing
