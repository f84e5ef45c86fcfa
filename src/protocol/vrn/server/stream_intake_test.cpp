/*
 * Runs fixed byte strings through readStreamIntake and checks what comes out: the kind, the fields
 * filled for it, the log lines and the bytes still to be read. StreamFixture holds a table with
 * one user and collects the log; BlockFor builds the authentication block, to which the tests add
 * mode bytes, payloads or an edge prefix. StreamOf hands out small pieces, so fields have to be
 * joined over several reads, and Rest drains the returned reader to show whether a byte was
 * swallowed or repeated.
 */
#include "protocol/vrn/server/stream_intake.h"

#include <gtest/gtest.h>

#include "common/exceptions/exceptions.h"
#include "protocol/vrn/server/metered_conn.h"
#include "protocol/vrn/wire/testing.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::server {
namespace {

using namespace wire::testing;
namespace exceptions = common::exceptions;

// A stream of fixed bytes, handed out in pieces of at most 5.
class StreamOf final : public common::io::Reader {
 public:
  explicit StreamOf(std::vector<uint8_t> b) : b_(std::move(b)) {}
  // The end comes as a read of its own: 7 bytes read into a 64-byte buffer arrive as 5, then 2,
  // then 0 with EOF.
  common::io::IoResult Read(common::io::Bytes p) override {
    if (pos_ == b_.size()) return {0, exceptions::ErrEOF()};
    size_t n = std::min({p.size(), b_.size() - pos_, size_t(5)});
    std::copy_n(b_.begin() + pos_, n, p.begin());
    pos_ += n;
    return {n, Error()};
  }

