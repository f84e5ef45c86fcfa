// Counters of one stack. Relaxed atomics: figures for humans and tests.
#pragma once

#include <atomic>
#include <cstdint>

namespace velkor::tun::stack {

class Counter {
 public:
  void Increment(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

struct IPStats {
  Counter PacketsReceived;
  Counter MalformedPacketsReceived;
  Counter InvalidDestinationAddressesReceived;
  Counter InvalidSourceAddressesReceived;
  Counter UnknownProtocolReceived;
  Counter OptionsSkipped;
  Counter FragmentsReceived;
  Counter MalformedFragmentsReceived;
  Counter FragmentsReassembled;
  Counter FragmentsDropped;  // timed out, over the limits, or overlapping
  Counter PacketsDelivered;
  Counter PacketsSent;
  Counter FragmentsSent;
  Counter OutgoingPacketErrors;
};

struct UDPStats {
  Counter PacketsReceived;
  Counter MalformedPacketsReceived;
  Counter ChecksumErrors;
  Counter UnknownPortErrors;
  Counter PacketsSent;
  Counter PacketSendErrors;
};

struct ICMPStats {
  Counter EchoRequestReceived;
  Counter EchoReplySent;
  Counter DstUnreachableSent;
  Counter MalformedReceived;
  Counter OtherReceived;
  Counter SendErrors;
};

struct Stats {
  IPStats IP;  // IPv4 and IPv6 together
  UDPStats UDP;
  ICMPStats ICMPv4;
  ICMPStats ICMPv6;
  Counter DroppedPackets;  // received while closed, or for a missing protocol
};

}  // namespace velkor::tun::stack
