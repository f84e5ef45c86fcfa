/*
 * Checks the socket dump against real loopback sockets, the reply reader against hand-built
 * datagrams, and the owner cache against a made-up /proc tree. The live test needs a kernel that
 * answers sock_diag, since it calls DiagDump directly and so has no fallback. AddMessage and
 * DiagMsg build the bytes for both the reader test and the seeds, which are replayed through the
 * fuzz target without a fuzzer.
 */
#include "common/winiphlpapi/sock_diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/winiphlpapi/proc_net.h"

// Defined by the fuzz target, which has to be linked into this test for the replay at the end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace velkor::common::winiphlpapi {
namespace {

// For a socket descriptor, fstat gives the same inode number that sock_diag and /proc/net report,
// which lets a row be matched to a descriptor. 0 means fstat failed.
uint64_t InodeOf(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The port stays 0, so the kernel picks a free one and tests do not collide; PortOf reads it back.
int BoundV4(int type, const char* ip) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

std::string ReadFile(const char* path) {
  std::ifstream f(path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(SockDiag, FilteredDumpsAgreeWithProcNet) {
  int udp = BoundV4(SOCK_DGRAM, "127.0.0.1");
  ASSERT_GE(udp, 0);
  // With any_addr set the empty address is not compared, and the port alone has to single out the
  // socket.
  DiagFilter port_only{{}, PortOf(udp), true};
  auto got = DiagDump(false, IPPROTO_UDP, port_only);
  ASSERT_TRUE(got.Ok()) << got.Err().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].inode, InodeOf(udp));
  EXPECT_EQ((*got)[0].local_port, PortOf(udp));
  bool in_proc = false;
  for (const ProcSocket& s : ParseProcNet(ReadFile("/proc/net/udp"), false)) {
    // The inode picks the row, then address and port must agree, which shows that both sources are
    // brought to the same byte order.
    if (s.inode == InodeOf(udp)) in_proc = s.local == (*got)[0].local && s.local_port == (*got)[0].local_port;
  }
  EXPECT_TRUE(in_proc);

  // TCP: the listener is left out; the filter on address and port picks the
  // one client end.
  int listener = BoundV4(SOCK_STREAM, "127.0.0.1");
  // The kernel finishes the handshake for a queued connection, so connect below succeeds although
  // nothing ever calls accept.
  ASSERT_EQ(listen(listener, 2), 0);
  int client = BoundV4(SOCK_STREAM, "127.0.0.1");
  sockaddr_in to{};
  socklen_t len = sizeof to;
  getsockname(listener, reinterpret_cast<sockaddr*>(&to), &len);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), len), 0);
  // The client was bound before connecting, so its port is known and the filter can name its exact
  // local end.
  DiagFilter exact{{127, 0, 0, 1}, PortOf(client), false};
  auto tcp = DiagDump(false, IPPROTO_TCP, exact);
  ASSERT_TRUE(tcp.Ok()) << tcp.Err().Text();
  ASSERT_EQ(tcp->size(), 1u);
  EXPECT_EQ((*tcp)[0].inode, InodeOf(client));
  EXPECT_EQ((*tcp)[0].remote_port, ntohs(to.sin_port));
  EXPECT_EQ((*tcp)[0].uid, geteuid());
  // The server's end of the connection finds its client's owner; an end
  // with no socket here finds none.
  std::array<uint8_t, 16> lo{127, 0, 0, 1};
  // Seen from the server, the client is the peer: its port goes first and the listener's port is
  // the local one.
  auto owner = LocalPeerOwner(false, lo, PortOf(client), lo, ntohs(to.sin_port));
  ASSERT_TRUE(owner.Ok()) << owner.Err().Text();
  EXPECT_EQ(*owner, geteuid());
  // The client's socket still passes the filter on its local end here; the changed remote port is
  // what rules it out.
  EXPECT_FALSE(LocalPeerOwner(false, lo, PortOf(client), lo, uint16_t(ntohs(to.sin_port) + 1)).Ok());
  DiagFilter listening{{127, 0, 0, 1}, ntohs(to.sin_port), false};
  // The server's end of the connection shares the listener's address and port, so rows may come
  // back; only the listener's inode must be absent.
  auto server_side = DiagDump(false, IPPROTO_TCP, listening);
  ASSERT_TRUE(server_side.Ok());
  for (const ProcSocket& s : *server_side) EXPECT_NE(s.inode, InodeOf(listener));
  // Same port, other loopback address: an empty result shows that the address takes part in the
  // filter.
  DiagFilter elsewhere{{127, 0, 0, 2}, PortOf(client), false};
  EXPECT_TRUE(DiagDump(false, IPPROTO_TCP, elsewhere)->empty());
  close(client);
  close(listener);
  close(udp);
}

