// Record data in wire form, type by type. Names in the data of the RFC 1035
// types may be compressed; SRV and SVCB targets never are (RFC 2782, 9460),
// though pointers in them are followed when reading.
#include <cstring>

#include "dns/message/wire.h"

namespace velkor::dns::message::internal {

namespace {

using common::netip::Addr;

// Converts resource records between wire bytes and RR values. PackRRInto first makes sure the data
// variant matches the record type, then writes the header with a placeholder length, the data, and
// finally the real length once it is known. UnpackRRFrom goes the other way: it narrows the reader
// to the record's own data, decodes by type and widens the reader again. Both directions share
// CheckSVCBValue. Client subnets are stricter when written, where a bad one is an error, than when
// read, where it is kept as opaque bytes.
bool TypeFits(uint16_t type, const RData& data) {
  // The case numbers are positions in the RData variant, so reordering or inserting alternatives
  // there means renumbering here.
  switch (data.index()) {
    case 0: return true;  // opaque data fits any type
    case 1: return type == TypeA;
    case 2: return type == TypeAAAA;
    case 3: return type == TypeCNAME;
    case 4: return type == TypeNS;
    case 5: return type == TypePTR;
    case 6: return type == TypeMX;
    case 7: return type == TypeTXT;
    case 8: return type == TypeSOA;
    case 9: return type == TypeSRV;
    case 10: return type == TypeOPT;
    case 11: return type == TypeSVCB || type == TypeHTTPS;
  }
  return false;
}

// Call CheckSubnet first: it bounds the netmask to the family's width, which keeps n within the 16
// bytes of addr.
void PackSubnet(Packer& p, const EDNS0Subnet& s) {
  // Rounds bits up to whole bytes, so a /20 sends (20 + 7) / 8 = 3 address bytes.
  size_t n = (size_t(s.SourceNetmask) + 7) / 8;
  uint8_t addr[16] = {};
  if (s.Address.Is4()) {
    auto b = s.Address.As4();
    std::memcpy(addr, b.data(), 4);
  } else if (s.Address.Is6()) {
    auto b = s.Address.As16();
    std::memcpy(addr, b.data(), 16);
  }
  // Clears the bits past the netmask in the last byte sent: for /20 the mask is 0xFF << 4, or 0xF0
  // after the cast. ReadSubnet refuses an option with such bits set, so without this our own
  // output would read back as opaque.
  if (n > 0 && s.SourceNetmask % 8 != 0) addr[n - 1] &= uint8_t(0xFF << (8 - s.SourceNetmask % 8));
  p.Put16(EDNS0SubnetCode);
  // The 4 covers family, netmask and scope; a /20 gives an option length of 7.
  p.Put16(uint16_t(4 + n));
  p.Put16(s.Family);
  p.Put8(s.SourceNetmask);
  p.Put8(s.SourceScope);
  p.PutBytes(addr, n);
}

Error CheckSubnet(const EDNS0Subnet& s) {
  size_t bits = s.Family == 1 ? 32 : s.Family == 2 ? 128 : 0;
  if (bits == 0) return Fail("client subnet family must be 1 or 2, not ", s.Family);
  if (s.SourceNetmask > bits) return Fail("client subnet netmask ", int(s.SourceNetmask), " too long");
  // With a netmask of 0 no address bytes are sent, so the address is not looked at and may be
  // unset.
  if (s.SourceNetmask > 0 && (s.Family == 1 ? !s.Address.Is4() : !s.Address.Is6())) {
    return Fail("client subnet address does not match its family");
  }
  return {};
}

// A client subnet option that is exactly as RFC 7871 shapes it; anything
// else stays opaque so that it goes back out byte for byte.
bool ReadSubnet(const uint8_t* d, size_t n, EDNS0Subnet& s) {
  if (n < 4) return false;
  // Fields are stored before the checks are done, so s is meaningless when the result is false.
  s.Family = uint16_t(d[0] << 8 | d[1]);
  s.SourceNetmask = d[2];
  s.SourceScope = d[3];
  size_t size = s.Family == 1 ? 4 : s.Family == 2 ? 16 : 0;
  if (size == 0 || s.SourceNetmask > size * 8) return false;
  size_t need = (size_t(s.SourceNetmask) + 7) / 8;
  // The address must have exactly the bytes the netmask calls for: /24 means 3, neither the full 4
  // nor fewer.
  if (n - 4 != need) return false;
  uint8_t addr[16] = {};
  std::memcpy(addr, d + 4, need);
  // Bits past the netmask must be zero; for /20 the low four bits (0x0F) of the third byte are
  // tested.
  if (need > 0 && s.SourceNetmask % 8 != 0 && (addr[need - 1] & uint8_t(0xFF >> (s.SourceNetmask % 8))) != 0) {
    return false;
  }
  // Takes the full family width from the zeroed buffer, so the bytes left out on the wire become
  // zeros.
  s.Address = Addr::FromSlice({addr, size});
  return true;
}

// Checks the shape of one parameter value. Run on both packing and unpacking, so a rule added here
// also makes received records fail.
Error CheckSVCBValue(uint16_t key, const uint8_t* v, size_t n) {
  switch (key) {
    case SVCBMandatory:
      if (n == 0 || n % 2 != 0) return Fail("bad svcb mandatory value");
      // Compares neighbouring big-endian key pairs. Equal keys fail as well, so a list cannot
      // repeat a key; n is even here, which keeps v[i + 1] in range.
      for (size_t i = 2; i < n; i += 2) {
        if ((v[i - 2] << 8 | v[i - 1]) >= (v[i] << 8 | v[i + 1])) return Fail("svcb mandatory keys out of order");
      }
      return {};
    case SVCBAlpn:
      if (n == 0) return Fail("empty svcb alpn value");
      for (size_t i = 0; i < n;) {
        size_t l = v[i];
        // Each id is a length byte and that many bytes. An empty id or one running past the value
        // fails; with n = 3 and a first length of 2, i + 1 + l is 3 and the walk ends exactly at
        // n.
        if (l == 0 || i + 1 + l > n) return Fail("bad svcb alpn value");
        i += 1 + l;
      }
      return {};
    case SVCBNoDefaultAlpn:
      if (n != 0) return Fail("svcb no-default-alpn takes no value");
      return {};
    case SVCBPort:
      if (n != 2) return Fail("bad svcb port value");
      return {};
    case SVCBIPv4Hint:
      if (n == 0 || n % 4 != 0) return Fail("bad svcb ipv4hint value");
      return {};
    case SVCBIPv6Hint:
      if (n == 0 || n % 16 != 0) return Fail("bad svcb ipv6hint value");
      return {};
  }
  // Keys without a case above pass with whatever bytes they hold.
  return {};
}

// Checks the whole parameter list before packing: strictly rising keys, so no duplicates, and
// values that fit.
Error CheckSVCB(const SVCB& s) {
  for (size_t i = 0; i < s.Value.size(); i++) {
    const auto& kv = s.Value[i];
    if (i > 0 && s.Value[i - 1].Key >= kv.Key) return Fail("svcb keys must be in increasing order");
    // The wire length has 16 bits; a longer value would be cut by the cast in PackRRInto and no
    // longer match its bytes.
    if (kv.Value.size() > 65535) return Fail("svcb value too long");
    if (Error err = CheckSVCBValue(kv.Key, kv.Value.data(), kv.Value.size())) return err;
  }
  return {};
}

}  // namespace

// Appends one record to p. Nothing is rolled back on failure: the header and part of the data may
// already be written, so the caller has to deal with the advanced offset.
Error PackRRInto(Packer& p, const RR& rr, bool compress, int ext_rcode) {
  // `compress` covers the data's names; owner names always may be compressed.
  const RRHeader& h = rr.Hdr;
  if (!TypeFits(h.Rrtype, rr.Data)) return Fail("data does not match record type ", TypeString(h.Rrtype));
  if (Error err = p.PutName(h.Name, true)) return err;
  p.Put16(h.Rrtype);
  p.Put16(h.Class);
  uint32_t ttl = h.Ttl;
  // For OPT the top TTL byte carries the upper bits of the response code: ext_rcode 1 turns
  // 0x00008000 into 0x01008000. A negative ext_rcode leaves the TTL as the record has it.
  if (h.Rrtype == TypeOPT && ext_rcode >= 0) ttl = (ttl & 0x00FFFFFF) | uint32_t(ext_rcode) << 24;
  p.Put32(ttl);
  size_t len_at = p.Off();
  // Holds the place of the data length, which is unknown until names have been written, as
  // compression changes their size.
  p.Put16(0);
  size_t start = p.Off();
  Error err;
  // A return inside the visitor leaves only the lambda, so failures travel out through err and are
  // looked at after the visit.
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, RFC3597>) {
          p.PutBytes(d.Rdata.data(), d.Rdata.size());
        } else if constexpr (std::is_same_v<T, A>) {
          if (!d.Addr.Is4()) {
            err = Fail("A record needs an IPv4 address");
            return;
          }
          auto b = d.Addr.As4();
          p.PutBytes(b.data(), 4);
        } else if constexpr (std::is_same_v<T, AAAA>) {
          if (!d.Addr.Is6()) {
            err = Fail("AAAA record needs an IPv6 address");
            return;
          }
          auto b = d.Addr.As16();
          p.PutBytes(b.data(), 16);
        } else if constexpr (std::is_same_v<T, CNAME>) {
          err = p.PutName(d.Target, compress);
        } else if constexpr (std::is_same_v<T, NS>) {
          err = p.PutName(d.Ns, compress);
        } else if constexpr (std::is_same_v<T, PTR>) {
          err = p.PutName(d.Ptr, compress);
        } else if constexpr (std::is_same_v<T, MX>) {
          p.Put16(d.Preference);
          err = p.PutName(d.Mx, compress);
        } else if constexpr (std::is_same_v<T, TXT>) {
          for (const auto& s : d.Txt) {
            // The length prefix is a single byte, so longer text has to be split into several
            // strings by the caller.
            if (s.size() > 255) {
              err = Fail("TXT string longer than 255 bytes");
              return;
            }
            p.Put8(uint8_t(s.size()));
            p.PutBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
          }
        } else if constexpr (std::is_same_v<T, SOA>) {
          if ((err = p.PutName(d.Ns, compress))) return;
          if ((err = p.PutName(d.Mbox, compress))) return;
          p.Put32(d.Serial);
          p.Put32(d.Refresh);
          p.Put32(d.Retry);
          p.Put32(d.Expire);
          p.Put32(d.Minttl);
        } else if constexpr (std::is_same_v<T, SRV>) {
          p.Put16(d.Priority);
          p.Put16(d.Weight);
          p.Put16(d.Port);
          // The second false also keeps this name from being offered as a target for later
          // compression pointers.
          err = p.PutName(d.Target, false, false);
        } else if constexpr (std::is_same_v<T, OPT>) {
          for (const auto& o : d.Option) {
            if (const auto* s = std::get_if<EDNS0Subnet>(&o)) {
              // Must come before PackSubnet, which relies on a netmask within range.
              if ((err = CheckSubnet(*s))) return;
              PackSubnet(p, *s);
            } else {
              const auto& l = std::get<EDNS0Local>(o);
              if (l.Data.size() > 65535) {
                err = Fail("EDNS option too long");
                return;
              }
              p.Put16(l.Code);
              p.Put16(uint16_t(l.Data.size()));
              p.PutBytes(l.Data.data(), l.Data.size());
            }
          }
        } else if constexpr (std::is_same_v<T, SVCB>) {
          if ((err = CheckSVCB(d))) return;
          p.Put16(d.Priority);
          if ((err = p.PutName(d.Target, false, false))) return;
          for (const auto& kv : d.Value) {
            p.Put16(kv.Key);
            p.Put16(uint16_t(kv.Value.size()));
            p.PutBytes(kv.Value.data(), kv.Value.size());
          }
        }
      },
      rr.Data);
  if (err) return err;
  // Offsets advance even when the packer only counts, so the size check works in a measuring pass
  // too.
  size_t n = p.Off() - start;
  // Parts that are fine alone can add up to too much: 300 TXT strings of 255 bytes take 76800.
  if (n > 65535) return Fail("record data longer than 65535 bytes");
  p.Patch16(len_at, uint16_t(n));
  return {};
}

