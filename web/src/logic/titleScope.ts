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

// The states carry the location mode and the preferred transport as the
// program's numbers (routing mode global 0, regional 1, country 2, city 3,
// node 4; transport auto 0, tcp 1, udp 2); the page's menus use words.
export const MODES = ["auto", "region", "country", "city", "node"] as const;
export const TRANSPORTS = ["auto", "tcp", "udp"] as const;
export const GLOBAL_MODE = 0;

export function modeWord(v: unknown): string {
  return MODES[Number(v ?? 0)] ?? String(v);
}
export function modeNumber(word: string): number {
  return Math.max(0, MODES.indexOf(word as (typeof MODES)[number]));
}
export function transportWord(v: unknown): string {
  return TRANSPORTS[Number(v ?? 0)] ?? "auto";
}
export function transportNumber(word: string): number {
  return Math.max(0, TRANSPORTS.indexOf(word as (typeof TRANSPORTS)[number]));
}

// A node's city as the program names it: the English name, else the name of
// the first language by key (a record's names come in no fixed order).
// City selections match it without regard to case.
export function cityKey(node: State): string {
  const c = node?.city;
  if (typeof c === "string") return c;
  if (!c || typeof c !== "object") return "";
  if (typeof c.en === "string" && c.en) return c.en;
  for (const l of Object.keys(c).sort()) if (typeof c[l] === "string" && c[l]) return c[l];
  return "";
}

// The location a node is in, keyed as the program's location monitor keys
// it: the country, "|", and the city with its ASCII letters in lower case.
function nodeLocation(node: State): string {
  return `${String(node?.country ?? "")}|${cityKey(node).replace(/[A-Z]+/g, (w) => w.toLowerCase())}`;
}

// The location of a city chosen by its English name.
export function cityLocation(nodes: Record<string, State>, city: string): string {
  const want = city.toLowerCase();
  const n = Object.values(nodes).find((x) => cityKey(x).toLowerCase() === want);
  return n ? nodeLocation(n) : "";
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

// The routes group in its two forms: one count for both protocols
// (`route_connections`, 1 to 4), or split by protocol (`tcp_connections`
// and `udp_connections`, 0 to 4 each, which count while `route_connections`
// is absent). A state that sets none of them shows as one route.
export interface RouteCounts {
  split: boolean;
  count: number;
  tcp: number;
  udp: number;
}

export function routeCounts(view: State): RouteCounts {
  const clamp = (v: unknown, low: number, none: number) => {
    const n = Number(v);
    return v === undefined || v === null || !Number.isFinite(n) ? none : Math.min(4, Math.max(low, Math.round(n)));
  };
  const split = view.route_connections === undefined && (view.tcp_connections !== undefined || view.udp_connections !== undefined);
  return { split, count: clamp(view.route_connections, 1, 1), tcp: clamp(view.tcp_connections, 0, 0), udp: clamp(view.udp_connections, 0, 1) };
}

// The fields one form writes; the other form's fields are cleared. Split
// with no route at all carries one UDP route, as the service reads it.
export function routeFields(c: RouteCounts): State {
  if (!c.split) return { route_connections: c.count, tcp_connections: undefined, udp_connections: undefined };
  return { route_connections: undefined, tcp_connections: c.tcp, udp_connections: c.tcp === 0 && c.udp === 0 ? 1 : c.udp };
}