// One netlink message of the given type, sequence and body.
void AddMessage(std::vector<uint8_t>& out, uint16_t type, uint32_t seq, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> m(16 + body.size(), 0);
  // The length is taken before padding, as netlink wants it: a 5-byte body gives length 21 in a
  // message of 24 bytes.
  uint32_t len = uint32_t(m.size());
  std::memcpy(m.data(), &len, 4);
  std::memcpy(m.data() + 4, &type, 2);
  std::memcpy(m.data() + 8, &seq, 4);
  std::copy(body.begin(), body.end(), m.begin() + 16);
  while (m.size() % 4) m.push_back(0);
  out.insert(out.end(), m.begin(), m.end());
}

// A 72-byte reply body in state 1 (established) with local address 10.0.0.7. The port is written
// high byte first, so 443 becomes 0x01 0xBB; the inode is in host order.
std::vector<uint8_t> DiagMsg(uint8_t family, uint16_t sport, uint32_t inode) {
  std::vector<uint8_t> b(72, 0);
  b[0] = family;
  b[1] = 1;
  b[4] = uint8_t(sport >> 8);
  b[5] = uint8_t(sport);
  b[8] = 10;
  b[11] = 7;
  std::memcpy(b.data() + 68, &inode, 4);
  return b;
}

TEST(SockDiag, ReplyReader) {
  std::vector<uint8_t> d;
  AddMessage(d, SOCK_DIAG_BY_FAMILY, 5, DiagMsg(AF_INET, 443, 99));
  AddMessage(d, SOCK_DIAG_BY_FAMILY, 6, DiagMsg(AF_INET, 80, 1));      // another request's
  AddMessage(d, SOCK_DIAG_BY_FAMILY, 5, std::vector<uint8_t>(40, 0));  // too short: skipped
  AddMessage(d, SOCK_DIAG_BY_FAMILY, 5, DiagMsg(AF_INET6, 53, 7));
  std::vector<ProcSocket> out;
  // Of the four messages the first and last survive. The ones between must be stepped over without
  // ending the read, and done stays false as no end message follows.
  DiagRead r = ParseDiagReplies(d, 5, out);
  EXPECT_FALSE(r.done);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].local_port, 443);
  EXPECT_EQ(out[0].inode, 99u);
  EXPECT_EQ((std::array<uint8_t, 4>{out[0].local[0], out[0].local[1], out[0].local[2], out[0].local[3]}),
            (std::array<uint8_t, 4>{10, 0, 0, 7}));
  EXPECT_EQ(out[1].inode, 7u);

  std::vector<uint8_t> done;
  AddMessage(done, NLMSG_DONE, 5, {0, 0, 0, 0});
  out.clear();
  EXPECT_TRUE(ParseDiagReplies(done, 5, out).done);

  std::vector<uint8_t> err;
  int32_t code = -EPERM;
  // The body is longer than the code, since a kernel error also carries the header of the request
  // it answers.
  std::vector<uint8_t> body(20, 0);
  std::memcpy(body.data(), &code, 4);
  AddMessage(err, NLMSG_ERROR, 5, body);
  DiagRead e = ParseDiagReplies(err, 5, out);
  EXPECT_TRUE(e.done);
  EXPECT_TRUE(e.err);

  // A length past the datagram, or below the header, ends the read quietly.
  for (uint32_t bad : {uint32_t(4), uint32_t(1000)}) {
    std::vector<uint8_t> cut;
    AddMessage(cut, SOCK_DIAG_BY_FAMILY, 5, DiagMsg(AF_INET, 1, 1));
    // The message is really 16 + 72 = 88 bytes, so 1000 reaches past the data and 4 is less than a
    // header.
    std::memcpy(cut.data(), &bad, 4);
    out.clear();
    DiagRead c = ParseDiagReplies(cut, 5, out);
    EXPECT_FALSE(c.done);
    EXPECT_TRUE(out.empty());
  }
}

