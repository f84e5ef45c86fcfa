/*
 * Runs the read waiters over real sockets: a local stream pair, loopback TCP and loopback UDP. The
 * cases that move bytes find a waiter through the Create functions, initialise it with options,
 * then wait, and check how headroom, MTU and batch size shape the buffers that come back. Ends and
 * failures are told apart by the error a wait returns, bare or wrapped. The search case reads
 * nothing and looks at which layers the lookup passes through.
 */
#include "common/bufio/read_waiter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "common/bufio/copy_packet.h"
#include "common/bufio/extended.h"
#include "common/exceptions/exceptions.h"
#include "common/socket/socket.h"

namespace velkor::common::bufio {
namespace {

using exceptions::ErrEOF;
using exceptions::Errno;
using exceptions::Is;

std::pair<std::shared_ptr<socket::StreamConn>, std::shared_ptr<socket::StreamConn>> WaiterPair() {
  auto p = socket::StreamPair();
  EXPECT_TRUE(p.Ok());
  return *p;
}

TEST(ReadWaiter, StreamReadsThenEndOfStream) {
  auto [a, b] = WaiterPair();
  auto waiter = CreateReadWaiter(b.get());
  ASSERT_TRUE(waiter);
  // Nothing has been written to the pair yet, so a wait that reached the socket would block here
  // instead of returning EINVAL.
  Result<network::BufferPtr> early = waiter->WaitReadBuffer();
  EXPECT_TRUE(Is(early.Err(), Errno(EINVAL))) << "a wait before initialisation touches no socket";

  network::ReadWaitOptions options;
  options.FrontHeadroom = 20;
  options.RearHeadroom = 16;
  EXPECT_FALSE(waiter->InitializeReadWaiter(options));
  // The bytes and the end are sent back to back: the first wait must still deliver the payload,
  // and the end shows up on the second.
  std::thread writer([a = a] {
    (void)a->Write(io::AsBytes("payload"));
    (void)a->Close();
  });
  Result<network::BufferPtr> got = waiter->WaitReadBuffer();
  writer.join();
  ASSERT_TRUE(got.Ok()) << got.Err().String();
  // With 20 bytes of front headroom the seven payload bytes occupy offsets 20 to 27.
  EXPECT_EQ((*got)->Start(), 20u) << "front headroom kept free";
  EXPECT_EQ(std::string(reinterpret_cast<char*>((*got)->Bytes().data()), (*got)->Len()), "payload");
  EXPECT_EQ((*got)->Cap(), (*got)->RawCap()) << "rear room given back for the writer";
  got = waiter->WaitReadBuffer();
  EXPECT_TRUE(got.Err().SameAs(ErrEOF())) << got.Err().String();
}

TEST(ReadWaiter, CloseWakesABlockedWait) {
  auto [a, b] = WaiterPair();
  auto waiter = CreateReadWaiter(b.get());
  ASSERT_FALSE(waiter->InitializeReadWaiter({}));
  Error err;
  std::thread t([&] { err = waiter->WaitReadBuffer().Err(); });
  // Close has to meet a wait that is already blocked, so this polls until the reader is parked.
  // The bound of 5000 sleeps of 200 µs, a second or a little more, keeps a reader that never parks
  // from hanging the loop.
  for (int i = 0; i < 5000 && b->Parked() < 1; i++) std::this_thread::sleep_for(std::chrono::microseconds(200));
  ASSERT_FALSE(b->Close());
  // err is a plain variable written by the thread; the join makes it readable here.
  t.join();
  EXPECT_TRUE(err.SameAs(exceptions::ErrNetClosed())) << "the socket's own error, unwrapped";
}

TEST(ReadWaiter, ResetIsWrappedAsRawRead) {
  auto l = socket::ListenTCP(socket::Address::Loopback4());
  ASSERT_TRUE(l.Ok());
  auto c = socket::DialTCP((*l)->LocalAddress());
  auto s = (*l)->Accept();
  ASSERT_TRUE(c.Ok() && s.Ok());
  // A zero linger time makes Close send a reset instead of an orderly end, which the accepted side
  // would see as end of stream.
  ASSERT_FALSE((*c)->SetLinger(0));
  ASSERT_FALSE((*c)->Close());
  auto waiter = CreateReadWaiter(s->get());
  ASSERT_FALSE(waiter->InitializeReadWaiter({}));
  Error err = waiter->WaitReadBuffer().Err();
  EXPECT_TRUE(Is(err, Errno(ECONNRESET)));
  // Is finds the errno beneath the wrapping, while rfind from position 0 matches just a prefix, so
  // both the cause and the added text are checked.
  EXPECT_EQ(err.Text().rfind("raw read: ", 0), 0u) << err.Text();
}

TEST(ReadWaiter, VectorisedSharesBytesOverSlots) {
  auto [a, b] = WaiterPair();
  auto waiter = CreateVectorisedReadWaiter(b.get());
  ASSERT_TRUE(waiter);
  network::ReadWaitOptions options;
  options.MTU = 100;  // 100-byte buffers
  options.BatchSize = 4;
  ASSERT_FALSE(waiter->InitializeReadWaiter(options));

  // The 30 bytes are drained before the 300 are written; otherwise the stream could merge both
  // writes into one read.
  ASSERT_FALSE(a->Write(io::AsBytes(std::string(30, 'a'))).err);
  auto got = waiter->WaitReadBuffers();
  ASSERT_TRUE(got.Ok());
  ASSERT_EQ(got->size(), 1u) << "fewer bytes than one buffer: one buffer";
  EXPECT_EQ((*got)[0]->Len(), 30u);

  ASSERT_FALSE(a->Write(io::AsBytes(std::string(300, 'b'))).err);
  got = waiter->WaitReadBuffers();
  ASSERT_TRUE(got.Ok());
  // 300 bytes end exactly on a buffer boundary: the batch has room for four, but no empty fourth
  // buffer may be returned.
  ASSERT_EQ(got->size(), 3u) << "three buffers filled exactly";
  for (auto& buf : *got) {
    EXPECT_EQ(buf->Len(), 100u);
    EXPECT_TRUE(buf->IsFull());
  }
  ASSERT_FALSE(a->Close());
  EXPECT_TRUE(Is(waiter->WaitReadBuffers().Err(), ErrEOF()));
}

// A layer that says it may be bypassed but has nothing below.
class EmptyReplaceable : public io::Reader, public WithUpstream, public network::ReaderWithUpstream {
 public:
  io::IoResult Read(io::Bytes) override { return {0, ErrEOF()}; }
  Object* Upstream() const override { return nullptr; }
  bool ReaderReplaceable() const override { return true; }
};

TEST(ReadWaiter, SearchWalksReplaceableLayersOnly) {
  EmptyReplaceable empty;
  // The layer invites the walk to go on but its upstream is null, so the search must end with no
  // waiter.
  EXPECT_FALSE(CreateReadWaiter(&empty));
  auto [a, b] = WaiterPair();
  auto lifted = NewExtendedConn(b);  // replaceable both ways, over the socket
  EXPECT_TRUE(CreateReadWaiter(lifted.get()));
  EXPECT_TRUE(CreateVectorisedReadWaiter(lifted.get()));
  ReadOnlyConn read_only(b);  // not replaceable
  EXPECT_FALSE(CreateReadWaiter(&read_only));
}

TEST(PacketReadWaiter, DatagramsKeepTheirLengthAndSender) {
  auto server = socket::ListenUDP(socket::Address::Loopback4());
  auto client = socket::ListenUDP(socket::Address::Loopback4());
  ASSERT_TRUE(server.Ok() && client.Ok());
  auto waiter = CreatePacketReadWaiter(server->get());
  ASSERT_TRUE(waiter);
  network::ReadWaitOptions options;
  options.MTU = 1500;
  options.FrontHeadroom = 8;
  ASSERT_FALSE(waiter->InitializeReadWaiter(options));
  socket::Address to = (*server)->LocalAddress();
  std::string big(20000, 'x');
  // The empty datagram goes first, so a waiter that took length 0 for an end would fail before
  // reaching the large one.
  ASSERT_FALSE((*client)->WriteToAddress({}, to).err);
  ASSERT_FALSE((*client)->WriteToAddress(io::AsBytes(big), to).err);

  auto p = waiter->WaitReadPacket();
  ASSERT_TRUE(p.Ok()) << p.Err().String();
  EXPECT_EQ(p->buffer->Len(), 0u) << "a datagram of length 0 is an empty buffer, not an end";
  // The client is itself bound to a loopback address, so its local address is what the server must
  // see as the sender.
  EXPECT_EQ(p->source, (*client)->LocalAddr());
  p = waiter->WaitReadPacket();
  ASSERT_TRUE(p.Ok());
  EXPECT_EQ(p->buffer->Len(), big.size()) << "a datagram above the MTU arrives whole";
  EXPECT_EQ(p->buffer->Start(), 8u);
}

}  // namespace
}  // namespace velkor::common::bufio
