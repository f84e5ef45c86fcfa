// Per-interface DNS settings on Linux, kept in a state file (one line per
// interface GUID), and the adapter list built from the links and that file.
#pragma once

#include <string>
#include <vector>

#include "tun/internal/winipcfg/types.h"

namespace velkor::tun::internal::winipcfg::dnsstore {

struct Entry {
  std::string guid;  // braced upper-case form
  std::string ipv4Servers, ipv6Servers, searchList;  // comma-separated texts
  bool registrationEnabled = true;
};

uint32_t Apply(const GUID& guid, const DNSInterfaceSettings& settings);
uint32_t AdaptersAddresses(uint32_t family, uint32_t flags, IPAdapterAddresses* buffer, uint32_t* size);
// The stored entries (errno-free: a missing file is no entries).
std::vector<Entry> Load();

}  // namespace velkor::tun::internal::winipcfg::dnsstore
