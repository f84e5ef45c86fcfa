// The recording server link of unit tests of the tunnel: the credentials from
// the book's table; the rest does nothing.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "adapter/coordinator/coordinator_link_testing.h"
#include "adapter/fake_book.h"

namespace velkor::adapter::testing {

class FakeServerLink : public NoopCoordinatorLink {
 public:
  explicit FakeServerLink(std::shared_ptr<FakeBook> book = std::make_shared<FakeBook>()) : book_(std::move(book)) {}

  Ref<data::CredentialsPayload> GetCredentials() override {
    book_->Record("GetCredentials", {});
    return book_->Table().credentials;
  }

 private:
  const std::shared_ptr<FakeBook> book_;
};

}  // namespace velkor::adapter::testing
