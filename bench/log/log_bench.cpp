// Cost of one log entry written to /dev/null: with no subscriber and with one
// subscriber that never reads, against fprintf of the same line to an
// unbuffered stream on the same sink (as standard error is). A factory that
// feeds no subscribers at all is shown beside them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "common/bench.h"
#include "log/factory.h"
#include "log/log.h"

namespace {

using namespace velkor;

int DevNull() {
  static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// What the factory's standard-stream writers do: one write call per line.
class NullWriter final : public common::io::Writer {
 public:
  common::io::IoResult Write(common::io::ConstBytes src) override {
    ssize_t n;
    do {
      n = ::write(DevNull(), src.data(), src.size());
    } while (n < 0 && errno == EINTR);
    return {n < 0 ? 0 : size_t(n), {}};
  }
};

const runtime::MonoTime base = runtime::SystemClock().Now();

std::shared_ptr<log::ObservableFactory> Factory() {
  log::Formatter formatter{.BaseTime = base};
  return log::NewDefaultFactory(runtime::Background(), formatter, std::make_shared<NullWriter>(), "", nullptr, true);
}

void BM_Fprintf(benchmark::State& state) {
  FILE* f = fdopen(dup(DevNull()), "w");
  setvbuf(f, nullptr, _IONBF, 0);
  const char* peer = "1.1.1.1:443";
  for (auto _ : state) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(runtime::SystemClock().Now() - base).count();
    std::fprintf(f, "\x1b[36mINFO\x1b[0m[%04lld] %s: outbound connection to %s\n", static_cast<long long>(secs),
                 "direct-out", peer);
  }
  std::fclose(f);
}
BENCHMARK(BM_Fprintf);

void BM_LogNoSubscriber(benchmark::State& state) {
  auto factory = Factory();
  auto logger = factory->NewLogger("direct-out");
  std::string peer = "1.1.1.1:443";
  for (auto _ : state) logger->Info("outbound connection to ", peer);
  (void)factory->Close();
}
BENCHMARK(BM_LogNoSubscriber);

void BM_LogStalledSubscriber(benchmark::State& state) {
  auto factory = Factory();
  auto stalled = factory->Subscribe();  // never read
  auto logger = factory->NewLogger("direct-out");
  std::string peer = "1.1.1.1:443";
  for (auto _ : state) logger->Info("outbound connection to ", peer);
  state.counters["kept"] = double(stalled->queue.Len());  // what the stalled subscriber holds: its 64
  (void)factory->Close();
}
BENCHMARK(BM_LogStalledSubscriber);

void BM_LogNotObservable(benchmark::State& state) {
  log::Formatter formatter{.BaseTime = base};
  auto factory =
      log::NewDefaultFactory(runtime::Background(), formatter, std::make_shared<NullWriter>(), "", nullptr, false);
  auto logger = factory->NewLogger("direct-out");
  std::string peer = "1.1.1.1:443";
  for (auto _ : state) logger->Info("outbound connection to ", peer);
}
BENCHMARK(BM_LogNotObservable);

const int summary = [] {
  bench::SetSummary([] {
    double plain = bench::NsPerOp("BM_Fprintf");
    double none = bench::NsPerOp("BM_LogNoSubscriber");
    double stalled = bench::NsPerOp("BM_LogStalledSubscriber");
    double off = bench::NsPerOp("BM_LogNotObservable");
    bench::Report("fprintf_ns_per_entry", plain);
    bench::Report("log_no_subscriber_ns_per_entry", none);
    bench::Report("log_stalled_subscriber_ns_per_entry", stalled);
    bench::Report("log_not_observable_ns_per_entry", off);
    bench::Report("ratio", plain / stalled);
  });
  return 0;
}();

}  // namespace
