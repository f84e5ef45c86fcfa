/*
 * Opens connections through a SOCKS server, which is itself reached through another dialer. Dial
 * does the work for DialContext and ListenPacket: it opens a TCP connection, runs the handshake of
 * the configured version, then returns that same connection for CONNECT or joins it to a relay
 * socket for UDP. BindContext dials and shakes hands by itself. The handshake functions leave the
 * connection open when they fail, so the method that dialed it has to close it.
 */
#include "common/socks/client.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/exceptions/exceptions.h"
#include "common/network/network.h"
#include "common/socket/socket.h"
#include "common/socks/association.h"

namespace velkor::common::socks {

namespace {

using exceptions::New;
using metadata::Socksaddr;

// The system resolver, for plain SOCKS 4: the first IPv4 address, else the first.
Result<netip::Addr> ResolveTCP(const std::string& name) {
  addrinfo hints{};
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return New("lookup ", name, ": ", std::string(gai_strerror(rc)));
  netip::Addr first, first4;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    netip::Addr a = socket::ToSocksaddr(socket::Address(ai->ai_addr, ai->ai_addrlen)).Addr;
    if (!a.IsValid()) continue;
    if (!first.IsValid()) first = a;
    // The loop goes on after the first hit because an IPv4 address may come later: for a list of
    // IPv6, IPv4, IPv4, first holds the first entry, first4 the second, and first4 is returned.
    if (a.Is4() && !first4.IsValid()) first4 = a;
  }
  freeaddrinfo(res);
  if (first4.IsValid()) return first4;
  if (first.IsValid()) return first;
  return New("lookup ", name, ": no such host");
}

// What a UDP ASSOCIATE request names instead of the destination.
Socksaddr AssociateAddress(const Socksaddr& destination) {
  const netip::Addr& a = destination.Addr;
  // Private addresses pass this test; they are told apart afterwards with IsPrivate.
  auto global = [](const netip::Addr& x) {
    return x.IsValid() && !x.IsUnspecified() && !x.IsLoopback() && !x.IsMulticast() && !x.IsLinkLocalUnicast() &&
           !x.IsLinkLocalMulticast() && !(x.Is4() && x == netip::Addr::V4(255, 255, 255, 255));
  };
  if (destination.IsIP() && global(a)) {
    if (a.Is4()) return {a.IsPrivate() ? netip::Addr::IPv6Loopback() : netip::Addr::IPv4Unspecified(), 0, ""};
    return {a.IsPrivate() ? netip::Addr::V4(127, 0, 0, 1) : netip::Addr::IPv6Unspecified(), 0, ""};
  }
  // Names and the special addresses rejected by the test end here. As in the branches above, the
  // port is 0 and the name empty.
  return {netip::Addr::IPv6Unspecified(), 0, ""};
}

}  // namespace

std::string VersionString(Version v) {
  switch (v) {
    case Version::kSocks4:
      return "4";
    case Version::kSocks4A:
      return "4a";
    case Version::kSocks5:
      return "5";
  }
  // Reached only by a value outside the enum, since the switch has no default.
  return "unknown";
}

// The match is exact, so "4A" or "5 " is an error.
Result<Version> ParseVersion(std::string_view text) {
  if (text == "4") return Version::kSocks4;
  if (text == "4a") return Version::kSocks4A;
  if (text == "5") return Version::kSocks5;
  return New("unknown socks version: ", std::string(text));
}

std::shared_ptr<Client> NewClient(std::shared_ptr<network::Dialer> dialer, metadata::Socksaddr server, Version version,
                                  std::string username, std::string password) {
  return std::make_shared<Client>(std::move(dialer), std::move(server), version, std::move(username),
                                  std::move(password));
}

// One request and one reply. Any reply code but "granted" becomes an error that carries the code,
// so a caller with a good result need not check it again.
Result<socks4::Response> ClientHandshake4(network::Conn& conn, uint8_t command, const Socksaddr& destination,
                                          const std::string& username) {
  if (Error err = socks4::WriteRequest(conn, {command, destination, username})) return err;
  Result<socks4::Response> resp = socks4::ReadResponse(conn);
  if (!resp.Ok()) return resp.Err();
  if (resp->ReplyCode != socks4::kReplyCodeGranted) {
    return New("socks4: request rejected, code= ", static_cast<int>(resp->ReplyCode));
  }
  return resp;
}

// Up to three exchanges, each of which must finish before the next: the method, the credentials if
// the server picks that method, then the request itself.
Result<socks5::Response> ClientHandshake5(network::Conn& conn, uint8_t command, const Socksaddr& destination,
                                          const std::string& username, const std::string& password) {
  // Just one method is offered, and an empty user name decides which; a password without a user
  // name does not lead to the password method.
  uint8_t method = username.empty() ? socks5::kAuthTypeNotRequired : socks5::kAuthTypeUsernamePassword;
  if (Error err = socks5::WriteAuthRequest(conn, {method})) return err;
  Result<uint8_t> chosen = socks5::ReadAuthResponse(conn);
  if (!chosen.Ok()) return chosen.Err();
  if (*chosen == socks5::kAuthTypeUsernamePassword) {
    if (Error err = socks5::WriteUsernamePasswordAuthRequest(conn, {username, password})) return err;
    Result<uint8_t> status = socks5::ReadUsernamePasswordAuthResponse(conn);
    if (!status.Ok()) return status.Err();
    if (*status != socks5::kAuthStatusSuccess) return New("socks5: incorrect user name or password");
  } else if (*chosen != socks5::kAuthTypeNotRequired) {
    // A server that accepts none of the offered methods also ends here, before any request is
    // sent.
    return New("socks5: unsupported auth method: ", static_cast<int>(*chosen));
  }
  // For UDP the server is not told the real destination at this point: each datagram names its own
  // in its header.
  Socksaddr target = command == socks5::kCommandUDPAssociate ? AssociateAddress(destination) : destination;
  if (Error err = socks5::WriteRequest(conn, {command, target})) return err;
  Result<socks5::Response> resp = socks5::ReadResponse(conn);
  if (!resp.Ok()) return resp.Err();
  if (resp->ReplyCode != socks5::kReplyCodeSuccess) {
    return New("socks5: request rejected, code=", static_cast<int>(resp->ReplyCode));
  }
  return resp;
}

