/*
 * Implements the parts of the component contracts that need a body: finding the root pool through
 * the context, building the server, describing a DNS query record for JSON and running a DNS
 * exchange in the background. The server constructor sits in one process-wide slot that starts
 * with a failing default; registering and building share a mutex around it. The background
 * exchange wraps the router's own Exchange and delivers its result through the callback.
 */
#include "adapter/adapter.h"

#include <cerrno>
#include <mutex>

#include "adapter/router.h"
#include "common/exceptions/exceptions.h"
#include "runtime/task.h"
#include "service/registry.h"

namespace velkor::adapter {

x509_store_st* RootPoolFromContext(const runtime::Context& ctx) {
  // The result is a raw pointer and the local reference to the store ends on return, so the caller
  // gets no share in the store's lifetime.
  auto store = service::FromContext<CertificateStore>(ctx);
  return store ? store->Pool() : nullptr;
}

namespace {

std::mutex server_mu;

Result<std::shared_ptr<Server>> NoServer(const runtime::Context&, std::shared_ptr<log::Factory>) {
  return common::exceptions::New("server is not included in this build, rebuild with -tags with_server");
}

// This build's constructor; RegisterServerConstructor replaces it.
ServerConstructor& server_constructor() {
  // Built on first use, so a registration made during static initialisation of another unit still
  // finds the slot ready.
  static ServerConstructor constructor = NoServer;
  return constructor;
}

}  // namespace

void RegisterServerConstructor(ServerConstructor constructor) {
  std::lock_guard lock(server_mu);
  server_constructor() = std::move(constructor);
}

Result<std::shared_ptr<Server>> NewServer(const runtime::Context& ctx, std::shared_ptr<log::Factory> log_factory) {
  ServerConstructor constructor;
  {
    std::lock_guard lock(server_mu);
    // Copied out so that the constructor runs without the lock and may itself register another one
    // without deadlock.
    constructor = server_constructor();
  }
  // Registering an empty function leads here; calling it would throw.
  if (!constructor) return common::exceptions::Errno(EINVAL);
  return constructor(ctx, std::move(log_factory));
}

void JSONDescribe(json::Record<DNSQueryRecord>& r) {
  r.Name("adapter.DNSQueryRecord");
  r.Field("ID", &DNSQueryRecord::ID, "id");
  r.Field("Time", &DNSQueryRecord::Time, "time");
  r.Field("Name", &DNSQueryRecord::Name, "name");
  r.Field("Type", &DNSQueryRecord::Type, "type");
  r.Field("Network", &DNSQueryRecord::Network, "network");
  r.Field("Source", &DNSQueryRecord::Source, "source");
  r.Field("Process", &DNSQueryRecord::Process, "process");
  r.Field("Rule", &DNSQueryRecord::Rule, "rule");
  r.Field("Server", &DNSQueryRecord::Server, "server");
  r.Field("Outcome", &DNSQueryRecord::Outcome, "outcome");
  r.Field("Rcode", &DNSQueryRecord::Rcode, "rcode");
  r.Field("Answers", &DNSQueryRecord::Answers, "answers");
  r.Field("DurationMs", &DNSQueryRecord::DurationMs, "duration_ms");
  r.Field("Error", &DNSQueryRecord::Error, "error");
}

void DNSRouter::ExchangeAsync(const runtime::Context& ctx, const Msg& message, DNSQueryOptions options,
                              DNSAnswerFunc done) {
  // Both the task and the failure path below need the callback, so they share it.
  auto shared = std::make_shared<DNSAnswerFunc>(std::move(done));
  Error err = runtime::TryGo(
      [this, ctx, message, options, shared] { (*shared)(Exchange(ctx, message, options)); },
      runtime::TaskOptions{.name = "dns-exchange", .stack_size = runtime::kSmallStack});
  if (err) (*shared)(err);
}

}  // namespace velkor::adapter
