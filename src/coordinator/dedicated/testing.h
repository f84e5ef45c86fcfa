// Keys made by `wg genkey`, `wg pubkey` and `wg genpsk`, and a config built from them.
#pragma once

#include <string>

namespace velkor::coordinator::dedicated::testing {

inline constexpr const char* kPrivateKey = "MBbmaL685SmMrRW1v7xz9PWS/RIDjHBqdzwA5Dq7u58=";
inline constexpr const char* kPublicKey = "SMVtgfco/6mksKLFG9i7UJ2/1zdXqK8RaS7ZjkjsShM=";
inline constexpr const char* kPeerPrivateKey = "0DUP8QVl4+1xGdCXVcLIKkgMdEMwr+SCTL33ip225JD=";
inline constexpr const char* kPeerPublicKey = "UbMco2T25/78US665CNNQCmzBldZ9kOUcHh6XzHLpDY=";
inline constexpr const char* kPresharedKey = "YbSY2AFHP+KI6oec1O8RDSbwzD8TehPjgDeMSiZTCtY=";

// Each extra lands in its own section: extra_interface goes in before the [Peer] header,
// extra_peer after the AllowedIPs line. An extra line brings its own newline, as "MTU = 1420\n"
// does.
inline std::string Config(const std::string& endpoint = "198.51.100.7:51820", const std::string& extra_peer = "",
                          const std::string& extra_interface = "") {
  // Of the keys above, the text holds the private key and the peer's public key; a preshared key
  // has to come in through extra_peer.
  return std::string("[Interface]\nPrivateKey = ") + kPrivateKey + "\nAddress = 10.66.66.2/32\n" + extra_interface +
         "\n[Peer]\nPublicKey = " + kPeerPublicKey + "\nEndpoint = " + endpoint + "\nAllowedIPs = 0.0.0.0/0\n" +
         extra_peer;
}

}  // namespace velkor::coordinator::dedicated::testing
