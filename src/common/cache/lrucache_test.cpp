/*
 * Checks the cache's recency order, whole-second lifetimes, lazy removal and eviction callbacks
 * under a clock that moves only when told to. The first tests pin single rules with worked times.
 * The last one runs random operations on the cache and on a simple vector model that shares its
 * clock, and compares results, evictions and held entries after each step. Because removal is
 * lazy, the tests distinguish an entry that is expired from one that is gone. A change to when the
 * cache trims must therefore be made in the model too.
 */
#include "common/cache/lrucache.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace velkor::common::cache {
namespace {

using runtime::FakeClock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Pairs = std::vector<std::pair<std::string, int>>;

// Starts on a whole second so that lifetimes are easy to follow.
struct Fixture {
  FakeClock clock{runtime::MonoTime(std::chrono::hours(1)), WallTime(seconds(1700000000))};
  Pairs evicted;
  // The callback keeps a pointer to this fixture, so the fixture must stay in place for as long as
  // the cache may evict.
  auto Evict() {
    return WithEvict([this](const std::string& k, const int& v) { evicted.emplace_back(k, v); });
  }
  // Rounds down as the cache does, so expected expiry seconds agree with stored ones.
  int64_t Now() { return std::chrono::floor<seconds>(clock.Wall().time_since_epoch()).count(); }
};

// Range neither moves nor removes entries, so looking at the contents does not disturb the order
// under test; expired entries that are still held show up as well.
Pairs Contents(LruCache<std::string, int>& c) {
  Pairs out;
  c.Range([&](const std::string& k, const int& v) { out.emplace_back(k, v); });
  return out;
}

TEST(LruCache, SizeLimitAndOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> ops;  // "s:k" stores, "l:k" loads, "p:k" peeks
    Pairs want_left, want_evicted;
  };
  // Each row fills a cache of two and then stores c. What happened to a just before decides the
  // victim: a peek leaves a at the front and it goes, while a load or second store moves it behind
  // b, so b goes.
  const Case cases[] = {
      {"abc", {"s:a", "s:b", "s:c"}, {{"b", 0}, {"c", 0}}, {{"a", 0}}},
      {"restore moves back", {"s:a", "s:b", "s:a", "s:c"}, {{"a", 0}, {"c", 0}}, {{"b", 0}}},
      {"peek keeps order", {"s:a", "s:b", "p:a", "s:c"}, {{"b", 0}, {"c", 0}}, {{"a", 0}}},
      {"load moves back", {"s:a", "s:b", "l:a", "s:c"}, {{"a", 0}, {"c", 0}}, {{"b", 0}}},
  };
  for (const auto& tc : cases) {
    Fixture f;
    LruCache<std::string, int> c(WithSize(2), f.Evict(), WithClock(f.clock));
    for (const auto& op : tc.ops) {
      std::string k = op.substr(2);
      if (op[0] == 's') { c.Store(k, 0); }
      if (op[0] == 'l') {
        EXPECT_TRUE(c.Load(k).found);
      }
      if (op[0] == 'p') {
        EXPECT_TRUE(c.Peek(k).found);
      }
    }
    EXPECT_EQ(Contents(c), tc.want_left) << tc.name;
    EXPECT_EQ(f.evicted, tc.want_evicted) << tc.name;
  }

  Fixture f;
  LruCache<std::string, int> unbounded(WithClock(f.clock));
  for (int i = 0; i < 100; i++) unbounded.Store(std::to_string(i), i);
  EXPECT_EQ(Contents(unbounded).size(), 100u);
}

TEST(LruCache, WholeSecondLifetimes) {
  Fixture f;
  LruCache<std::string, int> c(WithAge(10), f.Evict(), WithClock(f.clock));
  // With S = 1700000000 the store happens at S+0.9 and records S+10. The entry thus lives 9.1 real
  // seconds, not 10: at S+9.999 the clock still rounds down to S+9, and one millisecond later it
  // is expired.
  f.clock.Advance(milliseconds(900));  // stored late in second S
  c.Store("a", 1);
  f.clock.Advance(milliseconds(9099));  // 9.099 s later, still second S+9
  EXPECT_TRUE(c.Load("a").found);
  f.clock.Advance(milliseconds(1));  // second S+10
  EXPECT_TRUE(c.Exist("a"));         // still held
  EXPECT_FALSE(c.Load("a").found);   // removed by the lookup
  EXPECT_EQ(f.evicted, (Pairs{{"a", 1}}));
  EXPECT_FALSE(c.Exist("a"));

  // Wall-clock steps count: forward expires early, back keeps longer.
  c.Store("b", 2);
  // b was stored at S+10 to expire at S+20; the step lands exactly on S+20, and an entry counts as
  // expired from that second on.
  f.clock.StepWall(seconds(10));
  EXPECT_FALSE(c.Peek("b").found);
  c.Store("c", 3);
  // c, stored at S+20, expires at S+30. The clock goes back to S-80 and then on to S-60, so c is
  // live although 20 seconds have passed, and the expiry expected below is again S+30.
  f.clock.StepWall(seconds(-100));
  f.clock.Advance(seconds(20));
  EXPECT_TRUE(c.Load("c").found);

  auto e = c.LoadWithExpire("c");
  EXPECT_EQ(*e.expires, WallTime(seconds(f.Now() + 100 - 20 + 10)));
  EXPECT_FALSE(c.LoadWithExpire("zz").expires.has_value());
}

