#include <linux/filter.h>
#include <sys/socket.h>

#include "listener/internal.h"

namespace velkor::listener {

// Datagrams from one client address go to one socket of the group (the
// kernel's own choice hashes the port too): a client's legs over one
// address then reach one loop in the order they came. The program reads the
// source address from the network header (IPv4, or the last word of IPv6)
// and takes it modulo the group's size, the sockets' order of binding. A
// kernel that refuses it leaves the kernel's choice.
void SteerBySource(common::socket::UDPConn& conn, size_t sockets) {
  const uint32_t n = uint32_t(sockets);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, uint32_t(SKF_NET_OFF)),
      BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 4, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_NET_OFF + 12)),
      BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_NET_OFF + 20)),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, n),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  (void)conn.Control([&](int fd) { (void)setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog); });
}

}  // namespace velkor::listener
