// The web front end's files built into the program, and the bridge's
// runtime script that every page of ours gets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::desktop::platform {

struct Asset {
  std::string_view data;
  std::string mime;
};

// A file by its path ("/" and "" give "index.html"; a leading "/" and a
// query or fragment are ignored); nothing for an unknown path or one that
// climbs out with "..".
std::optional<Asset> FindAsset(std::string_view path);
std::vector<std::string> AssetPaths();
std::string_view RuntimeScript();
// The page with the runtime's script tag put in front of its first script
// (or at the end of its head).
std::string WithRuntime(std::string_view html, std::string_view script_src);

}  // namespace velkor::desktop::platform
