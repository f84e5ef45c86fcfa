// Names: presentation text <-> wire labels, compression on output, pointer
// following on input.
#include <cstring>

#include "dns/message/wire.h"

namespace velkor::dns::message {

namespace internal {

Error ParseName(std::string_view name, WireName& out) {
  out.len = 0;
  out.labels = 0;
  if (name.empty()) return Fail("empty domain name");
  if (name == ".") {
    out.wire[0] = 0;
    out.len = 1;
    return {};
  }
  size_t i = 0;
  size_t w = 0;  // wire bytes so far
  while (i < name.size()) {
    // 127 one-byte labels take 254 bytes, and the closing zero makes 255, the longest name
    // allowed.
    if (out.labels >= 127) return Fail("domain name too long: ", name);
    out.text_pos[out.labels] = uint16_t(i);
    out.wire_pos[out.labels] = uint8_t(w);
    // Leaves a gap for the length byte, which is filled in once the label has been read.
    size_t len_at = w++;
    size_t n = 0;
    bool ended = false;
    while (i < name.size()) {
      uint8_t c = uint8_t(name[i]);
      if (c == '.') {
        i++;
        ended = true;
        break;
      }
      if (c == '\\') {
        if (i + 1 >= name.size()) return Fail("bad escape in domain name: ", name);
        uint8_t d = uint8_t(name[i + 1]);
        // Three digits give one byte in decimal: \046 is a dot that belongs to the label and does
        // not end it. Fewer than three digits, or a value above 255, is an error.
        if (d >= '0' && d <= '9') {
          if (i + 3 >= name.size() || !(name[i + 2] >= '0' && name[i + 2] <= '9') ||
              !(name[i + 3] >= '0' && name[i + 3] <= '9')) {
            return Fail("bad escape in domain name: ", name);
          }
          int v = (d - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
          if (v > 255) return Fail("bad escape in domain name: ", name);
          c = uint8_t(v);
          i += 4;
        } else {
          c = d;
          i += 2;
        }
      } else {
        i++;
      }
      // Bounds the write below, and so must stay ahead of it.
      if (w >= 255) return Fail("domain name too long: ", name);
      out.wire[w++] = c;
      n++;
    }
    // Catches a leading dot and two dots in a row.
    if (n == 0) return Fail("empty label in domain name: ", name);
    if (n > 63) return Fail("label longer than 63 bytes in domain name: ", name);
    // The text ran out before an unescaped dot, so both "a" and "a\." are refused.
    if (!ended) return Fail("domain name not fully qualified: ", name);
    out.wire[len_at] = uint8_t(n);
    out.labels++;
  }
  if (w >= 255) return Fail("domain name too long: ", name);
  out.wire[w++] = 0;
  out.len = w;
  return {};
}

namespace {
inline bool Special(uint8_t c) {
  switch (c) {
    case '.': case '\\': case '"': case '(': case ')': case ';': case '@': case '$':
      return true;
    default:
      return false;
  }
}
// Writes a byte as a backslash and three decimal digits, zeros included: 7 becomes \007.
inline void AppendDDD(std::string& out, uint8_t c) {
  out += '\\';
  out += char('0' + c / 100);
  out += char('0' + c / 10 % 10);
  out += char('0' + c % 10);
}
}  // namespace

// Writes up to four characters per input byte without a bounds check, so out needs room for 4 * n.
// A space is escaped here as \032, unlike in AppendEscapedString, which keeps it.
size_t LabelText(char* out, const uint8_t* p, size_t n) {
  size_t t = 0;
  for (size_t i = 0; i < n; i++) {
    uint8_t c = p[i];
    if (c <= 0x20 || c >= 0x7f) {
      out[t++] = '\\';
      out[t++] = char('0' + c / 100);
      out[t++] = char('0' + c / 10 % 10);
      out[t++] = char('0' + c % 10);
    } else if (Special(c)) {
      out[t++] = '\\';
      out[t++] = char(c);
    } else {
      out[t++] = char(c);
    }
  }
  return t;
}

std::string NameText(const WireName& wn) {
  if (wn.labels == 0) return ".";
  std::string out;
  for (int i = 0; i < wn.labels; i++) {
    const uint8_t* label = wn.wire + wn.wire_pos[i];
    AppendLabelText(out, label + 1, label[0]);
    out += '.';
  }
  return out;
}

void AppendLabelText(std::string& out, const uint8_t* p, size_t n) {
  // Room for 256 input bytes at four characters each; n must not be larger.
  char tmp[256 * 4];
  out.append(tmp, LabelText(tmp, p, n));
}

// With escape_comma a comma comes out as two backslashes and a comma, so it still reads as data
// after one level of unescaping.
void AppendEscapedString(std::string& out, std::string_view s, bool escape_comma) {
  for (char ch : s) {
    uint8_t c = uint8_t(ch);
    if (c < 0x20 || c >= 0x7f) {
      AppendDDD(out, c);
    } else if (c == '"' || c == '\\') {
      if (escape_comma) out += "\\\\";  // inside a value list the backslash is doubled
      else out += '\\';
      out += char(c);
    } else if (escape_comma && c == ',') {
      out += "\\\\,";
    } else {
      out += char(c);
    }
  }
}

void Packer::PutBytes(const uint8_t* p, size_t n) {
  if (n == 0) return;
  if (Room(n)) std::memcpy(buf_ + off_, p, n);
  // Moves on even when nothing was copied. Measuring with a null buffer rests on this, and so do
  // correct offsets after an overflow.
  off_ += n;
}

namespace {
// 32-bit FNV-1a. It hashes the text as spelled, so names that differ in case or escaping do not
// share an entry.
inline uint32_t HashText(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ uint8_t(c)) * 16777619u;
  return h;
}
}  // namespace

// Probes slot by slot from the hash position. The table size is a power of two, so the mask works
// as a modulo, and Add keeps at least half the slots empty, so the search reaches a free one and
// ends.
int Packer::Find(std::string_view suffix) const {
  if (table_.empty()) return -1;
  size_t mask = table_.size() - 1;
  for (size_t i = HashText(suffix) & mask;; i = (i + 1) & mask) {
    const Entry& e = table_[i];
    if (e.text == nullptr) return -1;
    if (e.len == suffix.size() && std::memcmp(e.text, suffix.data(), e.len) == 0) return e.offset;
  }
}

void Packer::Add(std::string_view suffix, size_t offset) {
  if (offset >= 0x4000) return;  // a pointer cannot reach it
  // Grows before the table is more than half full: with 32 slots, the 17th entry doubles it to 64.
  // Entries are added again because their slots depend on the mask.
  if ((used_ + 1) * 2 > table_.size()) {
    std::vector<Entry> old;
    old.swap(table_);
    table_.assign(old.empty() ? 32 : old.size() * 2, Entry{});
    used_ = 0;
    for (const Entry& e : old) {
      if (e.text) Add({e.text, e.len}, e.offset);
    }
  }
  size_t mask = table_.size() - 1;
  for (size_t i = HashText(suffix) & mask;; i = (i + 1) & mask) {
    Entry& e = table_[i];
    if (e.text == nullptr) {
      // Stores a pointer to the caller's text, not a copy, so the names being packed must not move
      // or change while the packer is in use.
      e = Entry{suffix.data(), uint16_t(suffix.size()), uint16_t(offset)};
      used_++;
      return;
    }
    if (e.len == suffix.size() && std::memcmp(e.text, suffix.data(), e.len) == 0) return;  // keep the first
  }
}

// compressible says whether this name may end in a pointer, target whether later names may point
// at it.
Error Packer::PutName(std::string_view name, bool compressible, bool target) {
  WireName wn;
  if (Error err = ParseName(name, wn)) return err;
  if (!compress_ || wn.labels == 0) {
    size_t start = off_;
    PutBytes(wn.wire, wn.len);
    if (compress_ && target) {
      for (int i = 0; i < wn.labels; i++) Add(name.substr(wn.text_pos[i]), start + wn.wire_pos[i]);
    }
    return {};
  }
  int hit = -1;
  int at = wn.labels;
  if (compressible) {
    for (int i = 0; i < wn.labels; i++) {
      hit = Find(name.substr(wn.text_pos[i]));
      if (hit >= 0) {
        at = i;
        break;
      }
    }
  }
  size_t start = off_;
  if (hit >= 0) {
    PutBytes(wn.wire, wn.wire_pos[at]);
    // Add refuses offsets from 0x4000 up, so hit never touches the two marker bits.
    Put16(uint16_t(0xC000 | hit));
  } else {
    PutBytes(wn.wire, wn.len);
  }
  if (target) {
    // Suffixes from the hit onwards are in the table already, so just the labels written out here
    // are new.
    for (int i = 0; i < at; i++) Add(name.substr(wn.text_pos[i]), start + wn.wire_pos[i]);
  }
  return {};
}

Error Reader::U8(uint8_t& v) {
  if (end_ - off_ < 1) return Fail("overflow unpacking uint8");
  v = msg_[off_++];
  return {};
}

Error Reader::U16(uint16_t& v) {
  if (end_ - off_ < 2) return Fail("overflow unpacking uint16");
  v = uint16_t(msg_[off_] << 8 | msg_[off_ + 1]);
  off_ += 2;
  return {};
}

Error Reader::U32(uint32_t& v) {
  if (end_ - off_ < 4) return Fail("overflow unpacking uint32");
  v = uint32_t(msg_[off_]) << 24 | uint32_t(msg_[off_ + 1]) << 16 | uint32_t(msg_[off_ + 2]) << 8 | msg_[off_ + 3];
  off_ += 4;
  return {};
}

// Hands out a pointer into the message itself, valid as long as the caller's data is.
Error Reader::Take(size_t n, const uint8_t*& p) {
  if (end_ - off_ < n) return Fail("overflow unpacking ", n, " bytes");
  p = msg_ + off_;
  off_ += n;
  return {};
}

// Decodes a name to escaped text, following pointers, and leaves the reader just behind the name
// as it stands at the starting place. The reader's offset is of no use after an error.
Error Reader::Name(std::string& out) {
  char text[1024];  // 255 wire bytes escape to at most 4 characters each
  size_t t = 0;
  size_t wire = 0;
  size_t p = off_;
  size_t limit = end_;  // labels at the starting place stay inside the current limit
  size_t seg = off_;    // where the piece being read starts; pointers must go below it
  bool jumped = false;
  for (;;) {
    if (p >= limit) return Fail("overflow unpacking domain name");
    uint8_t c = msg_[p];
    if (c == 0) {
      p++;
      wire++;
      break;
    }
    switch (c & 0xC0) {
      case 0x00: {
        if (p + 1 + c > limit) return Fail("overflow unpacking domain name");
        wire += 1 + c;
        // The extra 1 is the closing zero still to come. This limit also keeps the text buffer
        // from overflowing.
        if (wire + 1 > 255) return Fail("domain name exceeds 255 bytes");
        t += LabelText(text + t, msg_ + p + 1, c);
        text[t++] = '.';
        p += 1 + c;
        break;
      }
      case 0xC0: {
        if (p + 2 > limit) return Fail("overflow unpacking domain name");
        size_t to = size_t(c & 0x3F) << 8 | msg_[p + 1];
        // Each jump must land below the start of the piece just read, so the positions keep
        // falling and a loop is impossible. A name at 30 may point to 12, but the piece at 12 must
        // then point below 12.
        if (to >= seg) return Fail("bad compression pointer (not backwards) at offset ", p);
        seg = to;
        // The name ends after its first pointer here; later jumps must not move the reader again.
        if (!jumped) off_ = p + 2;
        jumped = true;
        saw_pointer_ = true;
        saw_data_pointer_ |= in_data_;
        p = to;
        // The target usually lies outside the current record's data, so from here the whole
        // message bounds the read.
        limit = len_;
        break;
      }
      // The top bits 01 and 10 are neither a plain label nor a pointer.
      default:
        return Fail("bad label type at offset ", p);
    }
  }
  if (!jumped) off_ = p;
  if (t == 0) {
    out.assign(".");
  } else {
    out.assign(text, t);
  }
  return {};
}

}  // namespace internal

// "a\." ends in an escaped dot (one backslash) and is not qualified; "a\\." ends in an escaped
// backslash (two) and is.
bool IsFqdn(std::string_view name) {
  if (name.empty() || name.back() != '.') return false;
  // The dot is escaped when an odd number of backslashes stands before it.
  size_t n = 0;
  for (size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; i--) n++;
  return n % 2 == 0;
}

// An empty name becomes ".", the root.
std::string Fqdn(std::string_view name) {
  if (IsFqdn(name)) return std::string(name);
  return std::string(name) + ".";
}

std::string CanonicalName(std::string_view name) {
  std::string out = Fqdn(name);
  for (char& c : out) {
    // Lowers ASCII letters alone; other bytes and the digits of escapes stay as they are.
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// Length without compression, including the closing zero; the root name gives 1.
Result<size_t> NameWireLen(std::string_view name) {
  internal::WireName wn;
  if (Error err = internal::ParseName(name, wn)) return err;
  return wn.len;
}

}  // namespace velkor::dns::message
