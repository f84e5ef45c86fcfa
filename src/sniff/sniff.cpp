/*
 * Guesses the protocol of a connection or datagram from its first bytes and records it in
 * Metadata, with a domain or client name where the protocol shows one. PeekStream reads into a
 * buffer and offers all bytes so far to each stream sniffer after every read; PeekPacket offers
 * one datagram to each packet sniffer once. The first sniffer to return no error wins, so the
 * order of the list matters. Stream sniffers hold no state between rounds: they start again at the
 * first byte and report short input as an error, which leads to another read.
 */
#include "sniff/sniff.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/buf/buffer.h"
#include "common/io/io.h"
#include "common/metadata/addr.h"
#include "common/network/conn.h"
#include "dns/message/message.h"
#include "runtime/clock.h"
#include "sniff/ja3/ja3.h"

namespace velkor::sniff {

namespace {

using common::exceptions::Cause;
using common::exceptions::ErrEOF;
using common::exceptions::ErrUnexpectedEOF;

// Everything the reader still holds. Stream sniffers read buffered bytes only,
// so this never waits on the network.
Result<std::vector<uint8_t>> ReadAll(common::io::Reader& r, size_t limit) {
  std::vector<uint8_t> out;
  uint8_t chunk[4096];
  while (out.size() < limit) {
    // The last chunk is clamped, so the result never exceeds limit. Reaching limit is a success,
    // like end of input.
    auto res = r.Read(std::span<uint8_t>(chunk, std::min(sizeof(chunk), limit - out.size())));
    // Bytes are taken before the error is looked at, since a read may deliver both.
    out.insert(out.end(), chunk, chunk + res.n);
    if (res.err) {
      if (common::exceptions::Is(res.err, ErrEOF())) break;
      return res.err;
    }
  }
  return out;
}

Error ReadExact(common::io::Reader& r, std::span<uint8_t> dst) {
  auto res = common::io::ReadFull(r, dst);
  return res.err;
}

// Big-endian, without a bounds check: callers must first make sure that at + 1, or at + 3 for U32,
// is inside the span. The bytes 01 bb give 443.
uint16_t U16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t U32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The host of an HTTP host text, without port or brackets.
std::string HostOnly(std::string_view host) {
  std::string_view h, p;
  // If the split fails there was no port to remove, and the text is used whole.
  if (common::metadata::SplitHostPort(host, &h, &p)) host = h;
  auto addr = common::metadata::ParseSocksaddrHostPort(common::metadata::unwrapIPv6Address(host), 0);
  return addr.IsIP() ? addr.Addr.String() : addr.Fqdn;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Ignores case byte by byte, which suits header names. Sizes are compared first because std::equal
// takes the second range's length on trust.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

// Bytes read stay in buffer whatever the outcome, so the caller can still forward them. Reading
// goes on until a sniffer accepts, the buffer is full, or a read fails or times out.
Error PeekStream(const runtime::Context& ctx, Metadata& metadata, common::network::Conn& conn,
                 common::buf::Buffer& buffer, std::chrono::nanoseconds timeout,
                 std::span<const StreamSniffer> sniffers, runtime::Clock& clock) {
  if (timeout.count() == 0) timeout = kDefaultPeekTimeout;
  // Computed once, so the timeout covers all rounds together and a slow peer cannot extend it by
  // sending little by little.
  auto deadline = clock.Now() + timeout;
  std::vector<Error> last;
  for (bool first = true;; first = false) {
    if (Error err = conn.SetReadDeadline(deadline)) return Cause(err, "set read deadline");
    Error read_err;
    // A full buffer counts as a failed read: with no room for more bytes another round could not
    // change the result.
    if (buffer.IsFull()) {
      read_err = common::exceptions::ErrShortBuffer();
    } else {
      auto res = conn.Read(buffer.FreeBytes());
      if (res.n > 0) (void)buffer.Extend(res.n);
      read_err = res.err;
      // Zero bytes without an error would otherwise make the loop spin on the same data.
      if (!read_err && res.n == 0) read_err = ErrEOF();
    }
    (void)conn.SetReadDeadline(common::network::kNoDeadline);
    if (read_err) {
      // In the first round nothing has been sniffed yet, so the read error is the only
      // explanation. Later the sniffers' refusals say more than a timeout does.
      if (first) return Cause(read_err, "read payload");
      return common::exceptions::Errors(last);
    }
    // Cleared only after a successful read, so that a failing one can still return the errors of
    // the previous round.
    last.clear();
    for (StreamSniffer sniffer : sniffers) {
      // Each sniffer gets its own view from position 0, so what one consumes is not missing for
      // the next.
      common::io::ConstBytes bytes = buffer.Bytes();
      struct View final : common::io::Reader {
        common::io::ConstBytes data;
        size_t pos = 0;
        common::io::IoResult Read(common::io::Bytes dst) override {
          // End of the buffered bytes is reported as EOF instead of waiting, which is how a
          // sniffer learns that its input is short.
          if (pos >= data.size()) return {0, ErrEOF()};
          size_t n = std::min(dst.size(), data.size() - pos);
          std::memcpy(dst.data(), data.data() + pos, n);
          pos += n;
          return {n, Error()};
        }
      } view;
      view.data = bytes;
      Error err = sniffer(ctx, metadata, view);
      if (!err) return Error();
      last.push_back(err);
    }
  }
}

// An error does not mean that metadata is unchanged: QUICClientHello sets the protocol and stores
// fragments before it asks for more data. The remaining sniffers still run after such an error.
Error PeekPacket(const runtime::Context& ctx, Metadata& metadata, std::span<const uint8_t> packet,
                 std::span<const PacketSniffer> sniffers) {
  std::vector<Error> errs;
  for (PacketSniffer sniffer : sniffers) {
    Error err = sniffer(ctx, metadata, packet);
    if (!err) return Error();
    errs.push_back(err);
  }
  return common::exceptions::Errors(errs);
}

namespace {

// The ClientHello may come fragmented over several handshake records (RFC
// 8446 5.1), as a TLS server takes it: their fragments joined into one
// record. Bytes are returned unchanged when they do not start that way, so
// the parser reports what is wrong with them; a short tail is left to fail
// and be tried again on the longer buffer.
std::vector<uint8_t> JoinHandshakeRecords(std::vector<uint8_t> data) {
  if (data.size() < 5 || data[0] != 22) return data;
  size_t first = U16(data, 3);
  // Compares the bytes after the header with the length it announces.
  if (data.size() - 5 <= first) return data;  // one record, whole or partial
  // Keeps the first record's header; its length field is rewritten once the total is known.
  std::vector<uint8_t> joined(data.begin(), data.begin() + 5);
  // Zero means that the handshake length has not been read yet.
  size_t want = 0;
  for (size_t at = 0; at + 5 <= data.size();) {
    if (data[at] != 22) break;
    size_t n = U16(data, at + 3);
    if (n == 0 || data.size() - at - 5 < n) break;
    joined.insert(joined.end(), data.begin() + at + 5, data.begin() + at + 5 + n);
    at += 5 + n;
    // The handshake header follows the record header: a type at index 5 and a three-byte length at
    // 6 to 8, which may itself be split over records. A length of 00 00 c8 gives 4 + 200 = 204.
    if (want == 0 && joined.size() >= 9) want = 4 + (size_t{joined[6]} << 16 | size_t{joined[7]} << 8 | joined[8]);
    if (want != 0 && joined.size() - 5 >= want) break;
  }
  // An incomplete message, or one too long for a two-byte record length, goes back as it came.
  if (want == 0 || joined.size() - 5 < want || want > 0xffff) return data;
  // Cuts off whatever follows the ClientHello in the last record, so the new length matches
  // exactly.
  joined.resize(5 + want);
  joined[3] = uint8_t(want >> 8);
  joined[4] = uint8_t(want);
  return joined;
}

}  // namespace

// Metadata is written only after the parser accepts, so a half-received ClientHello leaves it
// alone and is parsed again after the next read.
Error TLSClientHello(const runtime::Context& ctx, Metadata& metadata, common::io::Reader& reader) {
  auto data = ReadAll(reader, 5 + 0xffff);
  if (!data.Ok()) return data.Err();
  auto hello = ja3::Compute(JoinHandshakeRecords(std::move(*data)));
  if (!hello.Ok()) return hello.Err();
  metadata.Protocol = "tls";
  metadata.Domain = hello->ServerName;
  return Error();
}

Error HTTPHost(const runtime::Context& ctx, Metadata& metadata, common::io::Reader& reader) {
  auto data = ReadAll(reader, 1 << 16);
  if (!data.Ok()) return data.Err();
  // text and the lines cut from it are views into data, which must stay alive and unmoved until
  // the host has been copied.
  std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
  std::vector<std::string_view> lines;
  bool complete = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // A line without its newline may still be arriving, so it is not parsed. Without a blank line
    // after the headers the result is "unexpected EOF".
    if (nl == std::string_view::npos) break;
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    text.remove_prefix(nl + 1);
    if (line.empty()) {
      if (lines.empty()) continue;  // leading blank lines are tolerated
      complete = true;
      break;
    }
    lines.push_back(line);
  }
  if (!complete) return ErrUnexpectedEOF();
  // Request line: method, target, HTTP/1.x.
  std::string_view req = lines[0];
  // Splitting at the first and last space leaves spaces inside the target intact. Equal positions
  // mean that only one space exists, so a part is missing.
  auto sp1 = req.find(' ');
  auto sp2 = req.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1 || sp1 == 0) return common::exceptions::New("malformed HTTP request");
  std::string_view target = req.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view proto = req.substr(sp2 + 1);
  if (proto != "HTTP/1.0" && proto != "HTTP/1.1") return common::exceptions::New("malformed HTTP version");
  std::string_view host;
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
    std::string_view authority = target.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    host = authority;
  }
  // Stops at the first non-empty host, so header lines after it are not checked for a colon. A
  // request without a Host header is still accepted as HTTP.
  for (size_t i = 1; i < lines.size() && host.empty(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) return common::exceptions::New("malformed MIME header line");
    if (EqualFold(lines[i].substr(0, colon), "host")) host = Trim(lines[i].substr(colon + 1));
  }
  metadata.Protocol = "http";
  metadata.Domain = HostOnly(host);
  return Error();
}

