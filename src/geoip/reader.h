// The process-wide IP-to-country reader: the two built-in tables with the
// coordination server's overrides in front of them. The router opens it at
// its start and hands it to the inbounds; the coordinator keeps the
// overrides equal to the server's list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions/error.h"
#include "common/netip/addr.h"
#include "vkgeo/reader.h"

namespace velkor::geoip {

using Geo = vkgeo::Geo;

// A server override: addresses inside Prefix get its country. Bits of the
// prefix address behind its length are ignored.
struct Override {
  std::string ID;
  common::netip::Prefix Prefix;
  std::string Country;
  float Latitude = 0;
  float Longitude = 0;
};

class OverrideStore;

class Reader {
 public:
  // A reader with no tables and no override store: it knows no address,
  // and the override calls do nothing. Stand-ins derive from it.
  Reader();
  virtual ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Null with no error when neither an override nor a table knows the
  // address; the tables' "invalid address", "unexpected EOF" and "record id
  // out of range" otherwise.
  virtual Result<std::shared_ptr<const Geo>> Lookup(const common::netip::Addr& address);
  // Releases nothing; the reader stays usable.
  virtual Error Close();

  void SetOverride(Override o);
  void DeleteOverride(std::string_view id);
  void ReplaceOverrides(std::vector<Override> list);

 private:
  friend Result<std::shared_ptr<Reader>> LoadTables(
      const std::function<Result<std::vector<uint8_t>>(std::string_view)>& read_resource);

  std::vector<uint8_t> v4_bytes_, v6_bytes_;  // back the table readers
  std::optional<vkgeo::Reader> v4_, v6_;
  std::shared_ptr<OverrideStore> overrides_;
};

// The process-wide reader from the built-in tables, loaded on the first
// call: every later call gets the same reader or the same error
// ("no embedded geoip assets found" or a table error). Never retried.
Result<std::shared_ptr<Reader>> New();

// The load behind New over any resource source (a failing read counts as a
// missing resource). Used by New with the built-in resources, and by tests.
Result<std::shared_ptr<Reader>> LoadTables(
    const std::function<Result<std::vector<uint8_t>>(std::string_view)>& read_resource);

// The decompressed content of a built-in resource ("assets/v4.vk.gz",
// "assets/v6.vk.gz"); an error when it is missing or not valid gzip.
Result<std::vector<uint8_t>> ReadGz(std::string_view name);
// Decompresses gzip data (every member of a multi-member stream).
Result<std::vector<uint8_t>> Gunzip(std::span<const uint8_t> data);

}  // namespace velkor::geoip