TEST(LruCache, NoAgeLimit) {
  Fixture f;
  LruCache<std::string, int> c(WithUpdateAgeOnGet(), WithClock(f.clock));
  c.Store("a", 1);
  EXPECT_EQ(*c.LoadWithExpire("a").expires, WallTime{});  // epoch: stored without age
  // Store writes 0 when there is no age limit, but LoadOrStore adds the age to the present time
  // regardless. The recorded instant differs, yet neither entry expires, because expiry is not
  // checked without a limit.
  c.LoadOrStore("b", [] { return 2; });
  EXPECT_EQ(*c.LoadWithExpire("b").expires, WallTime(seconds(f.Now())));  // now + 0
  f.clock.Advance(std::chrono::hours(1000));
  EXPECT_TRUE(c.Load("a").found);
  EXPECT_TRUE(c.Load("b").found);
}

TEST(LruCache, StaleEntriesBehindLiveFront) {
  Fixture f;
  LruCache<std::string, int> c(WithAge(10), f.Evict(), WithClock(f.clock));
  c.Store("a", 1);
  f.clock.Advance(seconds(5));
  c.Store("b", 2);
  // a expires at S+10 and b at S+15, so the list is no longer in expiry order once a is behind b.
  // At S+11 the sweep meets b first and stops, leaving the expired a to be removed by its own
  // lookup.
  c.Load("a");  // to the back, not renewed: expires before b
  f.clock.Advance(seconds(6));
  c.Store("c", 3);  // the sweep stops at b, which is live
  EXPECT_EQ(Contents(c), (Pairs{{"b", 2}, {"a", 1}, {"c", 3}}));
  EXPECT_TRUE(f.evicted.empty());
  EXPECT_FALSE(c.Load("a").found);
  EXPECT_EQ(f.evicted, (Pairs{{"a", 1}}));

  // A past instant: gone at once on an empty cache, held behind a live entry.
  Fixture g;
  LruCache<std::string, int> d(WithAge(10), g.Evict(), WithClock(g.clock));
  // The entry is alone and so at the front, where the trim that ends the store removes it. Behind
  // "live", as below, the same entry is not reached.
  d.StoreWithExpire("old", 1, g.clock.Wall() - seconds(1));
  EXPECT_FALSE(d.Exist("old"));
  EXPECT_EQ(g.evicted, (Pairs{{"old", 1}}));
  d.Store("live", 2);
  d.StoreWithExpire("old", 1, g.clock.Wall() - seconds(1));
  EXPECT_TRUE(d.Exist("old"));
}

TEST(LruCache, LoadOrStore) {
  Fixture f;
  LruCache<std::string, int> c(WithAge(10), WithUpdateAgeOnGet(), f.Evict(), WithClock(f.clock));
  auto r = c.LoadOrStore("a", [] { return 1; });
  EXPECT_FALSE(r.loaded);
  EXPECT_EQ(r.value, 1);
  // The 9 must not appear: a hit returns the held value and leaves the constructor uncalled.
  r = c.LoadOrStore("a", [] { return 9; });
  EXPECT_TRUE(r.loaded);
  EXPECT_EQ(r.value, 1);

  // An expired entry: the callback hears of it before the constructor runs.
  f.clock.Advance(seconds(10));
  std::vector<std::string> order;
  c.Delete("none");
  // The entry expired exactly now, 10 seconds after its renewal. The old value is evicted before
  // the new one is made, so a size of 1 is seen inside the constructor.
  r = c.LoadOrStore("a", [&] {
    order.push_back("ctor after " + std::to_string(f.evicted.size()));
    return 5;
  });
  EXPECT_FALSE(r.loaded);
  EXPECT_EQ(r.value, 5);
  EXPECT_EQ(order, std::vector<std::string>{"ctor after 1"});

  LruCache<std::string, int> d(WithAge(10), WithClock(f.clock));
  // A given age replaces the cache's 10 seconds, while 0 falls back to them.
  d.LoadOrStoreWithAge("c", 30, [] { return 3; });
  EXPECT_EQ(*d.LoadWithExpire("c").expires, WallTime(seconds(f.Now() + 30)));
  d.LoadOrStoreWithAge("d", 0, [] { return 4; });
  EXPECT_EQ(*d.LoadWithExpire("d").expires, WallTime(seconds(f.Now() + 10)));
}

