// The engine's log: factory construction from the log options, DNS muting,
// and the process-wide standard logger.
#pragma once

#include <memory>
#include <string_view>

#include "log/factory.h"
#include "option/log.h"

namespace velkor::log {

// Builds the factory the options ask for: the no-op one when disabled; else a
// default factory on the options' output (empty: default_writer, or standard
// error without one), wrapped in DNS muting when the options turn DNS lines
// off (which also turns the process-wide DNS-noise switch on). A bad level is
// "parse log level: unknown log level: …".
Result<std::shared_ptr<ObservableFactory>> New(const runtime::Context& ctx, const option::LogOptions& options,
                                               bool observable, std::shared_ptr<common::io::Writer> default_writer,
                                               runtime::MonoTime base_time,
                                               std::shared_ptr<PlatformWriter> platform_writer);

// Loggers tagged "dns" or "dns/…" are silent; every other named logger drops
// DNS noise. The unnamed logger is not filtered.
std::shared_ptr<ObservableFactory> NewDNSMutingFactory(std::shared_ptr<ObservableFactory> inner);
// Wraps a logger so that it drops DNS noise below fatal; panic and fatal
// entries always pass, so they still stop the program.
std::shared_ptr<ContextLogger> NewDNSNoiseFilter(std::shared_ptr<ContextLogger> inner);
// The per-query lines of the router and the outbounds.
bool IsDNSNoise(std::string_view message);

bool SuppressDNSNoise();
void SetSuppressDNSNoise(bool on);

// The standard logger: standard error, colours, the short counter from
// program start, level trace, no subscribers.
std::shared_ptr<ContextLogger> StdLogger();

template <class... A>
void Error(const A&... a) {
  StdLogger()->Error(a...);
}

}  // namespace velkor::log
