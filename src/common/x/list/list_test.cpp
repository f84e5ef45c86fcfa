/*
 * Exercises a doubly linked list whose push calls return owning handles to the new element. The
 * cases build small lists, change them through the raw pointers behind those handles, and compare
 * the resulting order with literal vectors. Order is read once along Next and, where backward
 * links matter, again along Prev. A recurring theme is membership: an element reports its list
 * through GetList, and operations given an element of another list, or a detached one, leave the
 * list unchanged.
 */
#include "common/x/list/list.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::common::x::list {
namespace {

template <class T>
std::vector<T> Walk(const List<T>& l) {
  std::vector<T> out;
  for (auto* e = l.Front(); e != nullptr; e = e->Next()) out.push_back(e->Value);
  return out;
}

// Walks from the back but inserts each value at the front of the result, so a sound list gives the
// same vector as Walk. For a, b, c it visits c, b, a and still returns a, b, c; a broken Prev link
// shows up as a difference.
template <class T>
std::vector<T> WalkBack(const List<T>& l) {
  std::vector<T> out;
  for (auto* e = l.Back(); e != nullptr; e = e->Prev()) out.insert(out.begin(), e->Value);
  return out;
}

using V = std::vector<std::string>;

TEST(List, ZeroListIsUsable) {
  List<std::string> l;
  EXPECT_EQ(l.Len(), 0);
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.Front(), nullptr);
  EXPECT_EQ(l.Back(), nullptr);
  // Popping an empty list yields a value-initialized T, here the empty string, so the result alone
  // can't tell an empty list from a stored "".
  EXPECT_EQ(l.PopFront(), "");
  EXPECT_EQ(l.PopBack(), "");
  std::vector<std::string> arr = l.Array();
  EXPECT_TRUE(arr.empty());
  // Array of an empty list must not reserve any storage.
  EXPECT_EQ(arr.capacity(), 0u);
  auto e = l.PushBack("a");
  EXPECT_EQ(l.Len(), 1);
  EXPECT_EQ(l.Front(), e.get());
  EXPECT_EQ(l.Back(), e.get());
  EXPECT_EQ(e->Next(), nullptr);
  EXPECT_EQ(e->Prev(), nullptr);
  EXPECT_EQ(e->GetList(), &l);
}

TEST(List, RemoveDetachesAndIsIdempotent) {
  List<std::string> l, other;
  auto a = l.PushBack("a");
  auto b = l.PushBack("b");
  l.PushBack("c");
  auto x = other.PushBack("x");

  // Remove returns the element's value even when it removes nothing, so Len and the walks have to
  // prove what happened.
  EXPECT_EQ(l.Remove(x.get()), "x");  // foreign element: nothing changes
  EXPECT_EQ(l.Len(), 3);
  EXPECT_EQ(Walk(other), V{"x"});

  EXPECT_EQ(l.Remove(b.get()), "b");
  EXPECT_EQ(b->Next(), nullptr);
  EXPECT_EQ(b->Prev(), nullptr);
  EXPECT_EQ(b->GetList(), nullptr);
  EXPECT_EQ(l.Remove(b.get()), "b");  // again: value, no change
  EXPECT_EQ(l.Len(), 2);
  EXPECT_EQ(Walk(l), (V{"a", "c"}));
  EXPECT_EQ(WalkBack(l), (V{"a", "c"}));

  // Insertions against foreign or detached marks are refused.
  EXPECT_EQ(l.InsertBefore("y", x.get()), nullptr);
  EXPECT_EQ(l.InsertAfter("y", b.get()), nullptr);
  EXPECT_EQ(l.Len(), 2);
  // The accepted marks are the counterpart of the refusals above: from a, c the list becomes a, z,
  // c and then w, a, z, c.
  EXPECT_NE(l.InsertAfter("z", a.get()), nullptr);
  EXPECT_NE(l.InsertBefore("w", a.get()), nullptr);
  EXPECT_EQ(Walk(l), (V{"w", "a", "z", "c"}));
}

