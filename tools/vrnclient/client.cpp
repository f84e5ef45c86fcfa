/*
 * Sends payloads as relay packets over a set of UDP and TCP legs and reads the answers on one
 * thread per leg. The pipe writes through legsConn to sendAll, which builds one packet and offers
 * it to the legs in turn. The readers hand what arrives to take, which parses it, drops duplicates
 * and either files a control payload or queues a segment for the pipe to read through legsConn.
 * The mutex mu_ guards the leg list, controls, hops and loss predicate; per-leg counters and flags
 * are atomics. Close stops the readers and joins them.
 */
#include "vrnclient/client.h"

#include <cstring>

#include "common/exceptions/exceptions.h"
#include "protocol/vrn/wire/leglist.h"
#include "protocol/vrn/wire/sync_writer.h"
#include "protocol/vrn/flow/flow.h"

namespace velkor::tools::vrnclient {

using protocol::vrn::flow::FlowOf;

namespace wire = protocol::vrn::wire;
namespace socket = common::socket;
namespace exceptions = common::exceptions;
using namespace std::chrono_literals;

namespace {

// Tells control payloads from pipe segments by content alone: the exact close notice, the leg list
// tag with whatever follows it, or 24 zero bytes.
bool isControl(std::span<const uint8_t> p) {
  auto is = [&](std::string_view s, bool exact) {
    return (exact ? p.size() == s.size() : p.size() >= s.size()) && std::memcmp(p.data(), s.data(), s.size()) == 0;
  };
  if (is("VELKOR-CLOSE", true) || is(wire::kLegListAckTag, false)) return true;
  if (p.size() != 24) return false;
  for (uint8_t b : p) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

// The pipe's packet connection: writes go out on every leg, reads come from
// the leg readers.
class Client::legsConn final : public common::network::PacketConn {
 public:
  // The back reference is weak because the client owns this connection through conn_; a shared one
  // would form a cycle.
  explicit legsConn(std::weak_ptr<Client> c) : client_(std::move(c)) {}
  Result<Socksaddr> ReadPacket(common::buf::Buffer& buffer) override {
    auto p = in_.Recv();
    if (!p) return exceptions::ErrClosedPipe();
    // A segment larger than the free space is cut to fit and its tail is lost, as with a datagram.
    size_t n = std::min(p->size(), buffer.FreeLen());
    (void)buffer.Write(std::span<const uint8_t>(p->data(), n));
    return transport::vrn::PipeAddr();
  }
  Error WritePacket(common::buf::BufferPtr buffer, const Socksaddr&) override {
    auto c = client_.lock();
    if (!c) return exceptions::ErrClosedPipe();
    return c->sendAll(buffer->Bytes());
  }
  Error Close() override {
    in_.Close();
    return {};
  }
  Socksaddr LocalAddr() const override { return transport::vrn::PipeAddr(); }
  Error SetDeadline(runtime::MonoTime) override { return {}; }
  Error SetReadDeadline(runtime::MonoTime) override { return {}; }
  Error SetWriteDeadline(runtime::MonoTime) override { return {}; }
  void Put(std::vector<uint8_t> segment) { (void)in_.TrySend(segment); }

 private:
  std::weak_ptr<Client> client_;
  runtime::Chan<std::vector<uint8_t>> in_{4096};
};

Client::Client(adapter::InboundContext metadata, std::string game_network)
    : metadata_(std::move(metadata)), game_network_(std::move(game_network)), dedup_(wire::newRelayPacketDedupCache()) {}

std::shared_ptr<Client> Client::New(adapter::InboundContext metadata, std::string game_network) {
  std::shared_ptr<Client> c(new Client(std::move(metadata), std::move(game_network)));
  c->conn_ = std::make_shared<legsConn>(c);
  return c;
}

Client::~Client() { Close(); }

Result<size_t> Client::AddUDPLeg(const socket::Address& local, const socket::Address& relay) {
  auto udp = socket::ListenUDP(local);
  if (!udp.Ok()) return udp.Err();
  auto l = std::make_unique<leg>();
  l->udp = *udp;
  l->relay = relay;
  std::lock_guard lock(mu_);
  size_t index = legs_.size();
  legs_.push_back(std::move(l));
  // The reader starts under mu_ and takes mu_ before it looks up its leg, so it waits until the
  // thread handle is stored.
  legs_[index]->reader = std::thread([this, index] { readUDP(index); });
  return index;
}

Result<size_t> Client::AddTCPLeg(const socket::Address& relay) {
  auto tcp = socket::DialTCP(relay, runtime::MonoTime(runtime::SystemClock().Now() + 5s));
  if (!tcp.Ok()) return tcp.Err();
  (void)(*tcp)->SetNoDelay(true);
  auto l = std::make_unique<leg>();
  l->tcp = *tcp;
  l->writer = wire::syncWriter::New(l->tcp);
  wire::LegWriter lw;
  lw.tcp = l->writer.get();
  // The authentication goes out before the leg joins legs_, so no relay frame can precede it on
  // the stream, and a failed write leaves no leg behind.
  if (Error err = wire::writeTCPPathAuth(FlowOf(metadata_), game_network_, lw)) return err;
  std::lock_guard lock(mu_);
  size_t index = legs_.size();
  legs_.push_back(std::move(l));
  legs_[index]->reader = std::thread([this, index] { readTCP(index); });
  return index;
}

void Client::SetHops(std::vector<Socksaddr> hops) {
  std::lock_guard lock(mu_);
  hops_ = std::move(hops);
}

// Each call draws a new packet id, so copies meant to count as duplicates must reuse one built
// packet, as sendAll does. The hops are copied so that the build runs without the lock.
Result<std::vector<uint8_t>> Client::packetOf(std::span<const uint8_t> payload) {
  std::vector<Socksaddr> hops;
  {
    std::lock_guard lock(mu_);
    hops = hops_;
  }
  return wire::buildRelayPacket(FlowOf(metadata_), game_network_, metadata_.Destination, hops, common::uuid::NewV6(),
                                payload);
}

void Client::MuteLeg(size_t index) {
  std::lock_guard lock(mu_);
  if (index < legs_.size()) legs_[index]->muted = true;
}

void Client::LoseUplinks(std::function<bool(std::span<const uint8_t>)> lose) {
  std::lock_guard lock(mu_);
  lose_ = std::move(lose);
}

std::shared_ptr<transport::vrn::UDPSession> Client::Pipe(int mtu) {
  std::lock_guard lock(mu_);
  if (!pipe_) {
    pipe_ = transport::vrn::NewGamePipeSessionTuned(wire::pipeConversation(metadata_.ConnectionID), conn_, mtu,
                                                    transport::vrn::PipeTuning{}, true);
    if (game_network_ == "tcp") pipe_->SetStreamMode(true);
  }
  return pipe_;
}

Error Client::sendPacket(size_t index, const std::vector<uint8_t>& packet) {
  leg* l = nullptr;
  {
    std::lock_guard lock(mu_);
    if (index >= legs_.size()) return exceptions::New("no leg ", index);
    // The pointer stays valid after the unlock: legs_ holds unique pointers and no leg is removed,
    // so growth of the vector does not move the legs.
    l = legs_[index].get();
  }
  if (l->muted) return {};
  if (l->udp) return l->udp->WriteToAddress(packet, l->relay).err;
  auto frame = wire::encodeTCPRelayFrame(packet);
  if (!frame.Ok()) return frame.Err();
  return l->writer->writeFrame(*frame);
}

Error Client::sendAll(std::span<const uint8_t> payload) {
  size_t n;
  {
    std::lock_guard lock(mu_);
    // The predicate runs with mu_ held, so it must not call client methods that lock it.
    if (lose_ && lose_(payload)) return {};
    n = legs_.size();
  }
  auto pkt = packetOf(payload);
  if (!pkt.Ok()) return pkt.Err();
  Error first;
  bool sent = false;
  // A failing leg does not stop the others. With three legs of which the first fails, the result
  // is no error; when all three fail, it is the first leg's error.
  for (size_t i = 0; i < n; i++) {
    Error err = sendPacket(i, *pkt);
    if (!err) sent = true;
    if (err && !first) first = err;
  }
  // One leg is enough, as for the tunnel.
  return sent ? Error() : first;
}

Error Client::SendOn(size_t index, std::span<const uint8_t> payload) {
  auto pkt = packetOf(payload);
  if (!pkt.Ok()) return pkt.Err();
  return sendPacket(index, *pkt);
}

Error Client::SendOn(size_t index, std::string_view payload) {
  return SendOn(index, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

// Runs on the reader threads. The legs share dedup_, so a segment that arrives on two legs raises
// received on both but segments_ once. A packet that does not parse is dropped without a count.
void Client::take(size_t index, std::span<uint8_t> raw) {
  auto b = common::buf::As(raw);
  auto key = wire::downlinkKey(FlowOf(metadata_));
  if (!key.Ok()) return;
  auto p = wire::parseDownlinkRelayPacket(*b, *dedup_, metadata_.ConnectionID, *key);
  if (!p.Ok()) return;
  leg* l;
  {
    std::lock_guard lock(mu_);
    l = legs_[index].get();
  }
  l->received++;
  if (p->duplicate) return;
  if (isControl(p->payload)) {
    std::lock_guard lock(mu_);
    controls_.push_back({index, std::string(p->payload.begin(), p->payload.end())});
    return;
  }
  segments_++;
  conn_->Put(std::vector<uint8_t>(p->payload.begin(), p->payload.end()));
}

void Client::readUDP(size_t index) {
  std::shared_ptr<socket::UDPConn> udp;
  {
    std::lock_guard lock(mu_);
    udp = legs_[index]->udp;
  }
  std::vector<uint8_t> b(65536);
  // Close leaves the UDP socket open, so the 100 ms read deadline is what brings the loop back to
  // look at stop_.
  while (!stop_) {
    (void)udp->SetReadDeadline(runtime::MonoTime(runtime::SystemClock().Now() + 100ms));
    socket::Address from;
    auto r = udp->ReadFromAddress(b, &from);
    if (!r.Ok()) continue;
    take(index, std::span<uint8_t>(b.data(), r.n));
  }
}

void Client::readTCP(size_t index) {
  std::shared_ptr<socket::StreamConn> tcp;
  {
    std::lock_guard lock(mu_);
    tcp = legs_[index]->tcp;
  }
  while (!stop_) {
    auto frame = wire::readTCPRelayFrame(*tcp);
    if (!frame.Ok()) break;
    take(index, (*frame)->Bytes());
  }
  // Reached after the client's own Close too, as well as when the relay ends the stream or a frame
  // cannot be read.
  std::lock_guard lock(mu_);
  legs_[index]->closed = true;
}

bool Client::LegClosed(size_t index) {
  std::lock_guard lock(mu_);
  return index < legs_.size() && legs_[index]->closed.load();
}

std::vector<Control> Client::Controls() {
  std::lock_guard lock(mu_);
  return controls_;
}

// Polls every 5 ms and scans before it checks the time, so a zero wait still looks once. After a
// hit at index 2, pass 3 as seen to find the next one.
int Client::WaitControl(std::string_view prefix, size_t seen, runtime::Duration wait) {
  auto until = runtime::SystemClock().Now() + wait;
  for (int i = 0; i < 100000; i++) {
    {
      std::lock_guard lock(mu_);
      for (size_t k = seen; k < controls_.size(); k++) {
        if (controls_[k].payload.compare(0, prefix.size(), prefix) == 0) return int(k);
      }
    }
    if (runtime::SystemClock().Now() >= until) return -1;
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

uint64_t Client::Received(size_t index) {
  std::lock_guard lock(mu_);
  return index < legs_.size() ? legs_[index]->received.load() : 0;
}

void Client::Close() {
  if (stop_.exchange(true)) return;
  std::shared_ptr<transport::vrn::UDPSession> pipe;
  {
    std::lock_guard lock(mu_);
    pipe = pipe_;
  }
  if (pipe) (void)pipe->Close();
  (void)conn_->Close();
  // The legs are listed under the lock but joined outside it, since readTCP locks mu_ before it
  // returns and a join with the lock held would deadlock.
  std::vector<leg*> legs;
  {
    std::lock_guard lock(mu_);
    for (auto& l : legs_) legs.push_back(l.get());
  }
  for (auto* l : legs) {
    if (l->writer) l->writer->close(wire::ErrTCPCarrierClosed());
    // The stream is closed before the join because readTCP sets no deadline and may be blocked in
    // a read.
    if (l->tcp) (void)l->tcp->Close();
    if (l->reader.joinable()) l->reader.join();
  }
}

}  // namespace velkor::tools::vrnclient