// DNS over a stream puts a two-byte length before each message; the rest is the packet form, so
// DomainNameQuery does the checking.
Error StreamDomainNameQuery(const runtime::Context& ctx, Metadata& metadata, common::io::Reader& reader) {
  uint8_t len_bytes[2];
  if (ReadExact(reader, len_bytes)) return ErrInvalid();
  size_t length = U16(len_bytes, 0);
  if (length == 0) return ErrInvalid();
  std::vector<uint8_t> body(length);
  // The reader holds buffered bytes only, so this read cannot wait.
  if (Error err = ReadExact(reader, body)) return err;
  return DomainNameQuery(ctx, metadata, body);
}

Error BitTorrent(const runtime::Context& ctx, Metadata& metadata, common::io::Reader& reader) {
  uint8_t first = 0;
  auto r = reader.Read(std::span<uint8_t>(&first, 1));
  if (r.n == 0) return r.err ? r.err : ErrEOF();
  // The handshake opens with the length of the protocol name, 19, so one byte rules out most other
  // traffic.
  if (first != 19) return ErrInvalid();
  uint8_t proto[19];
  auto res = reader.Read(proto);
  if (res.err && res.n == 0) return res.err;
  // Compares only the bytes received; a shorter read cannot equal the full name.
  if (std::string_view(reinterpret_cast<const char*>(proto), res.n) != "BitTorrent protocol") return ErrInvalid();
  metadata.Protocol = "bittorrent";
  return Error();
}

