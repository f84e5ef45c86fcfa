/*
 * Answers location lookups from server overrides first, then from an IPv4 or IPv6 table. At load,
 * each table's embedded bytes are found by name, unpacked in memory and handed to the table
 * parser. The reader owns the unpacked bytes, because the tables refer to them.
 */
#include "geoip/reader.h"

#include <zlib.h>

#include <mutex>

#include "common/exceptions/exceptions.h"
#include "geoip/assets.h"
#include "geoip/override_store.h"

namespace velkor::geoip {

namespace exceptions = common::exceptions;

Reader::Reader() = default;
Reader::~Reader() = default;

Result<std::shared_ptr<const Geo>> Reader::Lookup(const common::netip::Addr& address) {
  if (overrides_) {
    if (auto hit = overrides_->Lookup(address)) return hit;
  }
  // Mapped and invalid addresses go to the IPv6 table.
  const auto& table = address.Is4() ? v4_ : v6_;
  // A missing table is not an error: the caller gets a successful result with a null pointer.
  if (!table) return std::shared_ptr<const Geo>();
  return table->Lookup(address);
}

Error Reader::Close() { return {}; }

void Reader::SetOverride(Override o) {
  if (overrides_) overrides_->Set(std::move(o));
}
void Reader::DeleteOverride(std::string_view id) {
  if (overrides_) overrides_->Delete(id);
}
void Reader::ReplaceOverrides(std::vector<Override> list) {
  if (overrides_) overrides_->ReplaceAll(std::move(list));
}

Result<std::shared_ptr<Reader>> LoadTables(
    const std::function<Result<std::vector<uint8_t>>(std::string_view)>& read_resource) {
  auto read = [&](std::string_view name) {
    auto got = read_resource(name);
    return got.Ok() ? std::move(*got) : std::vector<uint8_t>();  // a failed read counts as empty
  };
  std::vector<uint8_t> v4 = read("assets/v4.vk.gz");
  std::vector<uint8_t> v6 = read("assets/v6.vk.gz");
  // One table is enough to load. Only when both are missing or empty does loading fail.
  if (v4.empty() && v6.empty()) return exceptions::New("no embedded geoip assets found");
  auto reader = std::make_shared<Reader>();
  reader->overrides_ = std::make_shared<OverrideStore>();
  // The vectors move into the reader before the tables refer to them, so
  // their buffers stay where the table readers point.
  reader->v4_bytes_ = std::move(v4);
  reader->v6_bytes_ = std::move(v6);
  if (!reader->v4_bytes_.empty()) {
    auto t = vkgeo::Reader::FromBytes(reader->v4_bytes_);
    // A table that is present but cannot be parsed fails the whole load, unlike one that is
    // absent.
    if (!t.Ok()) return t.Err();
    reader->v4_.emplace(std::move(*t));
  }
  if (!reader->v6_bytes_.empty()) {
    auto t = vkgeo::Reader::FromBytes(reader->v6_bytes_);
    if (!t.Ok()) return t.Err();
    reader->v6_.emplace(std::move(*t));
  }
  return reader;
}

Result<std::shared_ptr<Reader>> New() {
  // Loaded on the first call and kept, failure included. All callers share this one reader, and so
  // its overrides.
  static const Result<std::shared_ptr<Reader>> loaded = LoadTables(ReadGz);
  return loaded;
}

Result<std::vector<uint8_t>> Gunzip(std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return exceptions::New("gzip: cannot start decompressor");
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  Error err;
  uint8_t chunk[64 * 1024];
  for (;;) {
    z.next_out = chunk;
    z.avail_out = sizeof(chunk);
    int rc = inflate(&z, Z_NO_FLUSH);
    // Output is kept before the result code is looked at, since the final call can also produce
    // data. With 1,000 bytes of the chunk left free, 64,536 are appended.
    out.insert(out.end(), chunk, chunk + (sizeof(chunk) - z.avail_out));
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      inflateReset(&z);  // another member follows
      continue;
    }
    if (rc == Z_OK) continue;
    // No input is left but the stream has not ended, so the data was cut short; empty input ends
    // here too.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      err = exceptions::ErrUnexpectedEOF();
    } else {
      err = exceptions::New("gzip: ", z.msg ? z.msg : "invalid data");
    }
    break;
  }
  inflateEnd(&z);
  if (err) return err;
  return out;
}

Result<std::vector<uint8_t>> ReadGz(std::string_view name) {
  auto asset = EmbeddedAsset(name);
  if (!asset) return exceptions::Errno(ENOENT);
  return Gunzip(*asset);
}

}  // namespace velkor::geoip
