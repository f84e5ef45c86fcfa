/*
 * Builds a coordinator whose fakes share one book. The public constructor first fills the gaps in
 * the parts, then the private one passes the filled set both to the base's roles and to the
 * members a test reaches, so both sides point at the same fakes.
 */
#include "adapter/fakecoordinator.h"

namespace velkor::adapter::testing {

namespace {

template <class Fake>
void MakeOver(std::shared_ptr<Fake>& part, const std::shared_ptr<FakeBook>& book) {
  // A fake the test supplied stays as it is, with the book it was built on.
  if (!part) part = std::make_shared<Fake>(book);
}

CoordinatorRoles RolesOfParts(const FakeCoordinatorParts& p) {
  CoordinatorRoles r;
  r.selection = p.selection;
  r.optimization = p.optimization;
  r.planning = p.planning;
  r.server_link = p.server_link;
  r.data = p.data;
  r.stats = p.stats;
  return r;
}

}  // namespace

FakeCoordinatorParts FakeCoordinator::Complete(FakeCoordinatorParts p) {
  // The book has to exist before the fakes, which are made over it.
  if (!p.book) p.book = std::make_shared<FakeBook>();
  MakeOver(p.selection, p.book);
  MakeOver(p.optimization, p.book);
  MakeOver(p.planning, p.book);
  MakeOver(p.server_link, p.book);
  MakeOver(p.data, p.book);
  MakeOver(p.stats, p.book);
  MakeOver(p.optional, p.book);
  return p;
}

FakeCoordinator::FakeCoordinator(FakeCoordinatorParts parts) : FakeCoordinator(Complete(std::move(parts)), 0) {}

// The unused int only tells this overload from the public constructor.
FakeCoordinator::FakeCoordinator(const FakeCoordinatorParts& p, int)
    : RoleCoordinator(RolesOfParts(p)),
      book(p.book),
      selection(p.selection),
      optimization(p.optimization),
      planning(p.planning),
      optional(p.optional) {}

}  // namespace velkor::adapter::testing