Error SSH(const runtime::Context& ctx, Metadata& metadata, common::io::Reader& reader) {
  // One byte above the accepted maximum, so that a line that is too long can be told from one that
  // just fits.
  auto data = ReadAll(reader, 65536 + 1);
  if (!data.Ok()) return data.Err();
  std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
  auto nl = text.find('\n');
  if (nl == std::string_view::npos && text.size() > 65536) return ErrInvalid();
  // Without a newline this is all the text so far, because substr accepts npos as a length.
  std::string_view line = text.substr(0, nl);
  if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view kPrefix = "SSH-2.0-";
  if (line.size() < kPrefix.size() || line.substr(0, kPrefix.size()) != kPrefix) return ErrInvalid();
  metadata.Protocol = "ssh";
  // The software name follows the prefix: SSH-2.0-abc gives "abc".
  metadata.Client = std::string(line.substr(kPrefix.size()));
  return Error();
}

Error RDP(const runtime::Context& ctx, Metadata& metadata, common::io::Reader& reader) {
  uint8_t b[19];
  // TPKT (3, 0, length 19), X.224 CR (14, 0xE0, 5 bytes), negotiation request (1, flags, length 8).
  if (Error err = ReadExact(reader, std::span<uint8_t>(b, 4))) return err;
  // Checked before reading on, so other protocols are refused after four bytes instead of being
  // asked for more.
  if (b[0] != 3 || b[1] != 0 || U16(b, 2) != 19) return ErrInvalid();
  if (Error err = ReadExact(reader, std::span<uint8_t>(b + 4, 2))) return err;
  if (b[4] != 14 || b[5] != 0xe0) return ErrInvalid();
  // Fills indexes 6 to 13. Of these only 11, the request type, and 13, the low byte of its
  // little-endian length, are tested. The last five bytes announced by the header are not waited
  // for.
  if (Error err = ReadExact(reader, std::span<uint8_t>(b + 6, 8))) return err;
  if (b[11] != 1 || b[13] != 8) return ErrInvalid();
  metadata.Protocol = "rdp";
  return Error();
}

