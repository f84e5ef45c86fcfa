// The jump list and the chat presence.
#include "desktop/shell/table.h"

namespace velkor::desktop::shell::table {

std::vector<Entry> DesktopMethods() {
  return {
      {"SetJumpList", {"content"},
       [](Shell& s, const Args& a) {
         auto content = a.Get<jumplist::JumpListContent>(0);
         std::weak_ptr<Shell> weak = s.weak_from_this();
         s.JumpList().Set(
             [weak] {
               auto sh = weak.lock();
               return sh ? sh->InternetPing() : std::pair<int32_t, bool>{0, false};
             },
             content);
         return None();
       }},
      {"TakeJumpListRoute", {}, [](Shell& s, const Args&) { return Val(s.JumpList().TakePending()); }},
      {"SetDiscordPresence", {"presence"},
       [](Shell& s, const Args& a) {
         s.Presence().Set(a.Get<std::optional<discord::DiscordPresence>>(0));
         return None();
       }},
  };
}

}  // namespace velkor::desktop::shell::table
