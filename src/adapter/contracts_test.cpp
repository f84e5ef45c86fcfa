// The contracts are interfaces; these tests pin what callers rely on:
// optional capabilities found with Cast, tracker chaining, the registry
// look-ups and the server constructor.
#include <gtest/gtest.h>

#include "adapter/router.h"
#include "json/encode.h"
#include "service/registry.h"

namespace velkor::adapter {
namespace {

class FakeInbound : public Inbound {
 public:
  std::string Type() const override { return "direct"; }
  std::string Tag() const override { return "in"; }
  // An empty Error means success, so the lifecycle calls of this fake cannot fail.
  Error Start(StartStage) override { return {}; }
  Error Close() override { return {}; }
};

// Adds the listener as a second base, which FakeInbound lacks. That one difference decides whether
// Cast finds the capability.
class UpdatingInbound : public FakeInbound, public InterfaceUpdateListener {
 public:
  void InterfaceUpdated() override { ++updates; }
  int updates = 0;
};

// Both objects are held as Inbound, so the static type says nothing about the listener. Cast has
// to give null for the plain one, which is skipped, and a usable pointer for the other.
TEST(Contracts, OptionalCapabilityThroughCast) {
  auto plain = std::make_shared<FakeInbound>();
  auto updating = std::make_shared<UpdatingInbound>();
  std::vector<std::shared_ptr<Inbound>> inbounds = {plain, updating};
  int told = 0;
  for (const auto& in : inbounds) {
    if (auto* l = common::Cast<InterfaceUpdateListener>(in)) {
      l->InterfaceUpdated();
      ++told;
    }
  }
  // One of the two inbounds was told. The next check shows that the call reached the object
  // itself, not just that a pointer came back.
  EXPECT_EQ(told, 1);
  EXPECT_EQ(updating->updates, 1);
}

// Wraps a connection so the chain order is visible.
class TaggedConn : public Conn, public common::WithUpstream {
 public:
  // In the initialiser tag(std::move(tag)) the outer name is the member and the inner one the
  // parameter, so the member receives the text.
  TaggedConn(std::shared_ptr<Conn> up, std::string tag) : up_(std::move(up)), tag(std::move(tag)) {}
  common::io::IoResult Read(std::span<uint8_t>) override { return {}; }
  common::io::IoResult Write(std::span<const uint8_t>) override { return {}; }
  Error Close() override { return {}; }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }
  Error SetDeadline(runtime::MonoTime) override { return {}; }
  Error SetReadDeadline(runtime::MonoTime) override { return {}; }
  Error SetWriteDeadline(runtime::MonoTime) override { return {}; }
  // A plain pointer without ownership; up_ keeps the inner connection alive. Null for a connection
  // built without an upstream, which ends the chain.
  common::Object* Upstream() const override { return up_.get(); }
  std::shared_ptr<Conn> up_;
  std::string tag;
};

class WrappingTracker : public ConnectionTracker {
 public:
  explicit WrappingTracker(std::string tag) : tag_(std::move(tag)) {}
  std::shared_ptr<Conn> RoutedConnection(const runtime::Context&, std::shared_ptr<Conn> conn, const InboundContext&,
                                         std::shared_ptr<Rule>, std::shared_ptr<Outbound>) override {
    // An empty tag stands for a tracker that does not want the connection: it hands back the same
    // pointer and adds no layer.
    if (tag_.empty()) return conn;
    return std::make_shared<TaggedConn>(conn, tag_);
  }
  std::shared_ptr<PacketConn> RoutedPacketConnection(const runtime::Context&, std::shared_ptr<PacketConn> conn,
                                                     const InboundContext&, std::shared_ptr<Rule>,
                                                     std::shared_ptr<Outbound>) override {
    return conn;
  }

