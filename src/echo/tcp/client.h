// The TCP echo probe client: probes and answers are frames (2-byte
// big-endian length, then the bytes) on one kept connection per address.
// mu_ guards only the cache; each connection's own mutex is held for one
// whole exchange, so probes to one address queue and probes to different
// addresses run in parallel.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "echo/probe/probe.h"

namespace velkor::echo::tcp {

namespace netip = common::netip;
namespace vrn = echo::vrn;

constexpr size_t kMaxProbeFrame = 65535;
constexpr size_t kMaxAnswerFrame = 4096;

class Client final : public probe::Pinger {
 public:
  explicit Client(runtime::Duration timeout) : Timeout(timeout) {}
  Client(runtime::Duration timeout, probe::Binding binding) : Timeout(timeout), binding_(std::move(binding)) {}
  ~Client() override { (void)Close(); }

  // The next frame on the connection is the answer; it is not matched
  // against the probe (one probe is outstanding per connection).
  Result<probe::Reply> Ping(const netip::Addr& dest, const std::vector<vrn::ChainInfo>& chain, uint32_t packet_id,
                            uint32_t seq, vrn::ConstBytes data, int port) override;
  // Closes every cached connection; the client stays usable.
  Error Close() override;

  size_t CachedConnections();

  runtime::Duration Timeout;

 private:
  struct ConnEntry {
    std::shared_ptr<common::socket::StreamConn> conn;
    std::mutex mu;  // held for one exchange
  };
  Result<std::shared_ptr<ConnEntry>> GetConn(const netip::Addr& dest, int port, const std::string& key);
  Error ResetConn(const netip::Addr& dest, int port, const std::string& key);

  probe::Binding binding_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ConnEntry>> conns_;  // guarded by mu_
};

// The framing, over any stream.
Error WriteFrame(common::io::Writer& w, vrn::ConstBytes payload);
Result<std::vector<uint8_t>> ReadFrame(common::io::Reader& r);

inline std::unique_ptr<Client> NewClient(runtime::Duration timeout) { return std::make_unique<Client>(timeout); }
inline std::unique_ptr<Client> NewClientWithInterface(runtime::Duration timeout,
                                                      std::shared_ptr<common::control::InterfaceFinder> finder,
                                                      std::string name, int index) {
  return std::make_unique<Client>(timeout, probe::Binding{std::move(finder), std::move(name), index});
}

}  // namespace velkor::echo::tcp
