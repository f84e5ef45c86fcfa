/*
 * Drives the client with a scripted transport and a fake clock, so ages are exact and the
 * transport's call count tells a cache hit from a real exchange. A client test builds a Fixture,
 * may script the transport's handler, sends queries and compares both the answers and the count.
 * The count runs on through a test and is not reset, so an exchange put in the middle shifts the
 * numbers expected after it. The last test needs no client: it calls the message helpers directly.
 */
#include "dns/client.h"

#include <gtest/gtest.h>

#include "common/logger/logger_testing.h"
#include "dns/dns_testing.h"
#include "dns/message_util.h"

namespace velkor::dns {
namespace {

using namespace testing;
using message::NewA;
using message::NewAAAA;

// The client keeps a reference to the clock, so the clock is declared before it and destroyed
// after it.
struct Fixture {
  runtime::FakeClock clock;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>("remote");
  std::unique_ptr<Client> client;

  // A Clock set by the caller is replaced. On the system clock StepWall would not age the cache
  // entries.
  explicit Fixture(ClientOptions o = {}) {
    o.Clock = &clock;
    client = std::make_unique<Client>(std::move(o));
  }
  // Runs under the background context, which carries no transport tag, so a query sent from here
  // is not taken for a loop.
  Result<Msg> Exchange(const Msg& q, DNSQueryOptions opt = {}, adapter::AnswerCheck check = nullptr) {
    return client->Exchange(runtime::Background(), transport, q, opt, std::move(check));
  }
};

TEST(Client, CachesWithTheSmallestTTLCountedDown) {
  Fixture f;
  // The records come with TTLs of 300 and 60. The answer handed out shows 60 on both, because the
  // message is cached as a whole for its smallest TTL.
  f.transport->handler = [](const runtime::Context&, const Msg& q) {
    return Result<Msg>(Answer(q, {NewA(q.Question[0].Name, 300, IP("1.2.3.4")), NewA(q.Question[0].Name, 60, IP("1.2.3.5"))}));
  };
  auto first = f.Exchange(Query("example.com", message::TypeA, 7));
  ASSERT_TRUE(first.Ok()) << first.Err().Text();
  EXPECT_EQ(first->Hdr.Id, 7);
  for (const auto& rr : first->Answer) EXPECT_EQ(rr.Hdr.Ttl, 60u);

  // Ten seconds on, the same entry shows 60 - 10 = 50. It was fetched under ID 7 but is returned
  // with ID 9, the ID of the query now asking.
  f.clock.StepWall(std::chrono::seconds(10));
  auto second = f.Exchange(Query("example.com", message::TypeA, 9));
  ASSERT_TRUE(second.Ok());
  EXPECT_EQ(f.transport->calls.load(), 1);
  EXPECT_EQ(second->Hdr.Id, 9);
  for (const auto& rr : second->Answer) EXPECT_EQ(rr.Hdr.Ttl, 50u);
  // The same question through ExchangeCache and LookupCache.
  auto cached = f.client->ExchangeCache(runtime::Background(), Query("example.com", message::TypeA, 3));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Hdr.Id, 3);
  // The name is given without a final dot and still finds the entry, which was stored under
  // "example.com.".
  auto addrs = f.client->LookupCache("example.com", 0);
  ASSERT_TRUE(addrs);
  EXPECT_EQ(addrs->size(), 2u);

  // Expired after the remaining 50 s.
  f.clock.StepWall(std::chrono::seconds(51));
  // The entry is now 10 + 51 = 61 s old, past its 60 s, so the transport is asked a second time.
  ASSERT_TRUE(f.Exchange(Query("example.com", message::TypeA)).Ok());
  EXPECT_EQ(f.transport->calls.load(), 2);

  // A rewritten TTL is what the answer shows and how long it is kept.
  DNSQueryOptions rewrite;
  // The transport still says 60. Were the entry kept for that long, the query after 6 s would hit
  // the cache and the count would stop at 3 instead of 4.
  rewrite.RewriteTTL = 5;
  auto r = f.Exchange(Query("rewrite.example", message::TypeA), rewrite);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r->Answer[0].Hdr.Ttl, 5u);
  f.clock.StepWall(std::chrono::seconds(6));
  ASSERT_TRUE(f.Exchange(Query("rewrite.example", message::TypeA)).Ok());
  EXPECT_EQ(f.transport->calls.load(), 4);
}

