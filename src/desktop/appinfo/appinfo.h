// A program's display name and icon for the front end, read from its
// program file and cached per path for the life of the process.
#pragma once

#include <optional>
#include <string>

#include "desktop/appinfo/image.h"
#include "desktop/appinfo/winicon.h"
#include "json/json.h"

namespace velkor::desktop::appinfo {

struct AppInfo {
  std::string Name;  // the file description, empty when none
  std::string Icon;  // "data:image/png;base64,…", empty when none
  bool operator==(const AppInfo&) const = default;
};
void JSONDescribe(json::Record<AppInfo>& r);

// Empty paths and the traffic meter's pseudo-programs (":…") give an empty
// record without touching the cache; any other path is read once, under its
// lower-case form, failures included.
AppInfo GetAppInfo(const std::string& path);

AppInfo ReadAppInfo(const std::string& path);
std::string FileDescription(const std::string& path);
std::string ExeIcon(const std::string& path);
// Non-premultiplied RGBA of an icon, or none.
std::optional<Image> IconImage(const IconHandle& icon);

std::string LowerPath(const std::string& path);
std::string UTF8FromUTF16(const std::u16string& s);

}  // namespace velkor::desktop::appinfo
