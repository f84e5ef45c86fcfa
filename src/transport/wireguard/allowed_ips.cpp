/*
 * Walks addresses bit by bit, most significant first, so a node's depth is its prefix length and
 * the path from the root spells the prefix. Insert creates the path, Lookup follows it while
 * remembering the last peer passed, and removal and listing recurse over subtrees. The nodes own
 * their children but hold peers as raw pointers, so a peer's entries have to be removed before the
 * peer is destroyed.
 */
#include "transport/wireguard/allowed_ips.h"

namespace velkor::transport::wireguard {

namespace netip = common::netip;

namespace {
// Bit 0 is the top bit of the first byte; i = 10 reads byte 1 shifted right by 5.
int Bit(const uint8_t* ip, int i) { return (ip[i / 8] >> (7 - i % 8)) & 1; }
}  // namespace

AllowedIPs::AllowedIPs() : root4_(std::make_unique<Node>()), root6_(std::make_unique<Node>()) {}
AllowedIPs::~AllowedIPs() = default;

void AllowedIPs::Insert(const netip::Prefix& prefix, Peer* peer) {
  if (!prefix.IsValid()) return;
  netip::Prefix p = prefix.Masked();
  netip::Addr addr = p.GetAddr();
  auto bytes = addr.AsSlice();  // a view into addr
  Node* n = addr.Is4() ? root4_.get() : root6_.get();
  for (int i = 0; i < p.Bits(); i++) {
    auto& next = n->child[Bit(bytes.data(), i)];
    if (!next) next = std::make_unique<Node>();
    n = next.get();
  }
  // A /0 prefix skips the loop, so its peer lands on the root and becomes the fallback for the
  // whole family.
  n->peer = peer;
}

// Works bottom-up and returns true when the subtree holds no peer any more; the caller, which owns
// the pointer, then frees it. A node without a peer stays while a descendant still has one.
bool AllowedIPs::Prune(std::unique_ptr<Node>& node, Peer* peer) {
  if (!node) return true;
  if (node->peer == peer) node->peer = nullptr;
  bool empty0 = Prune(node->child[0], peer);
  bool empty1 = Prune(node->child[1], peer);
  if (empty0) node->child[0].reset();
  if (empty1) node->child[1].reset();
  return empty0 && empty1 && node->peer == nullptr;
}

void AllowedIPs::RemoveByPeer(Peer* peer) {
  // The roots stay: only their subtrees are pruned.
  for (auto* root : {&root4_, &root6_}) {
    Node* r = root->get();
    if (r->peer == peer) r->peer = nullptr;
    for (auto& c : r->child)
      if (Prune(c, peer)) c.reset();
  }
}

void AllowedIPs::Clear() {
  root4_ = std::make_unique<Node>();
  root6_ = std::make_unique<Node>();
}

Peer* AllowedIPs::Lookup(const uint8_t* ip, size_t len) const {
  // Any other length selects no trie, so the loop is skipped and the result is null.
  const Node* n = len == 4 ? root4_.get() : len == 16 ? root6_.get() : nullptr;
  Peer* best = nullptr;
  int bits = static_cast<int>(len * 8);
  for (int i = 0; n; i++) {
    // Read before the length check so that a /32 or /128 entry at full depth still counts; the
    // break then keeps Bit from reading past the address.
    if (n->peer) best = n->peer;
    if (i == bits) break;
    n = n->child[Bit(ip, i)].get();
  }
  return best;
}

Peer* AllowedIPs::Lookup(const netip::Addr& ip) const {
  netip::Addr a = ip.Unmap();
  auto s = a.AsSlice();
  return Lookup(s.data(), s.size());
}

void AllowedIPs::Collect(const Node* node, Peer* peer, std::array<uint8_t, 16>& bits, int depth, bool v4,
                         std::vector<netip::Prefix>& out) {
  if (!node) return;
  if (node->peer == peer) {
    netip::Addr a = v4 ? netip::Addr::From4({bits[0], bits[1], bits[2], bits[3]}) : netip::Addr::From16(bits);
    out.emplace_back(a, depth);
  }
  for (int b = 0; b < 2; b++) {
    if (!node->child[b]) continue;
    // Depth 10 sets 0x20 in byte 1. Clearing it after the recursion leaves the bits below each
    // node's depth zero, so sibling paths don't mix.
    if (b) bits[depth / 8] |= uint8_t(0x80 >> (depth % 8));
    Collect(node->child[b].get(), peer, bits, depth + 1, v4, out);
    if (b) bits[depth / 8] &= uint8_t(~(0x80 >> (depth % 8)));
  }
}

std::vector<netip::Prefix> AllowedIPs::EntriesForPeer(Peer* peer) const {
  std::vector<netip::Prefix> out;
  std::array<uint8_t, 16> bits{};
  Collect(root4_.get(), peer, bits, 0, true, out);
  bits.fill(0);
  Collect(root6_.get(), peer, bits, 0, false, out);
  return out;
}

}  // namespace velkor::transport::wireguard
