// The main store: what the events and the start-up make of the service's
// state, shared by every page of a window.
import { call, on } from "../runtime/bridge";
import { Store } from "./store";
import { ProgressTracker, type OptimizeProgress } from "./progress";
import { filterEntryRtts, recordProbe, seenEntryRtts, type NodeAddr, type RouteProbe } from "./probes";
import { fetchAccount } from "../account/client";
import { writeSessionInterval } from "../db/db";

export interface MainState {
  status: 0 | 1 | 2;
  abilities: string[];
  loading: boolean;
  connecting: boolean;
  cancelled: boolean;
  statusMessage: string; // translation key
  error: boolean;
  errorDetail: unknown;
  progress: OptimizeProgress | null;
  serviceReady: boolean;
  appReady: boolean;
  backgroundStart: boolean;
  backgroundError: unknown;
  syncProblem: { step?: string; error?: string; failed?: boolean } | null;
  captureRunning: boolean;
  titles: Record<string, any>;
  profiles: Record<string, any>;
  regions: Record<string, any>;
  nodes: Record<string, any>;
  titleStates: Record<string, any>;
  profileStates: Record<string, any>;
  relayRoutes: Record<string, any>;
  entryRtts: Record<string, number>;
  // The latest measured entry times, shown beside the kept ones.
  entrySeen: Record<string, number>;
  relayProbePings: any;
  clientInfo: any;
  defaultInterface: string;
  // Names of the interfaces with verified internet, in the program's order.
  interfaces: string[];
  unavailable: Record<string, string[]>;
  driverDialog: boolean;
  driverError: string;
  // The last "latency" event: per interface the internet ping figures.
  latency: InternetLatency | null;
  // The first load's restore is still running: the sign-in guard waits.
  restoring: boolean;
}

export const initialMain: MainState = {
  status: 0,
  abilities: [],
  loading: false,
  connecting: false,
  cancelled: false,
  statusMessage: "status.initialising",
  error: false,
  errorDetail: null,
  progress: null,
  serviceReady: false,
  appReady: false,
  backgroundStart: false,
  backgroundError: null,
  syncProblem: null,
  captureRunning: false,
  titles: {},
  profiles: {},
  regions: {},
  nodes: {},
  titleStates: {},
  profileStates: {},
  relayRoutes: {},
  entryRtts: {},
  entrySeen: {},
  relayProbePings: null,
  clientInfo: null,
  defaultInterface: "",
  interfaces: [],
  unavailable: {},
  driverDialog: false,
  driverError: "",
  latency: null,
  restoring: true,
};

export const main = new Store<MainState>(initialMain);
export const progress = new ProgressTracker(() => Date.now(), (p) => main.set({ progress: p }));

type Keyed = "titles" | "profiles" | "regions" | "nodes";
const KEY_FIELD: Record<Keyed, string> = { titles: "id", profiles: "id", regions: "tag", nodes: "id" };

// A list of records; one record arrives bare (the bridge's one-element
// rule), a map of records by key as its values.
function asList(d: unknown, ...keys: string[]): any[] {
  if (Array.isArray(d)) return d;
  if (d && typeof d === "object") return keys.some((k) => k in d) ? [d] : Object.values(d);
  return [];
}

// Listed records inserted or updated by key; the new fields overwrite.
export function upsert(kind: Keyed, records: unknown) {
  main.set((s) => {
    const next = { ...s[kind] };
    for (const r of asList(records, KEY_FIELD[kind], "id")) {
      const key = r?.[KEY_FIELD[kind]] ?? r?.id;
      if (key === undefined || key === null) continue;
      next[String(key)] = { ...(next[String(key)] ?? {}), ...r };
    }
    return { [kind]: next } as Partial<MainState>;
  });
}

function idsOf(d: unknown): string[] {
  return asList(d, "id", "tag").map((x) => String(typeof x === "object" ? (x?.id ?? x?.tag) : x));
}

