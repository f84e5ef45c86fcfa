/*
 * Runs the transport manager and the type registry on fake transports that record what is done to
 * them. A test plans a tag's type and dependencies, creates the transport through the manager,
 * which goes through a real registry, and then inspects the made object or plants an error in it.
 * Starts from different transports land in one shared list, so their relative order can be
 * compared. An Error tests true on failure, so a false expectation on a call means it succeeded.
 * The last test leaves the fixture aside and asks the built-in registry for its real types.
 */
#include "dns/transport_manager.h"

#include <gtest/gtest.h>

#include "dns/dns_testing.h"
#include "dns/include/registry.h"
#include "dns/transport_registry.h"

namespace velkor::dns {
namespace {

using namespace testing;

// Each transport call is handed to FakeTransport by name, so starts and closes are recorded just
// as for an ordinary fake although two bases are involved.
class FakeFakeIP final : public FakeTransport, public adapter::FakeIPTransport {
 public:
  explicit FakeFakeIP(std::string tag) : FakeTransport(std::move(tag), "fakeip") {}
  std::string Type() const override { return FakeTransport::Type(); }
  std::string Tag() const override { return FakeTransport::Tag(); }
  std::vector<std::string> Dependencies() const override { return FakeTransport::Dependencies(); }
  Error Start(adapter::StartStage s) override { return FakeTransport::Start(s); }
  Error Close() override { return FakeTransport::Close(); }
  Result<Msg> Exchange(const runtime::Context& c, const Msg& m) override { return FakeTransport::Exchange(c, m); }
  // There is no store behind this fake; the tests here look at the transport's tag and presence.
  std::shared_ptr<adapter::FakeIPStore> Store() override { return nullptr; }
};

// Transports are made by a registry whose "fake" type reads its tag's
// entry in `plan`: type and dependencies.
struct ManagerFixture {
  struct Plan {
    std::string type;
    std::vector<std::string> deps;
  };
  std::map<std::string, Plan> plan;
  // The latest object made for a tag. Creating the tag again overwrites the entry, so a test that
  // needs the old transport must take its pointer first.
  std::map<std::string, std::shared_ptr<FakeTransport>> made;
  // Transports keep a raw pointer to this list. It is declared before the manager and so outlives
  // it when the fixture is destroyed.
  std::vector<std::string> order;
  std::shared_ptr<TransportRegistry> registry = std::make_shared<TransportRegistry>();
  std::shared_ptr<TransportManager> manager;
  std::shared_ptr<FakeTransport> fallback = std::make_shared<FakeTransport>("local", "local");

