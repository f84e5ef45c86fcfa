/*
 * Makes version 4, 5 and 6 UUIDs and converts them to text and back. Random bits come from a block
 * held per thread, while version 6 timestamps pass through one atomic value shared by the whole
 * process, so threads draw random bytes independently yet get distinct timestamps. Version 5 ids
 * depend on their input alone.
 */
#include "common/uuid/uuid.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/exceptions/exceptions.h"

namespace velkor::common::uuid {

namespace {

// 100 ns ticks between 1582-10-15 and 1970-01-01.
constexpr uint64_t kGregorianOffset = 0x01B21DD213814000ULL;

// Kernel random bytes taken a block at a time per thread, so an id costs no
// system call and no lock (pipe datagrams each carry one). The block is made
// on a thread's first id: threads that make none carry none of it.
constexpr size_t kRandomBlock = 4096;

struct RandomBlock {
  std::array<uint8_t, kRandomBlock> bytes;
  // Bytes already handed out; starting at the full size makes the first draw refill.
  size_t used = kRandomBlock;

  void Refill() {
    size_t done = 0;
    // getrandom may return fewer bytes than asked, so each pass goes on from where the last one
    // stopped.
    while (done < bytes.size()) {
      ssize_t got = getrandom(bytes.data() + done, bytes.size() - done, 0);
      if (got <= 0) continue;  // EINTR; the pool never runs dry once seeded
      done += static_cast<size_t>(got);
    }
    used = 0;
  }
};

thread_local std::unique_ptr<RandomBlock> random_block;

// Each byte is handed out once; spent bytes are not left in the block.
void RandomBytes(uint8_t* out, size_t n) {
  if (!random_block) random_block = std::make_unique<RandomBlock>();
  RandomBlock& b = *random_block;
  // A remainder too small for the draw is dropped, not joined to the next block: with 8 bytes
  // left, a 16-byte draw refills first. This needs n to be at most 4096.
  if (kRandomBlock - b.used < n) b.Refill();
  std::memcpy(out, b.bytes.data() + b.used, n);
  std::memset(b.bytes.data() + b.used, 0, n);
  b.used += n;
}

std::atomic<uint64_t> last_ticks{0};

// Returns a tick above those returned before: with 1000 stored, a clock at 990 or 1000 gives 1001
// and one at 2000 gives 2000. A failed exchange loads the current value into prev, so the next
// pass works from that.
uint64_t NextTicks(uint64_t now) {
  uint64_t prev = last_ticks.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t next = now > prev ? now : prev + 1;
    if (last_ticks.compare_exchange_weak(prev, next, std::memory_order_relaxed)) return next;
  }
}

}  // namespace

UUID NewV4() {
  UUID u;
  RandomBytes(u.bytes.data(), u.bytes.size());
  // The version replaces the high four bits, so 0xAB becomes 0x4B; byte 8 likewise gets the
  // variant bits 10 on top.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

UUID NewV5(const UUID& ns, std::string_view name) {
  // The namespace is hashed as its 16 raw bytes, not as text; the id then takes the first 16 of
  // SHA-1's 20 bytes.
  std::string input(reinterpret_cast<const char*>(ns.bytes.data()), ns.bytes.size());
  input.append(name);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  UUID u;
  std::memcpy(u.bytes.data(), digest, u.bytes.size());
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x50);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

bool UUID::IsZero() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xf]);
  }
  return out;
}

UUID NewV6(runtime::Clock& clock) {
  auto since_epoch = clock.Wall().time_since_epoch();
  auto ticks = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100);
  uint64_t ts = NextTicks((ticks + kGregorianOffset) & 0x0FFFFFFFFFFFFFFFULL);
  UUID id;
  // time_high (32 bits), time_mid (16), version 6 + time_low (12).
  uint64_t high = ts >> 12;
  // For example, tick 0x123456789ABCDEF gives an id that starts 12345678-9abc-6def.
  for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<uint8_t>(high >> (40 - 8 * i));
  id.bytes[6] = static_cast<uint8_t>(0x60 | ((ts >> 8) & 0x0f));
  id.bytes[7] = static_cast<uint8_t>(ts);
  // This fills byte 8 as well, so the variant bits have to be set afterwards.
  RandomBytes(id.bytes.data() + 8, 8);
  id.bytes[8] = static_cast<uint8_t>(0x80 | (id.bytes[8] & 0x3f));  // RFC 4122 variant
  return id;
}

UUID NewV6() { return NewV6(runtime::SystemClock()); }

// Joins the pieces NewV6 split, without checking the version. The result can be ahead of the clock
// where NextTicks had to step past an earlier id.
runtime::WallTime TimeOfV6(const UUID& id) {
  uint64_t high = 0;
  for (int i = 0; i < 6; ++i) high = high << 8 | id.bytes[i];
  const uint64_t ts = high << 12 | uint64_t(id.bytes[6] & 0x0f) << 8 | id.bytes[7];
  const int64_t ticks = int64_t(ts) - int64_t(kGregorianOffset);
  return runtime::WallTime(std::chrono::nanoseconds(ticks * 100));
}

Result<UUID> Parse(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  UUID out;
  // With 32 digits and 4 hyphens assured, the indexing below stays in range.
  if (text.size() != 36) return exceptions::New("invalid UUID: ", text);
  size_t pos = 0;
  for (size_t i = 0; i < out.bytes.size(); i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (text[pos] != '-') return exceptions::New("invalid UUID: ", text);
      pos++;
    }
    int hi = nibble(text[pos]);
    int lo = nibble(text[pos + 1]);
    if (hi < 0 || lo < 0) return exceptions::New("invalid UUID: ", text);
    out.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return out;
}

}  // namespace velkor::common::uuid