 private:
  std::string tag_;
};

// Each tracker receives what the one before returned. The chain grows from base to first(base),
// stays so at the empty tag, and ends as second(first(base)), so the last tracker is outermost.
TEST(Contracts, TrackersChainInAppendOrder) {
  std::vector<std::shared_ptr<ConnectionTracker>> trackers = {std::make_shared<WrappingTracker>("first"),
                                                              std::make_shared<WrappingTracker>(""),
                                                              std::make_shared<WrappingTracker>("second")};
  auto base = std::make_shared<TaggedConn>(nullptr, "base");
  std::shared_ptr<Conn> conn = base;
  for (const auto& t : trackers) conn = t->RoutedConnection({}, conn, {}, nullptr, nullptr);
  auto* outer = dynamic_cast<TaggedConn*>(conn.get());
  // ASSERT leaves the test on failure, so the lines below never read through a null pointer.
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->tag, "second");
  auto* inner = dynamic_cast<TaggedConn*>(outer->up_.get());
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->tag, "first");
  // Compares pointers: directly under "first" lies the very object the chain began with, so no
  // layer was added or lost.
  EXPECT_EQ(inner->up_, base);
}

class FakeStore : public CertificateStore {
 public:
  std::string Name() const override { return "certificate"; }
  Error Start(StartStage) override { return {}; }
  Error Close() override { return {}; }
  // The object's own address serves as a marker that is not null and belongs to this store alone.
  // The test only compares it; reading it as a real x509_store_st would be undefined.
  x509_store_st* Pool() override { return reinterpret_cast<x509_store_st*>(this); }
};

// Covers three states: a context without a registry, one with an empty registry, and one that
// holds a store. The first two must give null and not fail.
TEST(Contracts, RootPoolFromContext) {
  runtime::Context ctx;
  EXPECT_EQ(RootPoolFromContext(ctx), nullptr);
  EXPECT_EQ(RootPoolFromContext(service::ContextWithDefaultRegistry(ctx)), nullptr);
  auto store = std::make_shared<FakeStore>();
  // The template argument names the interface, so the store is registered as CertificateStore and
  // not as FakeStore.
  auto with = service::ContextWith<CertificateStore>(ctx, store);
  EXPECT_EQ(RootPoolFromContext(with), store->Pool());
}

// The order matters. The first call needs a state in which no constructor was registered;
// registering null then changes the error from "not included" to "invalid argument".
TEST(Contracts, ServerConstructor) {
  auto built = NewServer({}, nullptr);
  ASSERT_FALSE(built.Ok());
  EXPECT_EQ(built.Err().Text(), "server is not included in this build, rebuild with -tags with_server");
  RegisterServerConstructor(nullptr);
  EXPECT_EQ(NewServer({}, nullptr).Err().Text(), "invalid argument");
}

TEST(Contracts, DNSQueryRecordJSON) {
  // Fields left unset here must still appear in the text, as empty strings. The comparison is
  // exact, so it pins key names and key order too.
  DNSQueryRecord r;
  r.ID = 3;
  r.Time = 1700000000000;
  r.Name = "example.com";
  r.Outcome = "answered";
  r.Answers = {"1.2.3.4"};
  r.DurationMs = 12;
  auto text = json::Marshal(r);
  ASSERT_TRUE(text.Ok());
  EXPECT_EQ(*text,
            R"({"id":3,"time":1700000000000,"name":"example.com","type":"","network":"","source":"","process":"",)"
            R"("rule":"","server":"","outcome":"answered","rcode":"","answers":["1.2.3.4"],"duration_ms":12,"error":""})");

  // The shell sends the record as it is to the admin DNS page: every answer,
  // and an error's quotes escaped.
  DNSQueryRecord q;
  q.ID = 7;
  q.Time = 1797500000000;
  q.Name = "play.example.com";
  q.Type = "A";
  q.Network = "udp";
  q.Process = "arena";
  q.Rule = "p1";
  q.Outcome = "answered";
  q.Rcode = "NOERROR";
  q.Answers = {"198.51.100.20", "198.51.100.21"};
  q.DurationMs = 12;
  // In memory the text has plain quotes. The raw string below expects a backslash before each,
  // which the encoder has to add.
  q.Error = "a \"quoted\" error";
  EXPECT_EQ(json::Marshal(q).Value(),
            R"({"id":7,"time":1797500000000,"name":"play.example.com","type":"A","network":"udp","source":"",)"
            R"("process":"arena","rule":"p1","server":"","outcome":"answered","rcode":"NOERROR",)"
            R"("answers":["198.51.100.20","198.51.100.21"],"duration_ms":12,"error":"a \"quoted\" error"})");
}

}  // namespace
}  // namespace velkor::adapter
