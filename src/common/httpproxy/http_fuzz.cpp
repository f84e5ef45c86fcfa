// Fuzz entry for the request head reader and the body framing: a head that
// parses goes through the proxy's header rules, and what follows it through
// the chunked decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <string>

#include "common/exceptions/exceptions.h"
#include "common/httpproxy/handshake.h"

namespace {

class BytesReader final : public velkor::common::io::Reader {
 public:
  BytesReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  velkor::common::io::IoResult Read(velkor::common::io::Bytes dst) override {
    if (n_ == 0) return {0, velkor::common::exceptions::ErrEOF()};
    size_t k = std::min(dst.size(), n_);
    std::copy_n(p_, k, dst.data());
    p_ += k;
    n_ -= k;
    return {k, velkor::Error()};
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkor::common;
  bufio::BufferedReader reader(std::make_shared<BytesReader>(data, size));
  auto req = httpproxy::ReadRequest(reader);
  if (req.Ok()) {
    httpproxy::RemoveHopByHopHeaders(req->Fields);
    httpproxy::RemoveExtraHTTPHostPort(*req);
    (void)httpproxy::ResponseWith(*req, 407, {{"Proxy-Authenticate", "Basic"}});
    (void)httpproxy::DecodeBasicLenient(req->Fields.Get("Proxy-Authorization"));
    auto sink = buf::NewSize(65536);
    (void)httpproxy::CopyBody(*sink, reader, {httpproxy::Framing::kChunked, 0}, true);
  }
  bufio::BufferedReader again(std::make_shared<BytesReader>(data, size));
  (void)httpproxy::ReadResponse(again, "GET");
  return 0;
}
