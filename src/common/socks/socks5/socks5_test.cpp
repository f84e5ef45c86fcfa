/*
 * Checks the SOCKS 5 messages byte by byte, without a network. Writers run against a Recorder,
 * which shows both the bytes and the number of write calls. Readers run over hex input turned into
 * a buffer, where leftover length shows how much was consumed. Failure cases compare the exact
 * error text, and the last test maps dial errors to reply codes.
 */
#include "common/socks/socks5/socks5.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <string>

#include "common/buf/buffer.h"
#include "common/exceptions/exceptions.h"

namespace velkor::common::socks::socks5 {
namespace {

std::string Hex(io::ConstBytes b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

std::string Unhex(std::string_view h) {
  std::string s;
  // Two digits make one byte, so 05ff gives 5 and 255. The bound i + 1 ignores an odd last digit.
  for (size_t i = 0; i + 1 < h.size(); i += 2) s.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return s;
}

// A reader over bytes that stay alive for the whole test binary.
buf::BufferPtr Wire(std::string bytes) {
  // Buffers refer to these strings. A deque does not move existing elements when it grows at the
  // end, so older buffers stay usable.
  static std::deque<std::string> kept;
  kept.push_back(std::move(bytes));
  return buf::As(io::AsBytes(kept.back()));
}

// Takes every write in full without an error and counts the calls.
class Recorder : public io::Writer {
 public:
  io::IoResult Write(io::ConstBytes p) override {
    ++calls;
    data.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), Error()};
  }
  std::string HexData() const { return Hex(io::AsBytes(data)); }
  int calls = 0;
  std::string data;
};

TEST(Socks5, WrittenBytes) {
  struct Case {
    // A callable for each case lets one loop cover writers with different arguments.
    std::function<Error(io::Writer&)> write;
    std::string hex;
  } cases[] = {
      {[](io::Writer& w) { return WriteAuthRequest(w, {2}); }, "050102"},
      {[](io::Writer& w) { return WriteAuthRequest(w, {}); }, "0500"},
      {[](io::Writer& w) { return WriteAuthResponse(w, 255); }, "05ff"},
      {[](io::Writer& w) { return WriteUsernamePasswordAuthRequest(w, {"abc", ""}); }, "0103616263" "00"},
      {[](io::Writer& w) { return WriteUsernamePasswordAuthResponse(w, 1); }, "0101"},
      {[](io::Writer& w) { return WriteRequest(w, {kCommandConnect, metadata::ParseSocksaddr("example.com:443")}); },
       "050100030b" + Hex(io::AsBytes("example.com")) + "01bb"},
      {[](io::Writer& w) { return WriteResponse(w, {kReplyCodeUnsupported, {}}); }, "05070001000000000000"},
      {[](io::Writer& w) { return WriteResponse(w, {0, metadata::ParseSocksaddr("[::1]:8")}); },
       "05000004" + std::string(30, '0') + "01" "0008"},
  };
  // In the request, 03 marks a name and 0b is its length, 11. In the last reply, 04 marks IPv6:
  // thirty zero digits and 01 make the 16 address bytes, and 0008 is the port.
  for (const auto& c : cases) {
    Recorder w;
    ASSERT_FALSE(c.write(w));
    EXPECT_EQ(w.HexData(), c.hex);
    EXPECT_EQ(w.calls, 1);
  }
}

TEST(Socks5, WriteRefusals) {
  // One recorder serves all three refusals, so the final count of zero covers each of them.
  Recorder w;
  EXPECT_EQ(WriteUsernamePasswordAuthRequest(w, {std::string(256, 'u'), ""}).Text(), "fqdn too long");
  EXPECT_EQ(WriteUsernamePasswordAuthRequest(w, {"u", std::string(256, 'p')}).Text(), "fqdn too long");
  // An empty destination has no encoding in a request, so an error is expected.
  EXPECT_TRUE(WriteRequest(w, {kCommandConnect, {}}));
  EXPECT_EQ(w.calls, 0);
}

TEST(Socks5, ReadMessages) {
  {
    auto b = Wire(Unhex("00ff"));
    auto m = ReadAuthRequest0(*b);
    ASSERT_TRUE(m.Ok());
    EXPECT_TRUE(m->empty());
    EXPECT_EQ(b->Len(), 1u);  // nothing more was read
  }
  {
    // The reserved byte is not judged.
    auto b = Wire(Unhex("0501ff017f0000010035"));
    auto r = ReadRequest(*b);
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(r->Destination.String(), "127.0.0.1:53");
  }
  // Each reader returns a different result type, so the lambdas reduce them to their Error.
  struct Bad {
    std::string hex;
    std::function<Error(io::Reader&)> read;
    std::string text;
  } bad[] = {
      {"05010002", [](io::Reader& r) { return ReadRequest(r).Err(); }, "unknown address family: 2"},
      {"04010001", [](io::Reader& r) { return ReadRequest(r).Err(); }, "expected socks version 5, got 4"},
      {"0400", [](io::Reader& r) { return ReadAuthResponse(r).Err(); }, "expected socks version 5, got 4"},
      {"05000001", [](io::Reader& r) { return ReadResponse(r).Err(); }, "read ipv4 address: EOF"},
      {"05000001010203", [](io::Reader& r) { return ReadResponse(r).Err(); }, "read ipv4 address: unexpected EOF"},
      {"02000000", [](io::Reader& r) { return ReadUsernamePasswordAuthRequest(r).Err(); },
       "excepted password request version 1, got 2"},
      {"0200", [](io::Reader& r) { return ReadUsernamePasswordAuthResponse(r).Err(); },
       "excepted password request version 1, got 2"},
  };
  // The two cut replies differ on purpose: with no address byte at all the text ends in EOF, with
  // three of four it ends in unexpected EOF. The version cases fail on the first byte, whatever
  // follows.
  for (const auto& c : bad) {
    auto b = Wire(Unhex(c.hex));
    EXPECT_EQ(c.read(*b).Text(), c.text) << c.hex;
  }
  // 01 is the version, 03 the length of "use" and 02 the length of "pw".
  auto up = Wire(Unhex("010375736502" "7077"));
  auto cred = ReadUsernamePasswordAuthRequest(*up);
  ASSERT_TRUE(cred.Ok());
  EXPECT_EQ(cred->Username, "use");
  EXPECT_EQ(cred->Password, "pw");
}

TEST(Socks5, ReplyCodeForError) {
  using exceptions::Errno;
  // Some errors are wrapped and some bare, as the lookup must work through added context as well.
  EXPECT_EQ(ReplyCodeForError(exceptions::Cause(Errno(ENETUNREACH), "dial")), 3);
  EXPECT_EQ(ReplyCodeForError(Errno(EHOSTUNREACH)), 4);
  EXPECT_EQ(ReplyCodeForError(exceptions::Cause(Errno(ECONNREFUSED), "dial tcp")), 5);
  EXPECT_EQ(ReplyCodeForError(Errno(EPERM)), 2);
  EXPECT_EQ(ReplyCodeForError(exceptions::New("other")), 1);
}

}  // namespace
}  // namespace velkor::common::socks::socks5
