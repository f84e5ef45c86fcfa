// Connections through a SOCKS server: CONNECT in SOCKS 4, 4a or 5, and UDP
// through a SOCKS 5 association. A Client holds no mutable state.
#pragma once

#include <memory>
#include <string>

#include "common/network/dialer.h"
#include "common/socks/socks4/socks4.h"
#include "common/socks/socks5/socks5.h"

namespace velkor::common::socks {

enum class Version : uint8_t { kSocks4 = 0, kSocks4A = 1, kSocks5 = 2 };

// "4", "4a", "5"; "unknown" for anything else.
std::string VersionString(Version v);
// "unknown socks version: " and the text for anything but "4", "4a", "5".
Result<Version> ParseVersion(std::string_view text);

class Client final : public network::Dialer {
 public:
  Client(std::shared_ptr<network::Dialer> dialer, metadata::Socksaddr server, Version version, std::string username,
         std::string password)
      : dialer_(std::move(dialer)),
        server_(std::move(server)),
        version_(version),
        username_(std::move(username)),
        password_(std::move(password)) {}

  // "tcp…" and "udp…" only; UDP needs SOCKS 5.
  Result<std::shared_ptr<network::Conn>> DialContext(const runtime::Context& ctx, std::string_view network,
                                                     const metadata::Socksaddr& destination) override;
  // An AssociatePacketConn; closing it closes the control connection too.
  Result<std::shared_ptr<network::DatagramConn>> ListenPacket(const runtime::Context& ctx,
                                                              const metadata::Socksaddr& destination) override;
  // The control connection after the first BIND reply.
  Result<std::shared_ptr<network::Conn>> BindContext(const runtime::Context& ctx,
                                                     const metadata::Socksaddr& destination);

 private:
  Result<std::shared_ptr<network::Conn>> Dial(const runtime::Context& ctx, std::string_view network,
                                              const metadata::Socksaddr& destination);

  const std::shared_ptr<network::Dialer> dialer_;
  const metadata::Socksaddr server_;
  const Version version_;
  const std::string username_;
  const std::string password_;
};

std::shared_ptr<Client> NewClient(std::shared_ptr<network::Dialer> dialer, metadata::Socksaddr server, Version version,
                                  std::string username, std::string password);

Result<socks4::Response> ClientHandshake4(network::Conn& conn, uint8_t command,
                                          const metadata::Socksaddr& destination, const std::string& username);
Result<socks5::Response> ClientHandshake5(network::Conn& conn, uint8_t command,
                                          const metadata::Socksaddr& destination, const std::string& username,
                                          const std::string& password);

}  // namespace velkor::common::socks
