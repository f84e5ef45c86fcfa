#include "protocol/vrn/server/stream_intake.h"

#include <cstring>

#include "common/bufio/buffered_reader.h"
#include "common/exceptions/exceptions.h"

namespace velkor::protocol::vrn::server {

namespace {

namespace io = common::io;

// One byte read ahead, then the rest of the stream.
class pushbackReader final : public io::Reader, public common::WithUpstream {
 public:
  pushbackReader(uint8_t first, std::shared_ptr<io::Reader> rest) : first_(first), rest_(std::move(rest)) {}
  io::IoResult Read(io::Bytes p) override {
    if (!pending_ || p.empty()) return rest_->Read(p);
    pending_ = false;
    p[0] = first_;
    return {1, Error()};
  }
  common::Object* Upstream() const override { return rest_.get(); }

 private:
  uint8_t first_;
  bool pending_ = true;
  std::shared_ptr<io::Reader> rest_;
};

}  // namespace

const Error& ErrInvalidStreamProtocol() {
  static const Error e = common::exceptions::New("invalid protocol: neither VRN magic nor Edge magic bytes");
  return e;
}

streamIntake readStreamIntake(std::shared_ptr<io::Reader> conn, const userTable& users, const intakeLog& log) {
  streamIntake out;
  uint8_t magic[3];
  if (io::ReadFull(*conn, magic).err) {
    out.err = ErrInvalidStreamProtocol();
    return out;
  }
  if (std::memcmp(magic, "EDG", 3) == 0) {
    out.kind = streamKind::kEdge;
    out.reader = conn;
    return out;
  }
  if (std::memcmp(magic, "VRN", 3) != 0) {
    if (log) log("info", ErrInvalidStreamProtocol().Text());
    out.err = ErrInvalidStreamProtocol();
    return out;
  }
  auto auth = readStreamAuth(*conn);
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
  auto buffered = common::bufio::NewBufferedReader(conn, 4096);
  auto mode = buffered->ReadByte();
  const std::string dest = out.auth.destination.String(), id = out.auth.connection.String();
  if (mode.Ok() && *mode == 1) {
    auto flag = buffered->ReadByte();
    out.kind = streamKind::kCarrier;
    out.game_network = std::string(carrierGameNetwork(out.auth.destination.Port, flag.Ok(), flag.Ok() ? *flag : 0));
    out.reader = buffered;
    if (log) log("info", "relay mode=vrn-tcp destination=" + dest + " connUUID=" + id + " game=" + out.game_network);
    return out;
  }
  out.kind = streamKind::kPlain;
  out.reader = mode.Ok() ? std::shared_ptr<io::Reader>(std::make_shared<pushbackReader>(*mode, buffered)) : buffered;
  if (log) log("info", "relay mode=tcp-stream destination=" + dest + " connUUID=" + id);
  return out;
}

}  // namespace velkor::protocol::vrn::server
