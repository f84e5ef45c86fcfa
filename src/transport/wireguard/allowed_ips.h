// The allowed-IP table: a binary trie per family from prefixes to peers.
// Lookup gives the peer of the longest matching prefix; one prefix belongs
// to one peer (inserting it again moves it). Not locked: the device guards
// it with its peer lock.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "common/netip/addr.h"

namespace velkor::transport::wireguard {

class Peer;

class AllowedIPs {
 public:
  AllowedIPs();
  ~AllowedIPs();
  AllowedIPs(const AllowedIPs&) = delete;
  AllowedIPs& operator=(const AllowedIPs&) = delete;

  void Insert(const common::netip::Prefix& prefix, Peer* peer);
  void RemoveByPeer(Peer* peer);
  void Clear();
  // The peer for an address given as 4 or 16 bytes; null when none.
  Peer* Lookup(const uint8_t* ip, size_t len) const;
  Peer* Lookup(const common::netip::Addr& ip) const;
  // The prefixes of one peer, IPv4 first, each family in trie order.
  std::vector<common::netip::Prefix> EntriesForPeer(Peer* peer) const;

 private:
  struct Node {
    std::array<std::unique_ptr<Node>, 2> child;
    Peer* peer = nullptr;
  };
  static bool Prune(std::unique_ptr<Node>& node, Peer* peer);
  static void Collect(const Node* node, Peer* peer, std::array<uint8_t, 16>& bits, int depth, bool v4,
                      std::vector<common::netip::Prefix>& out);

  std::unique_ptr<Node> root4_, root6_;
};

}  // namespace velkor::transport::wireguard
