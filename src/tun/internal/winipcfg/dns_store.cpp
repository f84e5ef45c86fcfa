/*
 * Keeps the DNS settings of network interfaces in a small text file and serves Windows-style calls
 * to change and list them on Linux. Apply merges one change into the interface's line, under a
 * process mutex and a file lock, and then hands servers and names to the host's resolver where one
 * runs. AdaptersAddresses goes the other way: it joins the system's links and routes with the
 * stored lines, and with resolv.conf for the default link, and lays the result out in one
 * caller-supplied buffer. A GUID derived from the link's name is the key that connects links and
 * lines.
 */
#include "tun/internal/winipcfg/dns_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <sstream>

#include "common/exceptions/exceptions.h"
#include "common/netip/addr.h"
#include "common/sysbus/sysbus.h"
#include "common/winerror/winerror.h"
#include "tun/internal/winipcfg/linux_rtnl.h"
#include "tun/internal/winipcfg/winipcfg.h"

namespace velkor::tun::internal::winipcfg {

namespace winerror = common::winerror;

namespace {
std::mutex g_mu;  // serialises the file's read-modify-write in this process
std::string g_path = "/run/velkor/interface-dns";  // guarded by g_mu
std::string g_resolv_path = "/etc/resolv.conf";    // guarded by g_mu

std::string Utf8(const char16_t* s) {
  std::string out;
  if (s == nullptr) return out;
  for (; *s != 0; s++) {
    uint32_t c = *s;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Keeps empty fields: "a", two tabs and "b" give "a", "" and "b", which the field count in
// LoadLocked depends on. An empty text gives one empty element, so callers test for an empty list
// first.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    // Without a further separator i is npos, and substr clamps the length to the end of the text.
    out.push_back(s.substr(start, i - start));
    if (i == std::string::npos) return out;
    start = i + 1;
  }
}

// Call with g_mu held. A file that cannot be opened reads as no entries, so the first change
// starts from an empty list.
std::vector<dnsstore::Entry> LoadLocked(const std::string& path) {
  std::vector<dnsstore::Entry> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    auto fields = Split(line, '\t');
    if (fields.size() != 5) continue;  // not ours; dropped on the next write
    // The last field counts as enabled unless it is exactly "0".
    out.push_back({fields[0], fields[1], fields[2], fields[3], fields[4] != "0"});
  }
  return out;
}

void MakeDir(const std::string& path) {
  std::string dir = path.substr(0, path.rfind('/'));
  // Makes only the last directory; its parent must exist. The result is ignored because the
  // directory is usually there already, and a real failure shows when the lock file is opened.
  if (!dir.empty()) mkdir(dir.c_str(), 0755);
}

// The state file is shared by every process of ours on the machine (the
// service and a command-line engine, say). Their read-modify-writes take
// this lock beside the file: two writers on the one temporary name would
// otherwise lose a rename to the other, or one's entry to the other's.
// Only its owner may open it: a lock any user could take would let them
// stall every DNS change of ours.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    MakeDir(path);
    // The lock needs a file of its own: each save replaces the state file by a rename, and a lock
    // on the old file would not hold back whoever opens the new one. O_CLOEXEC keeps a started
    // program from inheriting the descriptor and holding the lock on.
    fd_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      err_ = errno;
      return;
    }
    // Waits as long as another process holds the lock; a signal only restarts the wait.
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        err_ = errno;
        break;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);  // closing drops the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // 0 means the lock is held. A constructor cannot return an error, so ask this before touching
  // the state file.
  int Err() const { return err_; }

 private:
  int fd_ = -1;
  int err_ = 0;
};

// Under the file lock, which made the directory.
int SaveLocked(const std::string& path, const std::vector<dnsstore::Entry>& entries) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return errno;
  for (const auto& e : entries) {
    std::fprintf(f, "%s\t%s\t%s\t%s\t%d\n", e.guid.c_str(), e.ipv4Servers.c_str(), e.ipv6Servers.c_str(),
                 e.searchList.c_str(), e.registrationEnabled ? 1 : 0);
  }
  // Closing flushes the buffered lines. If that fails the rename is not reached, and the state
  // file stays as it was.
  if (std::fclose(f) != 0) return errno;
  return std::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
}

