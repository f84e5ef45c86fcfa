// Fuzz target: the bytes a client sends on a hijacked DNS connection, read
// as a length-framed stream and as one UDP datagram. Reading must never
// crash; every frame written back must be a whole DNS message answering one
// of the queries, and every UDP reply a message of at most 512 bytes (the
// input carries no EDNS size it could raise that with, or its own).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "dns/message/message.h"
#include "dns/message_util.h"
#include "route/dns_hijack.h"
#include "route/testing.h"

namespace {

namespace exceptions = velkor::common::exceptions;
namespace network = velkor::common::network;
namespace message = velkor::dns::message;
using velkor::Error;
using velkor::Result;

// Answers every query with one A record and remembers the ids it saw.
class EchoRouter : public velkor::route::testing::FakeDNSRouter {
 public:
  Result<message::Msg> Exchange(const velkor::runtime::Context&, const message::Msg& query,
                                velkor::adapter::DNSQueryOptions) override {
    if (query.Question.empty()) return exceptions::New("no question");
    message::Msg reply;
    reply.SetReply(query);
    std::lock_guard lock(mu);
    ids.insert(query.Hdr.Id);
    return reply;
  }
  std::mutex mu;
  std::set<uint16_t> ids;
};

// The input as a stream; what is written back is kept.
class InputConn : public network::Conn {
 public:
  InputConn(const uint8_t* data, size_t size) : data_(data, data + size) {}
  velkor::common::io::IoResult Read(velkor::common::io::Bytes p) override {
    std::lock_guard lock(mu_);
    if (offset_ == data_.size() || closed_) return {0, exceptions::ErrEOF()};
    size_t n = std::min(p.size(), data_.size() - offset_);
    std::copy(data_.begin() + offset_, data_.begin() + offset_ + n, p.begin());
    offset_ += n;
    return {n, {}};
  }
  velkor::common::io::IoResult Write(velkor::common::io::ConstBytes p) override {
    std::lock_guard lock(mu_);
    written.insert(written.end(), p.begin(), p.end());
    return {p.size(), {}};
  }
  Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return {};
  }
  velkor::adapter::Socksaddr LocalAddr() const override { return {}; }
  velkor::adapter::Socksaddr RemoteAddr() const override { return {}; }
  Error SetDeadline(velkor::runtime::MonoTime) override { return {}; }
  Error SetReadDeadline(velkor::runtime::MonoTime) override { return {}; }
  Error SetWriteDeadline(velkor::runtime::MonoTime) override { return {}; }
  std::vector<uint8_t> written;  // read once the answers are in

 private:
  std::mutex mu_;
  std::vector<uint8_t> data_;
  size_t offset_ = 0;
  bool closed_ = false;
};

class ReplyConn : public velkor::route::testing::FakePacketConn {
 public:
  std::vector<std::vector<uint8_t>> replies;
  Error WritePacket(velkor::common::buf::BufferPtr buffer, const velkor::adapter::Socksaddr&) override {
    auto bytes = buffer->Bytes();
    replies.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto router = std::make_shared<EchoRouter>();
  auto ctx = velkor::runtime::Background();
  velkor::adapter::InboundContext metadata;

  auto conn = std::make_shared<InputConn>(data, size);
  auto answers = velkor::route::NewAnswers();
  for (int i = 0; i < 64; i++) {
    if (velkor::route::HandleStreamDNSRequest(ctx, router, conn, metadata, answers)) break;
  }
  velkor::route::WaitAnswers(*answers);
  const auto& out = conn->written;
  for (size_t at = 0; at < out.size();) {
    if (out.size() - at < 2) __builtin_trap();
    size_t length = size_t(out[at]) << 8 | out[at + 1];
    if (out.size() - at - 2 < length) __builtin_trap();
    auto reply = message::Unpack({out.data() + at + 2, length});
    if (!reply.Ok() || !router->ids.contains(reply->Hdr.Id)) __builtin_trap();
    at += 2 + length;
  }

  auto flow = std::make_shared<ReplyConn>();
  auto buffer = velkor::common::buf::NewSize(size);
  (void)buffer->Write({data, size});
  bool edns = false;
  if (auto query = message::Unpack({data, size}); query.Ok()) edns = query->IsEdns0() != nullptr;
  velkor::route::ExchangeDNSPacket(ctx, router, nullptr, flow, std::move(buffer), metadata, {});
  for (const auto& reply : flow->replies) {
    if (!message::Unpack(reply).Ok()) __builtin_trap();
    if (!edns && reply.size() > 512) __builtin_trap();
  }
  return 0;
}
