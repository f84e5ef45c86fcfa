// The jump list and the chat presence.
#include "desktop/shell/table.h"

namespace velkor::desktop::shell::table {

// Passes the page's jump list and chat presence to the shell's own objects, with no coordinator
// needed. The jump list also gets a callback that asks the shell for the current ping.
std::vector<Entry> DesktopMethods() {
  return {
      Method("SetJumpList", {"content"},
             [](Shell& s, jumplist::JumpListContent content) {
               // The callback can outlive this call and is held by the shell's jump list, so it
               // must not own the shell. Once the shell is gone, lock() gives null and the ping is
               // {0, false}.
               std::weak_ptr<Shell> weak = s.weak_from_this();
               s.JumpList().Set(
                   [weak] {
                     auto sh = weak.lock();
                     return sh ? sh->InternetPing() : std::pair<int32_t, bool>{0, false};
                   },
                   content);
               return None();
             }),
      Method("TakeJumpListRoute", [](Shell& s) { return Val(s.JumpList().TakePending()); }),
      Method("SetDiscordPresence", {"presence"},
             [](Shell& s, std::optional<discord::DiscordPresence> presence) {
               s.Presence().Set(std::move(presence));
               return None();
             }),
  };
}

}  // namespace velkor::desktop::shell::table
