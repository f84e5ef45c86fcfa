#include "protocol/vrn/client/packet_id.h"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>

namespace velkor::protocol::vrn::client {

namespace {

// 100 ns ticks between 1582-10-15 and 1970-01-01.
constexpr uint64_t kIdGregorianOffset = 0x01B21DD213814000ULL;
constexpr size_t kIdRandomBlock = 4096;

std::atomic<uint64_t> lastIdTicks{0};

uint64_t nextIdTicks(uint64_t now) {
  uint64_t prev = lastIdTicks.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t next = now > prev ? now : prev + 1;
    if (lastIdTicks.compare_exchange_weak(prev, next, std::memory_order_relaxed)) return next;
  }
}

// Bytes are handed out once and the block is refilled whole when spent.
struct idRandomBlock {
  std::array<uint8_t, kIdRandomBlock> bytes;
  size_t used = kIdRandomBlock;

  void take(uint8_t* out, size_t n) {
    if (kIdRandomBlock - used < n) refill();
    std::memcpy(out, bytes.data() + used, n);
    // Spent bytes are not left behind for a later reader of the thread's memory.
    std::memset(bytes.data() + used, 0, n);
    used += n;
  }

  void refill() {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t got = getrandom(bytes.data() + done, bytes.size() - done, 0);
      if (got <= 0) continue;  // EINTR; the pool never runs dry once seeded
      done += static_cast<size_t>(got);
    }
    used = 0;
  }
};

thread_local idRandomBlock idRandom;

}  // namespace

common::uuid::UUID newPacketId(runtime::Clock& clock) {
  auto since_epoch = clock.Wall().time_since_epoch();
  auto ticks = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100);
  uint64_t ts = nextIdTicks((ticks + kIdGregorianOffset) & 0x0FFFFFFFFFFFFFFFULL);
  common::uuid::UUID id;
  // time_high (32 bits), time_mid (16), version 6 + time_low (12).
  uint64_t high = ts >> 12;
  for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<uint8_t>(high >> (40 - 8 * i));
  id.bytes[6] = static_cast<uint8_t>(0x60 | ((ts >> 8) & 0x0f));
  id.bytes[7] = static_cast<uint8_t>(ts);
  idRandom.take(id.bytes.data() + 8, 8);
  id.bytes[8] = static_cast<uint8_t>(0x80 | (id.bytes[8] & 0x3f));  // RFC 4122 variant
  return id;
}

}  // namespace velkor::protocol::vrn::client