export function remove(kind: Keyed, data: unknown) {
  const ids = typeof data === "string" || typeof data === "number" ? [String(data)] : idsOf(data);
  main.set((s) => {
    const next: Partial<MainState> = {};
    const list = { ...s[kind] };
    for (const id of ids) delete list[id];
    (next as any)[kind] = list;
    if (kind === "titles") {
      const profiles = { ...s.profiles };
      for (const [pid, p] of Object.entries(profiles)) if (ids.includes(String(p?.title_id ?? p?.titleId))) delete profiles[pid];
      next.profiles = profiles;
    }
    if (kind === "nodes") {
      const routes = { ...s.relayRoutes };
      for (const [key, r] of Object.entries(routes)) {
        if (ids.some((id) => key === id || key.startsWith(id + "-") || r?.node_id === id || r?.relay_id === id)) delete routes[key];
      }
      next.relayRoutes = routes;
    }
    return next;
  });
}

export function storeStates(kind: "titleStates" | "profileStates", data: unknown) {
  main.set((s) => {
    const next = { ...s[kind] };
    for (const st of asList(data, "titleId", "title_id", "profileId", "profile_id")) {
      const id = kind === "titleStates" ? (st?.titleId ?? st?.title_id) : (st?.profileId ?? st?.profile_id);
      if (id !== undefined && id !== null) next[String(id)] = st;
    }
    return { [kind]: next } as Partial<MainState>;
  });
}

export function nodeList(): NodeAddr[] {
  return Object.values(main.get().nodes) as NodeAddr[];
}

let pingTimer: ReturnType<typeof setTimeout> | null = null;
function rereadProbePings() {
  if (pingTimer) clearTimeout(pingTimer);
  pingTimer = setTimeout(() => {
    pingTimer = null;
    call("GetRelayProbePings").then((p) => main.set({ relayProbePings: p }), () => {});
  }, 1000);
}

// One host interface as the program sends it (its own field names).
export interface HostInterface {
  Index: number;
  MTU: number;
  Name: string;
  Flags?: number;
  Addresses?: string[] | null;
}

function interfaceName(i: unknown): string {
  const name = i && typeof i === "object" ? (i as HostInterface).Name : undefined;
  return typeof name === "string" ? name : "";
}

// GetInterfaces answers two results: the default interface (or null) and
// the list of interfaces (or null). Names only; unnamed records are dropped.
export function interfacesOf(r: unknown): { defaultInterface: string; interfaces: string[] } {
  const [def, list] = Array.isArray(r) && r.length === 2 ? r : [null, null];
  const names: string[] = [];
  for (const i of Array.isArray(list) ? list : []) {
    const n = interfaceName(i);
    if (n && !names.includes(n)) names.push(n);
  }
  return { defaultInterface: interfaceName(def), interfaces: names };
}

export async function readInterfaces() {
  try {
    main.set(interfacesOf(await call<unknown>("GetInterfaces")));
  } catch (e) {
    console.warn("interfaces:", e);
  }
}

let unavailableAt = -Infinity;
// The unavailable interfaces of every profile, at most once a second.
export function recomputeUnavailable(now = Date.now()) {
  if (now - unavailableAt < 1000) return false;
  unavailableAt = now;
  const s = main.get();
  const up = new Set(s.interfaces);
  const out: Record<string, string[]> = {};
  for (const [pid, st] of Object.entries(s.profileStates)) {
    const wanted: string[] = (st as any)?.network_interfaces ?? [];
    const missing = wanted.filter((n) => !up.has(n));
    if (missing.length) out[pid] = missing;
  }
  main.set({ unavailable: out });
  return true;
}

// The "latency" event: per interface its internet ping figures.
export interface InternetLatency {
  interfaces: Record<string, { avg_latency?: number; packet_loss?: number; jitter?: number; score?: number }>;
  best_score: number;
  ping_target?: string;
  internet_down?: string[];
}

// The ping shown to the player: the default interface's, else the lowest
// of the interfaces whose internet is up; none without a measurement.
export function shownPing(l: InternetLatency | null | undefined, defaultInterface: string): { iface: string; ms: number } | null {
  const down = new Set(l?.internet_down ?? []);
  const rows = Object.entries(l?.interfaces ?? {})
    .filter(([n, x]) => !down.has(n) && Number(x?.avg_latency) > 0)
    .map(([n, x]) => ({ iface: n, ms: Math.round(Number(x.avg_latency)) }));
  return rows.find((r) => r.iface === defaultInterface) ?? rows.sort((a, b) => a.ms - b.ms)[0] ?? null;
}