TEST(Client, WhatIsNotCached) {
  Fixture f;
  // The three names take different ways past the cache: a TTL of 0, an OPT record in the answer,
  // and OPT in the query. The record for edns.example has a TTL of 300 so that its answer alone
  // would be cacheable.
  f.transport->handler = [](const runtime::Context&, const Msg& q) {
    Msg m = Answer(q, {});
    if (q.Question[0].Name == "zero.example.") m.Answer.push_back(NewA("zero.example.", 0, IP("1.1.1.1")));
    if (q.Question[0].Name == "opt.example.") m.Extra.push_back(message::NewOPT(1232, true));
    if (q.Question[0].Name == "edns.example.") m.Answer.push_back(NewA("edns.example.", 300, IP("1.1.1.2")));
    return Result<Msg>(m);
  };
  ASSERT_TRUE(f.Exchange(Query("zero.example", message::TypeA)).Ok());
  ASSERT_TRUE(f.Exchange(Query("zero.example", message::TypeA)).Ok());
  EXPECT_EQ(f.transport->calls.load(), 2);

  auto opt = f.Exchange(Query("opt.example", message::TypeA));
  ASSERT_TRUE(opt.Ok());
  EXPECT_EQ(opt->Extra.size(), 0u);  // the query had no OPT record
  ASSERT_TRUE(f.Exchange(Query("opt.example", message::TypeA)).Ok());
  EXPECT_EQ(f.transport->calls.load(), 4);

  // A query with EDNS neither reads nor fills the cache.
  Msg edns = Query("edns.example", message::TypeA);
  edns.SetEdns0(1232, false);
  ASSERT_TRUE(f.Exchange(edns).Ok());
  ASSERT_TRUE(f.Exchange(edns).Ok());
  EXPECT_EQ(f.transport->calls.load(), 6);
  EXPECT_FALSE(f.client->ExchangeCache(runtime::Background(), edns));
  // This plain query is sent to the transport and fills the cache. The key is made of name, type,
  // class and perhaps a transport tag, so the EDNS query below maps to the same entry.
  ASSERT_TRUE(f.Exchange(Query("edns.example", message::TypeA)).Ok());
  // ... but ExchangeCache looks only at the question.
  EXPECT_TRUE(f.client->ExchangeCache(runtime::Background(), edns));
}

// An answer's OPT pseudo-record (dnsmasq sends one back to an EDNS query)
// carries options, not data: it is no line of the answer's records.
TEST(Client, AnswerLinesLeaveOutTheOPTRecord) {
  auto logger = std::make_shared<common::logger::testing::RecordingLogger>();
  ClientOptions o;
  o.Logger = logger;
  Fixture f(o);
  f.transport->handler = [](const runtime::Context&, const Msg& q) {
    Msg m = Answer(q, {NewA(q.Question[0].Name, 300, IP("1.2.3.4"))});
    m.Extra.push_back(message::NewOPT(1232, false));
    return Result<Msg>(m);
  };
  Msg edns = Query("opt.example", message::TypeA);
  // The query needs an OPT record of its own here, since the client strips OPT from the answer to
  // a query without one, as the opt.example case above shows.
  edns.SetEdns0(1232, false);
  auto r = f.Exchange(edns);
  ASSERT_TRUE(r.Ok());
  ASSERT_EQ(r->Extra.size(), 1u);  // the answer itself keeps it
  auto lines = logger->Messages(common::logger::Level::kInfo);
  // Proves that the record lines were logged at all. Without it the loop below would also pass on
  // an empty log.
  EXPECT_EQ(logger->Containing(common::logger::Level::kInfo, "exchanged A ").size(), 1u);
  for (const auto& line : lines) EXPECT_EQ(line.find("OPT"), std::string::npos) << line;
}

