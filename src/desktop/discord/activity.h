// What the front end wants shown in the user's chat profile, and the
// activity object built from it.
#pragma once

#include <cstdint>
#include <string>

#include "json/json.h"

namespace velkor::desktop::discord {

struct DiscordPresence {
  std::string Details;
  std::string State;
  std::string GameIconURL;
  std::string GameName;
  int64_t StartMs = 0;
  std::string ButtonLabel;
  std::string ServerButtonLabel;
  bool operator==(const DiscordPresence&) const = default;
};
void JSONDescribe(json::Record<DiscordPresence>& r);

// Settings of the build: the application id and the two buttons' addresses.
struct BuildSettings {
  std::string app_id = "1289354867204562944";
  std::string site_url = "https://velkor.gg";
  std::string invite_url = "https://discord.gg/velkor";
};

// More than 128 code points: the first 127 and "…"; fewer than 2: padded
// with blanks to 2.
std::string FitText(const std::string& text);
// The first 32 code points, without a mark.
std::string CutLabel(const std::string& text);

std::string ActivityJSON(const DiscordPresence& p, const BuildSettings& build);
// The SET_ACTIVITY command; a null activity clears it.
std::string SetActivityJSON(const DiscordPresence* p, const BuildSettings& build, int pid, const std::string& nonce);

}  // namespace velkor::desktop::discord
