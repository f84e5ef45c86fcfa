/*
 * Runs syncWriter over real loopback TCP connections, with the test reading the peer's end to see
 * what reached the wire. The cases cover a stalled peer with a full queue, the completion callback
 * and the first close reason, the half-close, and two threads writing frames and raw blocks at
 * once. They use the stream mode; the sink mode is not exercised here.
 */
#include "protocol/vrn/wire/sync_writer.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/exceptions/exceptions.h"
#include "common/socket/socket.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::wire {
namespace {

using namespace std::chrono_literals;
namespace socket = common::socket;
namespace exceptions = common::exceptions;

struct TCPPair {
  std::shared_ptr<socket::StreamConn> client, server;
};

// A loopback connection with small buffers, so a peer that stops reading
// stalls the writer after a few kilobytes.
TCPPair Connect(bool small, bool small_read = true) {
  // Port 0 lets the system pick a free port, which the dial reads back through LocalAddress.
  auto ln = socket::ListenTCP(socket::Address::Loopback4(0)).Value();
  auto client = socket::DialTCP(ln->LocalAddress()).Value();
  auto server = ln->Accept().Value();
  if (small) {
    EXPECT_FALSE(client->SetWriteBuffer(4096));
    if (small_read) EXPECT_FALSE(server->SetReadBuffer(4096));
  }
  (void)ln->Close();
  return {client, server};
}

// Bounded wait for a condition another task brings about.
template <class F>
bool WaitFor(F&& done) {
  // Polls about once a millisecond, up to 5000 times, so a condition that never holds fails the
  // test after some five seconds instead of hanging it. The call after the loop gives the final
  // answer.
  for (int i = 0; i < 5000 && !done(); i++) std::this_thread::sleep_for(1ms);
  return done();
}

// The peer never reads, so the 65535-byte frame cannot fit in the small buffers and its write
// stalls until the 1s time-out closes the writer.
TEST(SyncWriter, StalledPeerFillsTheQueueThenTheTimeOutClosesForGood) {
  auto [client, server] = Connect(true);
  auto w = syncWriter::New(client, 1s);
  bool first_sent = false;
  ASSERT_TRUE(w->enqueueThen(encodeTCPRelayFrame(std::vector<uint8_t>(65535, 1)).Value(), [&] { first_sent = true; }));
  // The writer task holds the first frame in its write.
  ASSERT_TRUE(WaitFor([&] { return client->Parked() == 1; }));
  // These fill the queue exactly, which holds only because the wait above saw the first frame
  // taken out of it. Were that frame still queued, just 255 of the 256 would fit and the last one
  // here would be refused.
  for (size_t i = 0; i < kSyncWriterQueue; i++) {
    ASSERT_TRUE(w->enqueueThen(encodeTCPRelayFrame(std::vector<uint8_t>(100, 2)).Value())) << i;
  }
  EXPECT_FALSE(w->enqueueThen(encodeTCPRelayFrame(std::vector<uint8_t>(100, 3)).Value()));
  EXPECT_EQ(w->dropped(), 1u);
  EXPECT_FALSE(w->err()) << "a full queue leaves the writer open";

  // The writer task closes the writer itself when its write times out; the test never calls close.
  w->done().Wait();
  Error err = w->err();
  ASSERT_TRUE(err);
  EXPECT_TRUE(exceptions::IsTimeout(err)) << err.Text();
  EXPECT_FALSE(first_sent);
  // Closing raises done first, then closes the stream.
  EXPECT_TRUE(WaitFor([&] { return client->Closed(); }));
  std::vector<uint8_t> frame = encodeTCPRelayFrame(std::vector<uint8_t>(10, 4)).Value();
  EXPECT_TRUE(exceptions::Is(w->writeFrame(frame), err));
  EXPECT_FALSE(w->enqueueThen(frame));
  EXPECT_EQ(w->dropped(), 1u) << "refusals after close are not drops";
}

TEST(SyncWriter, CompletionRunsAfterTheWholeFrameAndCloseIsFinal) {
  auto [client, server] = Connect(false);
  auto w = syncWriter::New(client);
  runtime::Signal sent;
  auto frame = encodeTCPRelayFrame(std::vector<uint8_t>{'V', 'R', 'N', 1}).Value();
  ASSERT_TRUE(w->enqueueThen(frame, [&] { sent.Fire(); }));
  // The frame is small enough for the socket buffers, so its write completes before the peer reads
  // anything.
  sent.Wait();
  auto body = readTCPRelayFrame(*server).Value();
  EXPECT_EQ(std::string(body->Bytes().begin(), body->Bytes().end()), "VRN\x01");

  w->close(ErrTCPCarrierLeft());
  w->close(ErrTCPCarrierEvicted());
  EXPECT_TRUE(exceptions::Is(w->err(), ErrTCPCarrierLeft())) << "the first reason stays";
  EXPECT_FALSE(w->enqueueThen(frame));
  EXPECT_EQ(w->dropped(), 0u);
  EXPECT_TRUE(w->claimReport());
  EXPECT_FALSE(w->claimReport());
  // The end of the stream comes straight after the first frame, which shows both that close
  // reached the socket and that the refused frame was not sent.
  EXPECT_TRUE(exceptions::Is(readTCPRelayFrame(*server).Err(), exceptions::ErrEOF()));
}

TEST(SyncWriter, CloseWriteEndsTheStreamAfterItsFramesAndKeepsItReadable) {
  auto [client, server] = Connect(false);
  auto w = syncWriter::New(client);
  auto frame = encodeTCPRelayFrame(std::vector<uint8_t>{'V', 'R', 'N', 2}).Value();
  ASSERT_FALSE(w->writeFrame(frame));
  ASSERT_FALSE(w->closeWrite());
  EXPECT_TRUE(w->done().Fired());
  EXPECT_TRUE(exceptions::Is(w->err(), ErrTCPCarrierClosed()));
  EXPECT_FALSE(w->enqueueThen(frame));
  // EXPECT_TRUE on an Error means that there is one: writeFrame and the second closeWrite both
  // return the stored reason.
  EXPECT_TRUE(w->writeFrame(frame)) << "nothing follows the half-close";
  EXPECT_TRUE(w->closeWrite()) << "once";
  // The peer reads the frame, then the end; its answer still reaches us.
  auto body = readTCPRelayFrame(*server).Value();
  EXPECT_EQ(std::string(body->Bytes().begin(), body->Bytes().end()), "VRN\x02");
  EXPECT_TRUE(exceptions::Is(readTCPRelayFrame(*server).Err(), exceptions::ErrEOF()));
  EXPECT_FALSE(client->Closed());
  ASSERT_FALSE(server->Write(frame).err);
  EXPECT_TRUE(readTCPRelayFrame(*client).Ok());
}

// Takes at most 97 bytes per write, so every frame takes several writes.
class ChunkedWriter final : public common::io::Writer, public common::Closer {
 public:
  explicit ChunkedWriter(std::shared_ptr<socket::StreamConn> c) : c_(std::move(c)) {}
  // A frame of 1002 bytes, length included, takes 11 of these writes and a 300-byte block takes 4,
  // so without the mutex the other thread could get in between.
  common::io::IoResult Write(common::io::ConstBytes p) override { return c_->Write(p.first(std::min<size_t>(p.size(), 97))); }
  // close finds the stream's Close through common::Closer; without that base, closing the writer
  // would leave the socket open.
  Error Close() override { return c_->Close(); }

