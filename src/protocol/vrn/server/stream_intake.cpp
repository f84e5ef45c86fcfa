/*
 * Turns the first bytes of a TCP stream into a verdict and a reader for the rest. scanStreamHead
 * says when enough has come, checkStreamHead judges those bytes against the user table, and
 * takeStreamMode then tells a carrier from a plain stream by the next byte or two. The first three
 * take bytes, so an event loop can feed them; readStreamIntake runs the same steps over a blocking
 * reader. Bytes read past a head are kept for whoever reads next.
 */
#include "protocol/vrn/server/stream_intake.h"

#include <cstring>

#include "common/buf/buffer.h"
#include "common/bufio/buffered_reader.h"
#include "common/exceptions/exceptions.h"
#include "common/metadata/serializer.h"
#include "protocol/vrn/server/metered_conn.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::server {

namespace {

namespace io = common::io;

// Bytes read ahead, then the rest of the stream.
class pushbackReader final : public io::Reader, public common::WithUpstream {
 public:
  pushbackReader(std::vector<uint8_t> first, std::shared_ptr<io::Reader> rest)
      : first_(std::move(first)), rest_(std::move(rest)) {}
  io::IoResult Read(io::Bytes p) override {
    // One Read never mixes the two sources: it returns what is left of first_, even if p has more
    // room, and the next one goes to rest_.
    if (at_ == first_.size() || p.empty()) return rest_->Read(p);
    size_t n = std::min(p.size(), first_.size() - at_);
    std::memcpy(p.data(), first_.data() + at_, n);
    at_ += n;
    return {n, Error()};
  }
  common::Object* Upstream() const override { return rest_.get(); }

 private:
  std::vector<uint8_t> first_;
  size_t at_ = 0;
  std::shared_ptr<io::Reader> rest_;
};

// The bytes are copied, since ahead points into a buffer of the caller that may be gone before the
// reader is used.
std::shared_ptr<io::Reader> after(std::span<const uint8_t> ahead, std::shared_ptr<io::Reader> rest) {
  if (ahead.empty()) return rest;
  return std::make_shared<pushbackReader>(std::vector<uint8_t>(ahead.begin(), ahead.end()), std::move(rest));
}

bool startsWith(std::span<const uint8_t> b, const char* magic) {
  return b.size() >= 3 && std::memcmp(b.data(), magic, 3) == 0;
}

}  // namespace

const Error& ErrInvalidStreamProtocol() {
  static const Error e = common::exceptions::New("invalid protocol: neither VRN magic nor Edge magic bytes");
  return e;
}

// True means that more bytes would not change the answer, not that the head is good: a wrong magic
// or a malformed address also ends the reading.
bool scanStreamHead(std::span<const uint8_t> b) {
  if (b.size() >= kStreamHeadMax) return true;
  if (b.size() < 3) return false;
  const bool vrn = startsWith(b, "VRN");
  if (!vrn && !startsWith(b, "EDG")) return true;
  int n = addressFieldLen(b.subspan(3));
  if (n < 0) return true;
  if (n == 0) return false;
  // With a 7-byte address field the head is whole at 3 + 7 + 64 = 74 bytes, the same sum as
  // auth_len in checkStreamHead.
  if (vrn) return b.size() >= 3 + static_cast<size_t>(n) + 64;
  // The empty table will do, because only whether a verdict is possible matters here; the user is
  // looked up in checkStreamHead.
  auto head = b.subspan(3 + n);
  // edgeTCPUser decides by kEdgeHeadLimit bytes at the latest.
  return edgeTCPUser(head.first(std::min(head.size(), kEdgeHeadLimit)), userTable::empty()).verdict !=
         edgeVerdict::kUndecided;
}