Error UnpackRRFrom(Reader& r, RR& rr) {
  RRHeader& h = rr.Hdr;
  if (Error err = r.Name(h.Name)) return err;
  if (Error err = r.U16(h.Rrtype)) return err;
  if (Error err = r.U16(h.Class)) return err;
  if (Error err = r.U32(h.Ttl)) return err;
  if (Error err = r.U16(h.Rdlength)) return err;
  // Checked against the current limit before that limit is moved, so the new end can never lie
  // beyond the old one.
  if (r.Left() < h.Rdlength) return Fail("record data of ", TypeString(h.Rrtype), " overflows the message");
  size_t outer = r.End();
  size_t end = r.Off() + h.Rdlength;
  // From here Left() counts only this record's data, which is what ends the loops for TXT, OPT and
  // SVCB.
  r.SetEnd(end);
  Error err;
  const uint8_t* b = nullptr;
  r.InData(true);
  switch (h.Rrtype) {
    case TypeA:
      // The length is settled before reading, which is why the result of Take is ignored below.
      if (h.Rdlength != 4) {
        err = Fail("bad A record length ", h.Rdlength);
        break;
      }
      (void)r.Take(4, b);
      rr.Data = A{Addr::FromSlice({b, 4})};
      break;
    case TypeAAAA:
      if (h.Rdlength != 16) {
        err = Fail("bad AAAA record length ", h.Rdlength);
        break;
      }
      (void)r.Take(16, b);
      rr.Data = AAAA{Addr::FromSlice({b, 16})};
      break;
    case TypeCNAME: {
      CNAME d;
      err = r.Name(d.Target);
      rr.Data = std::move(d);
      break;
    }
    case TypeNS: {
      NS d;
      err = r.Name(d.Ns);
      rr.Data = std::move(d);
      break;
    }
    case TypePTR: {
      PTR d;
      err = r.Name(d.Ptr);
      rr.Data = std::move(d);
      break;
    }
    case TypeMX: {
      MX d;
      // Each read runs only if the one before succeeded, so err keeps the first failure.
      if (!(err = r.U16(d.Preference))) err = r.Name(d.Mx);
      rr.Data = std::move(d);
      break;
    }
    case TypeTXT: {
      TXT d;
      // At least one byte is left inside the loop, so reading the length byte cannot run short.
      // Empty data gives an empty list.
      while (!err && r.Left() > 0) {
        uint8_t n = 0;
        (void)r.U8(n);
        if ((err = r.Take(n, b))) break;
        d.Txt.emplace_back(reinterpret_cast<const char*>(b), n);
      }
      rr.Data = std::move(d);
      break;
    }
    case TypeSOA: {
      SOA d;
      if (!(err = r.Name(d.Ns)) && !(err = r.Name(d.Mbox)) && !(err = r.U32(d.Serial)) &&
          !(err = r.U32(d.Refresh)) && !(err = r.U32(d.Retry)) && !(err = r.U32(d.Expire))) {
        err = r.U32(d.Minttl);
      }
      rr.Data = std::move(d);
      break;
    }
    case TypeSRV: {
      SRV d;
      if (!(err = r.U16(d.Priority)) && !(err = r.U16(d.Weight)) && !(err = r.U16(d.Port))) err = r.Name(d.Target);
      rr.Data = std::move(d);
      break;
    }
    case TypeOPT: {
      OPT d;
      while (!err && r.Left() > 0) {
        uint16_t code = 0, n = 0;
        if ((err = r.U16(code)) || (err = r.U16(n)) || (err = r.Take(n, b))) {
          err = Fail("bad EDNS option");
          break;
        }
        EDNS0Subnet s;
        // A subnet code with an unexpected body falls through to EDNS0Local, which is packed again
        // without the subnet checks.
        if (code == EDNS0SubnetCode && ReadSubnet(b, n, s)) {
          d.Option.emplace_back(s);
        } else {
          d.Option.emplace_back(EDNS0Local{code, std::vector<uint8_t>(b, b + n)});
        }
      }
      rr.Data = std::move(d);
      break;
    }
    case TypeSVCB:
    case TypeHTTPS: {
      SVCB d;
      if ((err = r.U16(d.Priority)) || (err = r.Name(d.Target))) break;
      while (!err && r.Left() > 0) {
        uint16_t key = 0, n = 0;
        if ((err = r.U16(key)) || (err = r.U16(n)) || (err = r.Take(n, b))) break;
        // Also refuses a repeated key, matching what CheckSVCB demands when packing.
        if (!d.Value.empty() && d.Value.back().Key >= key) {
          err = Fail("svcb keys must be in increasing order");
          break;
        }
        if ((err = CheckSVCBValue(key, b, n))) break;
        d.Value.push_back(SVCBKeyValue{key, std::vector<uint8_t>(b, b + n)});
      }
      rr.Data = std::move(d);
      break;
    }
    default:
      (void)r.Take(h.Rdlength, b);
      // Types without a case keep their raw bytes. The length was checked above, so the Take
      // succeeds.
      rr.Data = RFC3597{std::vector<uint8_t>(b, b + h.Rdlength)};
      break;
  }
  r.InData(false);
  // Each case must use up the data exactly: a CNAME of length 10 whose name ends after 5 bytes is
  // an error.
  if (!err && r.Off() != end) err = Fail("record data of ", TypeString(h.Rrtype), " shorter than its length");
  if (err) return common::exceptions::Cause(err, "unpack ", TypeString(h.Rrtype), " record");
  // The outer limit comes back only on success; after an error the reader still ends at this
  // record.
  r.SetEnd(outer);
  return {};
}

}  // namespace velkor::dns::message::internal
