// One connection to the local chat client's IPC socket
// ("discord-ipc-0" … "discord-ipc-9" in the runtime folder).
#pragma once

#include <memory>
#include <string>

#include "common/exceptions/exceptions.h"
#include "desktop/discord/activity.h"
#include "desktop/discord/frame.h"
#include "runtime/clock.h"

namespace velkor::desktop::discord {

// $XDG_RUNTIME_DIR, else "/tmp".
std::string SocketFolder();

// How long a request waits for the client's reply; a client that never
// answers is given up within the presence task's 15 s retry.
inline constexpr runtime::Duration kReplyLimit = std::chrono::seconds(10);

class Conn {
 public:
  // Tries the sockets 0 to 9 of the folder in order; on each, the handshake
  // must be answered with operation 1 within kReplyLimit on clock. A socket
  // whose listener is another user is passed over, unless the folder is
  // that user's own and nobody else may write to it. The last error when
  // none answers.
  static Result<std::unique_ptr<Conn>> Dial(const std::string& folder, const std::string& app_id,
                                            runtime::Clock& clock);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Error Write(uint32_t op, std::string_view payload);
  Result<Frame> Read();
  // Sends the activity (none clears it) and reads the reply.
  Error SetActivity(const DiscordPresence* p, const BuildSettings& build);

 private:
  struct Guard;
  Conn(int fd, runtime::Clock& clock);
  // Writes a frame and reads the reply, both within kReplyLimit; past it the
  // connection is shut down and useless.
  Result<Frame> Call(uint32_t op, std::string_view payload);
  int fd_;
  runtime::Clock& clock_;
  std::shared_ptr<Guard> guard_;
};

}  // namespace velkor::desktop::discord
