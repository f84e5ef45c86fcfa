// Titles: activation, visits and the list orders.
import { call } from "../runtime/bridge";
import { main, storeStates } from "./main";

function stateOf(id: string) {
  return main.get().titleStates[id];
}

// The program answers its states by title id.
async function rereadStates() {
  storeStates("titleStates", await call<unknown>("GetTitleStates"));
}

// Turns a title on or off; a failure is given back for the page to show,
// and the local state keeps the change.
export async function setTitleActive(id: string, active: boolean): Promise<unknown> {
  try {
    if (!stateOf(id)) {
      await rereadStates();
      if (!stateOf(id)) {
        await call("VisitTitle", id);
        await rereadStates();
      }
    }
    // A new state by the program's keys ("titleId"), or it saves none.
    const st = { ...(stateOf(id) ?? { titleId: id }), active };
    main.set((s) => ({ titleStates: { ...s.titleStates, [id]: st } }));
    await call("SaveTitleState", st);
    return null;
  } catch (e) {
    return e;
  }
}

export function visitTitle(id: string, now = Date.now()) {
  if (!main.get().appReady) return;
  void call("VisitTitle", id).catch(() => {});
  const st = { ...(stateOf(id) ?? { titleId: id }), visited_at: Math.floor(now / 1000) };
  main.set((s) => ({ titleStates: { ...s.titleStates, [id]: st } }));
}

type T = { id: string; [k: string]: unknown };
function visited(states: Record<string, any>, t: T) {
  return Number(states[t.id]?.visited_at ?? 0);
}

export function orderTitles(titles: T[], states: Record<string, any>): T[] {
  const active = (t: T) => states[t.id]?.active === true;
  const by = (a: T, b: T) => visited(states, b) - visited(states, a);
  return [...titles.filter(active).sort(by), ...titles.filter((t) => !active(t)).sort(by)];
}

export function recentTitles(titles: T[], states: Record<string, any>): T[] {
  const ordered = orderTitles(titles, states);
  const active = ordered.filter((t) => states[t.id]?.active === true);
  const inactive = ordered.filter((t) => states[t.id]?.active !== true && visited(states, t) > 0).slice(0, 5);
  return [...active, ...inactive];
}