 private:
  std::vector<uint8_t> b_;
  size_t pos_ = 0;
};

struct StreamFixture {
  usageMeter meter;
  userTable users{meter};
  std::vector<std::string> logs;
  StreamFixture() { (void)users.CreateUser({MustUUID(kUser), MustUUID(kSession), 2}); }
  streamIntake Read(std::vector<uint8_t> bytes) {
    // logs keeps growing over several Read calls on one fixture, which the tests that count lines
    // rely on.
    return readStreamIntake(std::make_shared<StreamOf>(std::move(bytes)), users,
                            [this](std::string_view level, const std::string& line) {
                              logs.push_back(std::string(level) + " " + line);
                            });
  }
};

std::vector<uint8_t> BlockFor(const adapter::InboundContext& m) {
  auto b = wire::relayTCPAuth({}, FlowOf(m), 0).Value();
  return {b->Bytes().begin(), b->Bytes().end()};
}

std::string Rest(common::io::Reader& r) {
  std::string out;
  uint8_t buf[64];
  // The bound turns a reader that gives no error into a failed comparison instead of a hang.
  for (int i = 0; i < 1000; i++) {
    auto got = r.Read(buf);
    out.append(buf, buf + got.n);
    if (got.err) break;
  }
  return out;
}

// The configured user, a user the relay does not know, and the user with a
// wrong session id.
struct Callers {
  // Initialised in declaration order: stranger and wrong copy user, so user has to come first.
  // They then differ from it in their credentials alone.
  adapter::InboundContext user = Metadata(), stranger = user, wrong = user;
  Callers() {
    stranger.Credentials = Creds("6f1c2a3b-4d5e-4f60-8172-839405a6b7c9", kSession);
    wrong.Credentials = Creds(kUser, "00112233-4455-6677-8899-aabbccddee00");
  }
};

TEST(StreamIntake, CarriersAndTheirGameNetwork) {
  struct Case {
    const char* dest;
    std::vector<uint8_t> tail;
    std::string want;
    // The last case overrides this with nothing: any byte after its mode byte would be taken for
    // the flag.
    std::string rest = "frames";
  };
  // The tail is the mode byte 1 and the UDP flag. With the flag at 0 the port decides: 27015 still
  // gives udp, 28000 gives tcp, and there a missing flag gives the same as 0.
  std::vector<Case> cases = {
      {"203.0.113.7:443", {1, 1}, "udp"},
      {"203.0.113.7:27015", {1, 0}, "udp"},
      {"203.0.113.7:28000", {1, 0}, "tcp"},
      {"203.0.113.7:28000", {1}, "tcp", ""},  // the stream ends before the flag
  };
  for (const auto& c : cases) {
    StreamFixture f;
    auto m = Metadata();
    m.Destination = Addr(c.dest);
    auto got = f.Read(Cat({BlockFor(m), c.tail, Bytes(c.rest)}));
    ASSERT_EQ(got.kind, streamKind::kCarrier) << c.dest;
    EXPECT_EQ(got.game_network, c.want) << c.dest;
    EXPECT_EQ(Rest(*got.reader), c.rest);
    EXPECT_EQ(f.logs.back(), "info relay mode=vrn-tcp destination=" + std::string(c.dest) +
                                 " connUUID=" + std::string(kConn) + " game=" + c.want);
  }
}

TEST(StreamIntake, PlainStreamsKeepTheirFirstByte) {
  // None of the payloads starts with 1, so the byte read as the mode has to come back as the first
  // of the rest; the empty one ends where a mode byte could have stood.
  for (std::vector<uint8_t> payload : {Bytes("GET / HTTP/1.0\r\n\r\n"), std::vector<uint8_t>{0, 'a'},
                                       std::vector<uint8_t>{2, 'b'}, std::vector<uint8_t>{}}) {
    StreamFixture f;
    auto m = Metadata();
    auto block = BlockFor(m);
    auto got = f.Read(Cat({block, payload}));
    ASSERT_EQ(got.kind, streamKind::kPlain);
    EXPECT_EQ(got.auth_len, block.size());
    EXPECT_EQ(got.auth.destination, m.Destination);
    EXPECT_EQ(Rest(*got.reader), std::string(payload.begin(), payload.end()));
    EXPECT_EQ(f.logs.back(), "info relay mode=tcp-stream destination=203.0.113.7:27015 connUUID=" + std::string(kConn));
  }
}

TEST(StreamIntake, RejectionsAndTheirLines) {
  const Callers callers;
  const auto &m = callers.user, &stranger = callers.stranger, &wrong = callers.wrong;
  {
    StreamFixture f;
    EXPECT_EQ(f.Read(BlockFor(stranger)).kind, streamKind::kRejected);
    EXPECT_EQ(f.Read(BlockFor(wrong)).kind, streamKind::kRejected);
    // One line per read, in order: the first names the id the stranger sent, the second the
    // configured user, whose id was found and only the code failed.
    EXPECT_EQ(f.logs, (std::vector<std::string>{
                          "info user session not found for userID: 6f1c2a3b-4d5e-4f60-8172-839405a6b7c9",
                          "info HMAC verification failed: " + std::string(kUser)}));
  }
  {
    StreamFixture f;
    auto bad = f.Read(Bytes("GET / HTTP/1.1"));
    EXPECT_EQ(bad.kind, streamKind::kInvalid);
    EXPECT_TRUE(exceptions::Is(bad.err, ErrInvalidStreamProtocol()));
    EXPECT_EQ(f.logs, std::vector<std::string>{"info invalid protocol: neither VRN magic nor Edge magic bytes"});
    auto cut = f.Read(Bytes("VR"));
    EXPECT_EQ(cut.kind, streamKind::kInvalid);
    EXPECT_TRUE(exceptions::Is(cut.err, ErrInvalidStreamProtocol()));
    EXPECT_EQ(f.logs.size(), 1u) << "a stream that ends early is not logged";
    auto block = BlockFor(m);
    auto short_block = f.Read(std::vector<uint8_t>(block.begin(), block.end() - 1));
    EXPECT_EQ(short_block.kind, streamKind::kInvalid);
    EXPECT_TRUE(short_block.err);
  }
}

// An edge stream is judged on its head before anything is forwarded: only a
// relay stream of a user of the table, with a good code, names a user.
TEST(StreamIntake, EdgeStreamsNameAUserOfTheTableOrAreRefused) {
  const Callers callers;
  const auto &m = callers.user, &stranger = callers.stranger, &wrong = callers.wrong;
  // Type, four address bytes, then the port with its high byte first: 0x1d * 256 + 0x13 = 7424 +
  // 19 = 7443.
  const std::vector<uint8_t> hop = {0x01, 10, 0, 0, 1, 0x1d, 0x13};  // 10.0.0.1:7443
  {
    StreamFixture f;
    auto got = f.Read(Cat({Bytes("EDG"), hop, BlockFor(m), Bytes("payload")}));
    ASSERT_EQ(got.kind, streamKind::kEdge);
    EXPECT_EQ(got.hop.String(), "10.0.0.1:7443");
    EXPECT_EQ(got.prefix_len, 3 + hop.size());
    ASSERT_TRUE(got.user);
    EXPECT_EQ(got.user->userID, MustUUID(kUser));
    // The head read so far and the rest make up the stream after the prefix.
    const auto block = BlockFor(m);
    // How the bytes split between edge_head and the reader is left open, so they are joined first.
    // The comparison needs BlockFor to give the same bytes for equal metadata.
    EXPECT_EQ(std::string(got.edge_head.begin(), got.edge_head.end()) + Rest(*got.reader),
              std::string(block.begin(), block.end()) + "payload");
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // The same two callers get kRejected on a VRN stream; behind an edge prefix they come out as
  // kInvalid with an error.
  const std::vector<Case> refused = {
      {"a user this server does not know", Cat({Bytes("EDG"), hop, BlockFor(stranger)})},
      {"a failing code", Cat({Bytes("EDG"), hop, BlockFor(wrong)})},
      {"no relay stream", Cat({Bytes("EDG"), hop, Bytes("SSH-2.0-client\r\n")})},
      {"the stream ends before the head", Cat({Bytes("EDG"), hop})},
  };
  for (const auto& c : refused) {
    StreamFixture f;
    auto got = f.Read(c.bytes);
    EXPECT_EQ(got.kind, streamKind::kInvalid) << c.name;
    EXPECT_TRUE(exceptions::Is(got.err, ErrNotRelayStream())) << c.name << ": " << got.err.Text();
  }
  StreamFixture f;
  auto cut = f.Read(Cat({Bytes("EDG"), {0x01, 10, 0}}));
  EXPECT_EQ(cut.kind, streamKind::kInvalid);
  EXPECT_TRUE(cut.err);
}

// When the bytes read so far hold the head, for the reader that reads
// without a task per stream.
TEST(StreamIntake, ScanTellsWhenTheHeadIsWhole) {
  auto m = Metadata();
  auto block = BlockFor(m);
  for (size_t n = 0; n < block.size(); n++) {
    EXPECT_FALSE(scanStreamHead(std::span(block).first(n))) << n;
  }
  EXPECT_TRUE(scanStreamHead(block));
  auto edge = Cat({Bytes("EDG"), {0x01, 10, 0, 0, 1, 0x1d, 0x13}, block});
  for (size_t n = 0; n < edge.size(); n++) EXPECT_FALSE(scanStreamHead(std::span(edge).first(n))) << n;
  EXPECT_TRUE(scanStreamHead(edge));
  // True here does not mean a good head, only that reading on is pointless: three bytes already
  // rule out both magics.
  EXPECT_TRUE(scanStreamHead(Bytes("GET")));
  EXPECT_TRUE(scanStreamHead(Cat({Bytes("VRN"), {0x07}})));
  // A chain of long prefixes: whole at the edge head's limit.
  std::vector<uint8_t> chain = Bytes("EDG");
  // The first prefix takes 3 + 7 = 10 bytes and each round adds 3 + 2 + 200 + 2 = 207, until the
  // chain is longer than the 10 + kEdgeHeadLimit bytes cut from it below.
  chain.insert(chain.end(), {0x01, 10, 0, 0, 1, 0, 80});
  while (chain.size() < kStreamHeadMax) chain = Cat({chain, Bytes("EDG"), {0x03, 200}, std::vector<uint8_t>(200, 'a'), {0, 1}});
  // The limit counts from the end of the first prefix, hence the 10.
  EXPECT_FALSE(scanStreamHead(std::span(chain).first(10 + kEdgeHeadLimit - 1)));
  EXPECT_TRUE(scanStreamHead(std::span(chain).first(10 + kEdgeHeadLimit)));
}

}  // namespace
}  // namespace velkor::protocol::vrn::server