// A malformed head returns with err set. An unknown user or a bad code gives kRejected with
// neither err nor reader, so callers must look at kind before they use the reader.
streamIntake checkStreamHead(std::span<const uint8_t> bytes, std::shared_ptr<io::Reader> rest, const userTable& users,
                             const intakeLog& log) {
  streamIntake out;
  if (bytes.size() < 3) {
    out.err = ErrInvalidStreamProtocol();
    return out;
  }
  if (startsWith(bytes, "EDG")) {
    auto r = common::buf::As(bytes.subspan(3));
    auto hop = common::metadata::SocksaddrSerializer().ReadAddrPort(*r);
    if (!hop.Ok()) {
      out.err = hop.Err();
      return out;
    }
    out.hop = *hop;
    // The length of the magic and the hop address, found from what the parser left unread.
    out.prefix_len = bytes.size() - r->Len();
    auto head = bytes.subspan(out.prefix_len);
    auto got = edgeTCPUser(head.first(std::min(head.size(), kEdgeHeadLimit)), users);
    // Only a relay stream of a user of the table, with a good code, is
    // forwarded; anything else (or a stream that ended first) is closed.
    if (got.verdict != edgeVerdict::kNamed || !(out.user = users.GetUser(got.user))) {
      out.err = ErrNotRelayStream();
      return out;
    }
    out.kind = streamKind::kEdge;
    // Everything read after the prefix, also what lies past the part judged. The reader goes on
    // right behind it, so these bytes have to be passed on first.
    out.edge_head.assign(head.begin(), head.end());
    out.reader = std::move(rest);
    return out;
  }
  if (!startsWith(bytes, "VRN")) {
    if (log) log("info", ErrInvalidStreamProtocol().Text());
    out.err = ErrInvalidStreamProtocol();
    return out;
  }
  auto r = common::buf::As(bytes.subspan(3));
  auto auth = readStreamAuth(*r);
  if (!auth.Ok()) {
    out.err = auth.Err();
    return out;
  }
  out.auth = std::move(*auth);
  out.auth_len = out.auth.destination_bytes.size() + 67;
  switch (verifyStreamAuth(out.auth, users, &out.user)) {
    case relayVerdict::kUnknownUser:
      if (log) log("info", "user session not found for userID: " + out.auth.user.String());
      out.kind = streamKind::kRejected;
      return out;
    case relayVerdict::kBadCode:
      if (log) log("info", "HMAC verification failed: " + out.auth.user.String());
      out.kind = streamKind::kRejected;
      return out;
    default:
      break;
  }
  out.kind = streamKind::kStream;
  // Bytes past the head belong to the stream and are put back in front of it.
  out.reader = after(bytes.subspan(out.auth_len), std::move(rest));
  return out;
}

// Returns how many bytes of ahead to drop, or none while more are needed. A carrier byte with its
// flag takes 2, a carrier byte at the stream's end takes 1, and any other first byte takes 0
// because it is payload. A stream that ended with nothing ahead is plain.
std::optional<size_t> takeStreamMode(streamIntake& in, std::span<const uint8_t> ahead, bool ended,
                                     const intakeLog& log) {
  if (in.kind != streamKind::kStream) return 0;
  if (ahead.empty() && !ended) return std::nullopt;
  const bool carrier = !ahead.empty() && ahead[0] == wire::kCarrierByte;
  if (carrier && ahead.size() < 2 && !ended) return std::nullopt;
  const std::string dest = wireText(in.auth.destination), id = in.auth.connection.String();
  if (carrier) {
    const bool flag = ahead.size() >= 2;
    in.kind = streamKind::kCarrier;
    in.game_network = std::string(carrierGameNetwork(in.auth.destination.Port, flag, flag ? ahead[1] : 0));
    if (log) log("info", "relay mode=vrn-tcp destination=" + dest + " connUUID=" + id + " game=" + in.game_network);
    return flag ? 2 : 1;
  }
  // The byte is the stream's own first one.
  in.kind = streamKind::kPlain;
  if (log) log("info", "relay mode=tcp-stream destination=" + dest + " connUUID=" + id);
  return 0;
}

void finishStreamIntake(streamIntake& in, const intakeLog& log) {
  // Other kinds have no mode byte, and a rejected stream has no reader to wrap.
  if (in.kind != streamKind::kStream) return;
  auto buffered = common::bufio::NewBufferedReader(in.reader, 4096);
  std::vector<uint8_t> ahead;
  // Two rounds are enough: the first byte settles a plain stream and the second is the carrier's
  // flag. A failed read counts as the end and settles it with what is there.
  for (int i = 0; i < 2; i++) {
    auto b = buffered->ReadByte();
    if (b.Ok()) ahead.push_back(*b);
    if (auto taken = takeStreamMode(in, ahead, !b.Ok(), log)) {
      ahead.erase(ahead.begin(), ahead.begin() + std::ptrdiff_t(*taken));
      break;
    }
  }
  // Reading must go on through buffered, which may already hold up to 4096 bytes taken from the
  // stream.
  in.reader = after(ahead, buffered);
}

streamIntake readStreamHead(std::shared_ptr<io::Reader> conn, const userTable& users, const intakeLog& log) {
  std::vector<uint8_t> head(kStreamHeadMax);
  size_t n = 0;
  // A full buffer makes the scan return true, so Read is never given an empty span.
  while (!scanStreamHead({head.data(), n})) {
    auto r = conn->Read({head.data() + n, head.size() - n});
    // Counted before the error is looked at, since a read may bring bytes along with it. The error
    // itself is not returned; the head is judged on what came.
    n += r.n;
    if (r.err) break;
    if (r.n == 0) break;  // a reader that makes no progress
  }
  return checkStreamHead({head.data(), n}, conn, users, log);
}

streamIntake readStreamIntake(std::shared_ptr<io::Reader> conn, const userTable& users, const intakeLog& log) {
  auto in = readStreamHead(std::move(conn), users, log);
  finishStreamIntake(in, log);
  return in;
}

}  // namespace velkor::protocol::vrn::server
