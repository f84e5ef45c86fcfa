// DNS settings of one interface: the system's SetInterfaceDnsSettings, or on
// a system without it the netsh fallback and the registry's "Domain" value.
// The fallback is chosen per call from that call's error.
#include "common/exceptions/exceptions.h"
#include "common/winerror/winerror.h"
#include "tun/internal/winipcfg/netsh.h"
#include "tun/internal/winipcfg/registry.h"
#include "tun/internal/winipcfg/winipcfg.h"

#include <cerrno>

namespace velkor::tun::internal::winipcfg {

namespace exceptions = common::exceptions;
namespace winerror = common::winerror;

namespace {

// UTF-8 to a zero-terminated UTF-16 text; a zero character is refused.
Result<std::u16string> UTF16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The result is read through c_str(), where an embedded zero would silently cut off the rest
    // of the list.
    if (c == 0) return exceptions::Errno(EINVAL);
    // Stays in force when the lead byte fits no pattern or the text ends inside the sequence: that
    // one byte becomes U+FFFD and the scan resumes at the next.
    uint32_t cp = 0xFFFD;
    size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      // For C3 A9 this is 0x03 << 6 | 0x29 = 0xE9.
      cp = (c & 0x1F) << 6 | (s[i + 1] & 0x3F), n = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = (c & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F), n = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = (c & 0x07) << 18 | (s[i + 1] & 0x3F) << 12 | (s[i + 2] & 0x3F) << 6 | (s[i + 3] & 0x3F), n = 4;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += n;
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) out += (i ? "," : "") + parts[i];
  return out;
}

// Whatever is not AFInet is treated as IPv6; SetDNS has refused other families before this is
// asked.
bool OfFamily(AddressFamily family, const netip::Addr& a) { return family == AFInet ? a.Is4() : a.Is6(); }

Error fallbackSetDNSForFamily(const LUID& luid, AddressFamily family, const std::vector<netip::Addr>& servers) {
  auto row = luid.IPInterface(family);
  if (!row.Ok()) return row.Err();
  std::string index = std::to_string(row->InterfaceIndex);
  std::string ip = family == AFInet ? "ipv4" : "ipv6";
  // The first command empties the interface's list, so the add commands that follow build it
  // afresh in the order of servers. With no servers this command alone clears the list.
  std::vector<std::string> commands = {"interface " + ip + " set dnsservers name=" + index +
                                       " source=static address=none validate=no"};
  for (const auto& s : servers) {
    if (!OfFamily(family, s)) continue;
    commands.push_back("interface " + ip + " add dnsservers name=" + index + " address=" + s.String() + " validate=no");
  }
  return runNetsh(commands);
}

// Goes through two keys: the adapter's own key names, in IpConfig, the paths below Services where
// its interface settings live, and the domain is written under the first of these.
Error fallbackSetDNSDomain(const LUID& luid, const std::string& domain) {
  auto guid = luid.GUIDValue();
  if (!guid.Ok()) return exceptions::Cause(guid.Err(), "Error converting luid to guid");
  auto key = registry::Key::Open("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Adapters\\" + guid->String(),
                                 registry::kQueryValue);
  if (!key.Ok()) return exceptions::Cause(key.Err(), "Error opening adapter-specific TCP/IP network registry key");
  auto paths = key->GetStringsValue("IpConfig");
  // Closed before the result is looked at, so the error returns below do not leak the key.
  key->Close();
  if (!paths.Ok()) return exceptions::Cause(paths.Err(), "Error reading IpConfig registry key");
  // Also guards the front() below, which needs at least one element.
  if (paths->empty()) return exceptions::New("No TCP/IP interfaces found on adapter");
  auto target = registry::Key::Open("SYSTEM\\CurrentControlSet\\Services\\" + paths->front(), registry::kSetValue);
  if (!target.Ok()) return exceptions::Cause(target.Err(), "Unable to open TCP/IP network registry key");
  Error err = target->SetStringValue("Domain", domain);
  target->Close();
  return err;
}

Error fallbackDisableDNSRegistration(const LUID& luid) {
  auto row = luid.IPInterface(AFInet);
  if (!row.Ok()) return row.Err();
  return runNetsh({"interface ipv6 set dnsservers name=" + std::to_string(row->InterfaceIndex) + " register=none"});
}

}  // namespace

