/*
 * Builds a log line as text: optional full time stamp, level name, seconds counter, connection id
 * with its age, then tag and message. The formatter's public methods go through Line, which
 * replaces the caller's string and can copy the uncoloured body into a second one; they differ in
 * how they treat the final line break. Tag and message pass through AppendMessage, so their
 * control bytes come out escaped. The formatter's fields are only read, so nothing is kept between
 * calls.
 */
#include "log/format.h"

#include <time.h>

#include <cstdio>

#include "common/format/format.h"
#include "log/id.h"

namespace velkor::log {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

// An empty view means no colour, and Line then leaves out the reset code too. Numbers above 6 end
// up there.
std::string_view LevelColor(Level level) {
  switch (static_cast<int>(level)) {
    case 0:
    case 1:
    case 2:
      return "\x1b[31m";
    case 3:
      return "\x1b[33m";
    case 4:
      return "\x1b[36m";
    case 5:
    case 6:
      return "\x1b[37m";
    default:
      return {};
  }
}

// The level may hold any byte, so the index is checked: 3 gives WARN, 9 gives UNKNOWN.
std::string_view UpperName(Level level) {
  static constexpr std::string_view kUpper[] = {"PANIC", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  auto n = static_cast<size_t>(level);
  return n < std::size(kUpper) ? kUpper[n] : "UNKNOWN";
}

void AppendWall(std::string& out, const std::string& layout, runtime::WallTime wall) {
  time_t secs = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
  // duration_cast cuts toward zero: -1.5 s becomes -1, and the decrement makes it -2. Whole
  // seconds need no step.
  if (wall.time_since_epoch() < runtime::Duration::zero() &&
      std::chrono::seconds(secs) != wall.time_since_epoch()) {
    secs--;  // floor, not toward zero
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[128];
  // strftime returns 0 when the text does not fit the buffer, and then nothing is appended.
  size_t n = strftime(buf, sizeof buf, layout.c_str(), &tm);
  out.append(buf, n);
}

// "[0042] ": at least four digits.
void AppendCounter(std::string& out, long long secs) {
  // The digit loop needs a non-negative value, since % keeps the sign. Here the sign counts toward
  // the width: -5 gives "[-005] ".
  if (secs < 0) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "[%04lld] ", secs);
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  // Digits are written backwards from the end of buf, and do-while gives 0 its one digit. 42
  // yields "42", padded below to "0042"; 12345 stays as it is.
  do {
    *--p = static_cast<char>('0' + secs % 10);
    secs /= 10;
  } while (secs > 0);
  while (end - p < 4) *--p = '0';
  out += '[';
  out.append(p, end);
  out += "] ";
}

bool IsControl(const std::string_view m, size_t i) {
  const auto c = static_cast<unsigned char>(m[i]);
  if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  // C1 controls in UTF-8: U+0080 to U+009F.
  return c == 0xc2 && i + 1 < m.size() && static_cast<unsigned char>(m[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(m[i + 1]) <= 0x9f;
}

// A message's control bytes are shown escaped: a text from the network (a
// peer's name, its error) must not end the line, forge the next one or drive
// the terminal. Tabs stay, and so do the line breaks that end it.
void AppendMessage(std::string& out, std::string_view m) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t body = m.find_last_not_of('\n') + 1;  // 0 when all are breaks
  const std::string_view breaks = m.substr(body);
  m = m.substr(0, body);
  size_t done = 0;
  for (size_t i = 0; i < m.size(); i++) {
    if (!IsControl(m, i)) continue;
    out.append(m.substr(done, i - done));
    const auto c = static_cast<unsigned char>(m[i]);
    if (c == 0xc2) {
      const auto c1 = static_cast<unsigned char>(m[++i]);
      out += "\\u00";
      out += kHex[c1 >> 4];
      out += kHex[c1 & 0xf];
    } else {
      common::format::AppendAsciiEscaped(out, c);
    }
    done = i + 1;
  }
  out.append(m.substr(done));
  out.append(breaks);
}

}  // namespace

// Minutes are the largest unit: 61 minutes give "61m0s". A negative d falls in the first branch,
// so -5 s gives "-5000ms".
std::string FormatDuration(runtime::Duration d) {
  using namespace std::chrono;
  if (d < seconds(1)) return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
  if (d < minutes(1)) return common::format::Seconds(duration<double>(d).count()) + "s";
  auto whole = duration_cast<seconds>(d).count();
  return std::to_string(whole / 60) + "m" + std::to_string(whole % 60) + "s";
}

// Maps an id into 16..231. c is 0..214 and is read as an index into a 6x6x6 colour cube; a dark
// one is mirrored to 215 - c. Id 7 is (0, 51, 51), luma about 40, so c becomes 208 and the result
// 224.
uint8_t IDColor(uint32_t id) {
  uint32_t c = (id % 256) % 215;
  uint32_t row = c / 36, column = c % 36;
  float red = float(row * 51), green = float((column / 6) * 51), blue = float((column % 6) * 51);
  float luma = 0.2126f * red + 0.7152f * green + 0.0722f * blue;
  if (luma < 60) c = 215 - c;
  return static_cast<uint8_t>(16 + c);
}

void Formatter::Line(std::string& out, const runtime::Context& ctx, Level level, std::string_view tag,
                     std::string_view message, Time now, std::string* simple) const {
  // tag and message must not point into out, which is emptied first.
  out.clear();
  out.reserve(48 + tag.size() + message.size());
  std::string_view name = UpperName(level);
  std::string_view color = DisableColors ? std::string_view() : LevelColor(level);

  if (!DisableTimestamp && FullTimestamp) {
    AppendWall(out, TimestampFormat, now.wall);
    out += ' ';
  }
  if (!color.empty()) {
    out += color;
    out += name;
    out += kReset;
  } else {
    out += name;
  }
  if (DisableTimestamp || FullTimestamp) {
    out += ' ';
  } else {
    AppendCounter(out, std::chrono::duration_cast<std::chrono::seconds>(now.mono - BaseTime).count());
  }

  size_t body = out.size();
  size_t colored_prefix = 0;  // bytes of colour codes inside the body
  if (auto id = IDFromContext(ctx)) {
    std::string number = std::to_string(id->ID);
    out += '[';
    if (!DisableColors) {
      char buf[24];
      int n = std::snprintf(buf, sizeof buf, "\x1b[38;5;%um", unsigned(IDColor(id->ID)));
      out.append(buf, static_cast<size_t>(n));
      out += number;
      out += kReset;
      colored_prefix = static_cast<size_t>(n) + kReset.size();
    } else {
      out += number;
    }
    out += ' ';
    out += FormatDuration(now.mono - id->CreatedAt);
    out += "] ";
    if (simple) {
      *simple = "[";
      *simple += number;
      // Skips "[", the colour codes and the number, which simple already has. For id 42 in colour
      // that is 1 + (11 + 4) + 2 = 18 bytes, so the copy starts at the space before the age.
      simple->append(out, body + 1 + colored_prefix + number.size(), std::string::npos);
    }
  } else if (simple) {
    simple->clear();
  }
  size_t before = out.size();
  if (!tag.empty()) {
    AppendMessage(out, tag);
    out += ": ";
  }
  AppendMessage(out, message);
  if (simple) simple->append(out, before, std::string::npos);
}

std::string Formatter::Format(const runtime::Context& ctx, Level level, std::string_view tag,
                              std::string_view message, Time now) const {
  std::string line;
  Line(line, ctx, level, tag, message, now, nullptr);
  bool ends = !line.empty() && line.back() == '\n';
  // Only one break is removed: "a\n\n" becomes "a\n".
  if (DisableLineBreak) {
    if (ends) line.pop_back();
  } else if (!ends) {
    line += '\n';
  }
  return line;
}

std::pair<std::string, std::string> Formatter::FormatWithSimple(const runtime::Context& ctx, Level level,
                                                                std::string_view tag, std::string_view message,
                                                                Time now) const {
  std::string line, simple;
  FormatWithSimpleTo(line, &simple, ctx, level, tag, message, now);
  return {std::move(line), std::move(simple)};
}

void Formatter::FormatWithSimpleTo(std::string& line, std::string* simple, const runtime::Context& ctx, Level level,
                                   std::string_view tag, std::string_view message, Time now) const {
  Line(line, ctx, level, tag, message, now, simple);
  // DisableLineBreak is not consulted here, and simple gets no added break.
  if (line.empty() || line.back() != '\n') line += '\n';
}

}  // namespace velkor::log
