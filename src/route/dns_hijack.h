// Answers to hijacked DNS: queries read from a stream (2-byte big-endian
// length prefixes) or a UDP flow go to the DNS router, each on a task of its
// own, so a slow query never holds up the next. UDP replies are cut to the
// size the query announced (at least 512 bytes); stream replies are whole.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/router.h"
#include "common/network/conn.h"
#include "common/network/dialer.h"
#include "common/network/handshake.h"
#include "runtime/context.h"

namespace velkor::route {

// The answers under way on one connection: the hijack waits for the last
// one before it reports the end; a stream's frames are written one at a time.
class Answers;

// Reads one framed query from the stream and starts the task that answers
// it. A zero length is the format-error rcode error; read and decode
// errors come back unchanged. A failed exchange closes the stream.
Error HandleStreamDNSRequest(const runtime::Context& ctx, std::shared_ptr<adapter::DNSRouter> router,
                             std::shared_ptr<adapter::Conn> conn, const adapter::InboundContext& metadata,
                             const std::shared_ptr<Answers>& answers = nullptr);
std::shared_ptr<Answers> NewAnswers();
void WaitAnswers(Answers& answers);

// One UDP query: decoded ("unpack request"), exchanged, cut and written to
// the query address; failures other than close and cancel are logged as "process DNS packet: ..." at error level.
void ExchangeDNSPacket(const runtime::Context& ctx, const std::shared_ptr<adapter::DNSRouter>& router,
                       const adapter::LoggerPtr& logger, const std::shared_ptr<adapter::PacketConn>& conn,
                       common::buf::BufferPtr buffer, adapter::InboundContext metadata,
                       const adapter::Socksaddr& query_address);

// The packet handler of a hijacked NAT-table flow: every datagram the table
// hands over is answered on a task of its own. Close reports the flow's end
// to the close handler, once, after the answers under way. It holds the
// flow weakly: the flow holds it.
class DNSHijacker final : public common::network::UDPHandlerEx {
 public:
  DNSHijacker(std::shared_ptr<adapter::DNSRouter> router, adapter::LoggerPtr logger,
              std::shared_ptr<adapter::PacketConn> conn, runtime::Context ctx, adapter::InboundContext metadata,
              common::network::CloseHandler on_close);
  // `query_address` is the datagram's destination, the reply's source.
  void NewPacketEx(common::buf::BufferPtr buffer, const adapter::Socksaddr& query_address) override;
  Error Close();

 private:
  const std::shared_ptr<adapter::DNSRouter> router_;
  const adapter::LoggerPtr logger_;
  const std::weak_ptr<adapter::PacketConn> conn_;
  const runtime::Context ctx_;
  const adapter::InboundContext metadata_;
  common::network::CloseHandler on_close_;
  const std::shared_ptr<Answers> pending_ = NewAnswers();
  std::atomic<bool> closed_{false};
};

// Serves a UDP flow that is not a NAT-table flow until it ends: the given
// packets and the flow's cached ones first, then what it reads. Any failed
// read, decode, exchange or write ends the flow, and so do 10 s without a
// query read or answered (on the context's clock). The flow is closed at
// the end.
Error NewDNSPacketConnection(const runtime::Context& ctx, std::shared_ptr<adapter::DNSRouter> router,
                             std::shared_ptr<adapter::PacketConn> conn,
                             std::vector<common::network::PacketBufferPtr> buffers,
                             const adapter::InboundContext& metadata);

}  // namespace velkor::route
