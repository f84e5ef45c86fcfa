// Outside text quoted in an error message: a configuration may hold a string
// of any length, and echoing it whole would flood the log or the terminal.
#pragma once

#include <string>
#include <string_view>

namespace velkor::option {

inline constexpr size_t kExcerptLimit = 64;

// text when it has at most limit bytes, else its first bytes (never half a
// UTF-8 character) and "... (N bytes)".
std::string Excerpt(std::string_view text, size_t limit = kExcerptLimit);

}  // namespace velkor::option
