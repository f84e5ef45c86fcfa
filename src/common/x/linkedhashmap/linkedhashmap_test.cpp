/*
 * Checks that the map keeps first-insertion order through replacement, removal, clearing and bulk
 * copies, and that a map never written to answers reads.
 */
#include "common/x/linkedhashmap/linkedhashmap.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::common::x::linkedhashmap {
namespace {

using Keys = std::vector<std::string>;

TEST(LinkedHashMap, ZeroMap) {
  Map<std::string, int> m;
  EXPECT_EQ(m.Size(), 0);
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_TRUE(m.Keys().empty());
  EXPECT_EQ(m.Get("a"), (std::pair<int, bool>{0, false}));
  EXPECT_FALSE(m.Remove("a"));
  EXPECT_FALSE(m.ContainsKey("a"));
}

TEST(LinkedHashMap, OrderOfFirstInsertion) {
  Map<std::string, int> m;
  EXPECT_EQ(m.Put("a", 1), 0);
  EXPECT_EQ(m.Put("b", 2), 0);
  // Replacing returns the old value 1 and leaves a ahead of b.
  EXPECT_EQ(m.Put("a", 3), 1);
  EXPECT_EQ(m.Keys(), (Keys{"a", "b"}));
  EXPECT_EQ(m.Values(), (std::vector<int>{3, 2}));
  EXPECT_EQ(m.Get("a"), (std::pair<int, bool>{3, true}));

  EXPECT_TRUE(m.Remove("a"));
  EXPECT_FALSE(m.ContainsKey("a"));
  m.Put("a", 4);
  EXPECT_EQ(m.Keys(), (Keys{"b", "a"}));
  EXPECT_EQ(m.Size(), 2);

  m.Clear();
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_FALSE(m.ContainsKey("b"));
  // Clear dropped the index along with the elements, so this Put builds a new one.
  m.Put("z", 9);
  EXPECT_EQ(m.Keys(), Keys{"z"});
}

TEST(LinkedHashMap, PutAll) {
  Map<std::string, int> m, other;
  m.Put("a", 1);
  m.Put("b", 2);
  other.Put("b", 20);
  other.Put("c", 30);
  m.PutAll(other);
  using E = collections::MapEntry<std::string, int>;
  EXPECT_EQ(m.Entries(), (std::vector<E>{{"a", 1}, {"b", 20}, {"c", 30}}));

  // PutAll walks the copy that Entries returns, and each key is already present, so values are
  // replaced in place and nothing is appended.
  m.PutAll(m);
  EXPECT_EQ(m.Entries(), (std::vector<E>{{"a", 1}, {"b", 20}, {"c", 30}}));
  EXPECT_EQ(other.Keys(), (Keys{"b", "c"}));
}

}  // namespace
}  // namespace velkor::common::x::linkedhashmap
