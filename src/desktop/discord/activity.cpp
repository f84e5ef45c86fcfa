/*
 * Turns a presence into the JSON text of an activity, and that into a complete command, by joining
 * strings. Texts are first fitted or cut by code point and only then quoted, so neither a
 * multi-byte character nor an escape sequence is split. Empty optional parts are left out of the
 * object. The functions keep no state between calls.
 */
#include "desktop/discord/activity.h"

#include <vector>

#include "json/unicode.h"

namespace velkor::desktop::discord {

// These keys are the record's own JSON form. The activity's keys are spelled out separately in
// ActivityJSON, so renaming one here leaves the activity as it is.
void JSONDescribe(json::Record<DiscordPresence>& r) {
  r.Name("main.DiscordPresence");
  r.Field("Details", &DiscordPresence::Details, "details");
  r.Field("State", &DiscordPresence::State, "state");
  r.Field("GameIconURL", &DiscordPresence::GameIconURL, "gameIconUrl");
  r.Field("GameName", &DiscordPresence::GameName, "gameName");
  r.Field("StartMs", &DiscordPresence::StartMs, "startMs");
  r.Field("ButtonLabel", &DiscordPresence::ButtonLabel, "buttonLabel");
  r.Field("ServerButtonLabel", &DiscordPresence::ServerButtonLabel, "serverButtonLabel");
}

namespace {

std::vector<char32_t> Runes(const std::string& s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    out.push_back(json::DecodeRune(std::string_view(s).substr(i), &n));
    i += n;
  }
  return out;
}

// Stops at the end of runes when n is larger, so callers may pass a limit without checking the
// length.
std::string Join(const std::vector<char32_t>& runes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < runes.size(); i++) json::AppendRune(out, runes[i]);
  return out;
}

// The result carries its own surrounding quotes; the callers add none.
std::string Quote(std::string_view s) {
  std::string out;
  json::AppendJSONString(out, s, false);
  return out;
}

}  // namespace

std::string FitText(const std::string& text) {
  auto r = Runes(text);
  if (r.size() > 128) return Join(r, 127) + "\u2026";
  std::string out = Join(r, r.size());
  // Counts code points, not bytes: "é" is two bytes but one code point and still gets one blank.
  for (size_t i = r.size(); i < 2; i++) out += ' ';
  return out;
}

std::string CutLabel(const std::string& text) { return Join(Runes(text), 32); }

std::string ActivityJSON(const DiscordPresence& p, const BuildSettings& build) {
  std::string out = "{\"details\":" + Quote(FitText(p.Details));
  if (p.GameIconURL.empty()) {
    out += ",\"assets\":{\"large_image\":\"velkor\",\"large_text\":\"Velkor\"}";
  } else {
    out += ",\"assets\":{\"large_image\":" + Quote(p.GameIconURL) + ",\"large_text\":" + Quote(FitText(p.GameName)) +
           ",\"small_image\":\"velkor\",\"small_text\":\"Velkor\"}";
  }
  // The emptiness test must come before FitText, which would turn "" into two blanks and show a
  // blank line. A state of "s" goes out as "s ".
  if (!p.State.empty()) out += ",\"state\":" + Quote(FitText(p.State));
  if (p.StartMs > 0) out += ",\"timestamps\":{\"start\":" + std::to_string(p.StartMs) + "}";
  if (!p.ButtonLabel.empty() || !p.ServerButtonLabel.empty()) {
    std::string buttons;
    if (!p.ButtonLabel.empty()) {
      buttons += "{\"url\":" + Quote(build.site_url) + ",\"label\":" + Quote(CutLabel(p.ButtonLabel)) + "}";
    }
    if (!p.ServerButtonLabel.empty()) {
      // The comma depends on whether the first button was written, so the server button can also
      // stand alone.
      buttons += std::string(buttons.empty() ? "" : ",") + "{\"url\":" + Quote(build.invite_url) +
                 ",\"label\":" + Quote(CutLabel(p.ServerButtonLabel)) + "}";
    }
    out += ",\"buttons\":[" + buttons + "]";
  }
  return out + "}";
}

std::string SetActivityJSON(const DiscordPresence* p, const BuildSettings& build, int pid, const std::string& nonce) {
  return "{\"cmd\":\"SET_ACTIVITY\",\"args\":{\"pid\":" + std::to_string(pid) +
         ",\"activity\":" + (p ? ActivityJSON(*p, build) : std::string("null")) + "},\"nonce\":" + Quote(nonce) + "}";
}

}  // namespace velkor::desktop::discord