// Tabs separate fields and newlines separate entries, so a value containing one would shift the
// fields or split the line when it is read back.
bool Storable(const std::string& s) { return s.find_first_of("\t\r\n") == std::string::npos; }

// Rounds up to a multiple of 8: 1 gives 8, 8 stays 8 and 13 gives 16. Pieces laid end to end at
// such offsets stay aligned for the pointers they hold.
size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

}  // namespace

void SetDNSStatePath(std::string path) {
  std::lock_guard lock(g_mu);
  g_path = std::move(path);
}

std::string DNSStatePath() {
  std::lock_guard lock(g_mu);
  return g_path;
}

void SetResolvConfPath(std::string path) {
  std::lock_guard lock(g_mu);
  g_resolv_path = std::move(path);
}

std::string ResolvConfPath() {
  std::lock_guard lock(g_mu);
  return g_resolv_path;
}

// Nameserver and options lines add up over the text, while a domain or search line replaces the
// names found so far, so the last one wins. Unknown keywords and addresses that do not parse are
// skipped.
ResolvConf ParseResolvConf(std::string_view text) {
  ResolvConf out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
      if (line[i] == ';' || line[i] == '#') break;
      if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
        i++;
        continue;
      }
      size_t j = line.find_first_of(" \t\r;#", i);
      if (j == std::string_view::npos) j = line.size();
      words.emplace_back(line.substr(i, j - i));
      i = j;
    }
    if (words.empty()) continue;
    if (words[0] == "nameserver" && words.size() > 1) {
      auto a = netip::ParseAddr(words[1]);
      if (a.Ok()) out.servers.push_back(a->WithZone(""));
    } else if (words[0] == "domain" && words.size() > 1) {
      out.search = {words[1]};
    } else if (words[0] == "search") {
      out.search.assign(words.begin() + 1, words.end());
    } else if (words[0] == "options") {
      out.options.insert(out.options.end(), words.begin() + 1, words.end());
    }
  }
  return out;
}

Result<ResolvConf> ReadResolvConf(const std::string& path) {
  std::ifstream f(path);
  if (!f) return common::exceptions::SyscallError("open " + path, errno);
  std::ostringstream text;
  text << f.rdbuf();
  return ParseResolvConf(text.str());
}

