// Private: the byte-level writer and reader under the message codec.
//
// Packer writes into caller storage, or only counts when it has none (that
// is how Len and Truncate measure, so a measured length is always the packed
// one). Its compression table maps the text of each name suffix written so
// far to its offset; lookups compare text exactly, so letter case survives.
//
// Reader walks bytes with a moving limit: record data is read against the
// record's own end, names may follow pointers to strictly earlier offsets
// only (every jump goes backwards, so no loop can form).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "dns/message/message.h"

namespace velkor::dns::message::internal {

template <class... Args>
Error Fail(const Args&... args) {
  return common::exceptions::New("dns: ", args...);
}

// A presentation name turned into wire labels.
struct WireName {
  uint8_t wire[256];
  size_t len = 0;      // wire bytes including the final 0
  int labels = 0;
  uint16_t text_pos[128];  // where label i starts in the text
  uint8_t wire_pos[128];   // where label i starts in wire
};
Error ParseName(std::string_view name, WireName& out);
// The presentation text of parsed labels, with our escapes.
std::string NameText(const WireName& wn);

// Appends the presentation text of one label's bytes.
void AppendLabelText(std::string& out, const uint8_t* p, size_t n);
// Appends a character-string (TXT, alpn) with quotes-safe escapes.
void AppendEscapedString(std::string& out, std::string_view s, bool escape_comma = false);

class Packer {
 public:
  // buf == nullptr counts only.
  Packer(uint8_t* buf, size_t cap, bool compress) : buf_(buf), cap_(cap), compress_(compress) {}

  size_t Off() const { return off_; }
  bool Overflow() const { return overflow_; }

  void Put8(uint8_t v) {
    if (Room(1)) buf_[off_] = v;
    off_ += 1;
  }
  void Put16(uint16_t v) {
    if (Room(2)) {
      buf_[off_] = uint8_t(v >> 8);
      buf_[off_ + 1] = uint8_t(v);
    }
    off_ += 2;
  }
  void Put32(uint32_t v) {
    if (Room(4)) {
      buf_[off_] = uint8_t(v >> 24);
      buf_[off_ + 1] = uint8_t(v >> 16);
      buf_[off_ + 2] = uint8_t(v >> 8);
      buf_[off_ + 3] = uint8_t(v);
    }
    off_ += 4;
  }
  void PutBytes(const uint8_t* p, size_t n);
  void Patch16(size_t at, uint16_t v) {
    if (buf_ && at + 2 <= cap_ && !overflow_) {
      buf_[at] = uint8_t(v >> 8);
      buf_[at + 1] = uint8_t(v);
    }
  }
  // Writes a name; `compressible` says whether it may end in a pointer (it
  // is offered as a target either way when `target` is set).
  Error PutName(std::string_view name, bool compressible, bool target = true);

 private:
  bool Room(size_t n) {
    if (buf_ == nullptr) return false;
    if (off_ + n > cap_) {
      overflow_ = true;
      return false;
    }
    return !overflow_;
  }
  int Find(std::string_view suffix) const;
  void Add(std::string_view suffix, size_t offset);

  struct Entry {
    const char* text = nullptr;
    uint16_t len = 0;
    uint16_t offset = 0;
  };
  uint8_t* buf_;
  size_t cap_;
  size_t off_ = 0;
  bool compress_;
  bool overflow_ = false;
  std::vector<Entry> table_;  // open addressing, power-of-two size
  size_t used_ = 0;
};

class Reader {
 public:
  Reader(const uint8_t* msg, size_t len) : msg_(msg), len_(len), end_(len) {}

  size_t Off() const { return off_; }
  size_t End() const { return end_; }
  void SetEnd(size_t end) { end_ = end; }
  size_t Left() const { return end_ - off_; }
  bool SawPointer() const { return saw_pointer_; }
  bool SawDataPointer() const { return saw_data_pointer_; }
  // Names read from now on are record data (for SawDataPointer).
  void InData(bool on) { in_data_ = on; }

  Error U8(uint8_t& v);
  Error U16(uint16_t& v);
  Error U32(uint32_t& v);
  Error Take(size_t n, const uint8_t*& p);
  Error Name(std::string& out);

 private:
  const uint8_t* msg_;
  size_t len_;
  size_t end_;
  size_t off_ = 0;
  bool saw_pointer_ = false;
  bool saw_data_pointer_ = false;
  bool in_data_ = false;
};

Error PackRRInto(Packer& p, const RR& rr, bool compress_data, int ext_rcode);
Error UnpackRRFrom(Reader& r, RR& rr);

}  // namespace velkor::dns::message::internal