TEST(List, Moves) {
  struct Case {
    const char* name;
    void (*op)(List<std::string>&, Element<std::string>* a, Element<std::string>* b,
               Element<std::string>* c);
    V want;
  };
  // Each row starts from a, b, c. MoveAfter(a,c) lifts a out and puts it behind c, giving b, c, a.
  // The rows that expect a, b, c cover moves to a place the element already has, or next to
  // itself, where careless relinking would break the chain.
  const Case cases[] = {
      {"MoveToFront(c)", [](auto& l, auto*, auto*, auto* c) { l.MoveToFront(c); }, {"c", "a", "b"}},
      {"MoveToFront(a)", [](auto& l, auto* a, auto*, auto*) { l.MoveToFront(a); }, {"a", "b", "c"}},
      {"MoveToBack(a)", [](auto& l, auto* a, auto*, auto*) { l.MoveToBack(a); }, {"b", "c", "a"}},
      {"MoveToBack(c)", [](auto& l, auto*, auto*, auto* c) { l.MoveToBack(c); }, {"a", "b", "c"}},
      {"MoveAfter(a,c)", [](auto& l, auto* a, auto*, auto* c) { l.MoveAfter(a, c); }, {"b", "c", "a"}},
      {"MoveBefore(c,a)", [](auto& l, auto* a, auto*, auto* c) { l.MoveBefore(c, a); }, {"c", "a", "b"}},
      {"MoveBefore(a,b)", [](auto& l, auto* a, auto* b, auto*) { l.MoveBefore(a, b); }, {"a", "b", "c"}},
      {"MoveAfter(b,a)", [](auto& l, auto* a, auto* b, auto*) { l.MoveAfter(b, a); }, {"a", "b", "c"}},
      {"MoveBefore(b,b)", [](auto& l, auto*, auto* b, auto*) { l.MoveBefore(b, b); }, {"a", "b", "c"}},
      {"MoveAfter(b,b)", [](auto& l, auto*, auto* b, auto*) { l.MoveAfter(b, b); }, {"a", "b", "c"}},
  };
  for (const auto& tc : cases) {
    List<std::string> l;
    auto a = l.PushBack("a");
    auto b = l.PushBack("b");
    auto c = l.PushBack("c");
    tc.op(l, a.get(), b.get(), c.get());
    EXPECT_EQ(Walk(l), tc.want) << tc.name;
    // The backward walk catches a move that repaired only the Next links.
    EXPECT_EQ(WalkBack(l), tc.want) << tc.name;
    EXPECT_EQ(l.Len(), 3) << tc.name;
  }
  // Moves of a foreign element do nothing.
  List<std::string> l, other;
  l.PushBack("a");
  auto x = other.PushBack("x");
  l.MoveToFront(x.get());
  // The foreign element is first the one to move, then the mark; both roles must be refused.
  l.MoveAfter(x.get(), l.Front());
  l.MoveBefore(l.Front(), x.get());
  EXPECT_EQ(Walk(l), V{"a"});
  EXPECT_EQ(Walk(other), V{"x"});
}

TEST(List, PushListsAndArray) {
  List<std::string> l;
  l.PushBack("a");
  l.PushBack("b");
  l.PushBack("c");
  // Source and target are the same list, so copying must stop after the three elements present at
  // the call; following the growing tail would never end.
  l.PushBackList(l);
  EXPECT_EQ(Walk(l), (V{"a", "b", "c", "a", "b", "c"}));

  List<std::string> f;
  f.PushBack("a");
  f.PushBack("b");
  f.PushFrontList(f);
  EXPECT_EQ(Walk(f), (V{"a", "b", "a", "b"}));

  List<std::string> g, xy;
  g.PushBack("a");
  xy.PushBack("x");
  xy.PushBack("y");
  // The source keeps its own order in front, x, y, a; pushing its elements to the front one by one
  // from its start would give y, x, a.
  g.PushFrontList(xy);
  EXPECT_EQ(Walk(g), (V{"x", "y", "a"}));
  EXPECT_EQ(Walk(xy), (V{"x", "y"}));

  List<std::string> empty, h;
  h.PushBackList(empty);
  h.PushFrontList(empty);
  EXPECT_EQ(h.Len(), 0);

  List<std::string> abc;
  abc.PushBack("a");
  abc.PushBack("b");
  abc.PushBack("c");
  auto arr = abc.Array();
  EXPECT_EQ(arr, (V{"a", "b", "c"}));
  // The vector is sized to the list's length up front, not grown by doubling.
  EXPECT_EQ(arr.capacity(), 3u);
  EXPECT_EQ(abc.PopFront(), "a");
  EXPECT_EQ(abc.PopBack(), "c");
  EXPECT_EQ(Walk(abc), V{"b"});
}

TEST(List, InitDetachesFormerElements) {
  List<int> l;
  auto a = l.PushBack(1);
  l.PushBack(2);
  l.Init();
  EXPECT_EQ(l.Len(), 0);
  EXPECT_EQ(l.Front(), nullptr);
  // A handle kept from before stays readable and no longer counts as a member.
  EXPECT_EQ(a->GetList(), nullptr);
  EXPECT_EQ(l.Remove(a.get()), 1);
  l.MoveToFront(a.get());
  EXPECT_EQ(l.Len(), 0);
  l.PushBack(3);
  EXPECT_EQ(Walk(l), std::vector<int>{3});
}

TEST(List, HandleOutlivesList) {
  // Declared outside the inner scope so that the handle survives the list's destructor.
  ElementRef<std::string> kept;
  {
    List<std::string> l;
    kept = l.PushBack("kept");
    l.PushBack("other");
  }
  EXPECT_EQ(kept->Value, "kept");
  // The destructor must clear the element's link to its list, or this would return a pointer to a
  // dead object.
  EXPECT_EQ(kept->GetList(), nullptr);
  EXPECT_EQ(kept->Next(), nullptr);
}

}  // namespace
}  // namespace velkor::common::x::list
