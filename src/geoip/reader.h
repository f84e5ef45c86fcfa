// The IP-to-country reader contract. The built-in tables implement it; the
// router only opens, hands out and closes a reader.
#pragma once

#include <memory>
#include <string>

#include "common/exceptions/error.h"
#include "common/netip/addr.h"

namespace velkor::geoip {

struct Geo;

class Reader {
 public:
  virtual ~Reader() = default;
  // The country record of the address, or an error when none is known.
  virtual Result<std::shared_ptr<const Geo>> Lookup(const common::netip::Addr& address) = 0;
  virtual Error Close() = 0;
};

}  // namespace velkor::geoip
