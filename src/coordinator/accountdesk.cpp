/*
 * Passes a gamer tag change to the account and copies its result, error included, into the
 * adapter's types.
 */
#include "coordinator/accountdesk.h"

namespace velkor::coordinator {

adapter::NameChange AccountDesk::SetGamerTag(std::string_view name) {
  auto r = account_.SetName(name);
  adapter::NameChange out{r.Name, std::nullopt};
  if (r.Error) out.Error = adapter::NameError{r.Error->Code, r.Error->Message, r.Error->UnlocksAt};
  return out;
}

}  // namespace velkor::coordinator
