/*
 * Answers address lookups straight from a table's bytes, copying out just the header fields and
 * the record found. FromBytes checks the header and yields a Reader; Lookup then picks the IPv4 or
 * the IPv6 section by address family. Both searches end in ReadRecord, which turns an entry's
 * record id into a Geo. Section contents are not checked at opening, so a damaged table can open
 * and fail later in a lookup. The first IPv6 lookup decides, for a reader and its copies, between
 * binary search and the pass in file order.
 */
#include "vkgeo/reader.h"

#include <cstring>

#include "common/exceptions/exceptions.h"

namespace velkor::vkgeo {

namespace exceptions = common::exceptions;

namespace {

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// The casts come before the shifts: a byte would otherwise promote to int, and 0x80 or more
// shifted by 24 reaches the sign bit.
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t U64(const uint8_t* p) { return uint64_t(U32(p)) | uint64_t(U32(p + 4)) << 32; }

uint64_t BigEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

// True when [off, off + n) lies inside a buffer of `size` bytes.
bool Within(size_t size, uint64_t off, uint64_t n) { return off <= size && n <= size - off; }

Error ErrInvalidFile() {
  static const Error err = exceptions::New("invalid vkgeo file");
  return err;
}
Error ErrUnsupportedVersion() {
  static const Error err = exceptions::New("unsupported vkgeo version");
  return err;
}
Error ErrRecordRange() {
  static const Error err = exceptions::New("record id out of range");
  return err;
}
Error ErrInvalidAddress() {
  static const Error err = exceptions::New("invalid address");
  return err;
}

struct Mask {
  uint64_t hi, lo;
};

// Lengths above 128 keep every bit, as the scan's "first length - 64 bits
// of the low half" does.
Mask PrefixMask(unsigned bits) {
  if (bits > 128) bits = 128;
  Mask m{0, 0};
  if (bits >= 64) {
    m.hi = ~uint64_t(0);
    // 64 is set apart because shifting a 64-bit value by 64 is undefined; 0 bits skips both
    // branches for the same reason. A /96 gives ~0 << 32, the upper half of lo.
    m.lo = bits == 64 ? 0 : ~uint64_t(0) << (128 - bits);
  } else if (bits > 0) {
    m.hi = ~uint64_t(0) << (64 - bits);
  }
  return m;
}

struct Entry {
  uint64_t hi, lo;
  unsigned bits;
  uint32_t record;
};

Entry ReadEntry(const uint8_t* p) { return Entry{U64(p), U64(p + 8), p[16], U32(p + 17)}; }

bool Less(uint64_t ahi, uint64_t alo, uint64_t bhi, uint64_t blo) { return ahi < bhi || (ahi == bhi && alo < blo); }

}  // namespace

// A once_flag can be neither copied nor moved, so it sits behind a shared pointer; copies of a
// reader then share one order check.
Reader::Reader(std::span<const uint8_t> data, const vkgeo::Header& header)
    : data_(data), header_(header), v6_order_(std::make_shared<V6Order>()) {}

Result<Reader> Reader::FromBytes(std::span<const uint8_t> data) {
  if (data.size() < kHeaderSize) return exceptions::ErrUnexpectedEOF();
  const uint8_t* p = data.data();
  if (std::memcmp(p, "VKGI", 4) != 0) return ErrInvalidFile();
  vkgeo::Header h;
  std::memcpy(h.Magic.data(), p, 4);
  h.Version = U16(p + 4);
  if (h.Version != 1) return ErrUnsupportedVersion();
  h.OffStrings = U64(p + 8);
  h.OffRecords = U64(p + 16);
  h.OffV4 = U64(p + 24);
  h.OffV6 = U64(p + 32);
  h.CountStrings = U32(p + 40);
  h.CountRecords = U32(p + 44);
  // An offset equal to the size passes; a lookup there fails when the section's count does not
  // fit. OffRecords is left to ReadRecord.
  if (h.OffV4 > data.size() || h.OffV6 > data.size()) return exceptions::ErrUnexpectedEOF();
  return Reader(data, h);
}

Result<std::shared_ptr<const Geo>> Reader::Lookup(const common::netip::Addr& address) const {
  if (!address.IsValid()) return ErrInvalidAddress();
  if (address.Is4()) {
    auto b = address.As4();
    return LookupV4(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
  }
  return LookupV6(address.As16());
}

Result<std::shared_ptr<const Geo>> Reader::ReadRecord(uint32_t id) const {
  if (id >= header_.CountRecords) return ErrRecordRange();
  // The 4 skips the count at the start of the section, so id 2 begins at 4 + 2 * 10 = 24.
  uint64_t off = 4 + uint64_t(id) * kRecordSize;
  if (header_.OffRecords > data_.size() || !Within(data_.size() - header_.OffRecords, off, kRecordSize)) {
    return exceptions::ErrUnexpectedEOF();
  }
  const uint8_t* p = data_.data() + header_.OffRecords + off;
  auto geo = std::make_shared<Geo>();
  geo->Country.assign(reinterpret_cast<const char*>(p), 2);
  uint32_t lat = U32(p + 2), lon = U32(p + 6);
  std::memcpy(&geo->Latitude, &lat, 4);
  std::memcpy(&geo->Longitude, &lon, 4);
  return std::shared_ptr<const Geo>(std::move(geo));
}

Result<std::shared_ptr<const Geo>> Reader::LookupV4(uint32_t x) const {
  if (!Within(data_.size(), header_.OffV4, 4)) return exceptions::ErrUnexpectedEOF();
  const uint8_t* section = data_.data() + header_.OffV4;
  uint32_t n = U32(section);
  // Signed bounds let an empty section start with hi = -1 and skip the loop. The search relies on
  // ranges in ascending order without overlap.
  int64_t lo = 0, hi = int64_t(n) - 1;
  while (lo <= hi) {
    int64_t mid = (lo + hi) / 2;
    uint64_t off = 4 + uint64_t(mid) * kRangeSize;
    // Tested at each probe, not once for the section, so a table cut short still answers while the
    // probes stay before the cut.
    if (!Within(data_.size() - header_.OffV4, off, kRangeSize)) return exceptions::ErrUnexpectedEOF();
    const uint8_t* r = section + off;
    uint32_t first = U32(r);
    if (x < first) {
      hi = mid - 1;
    } else if (x - first < U32(r + 4)) {
      return ReadRecord(U32(r + 8));
    } else {
      lo = mid + 1;
    }
  }
  return std::shared_ptr<const Geo>();
}

Result<std::shared_ptr<const Geo>> Reader::LookupV6Linear(const std::array<uint8_t, 16>& address) const {
  if (!Within(data_.size(), header_.OffV6, 4)) return exceptions::ErrUnexpectedEOF();
  const uint8_t* section = data_.data() + header_.OffV6;
  size_t room = data_.size() - header_.OffV6;
  uint32_t n = U32(section);
  uint64_t hi = BigEndian64(address.data()), lo = BigEndian64(address.data() + 8);
  for (uint64_t k = 0; k < n; k++) {
    uint64_t off = 4 + k * kPrefixSize;
    if (!Within(room, off, kPrefixSize)) return exceptions::ErrUnexpectedEOF();
    Entry e = ReadEntry(section + off);
    Mask m = PrefixMask(e.bits);
    if ((hi & m.hi) == e.hi && (lo & m.lo) == e.lo) return ReadRecord(e.record);
  }
  return std::shared_ptr<const Geo>();
}

bool Reader::V6Searchable() const {
  std::call_once(v6_order_->once, [this] {
    size_t room = data_.size() - header_.OffV6;
    if (room < 4) return;
    uint32_t n = U32(data_.data() + header_.OffV6);
    // A section that is cut short stays with the linear pass, which can still find entries before
    // the cut. LookupV6 leans on this test and reads entries without bounds checks.
    if ((room - 4) / kPrefixSize < n) return;
    const uint8_t* p = data_.data() + header_.OffV6 + 4;
    bool have_prev = false;
    uint64_t end_hi = 0, end_lo = 0;
    for (uint32_t k = 0; k < n; k++, p += kPrefixSize) {
      Entry e = ReadEntry(p);
      Mask m = PrefixMask(e.bits);
      if ((e.hi & ~m.hi) != 0 || (e.lo & ~m.lo) != 0) return;
      // Each start must lie above the previous end. After 2001:db8::/32, 2001:db9:: may follow but
      // 2001:db8:1::/48 may not: file order would answer with the /32, the binary search with the
      // /48.
      if (have_prev && !Less(end_hi, end_lo, e.hi, e.lo)) return;
      end_hi = e.hi | ~m.hi;
      end_lo = e.lo | ~m.lo;
      have_prev = true;
    }
    v6_order_->sorted = true;
  });
  // call_once returns after the pass has finished and makes its write visible, so a plain bool is
  // enough. An early return above counts as finished too and leaves it false for good.
  return v6_order_->sorted;
}

Result<std::shared_ptr<const Geo>> Reader::LookupV6(const std::array<uint8_t, 16>& address) const {
  if (!Within(data_.size(), header_.OffV6, 4)) return exceptions::ErrUnexpectedEOF();
  if (!V6Searchable()) return LookupV6Linear(address);
  const uint8_t* section = data_.data() + header_.OffV6 + 4;
  uint32_t n = U32(section - 4);
  uint64_t hi = BigEndian64(address.data()), lo = BigEndian64(address.data() + 8);
  // The last entry that starts at or below the address is the only one
  // that can hold it.
  uint64_t count = n, first = 0;
  // Entries before first start at or below the address, those from first + count on start above
  // it. With three entries and an address inside the second, first goes 0, 2 and entry 1 is
  // tested.
  while (count > 0) {
    uint64_t step = count / 2, mid = first + step;
    const uint8_t* p = section + mid * kPrefixSize;
    if (!Less(hi, lo, U64(p), U64(p + 8))) {
      first = mid + 1;
      count -= step + 1;
    } else {
      count = step;
    }
  }
  if (first == 0) return std::shared_ptr<const Geo>();
  Entry e = ReadEntry(section + (first - 1) * kPrefixSize);
  Mask m = PrefixMask(e.bits);
  if ((hi & m.hi) == e.hi && (lo & m.lo) == e.lo) return ReadRecord(e.record);
  return std::shared_ptr<const Geo>();
}

}  // namespace velkor::vkgeo