TEST(LruCache, DeleteClearAndClone) {
  Fixture f;
  LruCache<std::string, int> c(f.Evict(), WithClock(f.clock));
  c.Store("a", 1);
  c.Store("b", 2);
  c.Store("c", 3);
  c.Delete("x");
  EXPECT_TRUE(f.evicted.empty());
  c.Delete("b");
  EXPECT_EQ(f.evicted, (Pairs{{"b", 2}}));

  Fixture g;
  LruCache<std::string, int> dst(WithSize(1), g.Evict(), WithClock(g.clock));
  dst.Store("z", 26);
  c.CloneTo(dst);
  EXPECT_TRUE(g.evicted.empty());  // former entries go silently
  EXPECT_EQ(Contents(dst), (Pairs{{"a", 1}, {"c", 3}}));  // over its limit
  // Moves a to the back in c only. The two caches share the records but each has its own list, so
  // dst keeps a in front and will evict it first, with the new value 10.
  c.Store("a", 10);  // records are shared
  EXPECT_EQ(dst.Peek("a").value, 10);
  // Three entries against a limit of 1: a store drops at most one for size, so two remain until
  // later stores.
  dst.Store("d", 4);  // trims one entry only
  EXPECT_EQ(Contents(dst), (Pairs{{"c", 3}, {"d", 4}}));
  EXPECT_EQ(g.evicted, (Pairs{{"a", 10}}));

  f.evicted.clear();
  c.Clear();
  EXPECT_EQ(f.evicted, (Pairs{{"c", 3}, {"a", 10}}));
  EXPECT_FALSE(c.Exist("a"));
  EXPECT_FALSE(c.Exist("c"));
  EXPECT_TRUE(dst.Exist("c"));  // the clone keeps its own
}

// A plain model: a vector from oldest to newest.
struct Model {
  int64_t max_age, max_size;
  bool upd;
  // The model reads the same clock as the cache; a second clock would drift from it and make
  // expiry differ.
  Fixture& f;
  struct E {
    std::string k;
    int v;
    int64_t exp;
  };
  std::vector<E> l;
  Pairs evicted;

  int Find(const std::string& k) {
    for (size_t i = 0; i < l.size(); i++)
      if (l[i].k == k) return static_cast<int>(i);
    return -1;
  }
  bool Expired(const E& e) { return max_age > 0 && f.Now() >= e.exp; }
  void Del(int i) {
    evicted.emplace_back(l[i].k, l[i].v);
    l.erase(l.begin() + i);
  }
  void Back(int i) {
    E e = l[i];
    l.erase(l.begin() + i);
    l.push_back(e);
  }
  // Mirrors the cache's trim: expired entries go only from the front up to the first live one,
  // then at most one more for size.
  void Trim() {
    if (max_age > 0)
      while (!l.empty() && f.Now() >= l[0].exp) Del(0);
    if (max_size > 0 && static_cast<int64_t>(l.size()) > max_size) Del(0);
  }
  // With move false this models Peek: a live entry is neither renewed nor moved, but an expired
  // one is still removed and followed by a trim.
  std::optional<E> Get(const std::string& k, bool move) {
    int i = Find(k);
    if (i < 0) return std::nullopt;
    if (Expired(l[i])) {
      Del(i);
      Trim();
      return std::nullopt;
    }
    if (!move) return l[i];
    if (max_age > 0 && upd) l[i].exp = f.Now() + max_age;
    Back(i);
    return l.back();
  }
  // Does not trim, so callers must do it afterwards, as the cache's operations do.
  void Store(const std::string& k, int v, int64_t exp) {
    int i = Find(k);
    if (i >= 0) {
      l[i].v = v;
      l[i].exp = exp;
      Back(i);
    } else {
      l.push_back({k, v, exp});
    }
  }
  std::pair<int, bool> LoadOrStore(const std::string& k, int64_t age, int v) {
    int i = Find(k);
    if (i >= 0) {
      if (!Expired(l[i])) {
        // A hit is renewed with the age passed in, not with max_age, unlike the renewal in Get.
        if (max_age > 0 && upd) l[i].exp = f.Now() + age;
        Back(i);
        return {l.back().v, true};
      }
      Del(i);
    }
    Store(k, v, f.Now() + age);
    Trim();
    return {v, false};
  }
};

