#include "protocol/vrn/server/metered_conn.h"

#include <algorithm>
#include <cstring>

#include "common/buf/buffer.h"
#include "common/exceptions/exceptions.h"

namespace velkor::protocol::vrn::server {

namespace {

std::shared_ptr<usageCounters> recordOf(const UUID& user, const userTable& users, usageMeter& meter) {
  if (auto u = users.GetUser(user)) return u->usage ? u->usage : meter.counters(user);
  return meter.outsiderCounters(user);
}

}  // namespace

const Error& ErrNotRelayStream() {
  static const Error e = common::exceptions::New("edge stream is not relay traffic");
  return e;
}

io::IoResult meteredConn::Read(io::Bytes p) {
  if (taken_ < ahead_.size()) {
    const size_t n = std::min(p.size(), ahead_.size() - taken_);
    std::memcpy(p.data(), ahead_.data() + taken_, n);
    taken_ += n;
    if (counters_) counters_->relayUp += n;
    if (taken_ == ahead_.size()) {
      std::vector<uint8_t>().swap(ahead_);
      taken_ = 0;
    }
    return {n, {}};
  }
  auto r = r_ ? r_->Read(p) : conn_->Read(p);
  if (r.n > 0 && counters_) counters_->relayUp += r.n;
  return r;
}

io::IoResult meteredConn::Write(io::ConstBytes p) {
  auto r = conn_->Write(p);
  if (r.n > 0 && counters_) counters_->relayDown += r.n;
  return r;
}

Error meteredConn::CloseWrite() {
  if (auto* w = common::Cast<network::WriteCloser>(conn_.get())) return w->CloseWrite();
  return {};
}

network::Unwrapped<io::Reader> meteredConn::UnwrapReader() {
  if (r_ || taken_ < ahead_.size()) return {this, {}};
  std::vector<network::CountFunc> counters;
  if (counters_) counters.push_back([c = counters_](int64_t n) { c->relayUp += uint64_t(n); });
  return {conn_.get(), std::move(counters)};
}

network::Unwrapped<io::Writer> meteredConn::UnwrapWriter() {
  std::vector<network::CountFunc> counters;
  if (counters_) counters.push_back([c = counters_](int64_t n) { c->relayDown += uint64_t(n); });
  return {conn_.get(), std::move(counters)};
}

network::BufferPtr meteredConn::ReadCached() {
  if (r_ || taken_ >= ahead_.size()) return {};
  const size_t n = ahead_.size() - taken_;
  auto b = common::buf::NewSize(n);
  (void)b->Write({ahead_.data() + taken_, n});
  if (counters_) counters_->relayUp += n;
  std::vector<uint8_t>().swap(ahead_);
  taken_ = 0;
  return b;
}

edgeMeteredConn::edgeMeteredConn(std::shared_ptr<network::Conn> conn, const userTable& users, usageMeter& meter,
                                 std::shared_ptr<usageCounters> counters, std::vector<uint8_t> head, size_t up)
    : forwardingConn(std::move(conn)), users_(users), meter_(meter), head_(std::move(head)), head_len_(head_.size()),
      decided_(true), counters_(std::move(counters)) {
  if (counters_) counters_->edgeUp += up;
}

Error edgeMeteredConn::decide() {
  // Bounded: every round adds at least one byte to a head of 512. The
  // stream's reads hold read_mu_, so head_ is the reader's alone; mu_ is
  // taken only around the shared fields, never across a read.
  for (;;) {
    auto got = edgeTCPUser({head_.data(), head_len_}, users_);
    if (got.verdict == edgeVerdict::kNamed) {
      auto record = recordOf(got.user, users_, meter_);
      std::lock_guard lock(mu_);
      decided_ = true;
      counters_ = std::move(record);
      if (counters_) {
        counters_->edgeUp += pending_up_;
        counters_->edgeDown += pending_down_;
      }
      pending_up_ = pending_down_ = 0;
      return {};
    }
    if (got.verdict != edgeVerdict::kUndecided) {
      {
        std::lock_guard lock(mu_);
        decided_ = true;
        refused_ = true;
      }
      (void)conn_->Close();
      return ErrNotRelayStream();
    }
    auto r = conn_->Read({head_.data() + head_len_, head_.size() - head_len_});
    head_len_ += r.n;
    {
      std::lock_guard lock(mu_);
      pending_up_ += r.n;
    }
    if (r.err) return r.err;
  }
}

io::IoResult edgeMeteredConn::Read(io::Bytes p) {
  std::lock_guard reading(read_mu_);
  bool decided, refused;
  {
    std::lock_guard lock(mu_);
    decided = decided_;
    refused = refused_;
  }
  if (refused) return {0, ErrNotRelayStream()};
  if (!decided) {
    if (Error err = decide()) return {0, err};
  }
  if (head_sent_ < head_len_) {
    size_t n = std::min(p.size(), head_len_ - head_sent_);
    std::memcpy(p.data(), head_.data() + head_sent_, n);
    head_sent_ += n;
    return {n, Error()};
  }
  auto r = conn_->Read(p);
  if (r.n > 0) {
    if (auto c = counters()) c->edgeUp += r.n;
  }
  return r;
}

io::IoResult edgeMeteredConn::Write(io::ConstBytes p) {
  auto r = conn_->Write(p);
  if (r.n == 0) return r;
  std::lock_guard lock(mu_);
  if (!decided_) {
    pending_down_ += r.n;
  } else if (counters_) {
    counters_->edgeDown += r.n;
  }
  return r;
}

Error edgeMeteredConn::CloseWrite() {
  if (auto* w = common::Cast<network::WriteCloser>(conn_.get())) return w->CloseWrite();
  return {};
}

std::shared_ptr<usageCounters> edgeMeteredConn::counters() {
  std::lock_guard lock(mu_);
  return counters_;
}

edgeDatagram edgeUDPForward(std::span<const uint8_t> rest, size_t datagram_len, const userTable& users,
                            usageMeter& meter) {
  auto got = edgeUDPUser(rest, users);
  if (got.verdict != edgeVerdict::kNamed) return {};
  edgeDatagram out{true, recordOf(got.user, users, meter)};
  if (out.counters) out.counters->edgeUp += datagram_len;
  return out;
}

}  // namespace velkor::protocol::vrn::server