 private:
  std::shared_ptr<socket::StreamConn> c_;
};

TEST(SyncWriter, TheAuthenticationBlockNeverInterleavesWithFrames) {
  auto [client, server] = Connect(false);
  auto w = syncWriter::New(std::make_shared<ChunkedWriter>(client));
  // The block begins with a zero length, which no frame has.
  std::vector<uint8_t> block(300, 0xee);
  block[0] = block[1] = 0;
  constexpr int kFrames = 200;
  std::thread frames([&] {
    auto f = encodeTCPRelayFrame(std::vector<uint8_t>(1000, 0x11)).Value();
    for (int i = 0; i < kFrames; i++) {
      // Ends the thread once the writer is closed, so that the join below can return.
      if (w->writeFrame(f)) return;
    }
  });
  // Several blocks, so that some are sure to meet a frame in progress.
  constexpr int kBlocks = 50;
  std::thread auth([&] {
    for (int i = 0; i < kBlocks; i++) {
      auto r = w->Write(block);
      EXPECT_FALSE(r.err);
      EXPECT_EQ(r.n, block.size());
    }
  });
  // A failed check below still ends both writers before the threads go.
  struct Joiner {
    std::function<void()> stop;
    std::thread *a, *b;
    ~Joiner() {
      // Closing comes before the joins because a thread may be blocked writing to a peer that no
      // longer reads. A failed ASSERT returns early, and destroying a thread that is still
      // joinable would end the process.
      stop();
      a->join();
      b->join();
    }
  } joiner{[&] { w->close(ErrTCPCarrierClosed()); }, &frames, &auth};
  int got_frames = 0, got_blocks = 0;
  // Each pass reads one whole record, a frame or a block, in whatever order they came. If one had
  // been split by the other, the next header or body would not match.
  for (int i = 0; i < kFrames + kBlocks; i++) {
    uint8_t head[2];
    ASSERT_FALSE(common::io::ReadFull(*server, head).err);
    if (head[0] == 0 && head[1] == 0) {
      // The two header bytes are already read, which leaves 298 of the block's 300.
      std::vector<uint8_t> rest(298);
      ASSERT_FALSE(common::io::ReadFull(*server, rest).err);
      EXPECT_EQ(rest, std::vector<uint8_t>(298, 0xee));
      got_blocks++;
      continue;
    }
    // The length is big-endian: 1000 arrives as the bytes 3 and 232, and 3 * 256 + 232 = 1000.
    ASSERT_EQ((head[0] << 8) | head[1], 1000);
    std::vector<uint8_t> body(1000);
    ASSERT_FALSE(common::io::ReadFull(*server, body).err);
    ASSERT_EQ(body, std::vector<uint8_t>(1000, 0x11));
    got_frames++;
  }
  EXPECT_EQ(got_frames, kFrames);
  EXPECT_EQ(got_blocks, kBlocks);
}

}  // namespace
}  // namespace velkor::protocol::vrn::wire