TEST(OwnerCache, ScansAgainOnlyOnAMiss) {
  namespace fs = std::filesystem;
  // The process id in the name keeps parallel runs apart; the tree is removed first in case an
  // earlier run left one behind.
  fs::path root = fs::temp_directory_path() / ("owner-cache-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "120" / "fd");
  // The link dangles on purpose: its text alone carries the inode. The /dev/null link beside it
  // must not count as a socket.
  fs::create_symlink("socket:[555]", root / "120" / "fd" / "3");
  fs::create_symlink("/dev/null", root / "120" / "fd" / "4");
  OwnerCache cache(root.string());
  // Results keep the order of the question, and inode 0 gives 0 without causing a scan of its own.
  EXPECT_EQ(cache.Resolve({555, 0}), (std::vector<uint32_t>{120, 0}));
  EXPECT_EQ(cache.Scans(), 1);
  EXPECT_EQ(cache.Resolve({555}), (std::vector<uint32_t>{120}));
  EXPECT_EQ(cache.Scans(), 1);  // a hit reads nothing
  fs::create_directories(root / "95" / "fd");
  fs::create_symlink("socket:[556]", root / "95" / "fd" / "7");
  fs::create_symlink("socket:[555]", root / "95" / "fd" / "8");  // shared: the lower id
  // The cache still holds 555 as 120. The miss on 556 causes a scan that refreshes both, so 555
  // moves to the lower id 95.
  EXPECT_EQ(cache.Resolve({556, 555}), (std::vector<uint32_t>{95, 95}));
  EXPECT_EQ(cache.Scans(), 2);
  EXPECT_EQ(cache.Resolve({999}), (std::vector<uint32_t>{0}));  // unknown: one more scan, no owner
  EXPECT_EQ(cache.Scans(), 3);
  fs::remove_all(root);
}

TEST(SockDiagFuzzSeeds, Replay) {
  std::vector<std::vector<uint8_t>> seeds = {{}, {1, 2, 3}};
  std::vector<uint8_t> two;
  // Sequence 0 is as good as another, because the fuzz target reads the sequence it asks for from
  // the first message's header.
  AddMessage(two, SOCK_DIAG_BY_FAMILY, 0, DiagMsg(AF_INET, 443, 99));
  AddMessage(two, SOCK_DIAG_BY_FAMILY, 0, DiagMsg(AF_INET6, 53, 7));
  AddMessage(two, NLMSG_DONE, 0, {0, 0, 0, 0});
  seeds.push_back(two);
  std::vector<uint8_t> err;
  // Four 0xff bytes are the code -1, an ordinary error.
  AddMessage(err, NLMSG_ERROR, 0, std::vector<uint8_t>(20, 0xff));
  seeds.push_back(err);
  std::vector<uint8_t> min_code;  // an error code whose negation overflows
  AddMessage(min_code, NLMSG_ERROR, 0, {0, 0, 0, 0x80, 0, 0, 0, 0});
  seeds.push_back(min_code);
  // Cut inside the first message, whose length field still says 88, so the reader must stop
  // without a socket.
  seeds.push_back(std::vector<uint8_t>(two.begin(), two.begin() + 50));
  for (const auto& s : seeds) EXPECT_EQ(LLVMFuzzerTestOneInput(s.data(), s.size()), 0);
}

}  // namespace
}  // namespace velkor::common::winiphlpapi
