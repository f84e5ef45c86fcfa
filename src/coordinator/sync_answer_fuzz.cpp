// libFuzzer target for the answer of an HTTP sync exchange: the input is
// the server's whole reply to one POST "/sync", read as the link reads it
// (built with VELKOR_BUILD_FUZZ; fuzz_seed_test.cpp replays seeds through
// SyncAnswerFuzzOne). Properties: nothing crashes; a status 200 that reads
// gives an envelope or "unmarshal smc message", 204 gives no envelope and no
// error, and any other status names itself and the endpoint.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/exceptions/exceptions.h"
#include "coordinator/link.h"

namespace velkor::coordinator {
namespace {

// A stream that gives the reply's bytes, then ends; writes are dropped.
class ReplyConn final : public common::network::Conn {
 public:
  explicit ReplyConn(std::string reply) : reply_(std::move(reply)) {}
  common::io::IoResult Read(common::io::Bytes dst) override {
    std::lock_guard lock(mu_);
    if (closed_) return {0, common::exceptions::New("use of closed network connection")};
    if (at_ >= reply_.size()) return {0, common::exceptions::ErrEOF()};
    // Small reads, so the framing meets every split of the reply.
    size_t n = std::min({dst.size(), reply_.size() - at_, size_t(1) + (reply_[at_] & 0x3f)});
    std::memcpy(dst.data(), reply_.data() + at_, n);
    at_ += n;
    return {n, {}};
  }
  common::io::IoResult Write(common::io::ConstBytes src) override { return {src.size(), {}}; }
  Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return {};
  }
  common::metadata::Socksaddr LocalAddr() const override { return {}; }
  common::metadata::Socksaddr RemoteAddr() const override { return {}; }
  Error SetDeadline(runtime::MonoTime) override { return {}; }
  Error SetReadDeadline(runtime::MonoTime) override { return {}; }
  Error SetWriteDeadline(runtime::MonoTime) override { return {}; }

 private:
  std::mutex mu_;
  std::string reply_;
  size_t at_ = 0;
  bool closed_ = false;
};

int RunSyncAnswer(const uint8_t* bytes, size_t size) {
  const std::string endpoint = "coord.example";
  common::http::Request req;
  req.host = endpoint;
  req.target = std::string(kSyncPath);
  req.body = "\x08\x01";
  auto conn = std::make_shared<ReplyConn>(std::string(reinterpret_cast<const char*>(bytes), size));
  auto res = common::http::RoundTrip(runtime::Background(), runtime::SystemClock(), conn, req, runtime::MonoTime{});
  if (!res.Ok()) return 0;
  if (res->body.size() > common::http::kBodyLimit) std::abort();
  auto answer = SyncAnswer(*res, endpoint);
  if (res->status == 204) {
    if (!answer.Ok() || *answer) std::abort();
  } else if (res->status == 200) {
    if (answer.Ok() ? !*answer : answer.Err().Text().find("unmarshal smc message") == std::string::npos) std::abort();
  } else {
    std::string want = "http sync status " + std::to_string(res->status) + " from " + endpoint;
    if (answer.Ok() || answer.Err().Text() != want) std::abort();
  }
  return 0;
}

}  // namespace
}  // namespace velkor::coordinator

int SyncAnswerFuzzOne(const uint8_t* bytes, size_t size) { return velkor::coordinator::RunSyncAnswer(bytes, size); }

#ifdef VELKOR_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) { return SyncAnswerFuzzOne(bytes, size); }
#endif