TEST(Client, NXDOMAINIsCachedForItsSOATTL) {
  Fixture f;
  f.transport->handler = [](const runtime::Context&, const Msg& q) {
    Msg m = Answer(q, {}, message::RcodeNameError);
    // The record's TTL is 900, while the numbers in its data are small. An entry that still
    // answers at 899 s therefore lives by the record's TTL and not by, say, the final 5.
    message::RR soa{{"example.", message::TypeSOA, message::ClassINET, 900, 0}, message::SOA{"ns.", "mail.", 1, 2, 3, 4, 5}};
    m.Ns.push_back(soa);
    return Result<Msg>(m);
  };
  ASSERT_TRUE(f.Exchange(Query("nx.example", message::TypeA)).Ok());
  f.clock.StepWall(std::chrono::seconds(899));
  // Strategy 3 looks up A alone, the type cached above. With both families the AAAA question would
  // go to the transport and raise the count. The cached failure comes back as an error, not as an
  // empty list.
  auto lookup = f.client->Lookup(runtime::Background(), f.transport, "nx.example", [] { DNSQueryOptions o; o.Strategy = 3; return o; }(), nullptr);
  ASSERT_FALSE(lookup.Ok());
  EXPECT_EQ(lookup.Err().Text(), "NXDOMAIN");
  EXPECT_EQ(f.transport->calls.load(), 1);
}

TEST(Client, StrategyAnswersTheOtherFamilyEmpty) {
  Fixture f;
  // Strategy 4 refuses A and strategy 3 refuses AAAA. The refusal is a successful, empty reply
  // with the query's ID and question.
  for (auto [type, strategy] : {std::pair{message::TypeA, 4}, std::pair{message::TypeAAAA, 3}}) {
    DNSQueryOptions o;
    o.Strategy = static_cast<uint8_t>(strategy);
    auto r = f.Exchange(Query("x.example", type, 42), o);
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(r->Hdr.Id, 42);
    EXPECT_EQ(r->Hdr.Rcode, 0);
    EXPECT_TRUE(r->Answer.empty());
    EXPECT_EQ(r->Question.size(), 1u);
  }
  DNSQueryOptions v4;
  v4.Strategy = 3;
  // HTTPS belongs to neither address family and is sent on. A count of 1 here also shows that the
  // two refused queries never reached the transport.
  ASSERT_TRUE(f.Exchange(Query("x.example", message::TypeHTTPS), v4).Ok());
  EXPECT_EQ(f.transport->calls.load(), 1);
}

TEST(Client, LoopbackAndTimeout) {
  Fixture f;
  // The handler passes its own ctx on, and that is where the client finds the tag "remote" again
  // and refuses the inner query. With a fresh background context the two would call each other
  // without end.
  f.transport->handler = [&f](const runtime::Context& ctx, const Msg& q) -> Result<Msg> {
    EXPECT_TRUE(ctx.Deadline().has_value());
    // The transport resolves through the client again.
    return f.client->Exchange(ctx, f.transport, Query("inner.example", message::TypeA), {}, nullptr);
  };
  auto r = f.Exchange(Query("outer.example", message::TypeA));
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Text(), "DNS query loopback in transport[remote]");
}

TEST(Client, CheckerRejects) {
  Fixture f;
  // Captured by reference, so the test changes what the transport answers between the exchanges.
  int rcode = message::RcodeServerFailure;
  f.transport->handler = [&](const runtime::Context&, const Msg& q) { return Result<Msg>(Answer(q, {}, rcode)); };
  int checks = 0;
  // Starts with an address in it, so finding it empty later proves that the check was called with
  // an empty list.
  std::vector<Addr> seen{IP("9.9.9.9")};
  auto check = [&](const std::vector<Addr>& a) {
    checks++;
    seen = a;
    return false;
  };
  auto r = f.Exchange(Query("a.example", message::TypeA), {}, check);
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(r.Err().SameAs(ErrResponseRejected()));
  // A server failure is rejected without asking the check. NXDOMAIN below does reach it, with no
  // addresses, and is rejected because it returns false.
  EXPECT_EQ(checks, 0);
  rcode = message::RcodeNameError;
  r = f.Exchange(Query("a.example", message::TypeA), {}, check);
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(f.client->LookupCache("a.example", 3));
}

TEST(Client, IndependentCachePerTransport) {
  ClientOptions o;
  o.IndependentCache = true;
  Fixture f(o);
  auto other = std::make_shared<FakeTransport>("other");
  f.transport->handler = [](const runtime::Context&, const Msg& q) {
    return Result<Msg>(Answer(q, {NewA(q.Question[0].Name, 300, IP("1.2.3.4"))}));
  };
  other->handler = f.transport->handler;
  auto q = Query("a.example", message::TypeA);
  ASSERT_TRUE(f.Exchange(q).Ok());
  ASSERT_TRUE(f.Exchange(q).Ok());
  EXPECT_EQ(f.transport->calls.load(), 1);
  // The question is the same, but the key now holds the tag "other", so the entry stored for
  // "remote" does not match.
  ASSERT_TRUE(f.client->Exchange(runtime::Background(), other, q, {}, nullptr).Ok());
  EXPECT_EQ(other->calls.load(), 1);
  // Neither call names a transport and the context has no tag, so entries kept per transport
  // cannot be found this way.
  EXPECT_FALSE(f.client->ExchangeCache(runtime::Background(), q));
  EXPECT_FALSE(f.client->LookupCache("a.example", 0));
}

