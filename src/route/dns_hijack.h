// Answers to hijacked DNS: queries read from a stream (2-byte big-endian
// length prefixes) or a UDP flow go to the DNS router at once, so a slow
// query never holds up the next: a stream's each on a task of its own, a
// flow's through the router's ExchangeAsync, which holds no task while the
// upstream answers, so a burst in flight costs sockets, not tasks. UDP replies are cut to the
// size the query announced (at least 512 bytes); stream replies are whole.
// The exchanges under way are bounded, in all and per source address; a
// listener that carries an answer limit in the flow's context (see
// dns/answer_limit.h) also bounds the answers per source and their size.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/router.h"
#include "common/network/conn.h"
#include "common/network/dialer.h"
#include "common/network/handshake.h"
#include "dns/answer_limit.h"
#include "runtime/context.h"

namespace velkor::route {

// Bounds of hijacked DNS, shared by every hijacked connection of a router:
// the exchanges under way in all and per source address (a query over
// either, or whose task cannot start, gets SERVFAIL at once and is counted;
// the defaults leave room for a local resolver's or a browser's burst, as
// an exchange under way holds a socket, not a task),
// and the error lines about failed datagrams and refused tasks (at most
// kLogBurst per kLogWindow).
class DNSHijackLimits {
 public:
  static constexpr size_t kDefaultInFlight = 4096;
  static constexpr size_t kDefaultInFlightPerSource = 1024;
  static constexpr uint64_t kLogBurst = 5;
  static constexpr runtime::Duration kLogWindow = std::chrono::seconds(10);

  // 0: the default. The logger takes the lines about tasks that cannot start.
  DNSHijackLimits(size_t in_flight = 0, size_t per_source = 0, adapter::LoggerPtr logger = nullptr);

  // One exchange's slot for the source; false (counted) when full.
  bool Acquire(const common::netip::Addr& source);
  void Release(const common::netip::Addr& source);
  // Counts a query that was refused another way (its task could not start).
  void CountRefused() { refused_.fetch_add(1); }
  uint64_t Refused() const { return refused_.load(); }
  size_t InFlight() const;
  size_t MaxInFlight() const { return in_flight_; }
  size_t MaxInFlightPerSource() const { return per_source_; }
  const adapter::LoggerPtr& Logger() const { return logger_; }

  // Whether an error line may be written at `now`; `held` gets the number
  // of lines held back since the last one written.
  bool AllowLog(runtime::MonoTime now, uint64_t& held);

 private:
  const size_t in_flight_;
  const size_t per_source_;
  const adapter::LoggerPtr logger_;
  std::atomic<uint64_t> refused_{0};
  mutable std::mutex mu_;
  size_t total_ = 0;                                        // guarded by mu_
  std::unordered_map<common::netip::Addr, size_t> sources_;  // guarded by mu_; no zero counts
  runtime::MonoTime window_{};                             // guarded by mu_
  uint64_t window_lines_ = 0;                              // guarded by mu_
  uint64_t held_ = 0;                                      // guarded by mu_
  bool window_started_ = false;                            // guarded by mu_
};

// The answers under way on one connection: the hijack waits for the last
// one before it reports the end; a stream's frames are written one at a time.
class Answers;

// Reads one framed query from the stream and starts the task that answers
// it. A zero length is the format-error rcode error; read and decode
// errors come back unchanged. A failed exchange closes the stream.
Error HandleStreamDNSRequest(const runtime::Context& ctx, std::shared_ptr<adapter::DNSRouter> router,
                             std::shared_ptr<adapter::Conn> conn, const adapter::InboundContext& metadata,
                             const std::shared_ptr<Answers>& answers = nullptr,
                             const std::shared_ptr<DNSHijackLimits>& limits = nullptr);
std::shared_ptr<Answers> NewAnswers();
void WaitAnswers(Answers& answers);

// One UDP query: decoded ("unpack request"), exchanged, cut and written to
// the query address; failures other than close and cancel are logged as "process DNS packet: ..." at error level.
void ExchangeDNSPacket(const runtime::Context& ctx, const std::shared_ptr<adapter::DNSRouter>& router,
                       const adapter::LoggerPtr& logger, const std::shared_ptr<adapter::PacketConn>& conn,
                       common::buf::BufferPtr buffer, adapter::InboundContext metadata,
                       const adapter::Socksaddr& query_address);

// The packet handler of a hijacked NAT-table flow: every datagram the table
// hands over is answered without holding the table's task. Close reports the flow's end
// to the close handler, once, after the answers under way. It holds the
// flow weakly: the flow holds it.
class DNSHijacker final : public common::network::UDPHandlerEx {
 public:
  DNSHijacker(std::shared_ptr<adapter::DNSRouter> router, adapter::LoggerPtr logger,
              std::shared_ptr<adapter::PacketConn> conn, runtime::Context ctx, adapter::InboundContext metadata,
              common::network::CloseHandler on_close, std::shared_ptr<DNSHijackLimits> limits = nullptr);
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
  const std::shared_ptr<DNSHijackLimits> limits_;
  const std::shared_ptr<dns::AnswerLimit> answer_limit_;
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
                             const adapter::InboundContext& metadata,
                             const std::shared_ptr<DNSHijackLimits>& limits = nullptr);

}  // namespace velkor::route
