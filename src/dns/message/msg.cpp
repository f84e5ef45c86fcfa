// Whole messages: header, sections, EDNS bits of the rcode, truncation.
#include <algorithm>

#include "dns/message/wire.h"

namespace velkor::dns::message {

using internal::Fail;
using internal::Packer;
using internal::Reader;
using common::exceptions::Cause;

namespace {

// Folds the header booleans, opcode and rcode into one 16-bit word, using the same bit positions
// Unpack reads. A response with recursion desired, recursion available and rcode 3 gives 0x8000 |
// 0x0100 | 0x0080 | 3 = 0x8183.
uint16_t Flags(const MsgHdr& h) {
  uint16_t f = 0;
  if (h.Response) f |= 1 << 15;
  f |= uint16_t((h.Opcode & 0xF) << 11);
  if (h.Authoritative) f |= 1 << 10;
  if (h.Truncated) f |= 1 << 9;
  if (h.RecursionDesired) f |= 1 << 8;
  if (h.RecursionAvailable) f |= 1 << 7;
  if (h.Zero) f |= 1 << 6;
  if (h.AuthenticatedData) f |= 1 << 5;
  if (h.CheckingDisabled) f |= 1 << 4;
  // Four bits are all the header holds: rcode 16 (0x10) leaves 0 here, and PackAll hands the
  // remaining 1 to the OPT record.
  f |= uint16_t(h.Rcode & 0xF);
  return f;
}

bool HasOPT(const std::vector<RR>& extra) {
  for (const auto& rr : extra) {
    if (rr.Hdr.Rrtype == TypeOPT) return true;
  }
  return false;
}

// Header and question section; the sections follow through PackSection.
Error PackStart(Packer& p, const Msg& m) {
  if (m.Hdr.Opcode < 0 || m.Hdr.Opcode > 15) return Fail("bad opcode ", m.Hdr.Opcode);
  // 0xFFF is four header bits plus the eight that an OPT record carries.
  if (m.Hdr.Rcode < 0 || m.Hdr.Rcode > 0xFFF) return Fail("bad rcode ", m.Hdr.Rcode);
  // Without an OPT record the upper bits would have nowhere to go, and the peer would read rcode
  // 16 as 0, a success.
  if (m.Hdr.Rcode > 0xF && !HasOPT(m.Extra)) return Fail("extended rcode ", m.Hdr.Rcode, " needs an OPT record");
  // The count fields are 16 bits wide; without this check the casts below would turn 65536 records
  // into a count of 0.
  if (m.Question.size() > 65535 || m.Answer.size() > 65535 || m.Ns.size() > 65535 || m.Extra.size() > 65535) {
    return Fail("too many records");
  }
  p.Put16(m.Hdr.Id);
  p.Put16(Flags(m.Hdr));
  p.Put16(uint16_t(m.Question.size()));
  p.Put16(uint16_t(m.Answer.size()));
  p.Put16(uint16_t(m.Ns.size()));
  p.Put16(uint16_t(m.Extra.size()));
  for (const auto& q : m.Question) {
    if (Error err = p.PutName(q.Name, true)) return err;
    p.Put16(q.Qtype);
    p.Put16(q.Qclass);
  }
  return {};
}

// Runs the same way over a real buffer and over a null one that just counts. Sections must go out
// in header count order, because the reader tells them apart by position alone.
Error PackAll(Packer& p, const Msg& m) {
  if (Error err = PackStart(p, m)) return err;
  for (const auto& rr : m.Answer) {
    if (Error err = internal::PackRRInto(p, rr, m.CompressData, -1)) return err;
  }
  for (const auto& rr : m.Ns) {
    if (Error err = internal::PackRRInto(p, rr, m.CompressData, -1)) return err;
  }
  // The upper rcode bits go into the first OPT record, the one unpacking reads.
  const RR* opt = m.IsEdns0();
  for (const auto& rr : m.Extra) {
    // Comparing addresses picks out that one record even if Extra holds several OPTs. Rcode 23
    // (0x17) passes 1 here, while Flags has already written the low 7.
    if (Error err = internal::PackRRInto(p, rr, m.CompressData, &rr == opt ? m.Hdr.Rcode >> 4 : -1)) return err;
  }
  // Checked at the end because the offset keeps counting past any limit, so an oversized message
  // is still measured correctly.
  if (p.Off() > kMaxMsgSize) return Fail("message longer than 65535 bytes");
  return {};
}

}  // namespace

Result<size_t> Msg::PackTo(Bytes dst) const {
  // The packer counts on when dst is too small, so the overflow test has to follow the packing;
  // until it passes, dst may hold an incomplete message.
  Packer p(dst.data(), dst.size(), Compress);
  if (Error err = PackAll(p, *this)) return err;
  if (p.Overflow()) return common::exceptions::ErrShortBuffer();
  return p.Off();
}

// Packs twice: once without a buffer to learn the exact size, then into a vector of that size.
// Both passes must make the same compression choices, so anything that affects them has to depend
// on the message alone.
Result<std::vector<uint8_t>> Msg::Pack() const {
  Packer measure(nullptr, 0, Compress);
  if (Error err = PackAll(measure, *this)) return err;
  std::vector<uint8_t> out(measure.Off());
  auto got = PackTo(out);
  if (!got.Ok()) return got.Err();
  return out;
}

// Measures first like Pack, but allocates headroom bytes on top and packs straight into the
// buffer's free space, which saves a copy.
Result<common::buf::BufferPtr> Msg::PackBuffer(size_t headroom) const {
  Packer measure(nullptr, 0, Compress);
  if (Error err = PackAll(measure, *this)) return err;
  auto b = common::buf::NewSize(headroom + measure.Off());
  b->Resize(headroom, 0);
  auto got = PackTo(b->FreeBytes());
  if (!got.Ok()) return got.Err();
  b->Truncate(*got);
  return b;
}

// Does the full packing work, compression included, without storing bytes. A result of 0 means the
// message cannot be packed, since a packed one has at least its header.
size_t Msg::Len() const {
  Packer p(nullptr, 0, Compress);
  if (PackAll(p, *this)) return 0;
  return p.Off();
}

// Starts from an empty message, so nothing survives from earlier use. On an error the fields and
// records read so far stay in place, and the caller should not use them.
Error Msg::Unpack(ConstBytes data) {
  *this = Msg();
  Reader r(data.data(), data.size());
  uint16_t id = 0, flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
  // This one test covers the six header reads below, which is why their results can be dropped.
  if (data.size() < kHeaderLen) return ErrShortRead();
  (void)r.U16(id);
  (void)r.U16(flags);
  (void)r.U16(qd);
  (void)r.U16(an);
  (void)r.U16(ns);
  (void)r.U16(ar);
  Hdr.Id = id;
  Hdr.Response = flags & (1 << 15);
  Hdr.Opcode = (flags >> 11) & 0xF;
  Hdr.Authoritative = flags & (1 << 10);
  Hdr.Truncated = flags & (1 << 9);
  Hdr.RecursionDesired = flags & (1 << 8);
  Hdr.RecursionAvailable = flags & (1 << 7);
  Hdr.Zero = flags & (1 << 6);
  Hdr.AuthenticatedData = flags & (1 << 5);
  Hdr.CheckingDisabled = flags & (1 << 4);
  // Just the low four bits for now; the rest can be added once the additional section has been
  // read.
  Hdr.Rcode = flags & 0xF;
  // Counts are outside input: reserve no more than the bytes could hold.
  Question.reserve(std::min<size_t>(qd, r.Left() / 5));
  for (int i = 0; i < qd; i++) {
    message::Question q;
    if (Error err = r.Name(q.Name)) return Cause(err, "unpack question");
    if (Error err = r.U16(q.Qtype)) return Cause(err, "unpack question");
    if (Error err = r.U16(q.Qclass)) return Cause(err, "unpack question");
    Question.push_back(std::move(q));
  }
  // One reader runs through all three sections in wire order, so name pointers in a later record
  // can reach back to any earlier offset.
  std::vector<RR>* sections[3] = {&Answer, &Ns, &Extra};
  uint16_t counts[3] = {an, ns, ar};
  for (int s = 0; s < 3; s++) {
    // No record is shorter than 11 bytes: root name 1, type 2, class 2, TTL 4, data length 2. With
    // 100 bytes left, a claimed count of 65535 reserves 9 slots.
    sections[s]->reserve(std::min<size_t>(counts[s], r.Left() / 11));
    for (int i = 0; i < counts[s]; i++) {
      sections[s]->emplace_back();
      if (Error err = internal::UnpackRRFrom(r, sections[s]->back())) return err;
    }
  }
  if (r.Left() != 0) return Fail(r.Left(), " bytes of trailing data after the message");
  // Must wait for Extra to be filled. With 0 in the header bits and 1 in the top byte of the OPT's
  // TTL, the rcode becomes 1 << 4 = 16.
  if (const RR* opt = IsEdns0()) Hdr.Rcode |= int(OptExtendedRcode(*opt)) << 4;
  // Remembering whether pointers were seen, and whether any stood in record data, lets a later
  // Pack use the same style of compression.
  Compress = r.SawPointer();
  CompressData = r.SawDataPointer();
  return {};
}

// The static is built on first use and lives on, so the returned reference stays valid.
const Error& ErrShortRead() {
  static const Error err = Fail("short read");
  return err;
}

Result<Msg> Unpack(ConstBytes data) {
  Msg m;
  if (Error err = m.Unpack(data)) return err;
  return m;
}

// Pointers count from the start of data, so the record's names can refer to nothing before it.
// Bytes after the record are not reported.
Result<RR> UnpackRR(ConstBytes data) {
  Reader r(data.data(), data.size());
  RR rr;
  if (Error err = internal::UnpackRRFrom(r, rr)) return err;
  return rr;
}

Result<size_t> PackRR(const RR& rr, Bytes dst) {
  Packer p(dst.data(), dst.size(), false);
  if (Error err = internal::PackRRInto(p, rr, false, -1)) return err;
  if (p.Overflow()) return common::exceptions::ErrShortBuffer();
  return p.Off();
}

// Length without compression, or 0 if the record cannot be packed. Truncate uses it to set room
// aside for OPT records.
size_t RR::Len() const {
  Packer p(nullptr, 0, false);
  if (internal::PackRRInto(p, *this, false, -1)) return 0;
  return p.Off();
}

// Shrinks in steps: turn compression on, keep the longest run of records that fits, then trim from
// the end if the estimate was off. The header, questions and OPT records are never dropped. An
// unpackable message has Len 0 and returns at once, unchanged.
void Msg::Truncate(size_t size) {
  if (Len() <= size) return;
  // A message that must be cut goes out as small as it can.
  Compress = true;
  // If compression alone was enough, no record is lost and the truncated bit stays as it was.
  if (Len() <= size) return;
  Packer p(nullptr, 0, Compress);
  if (PackStart(p, *this)) return;  // not packable: leave it for Pack to report
  size_t opt_len = 0;
  for (const auto& rr : Extra) {
    if (rr.Hdr.Rrtype == TypeOPT) opt_len += rr.Len();
  }
  // OPT space is taken off first: size 512 with an 11-byte OPT leaves 501 for everything else. The
  // comparison keeps the unsigned subtraction from wrapping.
  size_t budget = size > opt_len ? size - opt_len : 0;
  size_t keep[3] = {0, 0, 0};
  std::vector<RR>* sections[3] = {&Answer, &Ns, &Extra};
  bool full = false;
  for (int s = 0; s < 3 && !full; s++) {
    for (const auto& rr : *sections[s]) {
      if (s == 2 && rr.Hdr.Rrtype == TypeOPT) continue;
      // The first record that does not fit ends the whole search, so smaller ones behind it are
      // not pulled forward. The packer already holds the header and questions, so p.Off() is the
      // running message size.
      if (internal::PackRRInto(p, rr, CompressData, -1) || p.Off() > budget) {
        full = true;
        break;
      }
      keep[s]++;
    }
  }
  Answer.resize(keep[0]);
  Ns.resize(keep[1]);
  // OPT records keep their place among the survivors wherever they stood; of the others, the first
  // keep[2] stay.
  std::vector<RR> extra;
  size_t kept = 0;
  for (auto& rr : Extra) {
    if (rr.Hdr.Rrtype == TypeOPT) {
      extra.push_back(std::move(rr));
    } else if (kept < keep[2]) {
      extra.push_back(std::move(rr));
      kept++;
    }
  }
  Extra = std::move(extra);
  // An OPT record placed before other additional records shifts their
  // offsets; drop from the end until the measure agrees.
  while (Len() > size) {
    // Removes the last record that is not an OPT, and reports false when there is none.
    auto pop = [&](std::vector<RR>& v) {
      for (size_t i = v.size(); i-- > 0;) {
        if (v[i].Hdr.Rrtype == TypeOPT) continue;
        v.erase(v.begin() + ptrdiff_t(i));
        return true;
      }
      return false;
    };
    // Additional records go first, then authority, then answers. The loop also stops when just OPT
    // records are left, even if the message is still longer than size.
    if (!pop(Extra) && !pop(Ns) && !pop(Answer)) break;
  }
  Hdr.Truncated = true;  // records were dropped
}

// Returns the first OPT. The pointer leads into Extra, so adding or removing records there can
// invalidate it.
const RR* Msg::IsEdns0() const {
  for (const auto& rr : Extra) {
    if (rr.Hdr.Rrtype == TypeOPT) return &rr;
  }
  return nullptr;
}

RR* Msg::IsEdns0() {
  for (auto& rr : Extra) {
    if (rr.Hdr.Rrtype == TypeOPT) return &rr;
  }
  return nullptr;
}

// An existing OPT is changed in place, so its options, version and upper rcode bits survive, and a
// second call adds no second record.
Msg& Msg::SetEdns0(uint16_t udp_size, bool do_bit) {
  if (RR* opt = IsEdns0()) {
    OptSetUDPSize(*opt, udp_size);
    OptSetDo(*opt, do_bit);
  } else {
    Extra.push_back(NewOPT(udp_size, do_bit));
  }
  return *this;
}

Msg& Msg::SetQuestion(std::string_view name, uint16_t qtype) {
  Hdr.RecursionDesired = true;
  // Replaces any earlier questions. Fqdn adds the closing dot, without which packing would refuse
  // the name.
  Question.assign(1, message::Question{Fqdn(name), qtype, ClassINET});
  return *this;
}

// Records already in this message are left alone, as are the header bits not set here. The two
// query flags are copied for plain queries alone.
Msg& Msg::SetReply(const Msg& request) {
  Hdr.Id = request.Hdr.Id;
  Hdr.Response = true;
  Hdr.Opcode = request.Hdr.Opcode;
  if (Hdr.Opcode == OpcodeQuery) {
    Hdr.RecursionDesired = request.Hdr.RecursionDesired;
    Hdr.CheckingDisabled = request.Hdr.CheckingDisabled;
  }
  Hdr.Rcode = RcodeSuccess;
  Question = request.Question;
  return *this;
}

Msg& Msg::SetRcode(const Msg& request, int rcode) {
  // Has to come first, as SetReply resets the rcode to success. A code above 15 also needs an OPT
  // added to this message before it packs.
  SetReply(request);
  Hdr.Rcode = rcode;
  return *this;
}

RR NewA(std::string name, uint32_t ttl, common::netip::Addr addr) {
  return RR{RRHeader{std::move(name), TypeA, ClassINET, ttl, 0}, A{addr}};
}

RR NewAAAA(std::string name, uint32_t ttl, common::netip::Addr addr) {
  return RR{RRHeader{std::move(name), TypeAAAA, ClassINET, ttl, 0}, AAAA{addr}};
}

RR NewCNAME(std::string name, uint32_t ttl, std::string target) {
  return RR{RRHeader{std::move(name), TypeCNAME, ClassINET, ttl, 0}, CNAME{std::move(target)}};
}

// In an OPT record the class field holds the UDP size and the TTL holds flags. TTL 0 therefore
// means no upper rcode bits, version 0 and DO clear.
RR NewOPT(uint16_t udp_size, bool do_bit) {
  RR rr{RRHeader{".", TypeOPT, udp_size, 0, 0}, OPT{}};
  OptSetDo(rr, do_bit);
  return rr;
}

uint16_t OptUDPSize(const RR& opt) { return opt.Hdr.Class; }
// TTL layout from the top: 8 bits of rcode, 8 of version, then the DO bit at position 15.
// 0x01008000 reads as rcode part 1, version 0, DO set.
uint8_t OptExtendedRcode(const RR& opt) { return uint8_t(opt.Hdr.Ttl >> 24); }
uint8_t OptVersion(const RR& opt) { return uint8_t(opt.Hdr.Ttl >> 16); }
bool OptDo(const RR& opt) { return opt.Hdr.Ttl & (1u << 15); }
void OptSetUDPSize(RR& opt, uint16_t size) { opt.Hdr.Class = size; }
// The mask clears the version byte alone, so the rcode byte and the flags stay.
void OptSetVersion(RR& opt, uint8_t version) { opt.Hdr.Ttl = (opt.Hdr.Ttl & 0xFF00FFFFu) | uint32_t(version) << 16; }
void OptSetDo(RR& opt, bool on) {
  if (on) {
    opt.Hdr.Ttl |= 1u << 15;
  } else {
    opt.Hdr.Ttl &= ~(1u << 15);
  }
}

uint16_t OptionCode(const EDNS0& option) {
  if (std::holds_alternative<EDNS0Subnet>(option)) return EDNS0SubnetCode;
  // Anything but a subnet option must be an EDNS0Local here; std::get throws on another
  // alternative.
  return std::get<EDNS0Local>(option).Code;
}

}  // namespace velkor::dns::message