Result<std::shared_ptr<network::Conn>> Client::Dial(const runtime::Context& ctx, std::string_view network_name,
                                                    const Socksaddr& destination) {
  std::string_view net = network::NetworkName(network_name);
  if (net != "tcp" && net != "udp") return exceptions::Extend(network::ErrUnknownNetwork(), std::string(net));
  // Checked before dialing, so a UDP request on SOCKS 4 costs no connection.
  if (net == "udp" && version_ != Version::kSocks5) return New("socks4: udp unsupported");
  // The SOCKS 5 constant serves SOCKS 4 too: UDP was refused above, so only CONNECT can reach a
  // SOCKS 4 handshake, and CONNECT is 1 in both protocols.
  uint8_t command = net == "tcp" ? socks5::kCommandConnect : socks5::kCommandUDPAssociate;
  auto dialed = dialer_->DialContext(ctx, "tcp", server_);
  if (!dialed.Ok()) return dialed.Err();
  std::shared_ptr<network::Conn> conn = std::move(*dialed);
  // Every error after this point has to go through fail, or the TCP connection to the server stays
  // open until its last owner lets go.
  auto fail = [&conn](const Error& err) -> Error {
    (void)conn->Close();
    return err;
  };
  switch (version_) {
    case Version::kSocks4:
    case Version::kSocks4A: {
      Socksaddr target = destination;
      // A plain SOCKS 4 request has room for an IPv4 address only, so a name is looked up here.
      // With 4a the name goes to the server, which resolves it.
      if (version_ == Version::kSocks4 && destination.IsFqdn() && !destination.IsIP()) {
        Result<netip::Addr> addr = ResolveTCP(destination.Fqdn);
        if (!addr.Ok()) return fail(addr.Err());
        target = {*addr, destination.Port, ""};
      }
      auto resp = ClientHandshake4(*conn, command, target, username_);
      if (!resp.Ok()) return fail(resp.Err());
      return conn;
    }
    case Version::kSocks5: {
      auto resp = ClientHandshake5(*conn, command, destination, username_, password_);
      if (!resp.Ok()) return fail(resp.Err());
      if (command == socks5::kCommandConnect) return conn;
      // The relay address is the one the server gave in its reply. The same dialer is used, so the
      // datagrams take the same way out as the control connection.
      auto relay = dialer_->DialContext(ctx, "udp", resp->Bind);
      if (!relay.Ok()) return fail(relay.Err());
      // The association takes over both connections; the server ends the relay when the TCP
      // connection closes, so that one must stay open.
      return std::shared_ptr<network::Conn>(NewAssociatePacketConn(std::move(*relay), destination, conn));
    }
  }
  return fail(exceptions::Errno(EINVAL));
}

Result<std::shared_ptr<network::Conn>> Client::DialContext(const runtime::Context& ctx, std::string_view network,
                                                           const Socksaddr& destination) {
  return Dial(ctx, network, destination);
}

Result<std::shared_ptr<network::DatagramConn>> Client::ListenPacket(const runtime::Context& ctx,
                                                                    const Socksaddr& destination) {
  auto conn = Dial(ctx, "udp", destination);
  if (!conn.Ok()) return conn.Err();
  // A successful "udp" Dial always yields an AssociatePacketConn, so the cast does not give null.
  // It must be dynamic because Conn and the packet interface are separate bases of that class.
  return std::shared_ptr<network::DatagramConn>(std::dynamic_pointer_cast<AssociatePacketConn>(*conn));
}

Result<std::shared_ptr<network::Conn>> Client::BindContext(const runtime::Context& ctx, const Socksaddr& destination) {
  auto dialed = dialer_->DialContext(ctx, "tcp", server_);
  if (!dialed.Ok()) return dialed.Err();
  std::shared_ptr<network::Conn> conn = std::move(*dialed);
  Error err;
  if (version_ == Version::kSocks5) {
    // Only the error is kept, and it is empty after a good handshake. The server sends its second
    // reply on this same connection when a peer connects.
    err = ClientHandshake5(*conn, socks5::kCommandBind, destination, username_, password_).Err();
  } else if (version_ == Version::kSocks4 || version_ == Version::kSocks4A) {
    err = ClientHandshake4(*conn, socks4::kCommandBind, destination, username_).Err();
  } else {
    err = exceptions::Errno(EINVAL);
  }
  if (err) {
    (void)conn->Close();
    return err;
  }
  return conn;
}

}  // namespace velkor::common::socks
