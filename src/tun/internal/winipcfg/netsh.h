// The command-line network shell fallback: one child process per call, fed
// the commands on its standard input, its standard output and error read
// together. The child has a time limit; past it, the child's process group
// is killed and the call fails.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/exceptions/error.h"

namespace velkor::tun::internal::winipcfg {

inline constexpr std::chrono::nanoseconds kNetshTimeLimit = std::chrono::seconds(30);

// runNetsh with "netsh.exe" in the system directory and the process's limit.
Error runNetsh(const std::vector<std::string>& commands);
// The same with an explicit program and limit.
Error RunNetshProgram(const std::string& program, const std::vector<std::string>& commands,
                              std::chrono::nanoseconds timeLimit);
// The limit runNetsh uses (kNetshTimeLimit unless changed).
void SetNetshTimeLimit(std::chrono::nanoseconds limit);

// The output cleaning: CR LF to LF, prompts and the no-servers sentence
// removed, white space trimmed.
std::string CleanNetshOutput(std::string text);
// Go's %#q: back quotes for one line without back quotes or control
// characters other than tab, else a double-quoted escaped text.
std::string QuoteText(std::string_view text);

}  // namespace velkor::tun::internal::winipcfg
