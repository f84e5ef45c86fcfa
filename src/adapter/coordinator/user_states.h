// The user's own data: title states (on or off, visits, route settings) and
// the user's own profile states, as saved, before the title's settings are
// merged in; and their sync from the server.
#pragma once

#include <string_view>

#include "adapter/coordinator/refs.h"
#include "common/exceptions/error.h"
#include "data/fwd.h"

namespace velkor::adapter {

class UserStates {
 public:
  virtual ~UserStates() = default;
  virtual Ref<data::TitleState> GetTitleState(std::string_view id) = 0;
  virtual RefMap<data::TitleState> GetTitleStates() = 0;
  virtual RefMap<data::ProfileState> GetProfileStates() = 0;
  virtual Error ApplyTitleState(Ref<data::TitleState> state) = 0;
  virtual Error ApplyAllTitleStates() = 0;
  virtual Error SaveTitleState(Ref<data::TitleState> state) = 0;
  virtual void VisitTitle(std::string_view title_id) = 0;
  virtual Error UpdateUserData() = 0;
};

}  // namespace velkor::adapter
