#include "log/id.h"

#include <memory>
#include <random>

namespace velkor::log {

namespace {

const runtime::ContextKey<ID> idKey;
const runtime::ContextKey<Level> overrideLevelKey;

uint32_t RandomID() {
  // Not for secrets: ids only tell connections apart in the log.
  // Boxed: an engine in place would put 5 KB into every thread's static
  // TLS, which each new thread zeroes, whether or not it ever draws an id.
  thread_local std::unique_ptr<std::mt19937> gen;
  if (!gen) gen = std::make_unique<std::mt19937>(std::random_device{}());
  return static_cast<uint32_t>((*gen)());
}

}  // namespace

runtime::Context ContextWithNewID(const runtime::Context& ctx) {
  return runtime::WithValue(ctx, idKey, ID{.ID = RandomID(), .CreatedAt = runtime::ClockFrom(ctx).Now()});
}

std::optional<ID> IDFromContext(const runtime::Context& ctx) {
  if (const ID* id = ctx.Get(idKey)) return *id;
  return std::nullopt;
}

runtime::Context ContextWithOverrideLevel(const runtime::Context& ctx, Level level) {
  return runtime::WithValue(ctx, overrideLevelKey, level);
}

Level OverrideLevelFromContext(Level level, const runtime::Context& ctx) {
  const Level* o = ctx.Get(overrideLevelKey);
  if (o && static_cast<uint8_t>(*o) >= static_cast<uint8_t>(level)) return *o;
  return level;
}

}  // namespace velkor::log
