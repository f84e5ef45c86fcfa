/*
 * Checks the SOCKS 4 and 4a codec against literal bytes, without a network. Requests are parsed
 * from hand-built wire text, and messages written into a Recorder are compared as hex. Written
 * requests are also parsed again and must give the same destination and user name. Length limits
 * are tried on both sides of 255.
 */
#include "common/socks/socks4/socks4.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "common/buf/buffer.h"

namespace velkor::common::socks::socks4 {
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

// Takes ints so that zeros and values above 127 can be listed without casts.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}

// Counts write calls: every message must leave in one.
class Recorder : public io::Writer {
 public:
  // Accepts all bytes and reports no error, so an error from a writer under test comes from its
  // own checks.
  io::IoResult Write(io::ConstBytes p) override {
    ++calls;
    data.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), Error()};
  }
  int calls = 0;
  std::string data;
};

// A reader over bytes that stay alive for the whole test binary.
buf::BufferPtr Wire(std::string bytes) {
  // A deque keeps its elements in place on push_back, so earlier readers still point at valid
  // bytes; a vector could move them.
  static std::deque<std::string> kept;
  kept.push_back(std::move(bytes));
  return buf::As(io::AsBytes(kept.back()));
}

Result<Request> Read(const std::string& wire) {
  auto b = buf::As(io::AsBytes(wire));
  return ReadRequest0(*b);
}

TEST(Socks4, ReadRequestForms) {
  struct Case {
    // Starts at the command, as ReadRequest0 expects the version byte to be gone. In the 4a cases
    // the eighth byte is the zero that ends an empty user name.
    std::string wire;
    std::string want;  // destination text
    bool domain;
  } cases[] = {
      {Bytes({1, 0, 80, 0, 0, 0, 0}) + std::string("u\0", 2), "0.0.0.0:80", false},
      {Bytes({1, 0, 80, 0, 0, 0, 255, 0}) + std::string("example.com\0", 12), "example.com:80", true},
      {Bytes({1, 0, 80, 0, 0, 0, 1, 0}) + std::string("192.168.1.1\0", 12), "192.168.1.1:80", false},
      {Bytes({1, 0, 80, 0, 0, 0, 1, 0}) + std::string("[::1]\0", 6), "[::1]:80", false},
      {Bytes({1, 0, 80, 0, 0, 0, 1, 0}) + std::string("::ffff:1.2.3.4\0", 15), "1.2.3.4:80", false},
  };
  for (const auto& c : cases) {
    auto req = Read(c.wire);
    ASSERT_TRUE(req.Ok()) << req.Err().Text();
    EXPECT_EQ(req->Command, 1);
    EXPECT_EQ(req->Destination.String(), c.want);
    EXPECT_EQ(req->Destination.IsDomain(), c.domain) << c.want;
  }
  // The loop above does not look at the user name, so it is checked here.
  auto first = Read(Bytes({1, 0, 80, 0, 0, 0, 0}) + std::string("u\0", 2));
  EXPECT_EQ(first->Username, "u");
}

TEST(Socks4, StringLimits) {
  std::string user255(255, 'a'), user256(256, 'a');
  // After 255 letters the size is not yet over the limit, and the next byte read is the ending
  // zero.
  auto ok = Read(Bytes({1, 0, 80, 1, 2, 3, 4}) + user255 + std::string(1, '\0'));
  ASSERT_TRUE(ok.Ok());
  EXPECT_EQ(ok->Username, user255);
  auto bad = Read(Bytes({1, 0, 80, 1, 2, 3, 4}) + user256 + std::string(1, '\0'));
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Err().Text(), "reading username: string too long");
  // No ending zero is supplied: the 256th letter must fail by itself, before the reader could run
  // into the end of the input.
  auto host = Read(Bytes({1, 0, 80, 0, 0, 0, 9, 0}) + user256);
  EXPECT_EQ(host.Err().Text(), "reading hostname: string too long");
  // The input ends where the next one-byte read begins, hence a plain EOF.
  auto cut = Read(Bytes({1, 0, 80, 1, 2, 3, 4, 'a'}));
  EXPECT_EQ(cut.Err().Text(), "reading username: EOF");

  Recorder w;
  EXPECT_FALSE(WriteRequest(w, {1, metadata::ParseSocksaddr("1.2.3.4:1"), user255}));
  EXPECT_EQ(WriteRequest(w, {1, metadata::ParseSocksaddr("1.2.3.4:1"), user256}).Text(), "username too long");
  EXPECT_EQ(WriteRequest(w, {1, {netip::Addr(), 1, std::string(256, 'h')}, ""}).Text(),
            "destination hostname too long");
  // Just the 255-byte user name was sent; both refusals returned before writing.
  EXPECT_EQ(w.calls, 1);
}

TEST(Socks4, WriteRequestBytes) {
  struct Case {
    Request req;
    std::string hex;
  } cases[] = {
      {{1, metadata::ParseSocksaddr("10.0.0.1:443"), "abc"}, "040101bb0a00000161626300"},
      {{1, metadata::ParseSocksaddr("[2001:db8::1]:80"), ""}, "040100500000000100" + Hex(io::AsBytes("2001:db8::1")) + "00"},
      {{1, metadata::ParseSocksaddr("example.com:80"), ""}, "040100500000000100" + Hex(io::AsBytes("example.com")) + "00"},
  };
  for (const auto& c : cases) {
    Recorder w;
    ASSERT_FALSE(WriteRequest(w, c.req));
    EXPECT_EQ(Hex(io::AsBytes(w.data)), c.hex);
    EXPECT_EQ(w.calls, 1);
    // What we write reads back the same.
    auto back = Read(w.data.substr(1));
    ASSERT_TRUE(back.Ok());
    // The IPv6 case went out as text and must come back as an address, not as a domain.
    EXPECT_EQ(back->Destination, c.req.Destination);
    EXPECT_EQ(back->Username, c.req.Username);
  }
}

TEST(Socks4, Responses) {
  struct Case {
    Response resp;
    std::string hex;
  } cases[] = {
      {{91, {}}, "005b000000000000"},
      {{90, metadata::ParseSocksaddr("192.168.1.5:1080")}, "005a0438c0a80105"},
      // Only IPv4 fits; anything else is 0.0.0.0.
      {{90, metadata::ParseSocksaddr("[2001:db8::1]:80")}, "005a005000000000"},
  };
  for (const auto& c : cases) {
    Recorder w;
    ASSERT_FALSE(WriteResponse(w, c.resp));
    EXPECT_EQ(Hex(io::AsBytes(w.data)), c.hex);
    EXPECT_EQ(w.calls, 1);
  }
  // Port bytes 4 and 56 give 4 * 256 + 56 = 1080. The extra 99 must remain in the buffer, which
  // the length check below confirms.
  auto b = Wire(Bytes({0, 90, 4, 56, 192, 168, 1, 5, 99}));
  auto resp = ReadResponse(*b);
  ASSERT_TRUE(resp.Ok());
  EXPECT_EQ(resp->ReplyCode, 90);
  EXPECT_EQ(resp->Destination.String(), "192.168.1.5:1080");
  EXPECT_EQ(b->Len(), 1u);
  auto bad = Wire(Bytes({4, 90, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ReadResponse(*bad).Err().Text(), "excepted socks4 response version 0, got 4");
}

}  // namespace
}  // namespace velkor::common::socks::socks4
