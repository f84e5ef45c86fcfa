// Shared fixtures of the wire tests and of those of its users: a connection
// as the engine's metadata holds it, read as the wire takes it by FlowOf.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/metadata/addr.h"
#include "common/uuid/uuid.h"
#include "adapter/inbound.h"
#include "data/records.h"
#include "protocol/vrn/flow/flow.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::wire::testing {

using adapter::InboundContext;
using flow::FlowOf;
using flow::RouteCount;

inline UUID MustUUID(std::string_view text) { return common::uuid::Parse(text).Value(); }
inline Socksaddr Addr(std::string_view text) { return common::metadata::ParseSocksaddr(text); }
inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline std::vector<uint8_t> IdBytes(const UUID& id) { return {id.bytes.begin(), id.bytes.end()}; }

// A version 6 id stamped at t plus n ticks of 100 ns, made without the
// process's generator, whose stamps only ever grow: a test's stamps from a
// fake clock, or from far ahead, must not shift every later test's ids.
inline UUID V6At(runtime::WallTime t, uint64_t n = 0) {
  const uint64_t ticks =
      uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100) +
      0x01B21DD213814000ULL + n;
  UUID id;
  const uint64_t high = ticks >> 12;
  for (int i = 0; i < 6; ++i) id.bytes[i] = uint8_t(high >> (40 - 8 * i));
  id.bytes[6] = uint8_t(0x60 | ((ticks >> 8) & 0x0f));
  id.bytes[7] = uint8_t(ticks);
  id.bytes[8] = 0x80;
  for (int i = 9; i < 16; ++i) id.bytes[i] = uint8_t(n >> (8 * (15 - i)));
  return id;
}

inline constexpr std::string_view kUser = "6f1c2a3b-4d5e-4f60-8172-839405a6b7c8";
inline constexpr std::string_view kSession = "00112233-4455-6677-8899-aabbccddeeff";
inline constexpr std::string_view kConn = "1ee83a2c-7b5d-6e10-9a1b-2c3d4e5f6071";

inline std::shared_ptr<const data::CredentialsPayload> Creds(std::string_view user, std::string_view session) {
  auto c = std::make_shared<data::CredentialsPayload>();
  c->set_user_id(std::string(user));
  c->set_session_id(std::string(session));
  return c;
}

inline std::shared_ptr<const PublishedCredentials> Published(std::string_view user, std::string_view session) {
  return std::make_shared<const PublishedCredentials>(PublishedCredentials{std::string(user), std::string(session)});
}

// A UDP game connection to 203.0.113.7:27015 with credentials.
inline InboundContext Metadata() {
  InboundContext m;
  m.Network = "udp";
  m.Destination = Addr("203.0.113.7:27015");
  m.ConnectionID = MustUUID(kConn);
  m.Credentials = Creds(kUser, kSession);
  return m;
}

// HMAC-SHA256 by the openssl command line, as hex in upper case.
inline std::string OpensslHmac(const UUID& key, const std::vector<uint8_t>& data) {
  char path[] = "/tmp/vrn-wire-mac-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  FILE* f = fdopen(fd, "wb");
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  std::string hex;
  for (uint8_t b : key.bytes) {
    char h[3];
    snprintf(h, sizeof h, "%02x", b);
    hex += h;
  }
  std::string cmd = "openssl mac -digest SHA256 -macopt hexkey:" + hex + " -in " + path + " HMAC 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  unlink(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t x : b) {
    char h[3];
    snprintf(h, sizeof h, "%02X", x);
    out += h;
  }
  return out;
}

}  // namespace velkor::protocol::vrn::wire::testing
