#include "protocol/vrn/client/plain_downlink.h"

#include <cstring>

#include "common/metadata/serializer.h"

namespace velkor::protocol::vrn::client {

using common::metadata::SocksaddrSerializer;
using wire::Socksaddr;
using wire::UUID;

Result<Socksaddr> plainDownlink(wire::Buffer& b, wire::DedupCache& packets, const UUID& connection_id) {
  if (b.Len() < wire::kMagic.size() || std::memcmp(b.Bytes().data(), wire::kMagic.data(), 3) != 0)
    return wire::ErrInvalidMagic();
  b.Advance(wire::kMagic.size());
  auto source = SocksaddrSerializer().ReadAddrPort(b);
  if (!source.Ok()) return source.Err();
  if (b.Len() < 16 || std::memcmp(b.Bytes().data(), connection_id.bytes.data(), 16) != 0)
    return wire::ErrInvalidConnectionUUID();
  b.Advance(16);
  auto id = b.ReadBytes(16);
  if (!id.Ok()) return id.Err();
  std::array<uint8_t, 16> key;
  std::memcpy(key.data(), id->data(), 16);
  if ((key[6] >> 4) != 6) return wire::ErrInvalidPacketVersion();
  if (packets.LoadOrStore(key, [] { return true; }).loaded) return wire::ErrDuplicatePacket();
  return *source;
}

}  // namespace velkor::protocol::vrn::client
