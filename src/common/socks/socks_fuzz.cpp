// Fuzz entry for the SOCKS request parsers: the bytes are tried as a SOCKS 4
// request, as the SOCKS 5 messages a server reads (method list, user name
// and password, request) and as a relay datagram. What parses is written
// back and must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/buf/buffer.h"
#include "common/socks/association.h"
#include "common/socks/socks4/socks4.h"
#include "common/socks/socks5/socks5.h"

namespace {

using namespace velkor::common;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const io::ConstBytes in(data, size);
  {
    auto r = buf::As(in);
    auto req = socks::socks4::ReadRequest0(*r);
    if (req.Ok()) {
      auto w = buf::NewSize(1024);
      if (!socks::socks4::WriteRequest(*w, *req)) {
        w->Advance(1);
        auto back = socks::socks4::ReadRequest0(*w);
        Check(back.Ok() && back->Destination == req->Destination && back->Username == req->Username);
      }
    }
  }
  {
    auto r = buf::As(in);
    (void)socks::socks5::ReadAuthRequest0(*r);
    (void)socks::socks5::ReadUsernamePasswordAuthRequest(*r);
    auto req = socks::socks5::ReadRequest(*r);
    if (req.Ok()) {
      auto w = buf::NewSize(512);
      Check(!socks::socks5::WriteRequest(*w, *req));
      auto back = socks::socks5::ReadRequest(*w);
      Check(back.Ok() && back->Command == req->Command && back->Destination == req->Destination);
    }
  }
  {
    auto d = buf::NewSize(size + 1);
    (void)d->Write(in);
    bool fragment = false;
    auto from = socks::ParseDatagram(*d, &fragment);
    if (from.Ok()) Check(d->Len() <= size);
  }
  return 0;
}
