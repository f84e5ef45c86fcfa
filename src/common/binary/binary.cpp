/*
 * Implements the two byte orders as stateless classes behind one interface. Integers are built and
 * split with shifts, so the result does not depend on the machine's own order or on the alignment
 * of the pointer. The caller must supply enough bytes for the width, since no length is passed.
 */
#include "common/binary/binary.h"

namespace velkor::common::binary {

namespace {

class Big final : public ByteOrder {
 public:
  void PutUint16(uint8_t* b, uint16_t v) const override {
    b[0] = v >> 8;
    b[1] = v;
  }
  void PutUint32(uint8_t* b, uint32_t v) const override {
    // The shift falls 24, 16, 8, 0 and the store keeps the low eight bits, so 0x01020304 becomes
    // 1, 2, 3, 4.
    for (int i = 0; i < 4; i++) b[i] = v >> (24 - 8 * i);
  }
  void PutUint64(uint8_t* b, uint64_t v) const override {
    for (int i = 0; i < 8; i++) b[i] = v >> (56 - 8 * i);
  }
  uint16_t Uint16(const uint8_t* b) const override { return uint16_t(b[0] << 8 | b[1]); }
  uint32_t Uint32(const uint8_t* b) const override {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = v << 8 | b[i];
    return v;
  }
  uint64_t Uint64(const uint8_t* b) const override {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | b[i];
    return v;
  }
  std::string String() const override { return "BigEndian"; }
};

class Little final : public ByteOrder {
 public:
  void PutUint16(uint8_t* b, uint16_t v) const override {
    b[0] = v;
    b[1] = v >> 8;
  }
  void PutUint32(uint8_t* b, uint32_t v) const override {
    for (int i = 0; i < 4; i++) b[i] = v >> (8 * i);
  }
  void PutUint64(uint8_t* b, uint64_t v) const override {
    for (int i = 0; i < 8; i++) b[i] = v >> (8 * i);
  }
  uint16_t Uint16(const uint8_t* b) const override { return uint16_t(b[1] << 8 | b[0]); }
  uint32_t Uint32(const uint8_t* b) const override {
    uint32_t v = 0;
    // Starts at the highest address so that b[0] is added last and ends up lowest: 4, 3, 2, 1
    // reads as 0x01020304.
    for (int i = 3; i >= 0; i--) v = v << 8 | b[i];
    return v;
  }
  uint64_t Uint64(const uint8_t* b) const override {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | b[i];
    return v;
  }
  std::string String() const override { return "LittleEndian"; }
};

}  // namespace

const ByteOrder& BigEndian() {
  // Built on the first call, so it can also be used while other static objects are being
  // initialized.
  static const Big order;
  return order;
}

const ByteOrder& LittleEndian() {
  static const Little order;
  return order;
}

}  // namespace velkor::common::binary
