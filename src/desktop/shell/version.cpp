#include "desktop/shell/version.h"

#include <cctype>

namespace velkor::desktop::shell {

namespace {

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }
bool Ends(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
// "-x" at the end or "-x." inside.
bool Marked(const std::string& s, const std::string& mark) { return Ends(s, mark) || Has(s, mark + "."); }

// The update mirrors of the service (deployment values).
const char* const kDefaultMirrors[] = {
    "https://updates.velkor.net/velkor-updates/{{channel}}/windows/update.manifest.json",
    "https://mirror.velkor.app/{{channel}}/windows/update.manifest.json",
};

}  // namespace

std::string Channel(std::string_view version) {
  std::string v = Lower(SemVer(version));
  if (Marked(v, "-alpha")) return "alpha";
  if (Marked(v, "-beta")) return "beta";
  if (Marked(v, "-dev")) return "dev";
  return "prod";
}

std::string UpdateChannel(std::string_view version) {
  std::string v = Lower(SemVer(version));
  if (Has(v, "-dev")) return "dev";
  if (Has(v, "-alpha")) return "alpha";
  if (Has(v, "-beta")) return "beta";
  if (Has(v, "-rc")) return "rc";
  return "stable";
}

std::chrono::minutes UpdateCheckInterval(std::string_view version) {
  std::string v = Lower(SemVer(version));
  if (Has(v, "-alpha")) return std::chrono::minutes(10);
  if (!Has(v, "-beta") && !Has(v, "-rc") && !Has(v, "-dev")) return std::chrono::minutes(60);
  return std::chrono::minutes(30);
}

bool IsPrerelease(std::string_view version) {
  std::string v = Lower(SemVer(version));
  return Has(v, "-dev") || Has(v, "-beta") || Has(v, "-alpha") || Has(v, "-rc");
}

std::vector<std::string> UpdateMirrorURLs(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = list.find(',');
    std::string piece = Trim(list.substr(0, comma));
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (out.empty()) out.assign(std::begin(kDefaultMirrors), std::end(kDefaultMirrors));
  return out;
}

}  // namespace velkor::desktop::shell