namespace dnsstore {

std::vector<Entry> Load() {
  // Takes no file lock: a writer puts a finished file in place by rename, so this reads either the
  // old list or the new one.
  std::lock_guard lock(g_mu);
  return LoadLocked(g_path);
}

namespace {

// Hands the link's whole DNS state to the host's resolver, where one runs;
// the state file stays our record either way. With servers the link also
// takes the root as a routing domain, so the resolver sends every name
// there, as the adapter's DNS comes first on Windows.
uint32_t PushToResolver(uint32_t ifindex, const dnsstore::Entry& e) {
  // Having no resolver is success; the state file alone then carries the settings.
  if (!common::sysbus::ResolverRunning()) return winerror::kErrorSuccess;
  std::vector<common::sysbus::LinkServer> servers;
  for (const std::string& list : {e.ipv4Servers, e.ipv6Servers}) {
    if (list.empty()) continue;
    for (const std::string& text : Split(list, ',')) {
      auto a = netip::ParseAddr(text);
      if (!a.Ok()) continue;
      if (a->Is4()) {
        auto b = a->As4();
        servers.push_back({AF_INET, {b.begin(), b.end()}});
      } else {
        auto b = a->As16();
        servers.push_back({AF_INET6, {b.begin(), b.end()}});
      }
    }
  }
  std::vector<common::sysbus::LinkDomain> domains;
  if (!e.searchList.empty()) {
    for (const std::string& d : Split(e.searchList, ',')) {
      // false makes it a search name, in contrast to the routing-only root added below.
      if (!d.empty()) domains.push_back({d, false});
    }
  }
  int index = static_cast<int>(ifindex);
  Error err;
  // With nothing left to set, the link's settings are reverted instead of being sent as empty
  // lists.
  if (servers.empty() && domains.empty()) {
    err = common::sysbus::RevertLink(index);
  } else {
    // Only with servers: a link without any would otherwise claim every name and have nowhere to
    // send it.
    if (!servers.empty()) domains.push_back({".", true});
    err = common::sysbus::SetLinkDNS(index, servers);
    if (!err) err = common::sysbus::SetLinkDomains(index, domains);
  }
  return err ? winerror::kErrorGenFailure : winerror::kErrorSuccess;
}

}  // namespace

// Changes only the fields whose flags are set, so writing IPv6 servers keeps the stored IPv4 ones.
// The search list is shared by both families, and the later call replaces it.
uint32_t Apply(const GUID& guid, const DNSInterfaceSettings& settings) {
  if (settings.Version != 1) return winerror::kErrorInvalidParameter;
  std::string id = guid.String();
  std::vector<rtnl::Link> links;
  if (int err = rtnl::ListLinks(&links)) return rtnl::WinCode(err);
  // The GUID cannot be turned back into a name, so each link's name is converted and compared.
  // Linux gives no link the index 0, which can therefore stand for not found.
  uint32_t ifindex = 0;
  for (const auto& l : links) {
    if (GUIDFromName(l.name) == guid) ifindex = l.index;
  }
  if (ifindex == 0) return winerror::kErrorNotFound;

  std::string servers = Utf8(settings.NameServer), search = Utf8(settings.SearchList);
  if (!Storable(servers) || !Storable(search)) return winerror::kErrorInvalidParameter;
  // The mutex orders the threads of this process, the file lock the processes. Both are held until
  // the resolver has been told, so file and resolver see changes in the same order. PushToResolver
  // must not call Load or a path getter, which would take g_mu a second time.
  std::lock_guard lock(g_mu);
  FileLock fileLock(g_path);
  if (int err = fileLock.Err()) return rtnl::WinCode(err);
  auto entries = LoadLocked(g_path);
  Entry* e = nullptr;
  for (auto& x : entries) {
    if (x.guid == id) e = &x;
  }
  if (e == nullptr) {
    // A new interface starts with registration enabled. The pointer is taken after the insertion,
    // because push_back may move the elements.
    entries.push_back({id, "", "", "", true});
    e = &entries.back();
  }
  if (settings.Flags & DNSSettingNameserver) {
    (settings.Flags & DNSSettingIPv6 ? e->ipv6Servers : e->ipv4Servers) = servers;
  }
  if (settings.Flags & DNSSettingSearchList) e->searchList = search;
  if (settings.Flags & DNSSettingRegistrationEnabled) e->registrationEnabled = settings.RegistrationEnabled != 0;
  if (uint32_t code = rtnl::WinCode(SaveLocked(g_path, entries))) return code;
  // Registration is no resolver setting: only servers and names go there.
  if (!(settings.Flags & (DNSSettingNameserver | DNSSettingSearchList))) return winerror::kErrorSuccess;
  // The file is already written at this point, so a resolver error is reported while the new
  // settings stay on record.
  return PushToResolver(ifindex, *e);
}

// Works in two passes: first it gathers a plan for each link and adds up the size, then it writes
// the records. The family argument filters servers and gateways, not the links themselves.
uint32_t AdaptersAddresses(uint32_t family, uint32_t flags, IPAdapterAddresses* buffer, uint32_t* size) {
  std::vector<rtnl::Link> links;
  if (int err = rtnl::ListLinks(&links)) return rtnl::WinCode(err);
  if (links.empty()) return 232;  // ERROR_NO_DATA
  auto entries = Load();

  // Gateways are the next hops of the default routes; the link of the best
  // default route (lowest metric, IPv4 first) stands for the host's own
  // resolver configuration when the state file names no server for it.
  std::map<uint32_t, std::vector<netip::Addr>> gateways;
  uint32_t defaultLink = 0;
  uint32_t bestMetric = UINT32_MAX;
  for (AddressFamily f : {AFInet, AFInet6}) {
    std::vector<MibIPforwardRow2> routes;
    // A family whose routes cannot be read is passed over, and the answer simply lacks its
    // gateways.
    if (rtnl::DumpRoutes(f, &routes) != 0) continue;
    for (const auto& r : routes) {
      if (!r.DestinationPrefix.Prefix().IsValid() || r.DestinationPrefix.Prefix().Bits() != 0) continue;
      // Strictly lower, so the first route seen wins a tie: with metric 100 in both families the
      // IPv4 link is chosen. Both families compete here even when the caller asked for one.
      if (r.Metric < bestMetric) {
        bestMetric = r.Metric;
        defaultLink = r.InterfaceIndex;
      }
      netip::Addr hop = rtnl::DefaultGateway(r);
      // A default route without a next hop gives no gateway, but it has already counted in the
      // choice of the default link above.
      if (!hop.IsValid() || !(flags & GAAFlagIncludeGateways)) continue;
      if ((family == AFInet && !hop.Is4()) || (family == AFInet6 && !hop.Is6())) continue;
      gateways[r.InterfaceIndex].push_back(hop);
    }
  }
  std::vector<netip::Addr> hostServers;
  if (defaultLink != 0) {
    if (auto conf = ReadResolvConf(ResolvConfPath()); conf.Ok()) hostServers = conf->servers;
  }

  struct Plan {
    const rtnl::Link* link;
    std::string guid;
    std::vector<netip::Addr> servers;
    std::vector<std::string> suffixes;
    std::vector<netip::Addr> gateways;
  };
  std::vector<Plan> plans;
  size_t need = Align8(links.size() * sizeof(IPAdapterAddresses));
  for (const auto& l : links) {
    Plan p{&l, GUIDFromName(l.name).String(), {}, {}, gateways[l.index]};
    for (const auto& e : entries) {
      if (e.guid != p.guid) continue;
      for (const auto* list : {&e.ipv4Servers, &e.ipv6Servers}) {
        if (list->empty()) continue;
        for (const auto& text : Split(*list, ',')) {
          auto a = netip::ParseAddr(text);
          if (!a.Ok()) continue;
          if ((family == AFInet && !a->Is4()) || (family == AFInet6 && !a->Is6())) continue;
          p.servers.push_back(*a);
        }
      }
      if (!e.searchList.empty()) p.suffixes = Split(e.searchList, ',');
    }
    // Tested before the fallback, so that the flag keeps the host's own servers out as well as the
    // stored ones.
    if (flags & GAAFlagSkipDNSServer) {
      p.servers.clear();
    } else if (p.servers.empty() && l.index == defaultLink) {
      for (const auto& a : hostServers) {
        if ((family == AFInet && !a.Is4()) || (family == AFInet6 && !a.Is6())) continue;
        p.servers.push_back(a);
      }
    }
    need += Align8(p.guid.size() + 1);
    need += 2 * Align8((l.name.size() + 1) * 2);  // friendly name, description
    need += Align8(((p.suffixes.empty() ? 0 : p.suffixes.front().size()) + 1) * 2);
    need += (p.servers.size() + p.gateways.size()) * (sizeof(IPAdapterDNSServerAddress) + sizeof(RawSockaddrInet));
    need += p.suffixes.size() * sizeof(IPAdapterDNSSuffix);
    plans.push_back(std::move(p));
  }
  // The buffer has not been touched yet, so a caller may start with a size of 0, read the size
  // wanted from *size, and call again.
  if (need > *size) {
    *size = static_cast<uint32_t>(need);
    return winerror::kErrorBufferOverflow;
  }
  std::memset(static_cast<void*>(buffer), 0, need);
  auto* base = reinterpret_cast<uint8_t*>(buffer);
  // The adapter records form an array at the front, which is what lets Next be &buffer[i + 1];
  // their strings and lists follow behind it.
  size_t off = Align8(links.size() * sizeof(IPAdapterAddresses));
  // Hands out the next piece and advances by its rounded length: a GUID text of 39 bytes with its
  // zero takes 40.
  auto take = [&](size_t n) {
    uint8_t* p = base + off;
    off += Align8(n);
    return p;
  };
  auto wide = [&](const std::string& s) {
    auto* w = reinterpret_cast<char16_t*>(take((s.size() + 1) * 2));
    ToUTF16(s, w, s.size() + 1);  // never more units than bytes
    return w;
  };
  for (size_t i = 0; i < plans.size(); i++) {
    const Plan& p = plans[i];
    // The pointers set below lead into this same buffer. The caller therefore frees a single
    // block, and a copy at another address would still point into the old one.
    IPAdapterAddresses* a = new (&buffer[i]) IPAdapterAddresses();
    a->Length = sizeof(IPAdapterAddresses);
    a->IfIndex = p.link->index;
    a->Next = i + 1 < plans.size() ? &buffer[i + 1] : nullptr;
    a->AdapterName = reinterpret_cast<char*>(take(p.guid.size() + 1));
    std::memcpy(a->AdapterName, p.guid.c_str(), p.guid.size() + 1);
    a->FriendlyName = wide(p.link->name);
    a->Description = wide(p.link->name);
    a->DNSSuffix = wide(p.suffixes.empty() ? "" : p.suffixes.front());
    // At most 8 bytes are copied, and the length stored below matches what was copied.
    size_t hw = std::min<size_t>(p.link->hwaddr.size(), 8);
    if (hw > 0) std::memcpy(a->PhysicalAddress, p.link->hwaddr.data(), hw);
    a->PhysicalAddressLength = static_cast<uint32_t>(hw);
    a->MTU = p.link->mtu;
    a->IfType_ = p.link->Type();
    a->OperStatus = p.link->OperStatus();
    a->IPv6IfIndex = p.link->index;
    a->LUID_ = p.link->Luid();
    // next is the address of the pointer to fill, first the list head and then the last entry's
    // Next. This keeps the order and needs no special case for the first entry; gateways and
    // suffixes are chained the same way.
    IPAdapterDNSServerAddress** next = &a->FirstDNSServerAddress;
    for (const auto& s : p.servers) {
      auto* entry = new (take(sizeof(IPAdapterDNSServerAddress))) IPAdapterDNSServerAddress();
      auto* sa = new (take(sizeof(RawSockaddrInet))) RawSockaddrInet();
      (void)sa->SetAddr(s);
      entry->Length = sizeof(IPAdapterDNSServerAddress);
      entry->Address.Sockaddr = sa;
      // The sizes of the IPv4 and IPv6 socket addresses, which LUID::DNS tests before it reads an
      // address.
      entry->Address.SockaddrLength = s.Is4() ? 16 : 28;
      *next = entry;
      next = &entry->Next;
    }
    IPAdapterGatewayAddress** nextGateway = &a->FirstGatewayAddress;
    for (const auto& g : p.gateways) {
      auto* entry = new (take(sizeof(IPAdapterGatewayAddress))) IPAdapterGatewayAddress();
      auto* sa = new (take(sizeof(RawSockaddrInet))) RawSockaddrInet();
      (void)sa->SetAddr(g);
      entry->Length = sizeof(IPAdapterGatewayAddress);
      entry->Address.Sockaddr = sa;
      entry->Address.SockaddrLength = g.Is4() ? 16 : 28;
      *nextGateway = entry;
      nextGateway = &entry->Next;
    }
    IPAdapterDNSSuffix** nextSuffix = &a->FirstDNSSuffix;
    for (const auto& s : p.suffixes) {
      auto* suffix = new (take(sizeof(IPAdapterDNSSuffix))) IPAdapterDNSSuffix();
      for (size_t k = 0; k < s.size() && k < 255; k++) suffix->String[k] = static_cast<unsigned char>(s[k]);
      *nextSuffix = suffix;
      nextSuffix = &suffix->Next;
    }
  }
  return 0;
}

}  // namespace dnsstore
}  // namespace velkor::tun::internal::winipcfg
