// The monitoring store of one window: recent logs, connections, routes and
// per route tag the latest route probes.
import { call, on } from "../runtime/bridge";
import { Store } from "./store";
import type { RouteProbe } from "./probes";

export const MAX_LOGS = 1000;
export const MAX_PROBES = 240;
export const POLL_MS = 2500;
export const SAME_PROBE_MS = 400;

export interface MonitorState {
  logs: any[];
  connections: any[];
  carried: any[];
  refused: any[];
  routes: any;
  probes: Record<string, { at: number; probe: RouteProbe }[]>;
}

// The "routes" event carries the route status: a count, the routes and a
// time. The rows are its routes.
export function routeRows(status: unknown): any[] {
  const routes = status && typeof status === "object" ? (status as any).routes : null;
  return Array.isArray(routes) ? routes.filter((r) => r && typeof r === "object" && r.route_tag) : [];
}

export function newMonitor() {
  return new Store<MonitorState>({ logs: [], connections: [], carried: [], refused: [], routes: null, probes: {} });
}

export function addLogs(logs: any[], entries: any[]): any[] {
  const out = [...logs, ...entries];
  return out.length > MAX_LOGS ? out.slice(out.length - MAX_LOGS) : out;
}

// The program lists a connection it refused after the live ones: ended,
// with the relay issue that refused it. A live one may carry an issue too.
function isRefused(c: any): boolean {
  return !!c?.relay_issue?.code && Number(c?.end ?? 0) > 0;
}

export function setConnections(m: Store<MonitorState>, list: any) {
  // One connection arrives bare (the bridge's one-element rule).
  const conns = Array.isArray(list) ? list : list && typeof list === "object" && "id" in list ? [list] : [];
  if (JSON.stringify(conns) === JSON.stringify(m.get().connections)) return false;
  m.set({ connections: conns, carried: conns.filter((c) => !isRefused(c)), refused: conns.filter(isRefused) });
  return true;
}

// A probe equal to the previous one of its tag within 400 ms is dropped.
export function addProbe(m: Store<MonitorState>, probe: RouteProbe, now: number): boolean {
  const tag = probe?.route_tag;
  if (!tag) return false;
  const list = m.get().probes[tag] ?? [];
  const last = list[list.length - 1];
  const same = (a: RouteProbe, b: RouteProbe) =>
    JSON.stringify({ ...a, timestamp: undefined }) === JSON.stringify({ ...b, timestamp: undefined });
  if (last && now - last.at < SAME_PROBE_MS && same(last.probe, probe)) return false;
  const next = [...list, { at: now, probe }];
  if (next.length > MAX_PROBES) next.splice(0, next.length - MAX_PROBES);
  m.set((s) => ({ probes: { ...s.probes, [tag]: next } }));
  return true;
}

// Wires one window's monitor to the events and its polls.
export function startMonitor(m: Store<MonitorState>, now: () => number = () => Date.now()): () => void {
  const offs = [
    on("log", (d) => m.set((s) => ({ logs: addLogs(s.logs, Array.isArray(d) ? d : [d]) }))),
    on("connections", (d) => setConnections(m, d)),
    on("routes", (d) => m.set({ routes: d })),
    on("route-probe", (d) => d && typeof d === "object" && addProbe(m, d, now())),
  ];
  call<any[]>("GetRecentLogs").then(
    (recent) => m.set((s) => ({ logs: addLogs(Array.isArray(recent) ? recent : [], s.logs) })),
    () => {},
  );
  const poll = () => {
    call("GetConnections").then((c) => setConnections(m, c), () => {});
    call<RouteProbe[]>("GetLatestRouteProbes").then(
      (ps) => (Array.isArray(ps) ? ps : []).forEach((p) => addProbe(m, p, now())),
      () => {},
    );
  };
  poll();
  const timer = setInterval(poll, POLL_MS);
  return () => {
    clearInterval(timer);
    offs.forEach((f) => f());
  };
}
