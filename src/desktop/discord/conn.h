// One connection to the local chat client's IPC socket
// ("discord-ipc-0" … "discord-ipc-9" in the runtime folder).
#pragma once

#include <memory>
#include <string>

#include "common/exceptions/exceptions.h"
#include "desktop/discord/activity.h"
#include "desktop/discord/frame.h"

namespace velkor::desktop::discord {

// $XDG_RUNTIME_DIR, else "/tmp".
std::string SocketFolder();

class Conn {
 public:
  // Tries the sockets 0 to 9 of the folder in order; on each, the handshake
  // must be answered with operation 1. The last error when none answers.
  static Result<std::unique_ptr<Conn>> Dial(const std::string& folder, const std::string& app_id);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Error Write(uint32_t op, std::string_view payload);
  Result<Frame> Read();
  // Sends the activity (none clears it) and reads the reply.
  Error SetActivity(const DiscordPresence* p, const BuildSettings& build);

 private:
  explicit Conn(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace velkor::desktop::discord
