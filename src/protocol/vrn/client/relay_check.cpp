// The relay check: an echo probe through a relay route to the relay's echo
// service (UDP: up to three probes 300 ms apart; TCP: one), timed from the
// send of the probe that was answered.
#include <sys/random.h>

#include <cstring>

#include "common/exceptions/exceptions.h"
#include "data/records.h"
#include "echo/vrn/packet.h"
#include "protocol/vrn/client/client.h"
#include "runtime/task.h"
#include "protocol/vrn/flow/flow.h"

namespace velkor::protocol::vrn::client {

using flow::FlowOf;

namespace ex = common::exceptions;
namespace echo = velkor::echo::vrn;

namespace {

constexpr runtime::Duration kResendEvery = std::chrono::milliseconds(300);
constexpr size_t kUDPAnswerBuffer = 2048;

// Fills the id from the kernel's random source, looping because getrandom may return fewer bytes
// than asked or be interrupted by a signal. Any other failure is returned, so an id is never
// partly filled.
Result<UUID> newV4() {
  UUID id;
  size_t got = 0;
  while (got < id.bytes.size()) {
    ssize_t n = getrandom(id.bytes.data() + got, id.bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ex::Errno(errno);
    }
    got += static_cast<size_t>(n);
  }
  // Sets the version and variant bits of a version 4 UUID: a random 0xff becomes 0x4f here and
  // 0xbf in byte 8.
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

const Error& errNoAnswer() {
  static const Error e = ex::New("relay service did not answer");
  return e;
}

// Waits for whichever comes first: an answer, a read error or the end of the context. An ended
// context is reported as no answer, while other read errors keep their cause.
Result<runtime::Duration> awaitRelayCheck(const runtime::Context& ctx, relayCheckSent& sent,
                                          runtime::Chan<uint32_t>& answers, runtime::Chan<Error>& errors) {
  std::optional<uint32_t> seq;
  std::optional<Error> err;
  runtime::RecvCase<uint32_t> a(answers, seq);
  runtime::RecvCase<Error> e(errors, err);
  runtime::SignalCase done(ctx.Done());
  int which = runtime::Select({&a, &e, &done});
  if (which == 0 && seq) return sent.since(*seq);
  if (which == 1 && err) {
    // The socket's deadline is the context's: its time-out may come first.
    auto deadline = ctx.Deadline();
    bool ended = ctx.Err() || (ex::IsTimeout(*err) && deadline && runtime::SystemClock().Now() >= *deadline);
    if (ended) return errNoAnswer();
    return ex::Cause(*err, "relay check");
  }
  return errNoAnswer();
}

}  // namespace

// Stamps are written by the sending side, which may be the resend task, while the caller reads
// them in since. The bound keeps seq to the three probes, 0 to 2.
void relayCheckSent::mark(uint32_t seq) {
  if (seq > 2) return;
  at[seq].store(clock->Now().time_since_epoch().count());
}

// With probe 0 sent at 0 ms and probe 1 at 300 ms, an answer to probe 1 at 350 ms gives 50 ms, not
// 350.
runtime::Duration relayCheckSent::since(uint32_t seq) const {
  if (seq > 2) return {};
  return runtime::Duration(clock->Now().time_since_epoch().count() - at[seq].load());
}

// Builds a context for a single probe flow, dials the route's entry, starts a reader task and
// sends the probe, then waits in awaitRelayCheck. Failures before that wait are returned at once,
// and a route without hops or a usable last address fails before anything is dialed.
Result<runtime::Duration> CheckRelay(const runtime::Context& ctx, const RelayCheckDial& dial,
                                     const data::NodeRoute* route, uint16_t service_port, bool tcp,
                                     Ref<data::CredentialsPayload> credentials) {
  if (route == nullptr || route->hops_size() == 0) return ex::New("no path");
  // The probe is aimed at the last hop, on the echo port; service_port only goes into the
  // context's ServerVersion.
  Socksaddr target =
      common::metadata::ParseSocksaddrHostPort(route->hops()[route->hops_size() - 1].ip(), kRelayEchoPort);
  if (!target.IsIP() && !target.IsFqdn()) return ex::New("no relay address");

  auto probe_ctx = std::make_shared<InboundContext>();
  probe_ctx->Network = tcp ? "tcp" : "udp";
  probe_ctx->Destination = target;
  auto id = newV4();
  if (!id.Ok()) return id.Err();
  probe_ctx->ConnectionID = *id;
  probe_ctx->Credentials = std::move(credentials);
  auto version = std::make_shared<data::ServerVersion>();
  version->set_port(service_port);
  probe_ctx->ServerVersion = version;
  // The context must be filled in by now, since both the entry and the hops are worked out with
  // it.
  Socksaddr entry = relayEntry(*route, probe_ctx.get());
  std::vector<Socksaddr> hops = relayHops(route, probe_ctx.get());

  auto dialed = dial(tcp ? "tcp" : "udp", entry);
  if (!dialed.Ok()) return dialed.Err();
  std::shared_ptr<network::Conn> conn = *dialed;
  runtime::Clock& clock = runtime::ClockFrom(ctx);
  // Socket deadlines are on the system clock; a context on another clock
  // ends the connection only through its end.
  if (auto d = ctx.Deadline(); d && &clock == &runtime::SystemClock()) (void)conn->SetDeadline(*d);
  // Moving the deadline to now makes a read blocked in the reader task return once the context
  // ends.
  auto stop = runtime::AfterFunc(ctx, [conn] { (void)conn->SetDeadline(runtime::SystemClock().Now()); });
  auto over = std::make_shared<runtime::Signal>();
  // The resend task reads the context's clock, which may not outlive this
  // call: it is joined once the check is over (after the cleanup below).
  runtime::Task resends;
  // Declared after resends, so it is destroyed first: over fires before the resend task is joined,
  // and the join does not have to wait for the remaining ticks. Closing the connection also ends
  // the reader task, which is not joined and therefore holds its own references.
  struct Cleanup {
    std::shared_ptr<network::Conn> c;
    std::function<bool()> stop;
    std::shared_ptr<runtime::Signal> over;
    ~Cleanup() {
      stop();
      over->Fire();
      (void)c->Close();
    }
  } cleanup{conn, stop, over};

  uint32_t probe_id = echo::GenerateUniquePacketID();
  // All probes share one id and differ in seq, so an answer can be matched to the check by id and
  // to its send time by seq.
  auto probe = [probe_id](uint32_t seq) { return echo::CreateVRNPacketWithIDs(echo::kTypeProbe, probe_id, seq, {}, {}); };
  auto sent = std::make_shared<relayCheckSent>();
  sent->clock = &clock;
  // The reader sends a single value, an answer or an error, and then ends. It fits in the channel,
  // so the reader never depends on the caller still waiting.
  auto answers = std::make_shared<runtime::Chan<uint32_t>>(3);
  auto errors = std::make_shared<runtime::Chan<Error>>(1);
  UUID conn_id = probe_ctx->ConnectionID;

  if (tcp) {
    std::vector<uint8_t> p0 = probe(0);
    // The extra room is for the two length bytes and the probe, 42 bytes for a probe of 40, so
    // that authentication and probe leave in one write. writeEchoFrame cuts off what does not fit.
    auto block = wire::relayTCPAuth(hops, FlowOf(*probe_ctx), 2 + p0.size());
    if (!block.Ok()) return block.Err();
    writeEchoFrame(**block, p0);
    sent->mark(0);
    if (Error e = wire::writeAll(*conn, (*block)->Bytes())) return e;
    runtime::Go(
        [conn, answers, errors, probe_id] {
          for (;;) {
            auto frame = readEchoFrame(*conn);
            if (!frame.Ok()) {
              Error e = frame.Err();
              (void)errors->TrySend(e);
              return;
            }
            // Frames that do not answer this probe are skipped and reading goes on.
            if (auto seq = echoAnswer(*frame, probe_id)) {
              uint32_t s = *seq;
              (void)answers->TrySend(s);
              return;
            }
          }
        },
        {"vrn-check-read", runtime::kSmallStack});
  } else {
    // The same flow gives the key here and the packets below; the reader passes it to
    // relayCheckDownlink as the session id that answers are checked against.
    auto key = wire::downlinkKey(FlowOf(*probe_ctx));
    if (!key.Ok()) return key.Err();
    runtime::Go(
        [conn, answers, errors, probe_id, conn_id, key = *key] {
          std::vector<uint8_t> buf(kUDPAnswerBuffer);
          for (;;) {
            io::IoResult r = conn->Read(buf);
            if (r.err) {
              Error e = r.err;
              (void)errors->TrySend(e);
              return;
            }
            if (auto seq = relayCheckDownlink(std::span<const uint8_t>(buf.data(), r.n), probe_id, conn_id, key)) {
              uint32_t s = *seq;
              (void)answers->TrySend(s);
              return;
            }
          }
        },
        {"vrn-check-read", runtime::kSmallStack});
    auto send = [conn, probe_ctx, hops, target, sent, probe](uint32_t seq) -> Error {
      auto packet = wire::buildRelayPacket(FlowOf(*probe_ctx), "udp", target, hops, common::uuid::NewV6(), probe(seq));
      if (!packet.Ok()) return packet.Err();
      // Stamped after the packet is built, so building is not timed, and before the write, so an
      // answer cannot arrive ahead of its stamp.
      sent->mark(seq);
      return conn->Write(*packet).err;
    };
    // Both resends are timed from probe 0, armed before it leaves.
    runtime::MonoTime t0 = clock.Now();
    // Shared with the timer callbacks, so a callback that runs late still finds its signal.
    auto ticks = std::make_shared<std::array<runtime::Signal, 2>>();
    std::array<runtime::TimerId, 2> timers{};
    for (int i = 0; i < 2; i++)
      timers[i] = clock.Schedule(t0 + kResendEvery * (i + 1), [ticks, i] { (*ticks)[i].Fire(); });
    auto cancelTimers = [&clock, timers] {
      for (auto t : timers) clock.Cancel(t);
    };
    // The resend task, which otherwise cancels the timers, does not exist yet, so this path must
    // do it.
    if (Error e = send(0)) {
      cancelTimers();
      return e;
    }
    resends = runtime::Task::Spawn(
        [ctx, send, ticks, over, cancelTimers] {
          // Probe 1 waits for the tick at 300 ms and probe 2 for the one at 600 ms. A failed
          // resend only stops further ones and is not reported, as an earlier probe may still be
          // answered.
          for (uint32_t s = 1; s <= 2; s++) {
            runtime::SignalCase a((*ticks)[s - 1]), b(ctx.Done()), c(*over);
            if (runtime::Select({&a, &b, &c}) != 0 || send(s)) break;
          }
          cancelTimers();
        },
        {"vrn-check-send", runtime::kSmallStack});
  }
  return awaitRelayCheck(ctx, *sent, *answers, *errors);
}

const CheckRelayFunc checkRelayHook = &CheckRelay;

}  // namespace velkor::protocol::vrn::client
