#include "cmd/config.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/exceptions/exceptions.h"
#include "json/json.h"
#include "option/log.h"

namespace velkor::cmd {

namespace ex = common::exceptions;

void JSONDescribe(json::Record<ConfigFile>& r) {
  using T = ConfigFile;
  r.Field("Log", &T::Log, "log,omitempty");
  r.Field("DNS", &T::DNS, "dns,omitempty");
  r.Field("Endpoints", &T::Endpoints, "endpoints,omitempty");
  r.Field("Inbounds", &T::Inbounds, "inbounds,omitempty");
  r.Field("Outbounds", &T::Outbounds, "outbounds,omitempty");
  r.Field("Route", &T::Route, "route,omitempty");
  r.Field("Services", &T::Services, "services,omitempty");
}

Result<option::EngineOptions> ReadConfig(const runtime::Context& ctx, std::string_view text) {
  ConfigFile file;
  if (Error err = json::UnmarshalContextDisallowUnknownFields(ctx, text, &file)) return ex::Cause(err, "decode config");
  option::EngineOptions options;
  options.Log = std::move(file.Log);
  options.DNS = std::move(file.DNS);
  options.Endpoints = std::move(file.Endpoints);
  options.Inbounds = std::move(file.Inbounds);
  options.Outbounds = std::move(file.Outbounds);
  options.Route = std::move(file.Route);
  options.Services = std::move(file.Services);
  options.RunContext = ctx;
  return options;
}

Result<option::EngineOptions> ReadConfigFile(const runtime::Context& ctx, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ex::Cause(ex::Errno(errno), "read config ", path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return ex::Cause(ex::Errno(EIO), "read config ", path);
  return ReadConfig(ctx, text.str());
}

}  // namespace velkor::cmd
