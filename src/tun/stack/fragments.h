// IP fragment reassembly, without I/O: each call takes `now`; stale
// datagrams are dropped when a later fragment arrives (NextDeadline tells an
// owner with a timer when). Overlapping fragments drop the whole datagram
// (RFC 5722), and limits bound the memory held for incomplete datagrams.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <vector>

#include "runtime/clock.h"
#include "tun/internal/gtcpip/address.h"

namespace velkor::tun::stack {

using internal::gtcpip::Address;

class Reassembler {
 public:
  struct Limits {
    size_t max_datagrams = 64;
    size_t max_bytes = 4 << 20;
    runtime::Duration timeout = std::chrono::seconds(30);
  };
  struct Key {
    Address src, dst;
    uint32_t id = 0;
    uint8_t proto = 0;  // IPv4 protocol; 0 for IPv6 (the id is per pair)
    bool operator==(const Key&) const = default;
  };
  struct Datagram {
    std::vector<uint8_t> data;
    uint8_t first_proto = 0;  // next header given by the first fragment
  };
  enum class Outcome { kPending, kComplete, kDropped, kMalformed };

  Reassembler() = default;
  explicit Reassembler(Limits l) : limits_(l) {}

  // offset and length in bytes; more: the more-fragments flag; proto: the
  // next header this fragment carries (kept from the first fragment).
  Outcome Process(runtime::MonoTime now, const Key& key, uint32_t offset, bool more,
                  std::span<const uint8_t> bytes, uint8_t proto, Datagram* out);
  std::optional<runtime::MonoTime> NextDeadline() const;
  // Drops the datagrams whose time is up; returns the next deadline.
  std::optional<runtime::MonoTime> Expire(runtime::MonoTime now);
  size_t Pending() const { return pending_.size(); }
  size_t Bytes() const { return bytes_; }
  uint64_t Dropped() const { return dropped_; }

 private:
  struct Piece {
    uint32_t off;
    std::vector<uint8_t> b;
  };
  struct Entry {
    Key key;
    runtime::MonoTime deadline;
    std::vector<Piece> pieces;  // sorted by offset, never overlapping
    std::optional<uint32_t> total;
    size_t bytes = 0;
    uint8_t first_proto = 0;
  };
  using Iter = std::list<Entry>::iterator;
  void Drop(Iter it);

  Limits limits_;
  std::list<Entry> pending_;  // oldest first, so deadlines ascend
  size_t bytes_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace velkor::tun::stack
