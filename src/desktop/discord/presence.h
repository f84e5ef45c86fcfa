// The presence task: one per process, started by the first wanted
// presence. It keeps one connection to the local chat client, sends a
// changed presence at most every 4 s, retries every 15 s while the client
// is unreachable, and closes the connection after a clear.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "desktop/discord/activity.h"
#include "runtime/clock.h"

namespace velkor::desktop::discord {

inline constexpr runtime::Duration kPacing = std::chrono::seconds(4);
inline constexpr runtime::Duration kRetry = std::chrono::seconds(15);

class Presence {
 public:
  struct Options {
    runtime::Clock* clock = nullptr;  // the system clock when unset
    std::string folder;               // SocketFolder() when empty
    BuildSettings build;
  };
  explicit Presence(Options options);
  // Ends the task; the process-wide one lives until exit.
  ~Presence();
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // A presence without details counts as none (clears it).
  void Set(std::optional<DiscordPresence> p);

  // Tests: the task waits with no wake-up and no fired timer pending.
  bool Settled();

 private:
  struct State;
  void Run();
  void Arm(runtime::Duration d);

  Options options_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// The program's one presence, on the system clock.
Presence& ProcessPresence();

}  // namespace velkor::desktop::discord