  explicit ManagerFixture(std::string default_tag = {}) {
    // The constructor lambda captures the fixture's address, so a fixture must not be copied or
    // moved while its registry is in use.
    registry->Register(
        "fake", [] { return option::OptionsValue(); },
        [this](const runtime::Context&, LoggerPtr, std::string tag, const std::any&) {
          // A tag without a plan would get an empty type and no dependencies, which is why Create
          // writes the plan before it calls the manager.
          Plan p = plan[tag];
          std::shared_ptr<FakeTransport> t;
          // A fake-IP transport is given its tag alone; dependencies in its plan are not used.
          if (p.type == "fakeip") {
            t = std::make_shared<FakeFakeIP>(tag);
          } else {
            t = std::make_shared<FakeTransport>(tag, p.type, p.deps);
          }
          t->start_order = &order;
          made[tag] = t;
          return Result<std::shared_ptr<adapter::DNSTransport>>(std::shared_ptr<adapter::DNSTransport>(t));
        });
    manager = std::make_shared<TransportManager>(nullptr, registry, std::move(default_tag));
    manager->Initialize(fallback);
  }
  // The registry type is "fake" whatever the plan says; the planned type shows up only in the made
  // transport's own Type.
  Error Create(const std::string& tag, Plan p = Plan{"udp", {}}) {
    plan[tag] = p;
    return manager->Create(runtime::Background(), nullptr, tag, "fake", {});
  }
  // Keeps the manager's order, so comparisons cover position as well as membership.
  std::vector<std::string> Tags() {
    std::vector<std::string> out;
    for (const auto& t : manager->Transports()) out.push_back(t->Tag());
    return out;
  }
};

TEST(TransportManager, DefaultsAndFallback) {
  ManagerFixture f;
  EXPECT_EQ(f.manager->Default(), f.fallback);
  EXPECT_FALSE(f.manager->FakeIP());
  // With no default tag configured, the first transport created becomes the default, a place a
  // fake-IP transport may not take.
  EXPECT_EQ(f.Create("fake1", ManagerFixture::Plan{"fakeip", {}}).Text(), "default server cannot be fakeip");
  // A refused Create changes nothing.
  EXPECT_TRUE(f.Tags().empty());
  EXPECT_FALSE(f.manager->Transport("fake1"));
  EXPECT_FALSE(f.Create("a"));
  EXPECT_EQ(f.manager->Default()->Tag(), "a");
  // The same fake-IP transport is accepted now that "a" holds the default.
  EXPECT_FALSE(f.Create("fake1", ManagerFixture::Plan{"fakeip", {}}));
  EXPECT_EQ(f.manager->FakeIP()->Tag(), "fake1");
  EXPECT_EQ(f.Create("fake2", ManagerFixture::Plan{"fakeip", {}}).Text(), "multiple fakeip server are not supported");
  EXPECT_EQ(f.Tags(), (std::vector<std::string>{"a", "fake1"}));
  EXPECT_EQ(f.manager->Create(runtime::Background(), nullptr, "", "fake", {}).Text(), "invalid argument");
  // This text comes from the registry's failed type lookup and reaches the caller unchanged.
  EXPECT_EQ(f.manager->Create(runtime::Background(), nullptr, "x", "nope", {}).Text(), "transport type not found: nope");
  EXPECT_EQ(f.manager->SetDefault("zz").Text(), "DNS server not found: zz");
  EXPECT_EQ(f.manager->SetDefault("fake1").Text(), "default server cannot be fakeip");
}

TEST(TransportManager, StartsInDependencyOrder) {
  ManagerFixture f;
  ASSERT_FALSE(f.Create("c", ManagerFixture::Plan{"udp", {"a"}}));
  ASSERT_FALSE(f.Create("a", ManagerFixture::Plan{"udp", {"b"}}));
  ASSERT_FALSE(f.Create("b"));
  ASSERT_FALSE(f.Create("d", ManagerFixture::Plan{"udp", {"b"}}));
  ASSERT_FALSE(f.manager->Start(adapter::StartStateInitialize));
  // Drops whatever the Initialize stage may have recorded, so the list holds the Start stage
  // alone.
  f.order.clear();
  ASSERT_FALSE(f.manager->Start(adapter::StartStateStart));
  // This is the order of repeated passes over the creation order c, a, b, d: the first pass can
  // start b and then d, the second a, the third c. A depth-first walk would give b, a, c, d
  // instead.
  EXPECT_EQ(f.order, (std::vector<std::string>{"b", "d", "a", "c"}));
  EXPECT_THROW((void)f.manager->Start(adapter::StartStateStart), common::exceptions::PanicException);
  // Only direct dependents are named: c needs b through a and is not listed.
  EXPECT_EQ(f.manager->Remove("b").Text(), "server[b] is depended by a, d");
  EXPECT_EQ(f.Tags().size(), 4u);
}

TEST(TransportManager, ReportsCyclesAndMissingDependencies) {
  {
    ManagerFixture f;
    ASSERT_FALSE(f.Create("c", ManagerFixture::Plan{"udp", {"a"}}));
    ASSERT_FALSE(f.Create("a", ManagerFixture::Plan{"udp", {"b"}}));
    ASSERT_FALSE(f.Create("b", ManagerFixture::Plan{"udp", {"a"}}));
    // The path begins at the first created transport, c, which is not in the loop itself, and ends
    // where a tag repeats, here a.
    EXPECT_EQ(f.manager->Start(adapter::StartStateStart).Text(), "circular server dependency: c -> a -> b -> a");
  }
  {
    ManagerFixture f;
    ASSERT_FALSE(f.Create("a", ManagerFixture::Plan{"udp", {"a"}}));
    EXPECT_EQ(f.manager->Start(adapter::StartStateStart).Text(), "circular server dependency: a -> a");
  }
  {
    ManagerFixture f;
    ASSERT_FALSE(f.Create("a", ManagerFixture::Plan{"udp", {"gone"}}));
    // Create accepts a dependency that does not exist yet, since it may be created later; the gap
    // is reported at start.
    EXPECT_EQ(f.manager->Start(adapter::StartStateStart).Text(), "dependency[gone] not found for server[a]");
  }
  {
    ManagerFixture f("final");
    ASSERT_FALSE(f.Create("a"));
    // With a configured default tag, "a" does not step in for the one that was never created.
    EXPECT_EQ(f.manager->Start(adapter::StartStateStart).Text(), "default DNS server not found: final");
  }
  {
    ManagerFixture f;
    ASSERT_FALSE(f.Create("a"));
    f.made["a"]->start_error = common::exceptions::New("boom");
    EXPECT_EQ(f.manager->Start(adapter::StartStateStart).Text(), "start dns/udp[a]: boom");
  }
}

TEST(TransportManager, ReplaceAndRemoveWhileStarted) {
  ManagerFixture f;
  ASSERT_FALSE(f.Create("a"));
  ASSERT_FALSE(f.Create("b"));
  for (auto s : adapter::kListStartStages) ASSERT_FALSE(f.manager->Start(s));
  auto old_a = f.made["a"];
  ASSERT_FALSE(f.Create("a"));
  auto new_a = f.made["a"];
  // A transport created after startup is taken through the stages the manager has already passed,
  // in order.
  EXPECT_EQ(new_a->stages, (std::vector<uint8_t>{0, 1, 2, 3}));
  EXPECT_EQ(old_a->closes.load(), 1);
  // A replacement goes to the end of the list, so a, b becomes b, a.
  EXPECT_EQ(f.Tags(), (std::vector<std::string>{"b", "a"}));
  // The default follows the tag to its new transport rather than moving on to "b".
  EXPECT_EQ(f.manager->Default(), new_a);

  ASSERT_FALSE(f.Create("fake", ManagerFixture::Plan{"fakeip", {}}));
  // The next default would be the fake-IP transport: refused, nothing changes.
  ASSERT_FALSE(f.manager->Remove("b"));
  EXPECT_EQ(f.manager->Default(), new_a);
  EXPECT_EQ(f.manager->Remove("a").Text(), "default server cannot be fakeip");
  EXPECT_EQ(f.Tags(), (std::vector<std::string>{"a", "fake"}));
  EXPECT_EQ(f.manager->Transport("a"), new_a);
  EXPECT_EQ(new_a->closes.load(), 0);
  EXPECT_EQ(f.manager->Remove("nope").Text(), "invalid argument");
  // Once the fake-IP transport is gone, "a" can be removed too, and the default returns to the
  // fallback.
  ASSERT_FALSE(f.manager->Remove("fake"));
  EXPECT_FALSE(f.manager->FakeIP());
  ASSERT_FALSE(f.manager->Remove("a"));
  EXPECT_EQ(new_a->closes.load(), 1);
  EXPECT_EQ(f.manager->Default(), f.fallback);

  ASSERT_FALSE(f.Create("c"));
  f.made["c"]->close_error = common::exceptions::New("stuck");
  // A failing close is reported, yet the manager still lets go of its transports.
  EXPECT_EQ(f.manager->Close().Text(), "close server/udp[c]: stuck");
  EXPECT_TRUE(f.Tags().empty());
}

TEST(TransportRegistry, KnowsEveryTypeWord) {
  auto r = include::DNSTransportRegistry();
  for (const char* type : {"tcp", "udp", "tls", "https", "hosts", "local", "fakeip", "resolved", "dhcp"}) {
    // The std::string argument selects the overload that returns a pair; a bare character pointer
    // would fit both overloads equally and not compile.
    auto [options, found] = r->CreateOptions(std::string(type));
    EXPECT_TRUE(found) << type;
    EXPECT_FALSE(options.Empty()) << type;
  }
  EXPECT_FALSE(r->CreateOptions(std::string("nope")).second);
  EXPECT_EQ(r->CreateDNSTransport(runtime::Background(), nullptr, "x", "resolved", {}).Err().Text(),
            "resolved DNS server is only supported on Linux");
  auto options = std::make_shared<option::RemoteDNSServerOptions>();
  options->Server = "127.0.0.1";
  auto udp = r->CreateDNSTransport(runtime::Background(), nullptr, "u", "udp", adapter::OptionsValue(options));
  ASSERT_TRUE(udp.Ok()) << udp.Err().Text();
  EXPECT_EQ((*udp)->Type(), "udp");
  // Without options the constructor gets a zero record, so the address before the port is empty.
  EXPECT_EQ(r->CreateDNSTransport(runtime::Background(), nullptr, "u", "udp", {}).Err().Text(),
            "invalid server address: :53");
  // The record is copied at each creation, so this change affects the next transport and not the
  // one already made.
  options->Server = "dns.example";
  EXPECT_EQ(r->CreateDNSTransport(runtime::Background(), nullptr, "u", "udp", adapter::OptionsValue(options)).Err().Text(),
            "missing domain resolver for domain server address");
}

}  // namespace
}  // namespace velkor::dns
