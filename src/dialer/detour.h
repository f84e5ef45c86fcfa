// Dialer selection: a dialer that goes out through another outbound (a
// detour) or the default dialer, wrapped in the resolving dialer when the
// destinations may be domain names.
#pragma once

#include <memory>
#include <string>

#include "adapter/adapter.h"
#include "common/network/dialer.h"
#include "option/shared.h"
#include "runtime/context.h"

namespace velkor::dialer {

struct DialerSetup {
  runtime::Context Context;
  option::DialerOptions Options;
  bool ResolveDestination = false;
  bool ForDNSTransport = false;
  bool ResolveThroughDetour = false;
  bool RequireResolver = false;
  bool LegacyDNSDetour = false;
  // The direct outbound's default dialer guards loopback (GuardLoopback).
  bool DirectOutboundDialer = false;
};

Result<std::shared_ptr<common::network::Dialer>> NewWithOptions(const DialerSetup& setup);

// A dialer that wraps another: wrapped dialers unwrap one level at a time.
class DialerWithUpstream {
 public:
  virtual ~DialerWithUpstream() = default;
  virtual std::shared_ptr<common::network::Dialer> Upstream() const = 0;
};

// An outbound that can say it is a direct dialer without settings of its own.
class DirectDialer {
 public:
  virtual ~DirectDialer() = default;
  virtual bool IsEmpty() const = 0;
};

// Dials through the outbound of a tag. The outbound is looked up on every
// dial: outbounds are replaced and removed by tag while the engine runs.
class DetourDialer final : public common::network::Dialer, public DialerWithUpstream {
 public:
  DetourDialer(std::shared_ptr<adapter::OutboundManager> manager, std::string detour, bool legacy_dns_dialer);

  Result<std::shared_ptr<common::network::Conn>> DialContext(const runtime::Context& ctx, std::string_view network,
                                                     const common::metadata::Socksaddr& destination) override;
  Result<std::shared_ptr<common::network::DatagramConn>> ListenPacket(const runtime::Context& ctx,
                                                              const common::metadata::Socksaddr& destination) override;
  // The outbound the tag names now, or why there is none.
  Result<std::shared_ptr<adapter::Outbound>> Dialer() const;
  // The outbound the tag names now; null when none.
  std::shared_ptr<common::network::Dialer> Upstream() const override;

 private:
  std::shared_ptr<adapter::OutboundManager> manager_;
  const std::string detour_;
  const bool legacy_dns_dialer_;
};

// The detour's lookup error when dialer is or wraps a DetourDialer.
Error InitializeDetour(common::network::Dialer* dialer);

}  // namespace velkor::dialer
