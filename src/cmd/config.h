// The program's configuration file: the engine's sections in one JSON
// object ("log", "dns", "endpoints", "inbounds", "outbounds", "route",
// "services"). Component entries read their options through the type
// registries the context carries (engine::Context).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "option/engine.h"

namespace velkor::cmd {

struct ConfigFile {
  std::shared_ptr<option::LogOptions> Log;
  std::shared_ptr<option::DNSOptions> DNS;
  std::vector<option::EndpointEntry> Endpoints;
  std::vector<option::InboundEntry> Inbounds;
  std::vector<option::Outbound> Outbounds;
  std::shared_ptr<option::RouteOptions> Route;
  std::vector<option::ServiceEntry> Services;
};

void JSONDescribe(json::Record<ConfigFile>& r);

// The engine's options from the file's text, with ctx as their run context.
// An unknown key at the top is an error: it is most likely a misspelt section.
Result<option::EngineOptions> ReadConfig(const runtime::Context& ctx, std::string_view text);
// The largest configuration file read (a hundred thousand rules take about
// a tenth of it).
inline constexpr size_t kMaxConfigSize = 64 << 20;

// A regular file's text, at most max_size bytes; directories, devices and
// pipes are refused.
Result<std::string> ReadConfigText(const std::string& path, size_t max_size = kMaxConfigSize);
// The coordinator's access token from a file: its text without the white
// space around it ("read token file <path>: cause"; "token file <path> is
// empty"; white space or control characters inside it are refused). The
// token itself never appears in an error.
Result<std::string> ReadTokenFile(const std::string& path);
// The same from a file: "read config <path>: cause".
Result<option::EngineOptions> ReadConfigFile(const runtime::Context& ctx, const std::string& path,
                                             size_t max_size = kMaxConfigSize);

}  // namespace velkor::cmd
