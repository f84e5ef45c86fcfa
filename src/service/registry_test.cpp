/*
 * Checks how services are stored and found by contract type, and when a context is derived rather
 * than reused. The small types below stand for contracts: two unrelated interfaces with the same
 * operation, one class that implements both, and one that is also registered under its own type.
 * Lookups go through FromContext, which needs the exact type used at registration.
 */
#include "service/registry.h"

#include <gtest/gtest.h>

namespace velkor::service {
namespace {

struct InboundRegistry {
  virtual ~InboundRegistry() = default;
  virtual int Make() = 0;
};
struct InboundOptionsRegistry {  // same operations, different contract
  virtual ~InboundOptionsRegistry() = default;
  virtual int Make() = 0;
};
// Its two bases are separate subobjects, so the pointer is converted to the contract's type before
// it is stored.
struct Factory : InboundRegistry, InboundOptionsRegistry {
  int Make() override { return 1; }
};
struct Meter : InboundRegistry {  // a concrete-type contract
  int Make() override { return 2; }
};

TEST(Registry, LookupWithoutRegistryCreatesNone) {
  runtime::Context ctx;
  EXPECT_EQ(FromContext<InboundRegistry>(ctx), nullptr);
  EXPECT_EQ(RegistryFromContext(ctx), nullptr);
}

TEST(Registry, ContextWithDerivesOnlyWhenMissing) {
  runtime::Context base;
  auto f = std::make_shared<Factory>();
  runtime::Context ctx = ContextWith<InboundRegistry>(base, f);
  EXPECT_FALSE(ctx.SameAs(base));
  EXPECT_EQ(FromContext<InboundRegistry>(base), nullptr) << "the given context is unchanged";
  EXPECT_EQ(FromContext<InboundRegistry>(ctx), f);
  runtime::Context again = ContextWith<InboundOptionsRegistry>(ctx, f);
  EXPECT_TRUE(again.SameAs(ctx)) << "a present registry is changed in place";
  EXPECT_TRUE(ContextWithDefaultRegistry(ctx).SameAs(ctx));
}

TEST(Registry, ContractsAreDistinctAndLastRegistrationWins) {
  runtime::Context ctx = ContextWithDefaultRegistry(runtime::Context());
  auto first = std::make_shared<Factory>(), second = std::make_shared<Factory>();
  MustRegister<InboundRegistry>(ctx, first);
  MustRegister<InboundOptionsRegistry>(ctx, second);
  EXPECT_EQ(FromContext<InboundRegistry>(ctx), first);
  EXPECT_EQ(FromContext<InboundOptionsRegistry>(ctx), second);
  MustRegister<InboundRegistry>(ctx, second);
  EXPECT_EQ(FromContext<InboundRegistry>(ctx), second);
  // The stored any does hold a value here, a null shared_ptr, so the cast in FromContext yields
  // the null rather than its has_value check.
  MustRegister<InboundRegistry>(ctx, std::shared_ptr<InboundRegistry>());
  EXPECT_EQ(FromContext<InboundRegistry>(ctx), nullptr) << "an empty value reads as absent";
}

TEST(Registry, ConcreteTypeFoundOnlyUnderItself) {
  runtime::Context ctx = ContextWith<Meter>(runtime::Context(), std::make_shared<Meter>());
  EXPECT_NE(FromContext<Meter>(ctx), nullptr);
  // Meter derives from InboundRegistry, but the key is the registered type alone; base classes are
  // not searched.
  EXPECT_EQ(FromContext<InboundRegistry>(ctx), nullptr);
}

TEST(Registry, MustRegisterNeedsARegistry) {
  try {
    MustRegister<Meter>(runtime::Context(), std::make_shared<Meter>());
    FAIL();
  } catch (const PanicException& e) {
    EXPECT_STREQ(e.what(), "missing service registry in context");
  }
}

TEST(Registry, ChildContextsSeeRegistrationsMadeLater) {
  runtime::Context ctx = ContextWithDefaultRegistry(runtime::Context());
  auto [child, cancel] = runtime::WithCancel(ctx);
  MustRegister<Meter>(ctx, std::make_shared<Meter>());
  // The child was derived before the registration and still finds it, because both contexts hold
  // the same registry pointer.
  EXPECT_NE(FromContext<Meter>(child), nullptr);
  cancel();
}

}  // namespace
}  // namespace velkor::service
