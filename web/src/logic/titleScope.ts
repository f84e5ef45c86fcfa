// The title page's editing scope: one profile, or the whole title.
import { GROUPS, followTitle, liftToTitle } from "../stores/profileView";

type State = Record<string, any>;

// The groups a whole-title edit takes over from the profile first.
export const LIFTED = ["internet", "routes", "domestic", "fallback", "transport"];

// Switching to whole-title editing: the profile's lifted groups move to
// the title; both states are then saved.
export function beginTitleEdit(own: State, title: State): { own: State; title: State } {
  return liftToTitle(own, title, LIFTED);
}

// "Follow the title" for a group clears it in the profile.
export function followGroup(own: State, group: string): State {
  return followTitle(own, [group]);
}

export function locationKey(view: State): string {
  return JSON.stringify(GROUPS.location.map((f) => view?.[f] ?? null));
}

// Connections still open on the old location once a location change is
// saved: those of the edited profiles.
export function connectionsToDrop(before: State, after: State, connections: State[], profileIds: string[]): string[] {
  if (locationKey(before) === locationKey(after)) return [];
  const ids = new Set(profileIds.map(String));
  return connections.filter((c) => ids.has(String(c?.profile_id)) && !Number(c?.end)).map((c) => String(c.id));
}

// A visit is recorded once the application is ready, once per opening.
export class VisitGate {
  private pending: string | null = null;
  private done = false;
  constructor(private readonly visit: (id: string) => void) {}
  open(id: string, ready: boolean) {
    this.pending = id;
    this.done = false;
    this.ready(ready);
  }
  ready(ready: boolean) {
    if (!ready || this.done || this.pending === null) return;
    this.done = true;
    this.visit(this.pending);
  }
}

function seconds(v: unknown): number {
  if (typeof v === "number") return v > 1e11 ? v / 1000 : v;
  const p = typeof v === "string" ? Date.parse(v) : NaN;
  return Number.isFinite(p) ? p / 1000 : 0;
}

// Changelog entries newer than the previous visit (seconds since the epoch).
export function changelogBadge(entries: State[], previousVisit: number | undefined): number {
  if (!previousVisit) return 0;
  return (entries ?? []).filter((e) => seconds(e?.date ?? e?.created_at ?? e?.time) > previousVisit).length;
}
