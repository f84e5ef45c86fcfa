// Fuzz entry for the DHCPv4 reader: whatever parses packs and parses again to
// the same header and options.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dns/transport/dhcp/dhcpv4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkor::dns::transport::dhcp;
  auto m = Parse({data, size});
  if (!m.Ok()) return 0;
  (void)m->DomainNameServers();
  (void)MessageTypeName(m->Type());
  auto again = Parse(m->Pack());
  if (!again.Ok()) std::abort();
  if (again->options != m->options || again->xid != m->xid || again->flags != m->flags ||
      again->chaddr != m->chaddr || again->yiaddr != m->yiaddr || again->file != m->file ||
      again->sname != m->sname) {
    std::abort();
  }
  return 0;
}
