/*
 * Sends a probe and reads its answer as length-prefixed frames over a cached TCP stream. Ping gets
 * the connection from GetConn, which looks it up or dials it, then takes that entry's mutex,
 * writes the packet with WriteFrame and reads one frame with ReadFrame. When the exchange fails it
 * calls ResetConn, which drops the cached entry and dials a replacement, so a broken stream is not
 * used for the next probe. The cache mutex is never held while dialling.
 */
#include "echo/tcp/client.h"

#include "common/exceptions/exceptions.h"

namespace velkor::echo::tcp {

namespace exceptions = common::exceptions;

Error WriteFrame(common::io::Writer& w, vrn::ConstBytes payload) {
  // The length field has two bytes; a longer payload would lose its upper bits in the casts below.
  // Nothing has been written when this fails.
  if (payload.size() > kMaxProbeFrame) return exceptions::New("frame too large");
  // One write of length and probe, as a flushed buffered writer would make.
  std::vector<uint8_t> frame(2 + payload.size());
  // High byte first: 300 bytes give 1 and 44, as 300 = 1 * 256 + 44.
  frame[0] = static_cast<uint8_t>(payload.size() >> 8);
  frame[1] = static_cast<uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), frame.begin() + 2);
  return common::io::WriteAll(w, frame).err;
}

Result<std::vector<uint8_t>> ReadFrame(common::io::Reader& r) {
  uint8_t len[2];
  if (auto got = common::io::ReadFull(r, common::io::Bytes(len, 2)); got.err) return got.err;
  const size_t n = static_cast<size_t>(len[0]) << 8 | len[1];
  // Checked before the body is allocated or read. The body stays in the stream, so the next read
  // would not start at a frame; Ping replaces the connection for that reason.
  if (n == 0 || n > kMaxAnswerFrame) return exceptions::New("invalid len");
  std::vector<uint8_t> out(n);
  if (auto got = common::io::ReadFull(r, out); got.err) return got.err;
  return out;
}

Result<std::shared_ptr<Client::ConnEntry>> Client::GetConn(const netip::Addr& dest, int port, const std::string& key) {
  {
    std::lock_guard lock(mu_);
    if (auto it = conns_.find(key); it != conns_.end()) return it->second;
  }
  // Dialled without mu_, so a slow connect does not hold up other addresses. Two tasks can
  // therefore dial the same key, which is why the cache is looked up again below.
  auto conn = probe::DialStream(dest, port, Timeout, binding_);
  if (!conn.Ok()) return conn.Err();
  auto entry = std::make_shared<ConnEntry>();
  entry->conn = *conn;
  std::lock_guard lock(mu_);
  if (auto it = conns_.find(key); it != conns_.end()) {
    (void)entry->conn->Close();  // another task cached one meanwhile
    return it->second;
  }
  conns_[key] = entry;
  return entry;
}

Error Client::ResetConn(const netip::Addr& dest, int port, const std::string& key) {
  std::shared_ptr<ConnEntry> old;
  {
    std::lock_guard lock(mu_);
    if (auto it = conns_.find(key); it != conns_.end()) {
      old = it->second;
      conns_.erase(it);
    }
  }
  // Closed after mu_ is released; old is null when the key was not cached.
  if (old) (void)old->conn->Close();
  auto fresh = GetConn(dest, port, key);
  return fresh.Ok() ? Error() : fresh.Err();
}

Result<probe::Reply> Client::Ping(const netip::Addr& dest, const std::vector<vrn::ChainInfo>& chain,
                                  uint32_t packet_id, uint32_t seq, vrn::ConstBytes data, int port) {
  if (port == 0) port = probe::kDefaultPort;
  // Built after the default port is filled in, so port 0 and the default port share one
  // connection.
  const std::string key = probe::HostPort(dest, port);
  auto entry = GetConn(dest, port, key);
  if (!entry.Ok()) return entry.Err();
  // This reference keeps the entry, and the mutex locked below, alive after ResetConn has erased
  // it from the map.
  std::shared_ptr<ConnEntry> e = *entry;
  Error failure;
  probe::Reply reply;
  {
    std::lock_guard lock(e->mu);
    (void)e->conn->SetDeadline(std::chrono::steady_clock::now() + Timeout);
    const auto pkt = vrn::CreateVRNPacketWithIDs(vrn::kTypeProbe, packet_id, seq, chain, data);
    // Started after the dial, the wait for the mutex and the packet's building, so rtt covers just
    // the write and the whole answer.
    const auto start = std::chrono::steady_clock::now();
    failure = WriteFrame(*e->conn, pkt);
    if (!failure) {
      auto frame = ReadFrame(*e->conn);
      if (frame.Ok()) {
        reply.rtt = std::chrono::steady_clock::now() - start;
        reply.bytes = std::move(*frame);
      } else {
        failure = frame.Err();
      }
    }
    if (failure) {
      (void)ResetConn(dest, port, key);  // a failed probe can take up to twice the time-out
      return failure;
    }
  }
  return reply;
}

Error Client::Close() {
  std::map<std::string, std::shared_ptr<ConnEntry>> all;
  {
    std::lock_guard lock(mu_);
    // Emptying the map under the lock lets the closes run without it; a later Ping finds no entry
    // and dials.
    all.swap(conns_);
  }
  Error first;
  for (auto& [key, e] : all) {
    Error err = e->conn->Close();
    // A failed close does not stop the others; the first error is the one reported.
    if (err && !first) first = err;
  }
  return first;
}

size_t Client::CachedConnections() {
  std::lock_guard lock(mu_);
  return conns_.size();
}

}  // namespace velkor::echo::tcp
