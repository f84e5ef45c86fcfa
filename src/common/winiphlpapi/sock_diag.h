// The kernel's socket tables over NETLINK_SOCK_DIAG: one dump request per
// protocol and family, optionally filtered in the kernel to one local port
// (and address), and the reader of the replies. /proc/net is the fallback
// where sock_diag is missing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/exceptions/error.h"
#include "common/winiphlpapi/proc_net.h"

namespace velkor::common::winiphlpapi {

// A kernel-side filter on the local end. With any_addr the port alone
// decides (a UDP search also wants binds to the unspecified address).
struct DiagFilter {
  std::array<uint8_t, 16> addr{};  // network order; IPv4 in the first 4 bytes
  uint16_t port = 0;
  bool any_addr = false;
};

// The request message: protocol 6 asks for every TCP state but listening,
// 17 for every UDP socket.
std::vector<uint8_t> DiagRequest(bool v6, uint8_t protocol, const std::optional<DiagFilter>& filter,
                                 uint32_t seq);

// Reads one datagram of replies into out. Messages of another sequence are
// passed over; malformed ones end the datagram. Gives true on the end of the
// dump (done set) or an error message from the kernel (err set).
struct DiagRead {
  bool done = false;
  Error err;
};
DiagRead ParseDiagReplies(std::span<const uint8_t> data, uint32_t seq, std::vector<ProcSocket>& out);

// Sends the request and reads the whole dump in the calling thread's network
// namespace.
Result<std::vector<ProcSocket>> DiagDump(bool v6, uint8_t protocol, const std::optional<DiagFilter>& filter = {});

// The table for one protocol and family: sock_diag, else /proc/net.
Result<std::vector<ProcSocket>> ReadSockets(bool v6, uint8_t protocol, const std::optional<DiagFilter>& filter = {});

// The user owning the far end of a TCP connection on this host: the socket
// whose local end is peer and whose remote end is local (addresses in
// network order, IPv4 in the first 4 bytes, v6 for both). An error when no
// such socket is in this namespace's table (the peer is on another host, or
// gone).
Result<uint32_t> LocalPeerOwner(bool v6, const std::array<uint8_t, 16>& peer, uint16_t peer_port,
                                const std::array<uint8_t, 16>& local, uint16_t local_port);

}  // namespace velkor::common::winiphlpapi