TEST(Client, HTTPSHintsFollowTheStrategy) {
  Fixture f;
  f.transport->handler = [](const runtime::Context&, const Msg& q) {
    message::SVCB svcb{1, ".", {message::SVCBKeyValue::Alpn({"h2"}), message::SVCBKeyValue::Hint({IP("1.2.3.4")}),
                                message::SVCBKeyValue::Hint({IP("2001:db8::1")})}};
    return Result<Msg>(Answer(q, {{{q.Question[0].Name, message::TypeHTTPS, message::ClassINET, 300, 0}, svcb}}));
  };
  DNSQueryOptions o;
  o.Strategy = 3;
  auto r = f.Exchange(Query("h.example", message::TypeHTTPS), o);
  ASSERT_TRUE(r.Ok());
  auto* svcb = r->Answer[0].As<message::SVCB>();
  // Of the three parameters the IPv6 hint is gone under strategy 3. MessageToAddresses reads the
  // remaining IPv4 hint as an address.
  ASSERT_EQ(svcb->Value.size(), 2u);
  EXPECT_EQ(svcb->Value[0].Key, message::SVCBAlpn);
  EXPECT_EQ(MessageToAddresses(*r), std::vector<Addr>{IP("1.2.3.4")});
}

TEST(Client, LookupMergesFamilies) {
  Fixture f;
  bool v6_fails = true;
  // Both families are looked up at once, so the handler only reads what it captures, and v6_fails
  // changes between lookups.
  f.transport->handler = [&](const runtime::Context&, const Msg& q) -> Result<Msg> {
    const auto& name = q.Question[0].Name;
    if (name == "fail.example.") return common::exceptions::New("down");
    if (q.Question[0].Qtype == message::TypeAAAA) {
      if (v6_fails) return common::exceptions::New("no v6");
      return Answer(q, {NewAAAA(name, 60, IP("2001:db8::1"))});
    }
    return Answer(q, {NewA(name, 60, IP("1.2.3.4"))});
  };
  // One family is enough: the A answer is returned and the AAAA error is dropped. An error results
  // when both fail, and its text then names each of them.
  auto r = f.client->Lookup(runtime::Background(), f.transport, "a.example", {}, nullptr);
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ(*r, std::vector<Addr>{IP("1.2.3.4")});

  auto both = f.client->Lookup(runtime::Background(), f.transport, "fail.example.", {}, nullptr);
  ASSERT_FALSE(both.Ok());
  std::string text = both.Err().Text();
  EXPECT_NE(text.find("exchange4: down"), std::string::npos) << text;
  EXPECT_NE(text.find("exchange6: down"), std::string::npos) << text;
  EXPECT_NE(text.find(" | "), std::string::npos) << text;

  v6_fails = false;
  DNSQueryOptions prefer6;
  prefer6.Strategy = 2;
  // A new name keeps the A answer cached for a.example out of this. Strategy 2 puts the IPv6
  // address first.
  auto ordered = f.client->Lookup(runtime::Background(), f.transport, "b.example", prefer6, nullptr);
  ASSERT_TRUE(ordered.Ok());
  EXPECT_EQ(*ordered, (std::vector<Addr>{IP("2001:db8::1"), IP("1.2.3.4")}));
}

