#include "runtime/chan.h"

namespace velkor::runtime {

int Select(std::initializer_list<SelectCase*> cases, bool nonblocking) {
  auto try_all = [&]() -> int {
    int i = 0;
    for (SelectCase* c : cases) {
      if (c->TryFire()) return i;
      i++;
    }
    return -1;
  };
  int chosen = try_all();
  if (chosen >= 0 || nonblocking) return chosen;
  Waiter w;
  for (SelectCase* c : cases) c->Park(&w);
  // Parking first and trying after closes the gap in which a change would be missed.
  while ((chosen = try_all()) < 0) w.Wait();
  for (SelectCase* c : cases) c->Unpark(&w);
  return chosen;
}

}  // namespace velkor::runtime
