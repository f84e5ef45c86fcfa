/*
 * Serves files compiled into the program by request path and puts the runtime's script tag into
 * HTML pages. Lookup and listing walk the same table, and a found asset carries a view of the
 * table's bytes with a type derived from its path.
 */
#include "desktop/platform/assets.h"

namespace velkor::desktop::platform {

namespace embedded {
struct File {
  const char* path;
  std::string_view data;
};
// The loops below stop at the first entry with a null path, so the table must end with one.
extern const File kFiles[];
extern const std::string_view kRuntime;
}  // namespace embedded

namespace {

// Suffixes match case-sensitively: "a.PNG" falls through to the octet-stream default.
std::string MimeOf(std::string_view path) {
  auto ends = [&](std::string_view s) { return path.size() >= s.size() && path.substr(path.size() - s.size()) == s; };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  if (ends(".gif")) return "image/gif";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  if (ends(".wasm")) return "application/wasm";
  return "application/octet-stream";
}

}  // namespace

std::optional<Asset> FindAsset(std::string_view path) {
  if (size_t cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  // Whole segments are compared, so "a/../b" is refused while "a..b" passes. After the last
  // segment, at lands one past the size and ends the loop.
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(at, end - at) == "..") return std::nullopt;
    at = end + 1;
  }
  for (const auto* f = embedded::kFiles; f->path; f++) {
    if (path == f->path) return Asset{f->data, MimeOf(path)};
  }
  return std::nullopt;
}

std::vector<std::string> AssetPaths() {
  std::vector<std::string> out;
  for (const auto* f = embedded::kFiles; f->path; f++) out.emplace_back(f->path);
  return out;
}

std::string_view RuntimeScript() { return embedded::kRuntime; }

std::string WithRuntime(std::string_view html, std::string_view script_src) {
  std::string tag = "<script src=\"" + std::string(script_src) + "\"></script>";
  std::string out(html);
  // Scripts run in page order, so the tag goes before the first one; the open-ended "<script" also
  // matches tags with attributes.
  size_t at = out.find("<script");
  if (at == std::string::npos) at = out.find("</head>");
  if (at == std::string::npos) return tag + out;
  out.insert(at, tag);
  return out;
}

}  // namespace velkor::desktop::platform