Error DomainNameQuery(const runtime::Context& ctx, Metadata& metadata, std::span<const uint8_t> packet) {
  dns::message::Msg msg;
  if (Error err = msg.Unpack(packet)) return err;
  // Class 1 is Internet; only the first question is looked at.
  if (msg.Question.empty() || msg.Question[0].Qclass != 1) return ErrInvalid();
  std::string name = msg.Question[0].Name;
  // The wire form ends in a root dot, which is removed before the name check. The name only helps
  // to confirm the protocol and is not stored as the domain.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (!common::metadata::IsDomainName(name)) return ErrInvalid();
  metadata.Protocol = kProtocolDNS;
  return Error();
}

Error STUNMessage(const runtime::Context& ctx, Metadata& metadata, std::span<const uint8_t> packet) {
  // The size test comes first because U32 and U16 do not check bounds. The length field excludes
  // the 20-byte header, so a value of 8 needs 28 bytes.
  if (packet.size() < 20 || U32(packet, 4) != 0x2112a442 || size_t{U16(packet, 2)} + 20 > packet.size()) {
    return ErrInvalid();
  }
  metadata.Protocol = "stun";
  return Error();
}

Error UTP(const runtime::Context& ctx, Metadata& metadata, std::span<const uint8_t> packet) {
  // The low nibble is the version, which must be 1, and the high nibble the type, 0 to 4. A first
  // byte of 0x41 passes as type 4.
  if (packet.size() < 20 || (packet[0] & 0x0f) != 1 || (packet[0] >> 4) > 4) return ErrInvalid();
  uint8_t next = packet[1];
  size_t at = 20;
  // Walks the extension chain: next type, length, data. A length of 4 at offset 20 moves on to 26.
  // Each step keeps at within the packet, so the subtractions cannot wrap, and the chain must end
  // inside it.
  while (next != 0) {
    if (packet.size() - at < 2) return ErrEOF();
    next = packet[at];
    size_t len = packet[at + 1];
    at += 2;
    if (packet.size() - at < len) return ErrEOF();
    at += len;
  }
  metadata.Protocol = "bittorrent";
  return Error();
}

Error UDPTracker(const runtime::Context& ctx, Metadata& metadata, std::span<const uint8_t> packet) {
  if (packet.size() < 16) return ErrInvalid();
  uint64_t id = uint64_t{U32(packet, 0)} << 32 | U32(packet, 4);
  // A connect request starts with this fixed 64-bit protocol ID, followed by action 0.
  if (id != 0x41727101980ull || U32(packet, 8) != 0) return ErrInvalid();
  metadata.Protocol = "bittorrent";
  return Error();
}

Error DTLSRecord(const runtime::Context& ctx, Metadata& metadata, std::span<const uint8_t> packet) {
  if (packet.size() < 13) return ErrInvalid();
  uint8_t t = packet[0];
  // Content types 20 to 23, and 25 for records that carry a connection ID.
  if ((t < 20 || t > 23) && t != 25) return ErrInvalid();
  // DTLS versions count downwards: fe ff is 1.0 and fe fd is 1.2.
  if (packet[1] != 0xfe || (packet[2] != 0xfd && packet[2] != 0xff)) return ErrInvalid();
  metadata.Protocol = "dtls";
  return Error();
}

Error NTP(const runtime::Context& ctx, Metadata& metadata, std::span<const uint8_t> packet) {
  if (packet.size() < 48) return ErrInvalid();
  uint8_t version = (packet[0] >> 3) & 0x07;
  uint8_t mode = packet[0] & 0x07;
  // Mode 3 is a client request. A first byte of 0x23 splits into version 4 and mode 3, and 0x1b
  // into version 3 and mode 3.
  if ((version != 3 && version != 4) || mode != 3) return ErrInvalid();
  // Root delay and root dispersion, 16.16 fixed point, at most 16 s each.
  if (U32(packet, 4) > 16u * 65536 || U32(packet, 8) > 16u * 65536) return ErrInvalid();
  metadata.Protocol = "ntp";
  return Error();
}

}  // namespace velkor::sniff