TEST(Client, ClientSubnetAndEDNSVersion) {
  ClientOptions o;
  o.ClientSubnet = common::netip::ParsePrefix("192.0.2.0/24").Value();
  Fixture f(o);
  Msg sent;
  f.transport->handler = [&](const runtime::Context&, const Msg& q) {
    sent = q;
    Msg m = Answer(q, {NewA(q.Question[0].Name, 300, IP("1.2.3.4"))});
    auto opt = message::NewOPT(4096, true);
    message::OptSetVersion(opt, 1);
    m.Extra.push_back(opt);
    return Result<Msg>(m);
  };
  Msg q = Query("s.example", message::TypeA);
  q.SetEdns0(1232, false);
  // Compared after the exchange to show that the subnet went into the client's copy and not into
  // the caller's message.
  const Msg before = q;
  auto r = f.Exchange(q);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(q, before);
  // The subnet joins the OPT record the query already has. A second one is not added.
  ASSERT_EQ(sent.Extra.size(), 1u);
  auto* opt = sent.Extra[0].As<message::OPT>();
  ASSERT_EQ(opt->Option.size(), 1u);
  auto& subnet = std::get<message::EDNS0Subnet>(opt->Option[0]);
  EXPECT_EQ(subnet.Family, 1);
  EXPECT_EQ(subnet.SourceNetmask, 24);
  // The answer's newer OPT record is replaced by a version-0 one.
  ASSERT_EQ(r->Extra.size(), 1u);
  EXPECT_EQ(message::OptVersion(r->Extra[0]), 0);
  EXPECT_EQ(message::OptUDPSize(r->Extra[0]), 4096);
  EXPECT_TRUE(message::OptDo(r->Extra[0]));
  // A configured subnet keeps every query out of the cache.
  ASSERT_TRUE(f.Exchange(Query("s.example", message::TypeA)).Ok());
  ASSERT_TRUE(f.Exchange(Query("s.example", message::TypeA)).Ok());
  // One EDNS query and two plain ones make three calls. The plain ones would have shared a cache
  // entry without the subnet.
  EXPECT_EQ(f.transport->calls.load(), 3);
}

TEST(Client, NoQuestion) {
  Fixture f;
  // A message without a question is answered by the client itself, so the transport's count stays
  // at 0.
  Msg q;
  q.Hdr.Id = 5;
  auto r = f.Exchange(q);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r->Hdr.Rcode, message::RcodeFormatError);
  EXPECT_EQ(r->Hdr.Id, 5);
  EXPECT_EQ(f.transport->calls.load(), 0);
}

TEST(Helpers, TruncateFixedRcodeFormat) {
  Msg q = Query("big.example", message::TypeA);
  Msg big = Answer(q, {});
  // Even with compressed names a record takes 16 bytes, so forty take 640 and exceed the 512
  // allowed to a query without EDNS. Uncompressed, the message is 29 + 40 * 27 = 1109 bytes, which
  // still fits the 1232 offered further down.
  for (int i = 0; i < 40; i++) big.Answer.push_back(NewA("big.example.", 60, Addr::V4(10, 0, 0, uint8_t(i))));
  ASSERT_GT(big.Len(), 512u);
  auto packed = TruncateDNSMessage(q, big, 1024);
  ASSERT_TRUE(packed.Ok());
  // The third argument is room left free in front of the message, so the bytes begin at offset
  // 1024.
  EXPECT_EQ((*packed)->Start(), 1024u);
  EXPECT_LE((*packed)->Len(), 512u);
  auto back = message::Unpack((*packed)->Bytes());
  ASSERT_TRUE(back.Ok());
  EXPECT_TRUE(back->Hdr.Truncated);
  Msg edns = q;
  edns.SetEdns0(1232, false);
  auto whole = TruncateDNSMessage(edns, big, 0);
  ASSERT_TRUE(whole.Ok());
  EXPECT_EQ((*whole)->Len(), big.Len());

  // The question is for AAAA, so the IPv4 address is left out of the reply.
  auto fixed = FixedResponse(1, {"x.", message::TypeAAAA, message::ClassINET}, {IP("1.2.3.4"), IP("::1")}, 600);
  ASSERT_EQ(fixed.Answer.size(), 1u);
  EXPECT_EQ(fixed.Answer[0].As<message::AAAA>()->Addr, IP("::1"));
  EXPECT_EQ(RcodeError(3).Text(), "NXDOMAIN");
  EXPECT_EQ(RcodeError(99).Text(), "");
  // The code is found through the wrapping error as well.
  EXPECT_EQ(RcodeOf(common::exceptions::Cause(RcodeError(3), "lookup x")), 3);
  EXPECT_EQ(FormatQuestion(message::Question{"a.example.", message::TypeA, message::ClassINET}.String()),
            "a.example. IN A");
}

}  // namespace
}  // namespace velkor::dns
