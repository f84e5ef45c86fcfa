/*
 * Runs a list of components through one start stage, in list order, and stops at the first error.
 * Each step gets its own StepTimer, which prints a line when the step was slow. Start labels that
 * line with the demangled implementation type and returns errors unchanged, while StartNamed uses
 * the service's own name for both the line and the error text.
 */
#include "adapter/lifecycle.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <typeinfo>

#include "common/exceptions/exceptions.h"

namespace velkor::adapter {

std::string StartStage::String() const {
  switch (value) {
    case 0:
      return "initialize";
    case 1:
      return "start";
    case 2:
      return "post-start";
    case 3:
      return "finish-start";
  }
  Panic("unknown stage");
}

namespace {

// __cxa_demangle returns a malloc'ed buffer, hence the copy and the free; if it fails, the mangled
// name is used.
std::string TypeName(const std::type_info& info) {
  int status = 0;
  char* name = abi::__cxa_demangle(info.name(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return info.name();
  std::string out(name);
  std::free(name);
  return out;
}

class StepTimer {
 public:
  explicit StepTimer(const StartReporter& reporter)
      : clock_(reporter.clock != nullptr ? *reporter.clock : runtime::SystemClock()),
        out_(reporter.out != nullptr ? reporter.out : stdout),
        start_(clock_.Now()) {}

  void Report(StartStage stage, const std::string& name) {
    auto took = clock_.Now() - start_;
    if (took < kSlowStartThreshold) return;
    // The cast truncates, so 100.999 ms prints as 100ms.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    std::fprintf(out_, "startup: core %s %s %lldms\n", stage.String().c_str(), name.c_str(),
                 static_cast<long long>(ms));
    std::fflush(out_);
  }

 private:
  runtime::Clock& clock_;
  std::FILE* out_;
  runtime::MonoTime start_;
};

}  // namespace

Error Start(StartStage stage, const std::vector<std::shared_ptr<Lifecycle>>& components,
            const StartReporter& reporter) {
  for (const auto& component : components) {
    StepTimer timer(reporter);
    Error err = component->Start(stage);
    // Reported before the error is checked, so a slow step that fails still prints its line.
    // typeid on the dereferenced pointer gives the dynamic type.
    timer.Report(stage, TypeName(typeid(*component)));
    if (err) return err;
  }
  return {};
}

Error StartNamed(StartStage stage, const std::vector<std::shared_ptr<LifecycleService>>& services,
                 const StartReporter& reporter) {
  for (const auto& service : services) {
    StepTimer timer(reporter);
    Error err = service->Start(stage);
    std::string name = service->Name();
    timer.Report(stage, name);
    if (err) return common::exceptions::Cause(err, stage.String(), " ", name);
  }
  return {};
}

}  // namespace velkor::adapter