Error LUID::SetDNS(AddressFamily family, const std::vector<netip::Addr>& servers,
                   const std::vector<std::string>& domains) const {
  // Checked first, because the code below takes a family that is not AFInet to be IPv6.
  if (family != AFInet && family != AFInet6) return winerror::WinError(winerror::kErrorProtocolUnreachable);
  std::vector<std::string> texts;
  for (const auto& s : servers) {
    // Servers of the other family are skipped without error, so a caller can pass one mixed list
    // once for each family.
    if (OfFamily(family, s)) texts.push_back(s.String());
  }
  auto nameServer = UTF16(Join(texts));
  if (!nameServer.Ok()) return nameServer.Err();
  auto searchList = UTF16(Join(domains));
  if (!searchList.Ok()) return searchList.Err();
  auto guid = GUIDValue();
  if (!guid.Ok()) return guid.Err();
  DNSInterfaceSettings settings;
  settings.Version = 1;
  // The flags name the fields this call changes. Both are set even when the lists are empty, and
  // that is how empty lists clear the settings.
  settings.Flags = DNSSettingNameserver | DNSSettingSearchList | (family == AFInet6 ? DNSSettingIPv6 : 0);
  // Both pointers borrow from the local strings, which must live until the system call has
  // returned.
  settings.NameServer = nameServer->c_str();
  settings.SearchList = searchList->c_str();
  uint32_t code = Sys().SetInterfaceDnsSettings(&*guid, &settings);
  if (code == 0) return {};
  // Only a missing system function leads to the fallback; another error is the system's answer and
  // goes back to the caller.
  if (code != winerror::kErrorProcNotFound) return SysErr(code);
  if (Error err = fallbackSetDNSForFamily(*this, family, servers)) return err;
  // The Domain value takes one name, so only the first domain is used, and none writes an empty
  // text. This runs after netsh, so an error here leaves the new servers in place.
  return fallbackSetDNSDomain(*this, domains.empty() ? std::string() : domains.front());
}

// Empty lists make SetDNS clear this family's servers and the search list with them.
Error LUID::FlushDNS(AddressFamily family) const { return SetDNS(family, {}, {}); }

Error LUID::DisableDNSRegistration() const {
  auto guid = GUIDValue();
  if (!guid.Ok()) return guid.Err();
  DNSInterfaceSettings settings;
  settings.Version = 1;
  // With this flag alone the call leaves servers and search list as they are.
  settings.Flags = DNSSettingRegistrationEnabled;
  uint32_t code = Sys().SetInterfaceDnsSettings(&*guid, &settings);
  if (code == winerror::kErrorProcNotFound) return fallbackDisableDNSRegistration(*this);
  return SysErr(code);
}

// Reads the servers of both families in the order the system lists them. If no adapter has this
// LUID the list is empty, without an error.
Result<std::vector<netip::Addr>> LUID::DNS() const {
  auto list = GetAdaptersAddresses(AFUnspec, 0);
  if (!list.Ok()) return list.Err();
  std::vector<netip::Addr> out;
  for (const IPAdapterAddresses* a : list->adapters) {
    if (!(a->LUID_ == *this)) continue;
    for (const IPAdapterDNSServerAddress* d = a->FirstDNSServerAddress; d != nullptr; d = d->Next) {
      const RawSockaddrInet* sa = d->Address.Sockaddr;
      // 16 and 28 are the sizes of the IPv4 and IPv6 socket addresses, and the length is tested
      // before Addr reads that far. A null, short or foreign address fails the whole call instead
      // of giving a partial list.
      if (sa != nullptr && d->Address.SockaddrLength >= 16 && sa->Family == AFInet) {
        out.push_back(sa->Addr());
      } else if (sa != nullptr && d->Address.SockaddrLength >= 28 && sa->Family == AFInet6) {
        // The zone is dropped: fe80::1%5 is returned as fe80::1.
        out.push_back(sa->Addr().WithZone(""));
      } else {
        return winerror::WinError(winerror::kErrorInvalidParameter);
      }
    }
  }
  return out;
}

}  // namespace velkor::tun::internal::winipcfg