TEST(LruCache, MatchesModel) {
  struct Config {
    int64_t age, size;
    bool upd;
  };
  // The rows cover limits on and off, alone and together. An age of -1 means no limit like 0, yet
  // LoadOrStore then records an expiry of now - 1, which LoadWithExpire must return unchanged.
  const Config configs[] = {{0, 0, false}, {3, 5, false}, {3, 5, true}, {2, 0, true}, {0, 4, false}, {-1, 3, true}};
  for (const auto& cfg : configs) {
    for (uint32_t seed = 1; seed <= 10; seed++) {
      Fixture f;
      Pairs evicted;
      LruCache<std::string, int> c(
          WithAge(cfg.age), WithSize(cfg.size), [&](auto& s) { s.update_age_on_get = cfg.upd; },
          WithEvict([&](const std::string& k, const int& v) { evicted.emplace_back(k, v); }), WithClock(f.clock));
      Model m{cfg.age, cfg.size, cfg.upd, f, {}, {}};
      LruCache<std::string, int>* cache = &c;
      // A fixed seed gives the same sequence on each run, so the seed and step in the trace are
      // enough to repeat a failure.
      std::mt19937 rng(seed);
      auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
      for (int step = 0; step < 2000; step++) {
        SCOPED_TRACE(testing::Message() << "age " << cfg.age << " size " << cfg.size << " upd " << cfg.upd
                                        << " seed " << seed << " step " << step);
        // Eight keys against limits of 3 to 5 entries make both hits and evictions frequent.
        std::string k(1, static_cast<char>('a' + pick(8)));
        int v = pick(1000);
        switch (pick(12)) {
          case 0:
          case 1: {
            auto got = cache->Load(k);
            auto want = m.Get(k, true);
            ASSERT_EQ(got.found, want.has_value());
            if (want) {
        ASSERT_EQ(got.value, want->v);
      }
            break;
          }
          case 2: {
            auto got = cache->LoadWithExpire(k);
            auto want = m.Get(k, true);
            ASSERT_EQ(got.found, want.has_value());
            if (want) {
        ASSERT_EQ(*got.expires, WallTime(seconds(want->exp)));
      }
            break;
          }
          case 3: {
            auto got = cache->Peek(k);
            auto want = m.Get(k, false);
            ASSERT_EQ(got.found, want.has_value());
            if (want) {
        ASSERT_EQ(got.value, want->v);
      }
            break;
          }
          case 4:
            ASSERT_EQ(cache->Exist(k), m.Find(k) >= 0);
            break;
          case 5:
          case 6:
            cache->Store(k, v);
            m.Store(k, v, cfg.age > 0 ? f.Now() + cfg.age : 0);
            m.Trim();
            break;
          case 7: {
            // Offsets run from -3 to 4 seconds, so some entries are stored already expired. They
            // are whole seconds, so rounding down the sum equals adding the offset to Now.
            int64_t offset = pick(8) - 3;
            cache->StoreWithExpire(k, v, f.clock.Wall() + seconds(offset));
            m.Store(k, v, f.Now() + offset);
            m.Trim();
            break;
          }
          case 8: {
            // The age is 0 or between -1 and 3. For 0 either call may be used, since both must
            // fall back to the configured age.
            int64_t age = pick(3) == 0 ? 0 : pick(5) - 1;
            auto got = age == 0 && pick(2) == 0 ? cache->LoadOrStore(k, [&] { return v; })
                                                : cache->LoadOrStoreWithAge(k, age, [&] { return v; });
            auto want = m.LoadOrStore(k, age == 0 ? cfg.age : age, v);
            ASSERT_EQ(got.loaded, want.second);
            ASSERT_EQ(got.value, want.first);
            break;
          }
          case 9:
            cache->Delete(k);
            if (int i = m.Find(k); i >= 0) m.Del(i);
            break;
          case 10:
            // Clearing is kept rare so that the cache can fill up and age between clears.
            if (pick(20) == 0) {
              cache->Clear();
              while (!m.l.empty()) m.Del(0);
            }
            break;
          case 11:
            if (pick(10) == 0) {
              // Steps of -2 to 2 seconds let entries come back to life or expire early, which
              // steady advances alone would not show.
              f.clock.StepWall(seconds(pick(5) - 2));
            } else {
              f.clock.Advance(milliseconds(pick(1500)));
            }
            break;
        }
        // Compares the whole eviction history, so a wrong order or a repeated callback fails at
        // the step that caused it.
        ASSERT_EQ(evicted, m.evicted);
        Pairs want;
        for (auto& e : m.l) want.emplace_back(e.k, e.v);
        ASSERT_EQ(Contents(*cache), want);
      }
    }
  }
}

}  // namespace
}  // namespace velkor::common::cache