// The words for the service's state: the engine running without the
// server link is reconnecting, never "not running" while it carries traffic.
export type ServiceState = "optimising" | "notRunning" | "running" | "reconnecting";
export function serviceState(s: Pick<MainState, "loading" | "progress" | "serviceReady" | "captureRunning" | "status">): ServiceState {
  if (s.loading || s.progress) return "optimising";
  if (!s.serviceReady && !s.captureRunning) return "notRunning";
  return s.status === 1 ? "running" : "reconnecting";
}

function overlayWindow() {
  return typeof location !== "undefined" && location.hash.replace(/^#/, "").startsWith("/latency-overlay");
}

export interface EventHooks {
  check: () => void;
  serviceStarted: () => void;
  accountInvalid: () => void;
  jumpListOpen: () => void;
  bandwidth?: (name: string, data: unknown) => void;
  onRouteProbe?: (p: RouteProbe) => void;
}

// The event table of the shared stores.
export function wireEvents(h: EventHooks): () => void {
  const offs: (() => void)[] = [];
  const add = (name: string, fn: (d: any) => void) => offs.push(on(name, fn));
  add("status", (d) => main.set({ status: Number(d) as 0 | 1 | 2 }));
  add("service-started", () => {
    h.check();
    h.serviceStarted();
  });
  add("service-stopped", () => {
    main.set({ appReady: false });
    h.check();
  });
  add("account", () => {
    fetchAccount().then((a) => main.set({ abilities: a.abilities ?? [] }), (e) => console.warn("account:", e));
  });
  add("account-invalid", () => h.accountInvalid());
  for (const kind of ["titles", "profiles", "regions", "nodes"] as const) add(kind, (d) => upsert(kind, d));
  add("title-delete", (d) => remove("titles", d));
  add("profile-delete", (d) => remove("profiles", d));
  add("region-delete", (d) => remove("regions", d));
  add("node-delete", (d) => remove("nodes", d));
  add("title_states", (d) => storeStates("titleStates", d));
  add("profile_states", (d) => {
    storeStates("profileStates", d);
    recomputeUnavailable();
  });
  add("client_info", (d) => main.set({ clientInfo: d }));
  add("sync-state", (d) => {
    if (d?.done) main.set({ syncProblem: null });
    else if (d?.retrying || d?.failed) {
      main.set({ syncProblem: { step: d.step, error: d.error, failed: d.failed === true } });
      if (main.get().loading) main.set({ statusMessage: d.failed ? "status.syncFailed" : "status.syncRetrying" });
    }
  });
  add("relay-routes", (d) => {
    main.set((s) => ({ relayRoutes: { ...s.relayRoutes, ...(d && typeof d === "object" ? d : {}) } }));
    rereadProbePings();
  });
  add("iface-entry-rtt", (d) => main.set({ entryRtts: filterEntryRtts(d), entrySeen: seenEntryRtts(d) }));
  add("route-probe", (d) => {
    if (!d || typeof d !== "object") return;
    const { rtts, changed } = recordProbe(main.get().entryRtts, d, nodeList());
    if (changed) main.set({ entryRtts: rtts });
    h.onRouteProbe?.(d);
  });
  add("optimize", (d) => progress.update(d));
  add("interfaces-updated", () => {
    void readInterfaces().then(() => recomputeUnavailable());
  });
  for (const name of ["app-traffic", "gaming-state"]) add(name, (d) => h.bandwidth?.(name, d));
  add("jump-list-open", () => h.jumpListOpen());
  add("latency", (d) => {
    if (!overlayWindow() && d && typeof d === "object" && d.interfaces && typeof d.interfaces === "object") main.set({ latency: d });
  });
  add("stats-interval", (d) => {
    if (!d || typeof d !== "object" || typeof d.session_id !== "string" || !d.session_id) return;
    const interval = { ...d, started_at: Number(d.started_at) || 0, ended_at: Number(d.ended_at) || 0 };
    writeSessionInterval(interval).catch((e) => console.warn("session interval:", e));
  });
  return () => offs.forEach((f) => f());
}
