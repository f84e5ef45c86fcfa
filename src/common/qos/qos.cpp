/*
 * Marks a socket's outgoing packets with a DSCP value through IP_TOS or IPV6_TCLASS and puts the
 * old values back on release. MarkSocketDSCP gets the process-wide Handle from Subsystem, reaches
 * the descriptor through the connection's Control call, records it as a flow and then sets the
 * value. The release function it returns removes the flow, and QosConn runs such a function once
 * before closing its connection. Flows are guarded by the handle's mu_, load state and test
 * failures by the mutex in Process.
 */
#include "common/qos/qos.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "common/exceptions/exceptions.h"

namespace velkor::common::qos {

namespace {

// Returns -1 on failure and leaves errno for the caller. A saved option that is negative therefore
// means there is nothing to restore.
int GetInt(int fd, int level, int name) {
  int v = 0;
  socklen_t len = sizeof(v);
  if (getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

Error SetInt(int fd, int level, int name, int v) {
  if (setsockopt(fd, level, name, &v, sizeof(v)) != 0) return exceptions::Errno(errno);
  return Error();
}

// The created flag says that a load was tried, not that it worked; a failure is kept in lasting
// and returned to later callers without another try.
struct Process {
  std::mutex mu;
  bool created = false;
  std::unique_ptr<Handle> handle;
  std::vector<std::unique_ptr<Handle>> retired;  // dropped by tests, kept for late releases
  Error lasting;
  Error fail_load;  // for tests
  Error fail_set;   // for tests
  std::atomic<uint64_t> loads{0};
};

Process& P() {
  static Process p;
  return p;
}

// Copies the error under the lock. SetFlow calls this before it takes mu_, so the two locks are
// not nested.
Error FailSet() {
  std::lock_guard lock(P().mu);
  return P().fail_set;
}

}  // namespace

Result<FlowID> Handle::AddSocketToFlow(int fd, int traffic_type, uint32_t flags) {
  if (traffic_type < 0 || traffic_type > kTrafficTypeVoice || (flags & ~kNonAdaptiveFlow) != 0)
    return exceptions::Errno(EINVAL);
  // The family decides which options are saved here and later set and restored.
  int family = GetInt(fd, SOL_SOCKET, SO_DOMAIN);
  if (family < 0) return exceptions::Errno(errno);
  if (family != AF_INET && family != AF_INET6) return exceptions::Errno(EAFNOSUPPORT);
  Flow f;
  f.fd = fd;
  f.family = family;
  f.old_tos = GetInt(fd, IPPROTO_IP, IP_TOS);
  if (family == AF_INET6) f.old_tclass = GetInt(fd, IPPROTO_IPV6, IPV6_TCLASS);
  std::lock_guard lock(mu_);
  FlowID id = next_++;
  flows_[id] = f;
  return id;
}

Error Handle::SetFlow(FlowID flow, int operation, uint32_t size, const uint32_t* value, uint32_t flags) {
  // DSCP is a six-bit field, hence the limit of 63.
  if (operation != kSetOutgoingDSCPValue || size != sizeof(uint32_t) || value == nullptr || flags != 0 ||
      *value > 63)
    return exceptions::Errno(EINVAL);
  if (Error e = FailSet()) return e;
  Flow f;
  {
    std::lock_guard lock(mu_);
    auto it = flows_.find(flow);
    if (it == flows_.end()) return exceptions::Errno(ENOENT);
    // Copied out so that the socket calls below run without mu_.
    f = it->second;
  }
  // DSCP fills the upper six bits of the byte and the two ECN bits below become zero: 46 turns
  // into 184.
  int tos = static_cast<int>(*value << 2);
  if (f.family == AF_INET6) {
    if (Error e = SetInt(f.fd, IPPROTO_IPV6, IPV6_TCLASS, tos)) return e;
    // Mapped IPv4 traffic of a dual-stack socket takes IP_TOS; a pure IPv6
    // socket may refuse it.
    (void)SetInt(f.fd, IPPROTO_IP, IP_TOS, tos);
    return Error();
  }
  return SetInt(f.fd, IPPROTO_IP, IP_TOS, tos);
}

Error Handle::RemoveSocketFromFlow(int fd, FlowID flow, uint32_t flags) {
  if (flags != 0) return exceptions::Errno(EINVAL);
  Flow f;
  {
    std::lock_guard lock(mu_);
    auto it = flows_.find(flow);
    if (it == flows_.end() || it->second.fd != fd) return exceptions::Errno(ENOENT);
    f = it->second;
    // Erased before the options are restored, so a second release gets ENOENT and cannot touch a
    // descriptor number that may have been reused.
    flows_.erase(it);
  }
  Error err;
  if (f.old_tclass >= 0) err = SetInt(fd, IPPROTO_IPV6, IPV6_TCLASS, f.old_tclass);
  if (f.old_tos >= 0) {
    Error e = SetInt(fd, IPPROTO_IP, IP_TOS, f.old_tos);
    // On an IPv6 socket a refused IP_TOS is ignored, matching SetFlow, where it is optional too.
    if (e && f.family == AF_INET) err = e;
  }
  return err;
}

size_t Handle::Flows() const {
  std::lock_guard lock(mu_);
  return flows_.size();
}

Result<Handle*> Subsystem() {
  auto& p = P();
  // Held across the load, so callers racing for the first use share one attempt and one handle.
  std::lock_guard lock(p.mu);
  if (!p.created) {
    p.created = true;
    p.loads.fetch_add(1);
    if (p.fail_load) {
      p.lasting = p.fail_load;
    } else {
      p.handle = std::make_unique<Handle>();
    }
  }
  if (p.lasting) return p.lasting;
  return p.handle.get();
}

void FailLoadForTesting(Error err) {
  auto& p = P();
  std::lock_guard lock(p.mu);
  p.fail_load = std::move(err);
  // Makes the next Subsystem call load again: it fails with err, or builds a new handle if err is
  // empty.
  p.created = false;
  p.lasting = Error();
  // The old handle stays alive: releases made from it may still run.
  if (p.handle) p.retired.push_back(std::move(p.handle));
}

void FailSetForTesting(Error err) {
  std::lock_guard lock(P().mu);
  P().fail_set = std::move(err);
}

uint64_t LoadsForTesting() { return P().loads.load(); }

// An error with a null release leaves nothing to undo. If only SetFlow fails, the flow is already
// recorded, so the error comes with a release that the caller still has to run.
Marked MarkSocketDSCP(Object* conn, uint32_t dscp) {
  auto handle = Subsystem();
  if (!handle.Ok()) return {nullptr, handle.Err()};
  Handle* h = handle.Value();
  auto* with = Cast<network::WithSyscallConn>(conn);
  if (with == nullptr) return {nullptr, exceptions::New("no socket under the leg")};
  auto raw = with->SyscallConn();
  if (!raw.Ok()) return {nullptr, raw.Err()};
  int fd = -1;
  FlowID flow = 0;
  Error added;
  Error ctl = raw.Value()->Control([&](int s) {
    fd = s;
    auto r = h->AddSocketToFlow(s, kTrafficTypeVoice, kNonAdaptiveFlow);
    if (!r.Ok()) {
      // The lambda's own failure travels out through added, separate from an error of Control
      // itself.
      added = exceptions::Cause(r.Err(), "QOSAddSocketToFlow");
      return;
    }
    flow = r.Value();
  });
  if (ctl) return {nullptr, ctl};
  if (added) return {nullptr, added};
  // Keeps the bare descriptor number, so it has to run while the socket is still open.
  std::function<void()> release = [h, fd, flow] { (void)h->RemoveSocketFromFlow(fd, flow, 0); };
  uint32_t value = dscp;
  if (Error e = h->SetFlow(flow, kSetOutgoingDSCPValue, sizeof(value), &value, 0))
    return {release, exceptions::Cause(e, "QOSSetFlow DSCP")};
  return {release, Error()};
}

QosConn::QosConn(std::shared_ptr<network::Conn> conn, std::function<void()> release)
    : conn_(std::move(conn)), release_(std::move(release)) {}

Error QosConn::ReadBuffer(network::Buffer& buffer) {
  if (auto* r = dynamic_cast<network::ExtendedReader*>(conn_.get())) return r->ReadBuffer(buffer);
  io::IoResult r = conn_->Read(buffer.FreeBytes());
  // Extends the length over what was read, 10 held plus 5 new giving 15, before the error is
  // returned, so bytes that arrive along with an error are kept.
  buffer.Truncate(buffer.Len() + r.n);
  return r.err;
}

Error QosConn::WriteBuffer(network::BufferPtr buffer) {
  if (auto* w = dynamic_cast<network::ExtendedWriter*>(conn_.get())) return w->WriteBuffer(std::move(buffer));
  Error err = conn_->Write(buffer->Bytes()).err;
  // On this path the buffer was not handed on, so it is released here whether or not the write
  // succeeded.
  buffer.Release();
  return err;
}

Error QosConn::Close() {
  // The old marking is restored while the descriptor is still valid. Repeated calls skip this step
  // but still reach the inner Close.
  std::call_once(once_, [this] {
    if (release_) release_();
  });
  return conn_->Close();
}

}  // namespace velkor::common::qos
