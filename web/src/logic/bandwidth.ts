// Bandwidth control: the window's traffic watcher, the limit rules and the
// one-minute histories.
type Rec = Record<string, any>;

export function randomId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return Math.random().toString(36).slice(2) + Date.now().toString(36);
}

export interface LimitRule {
  id: string;
  kind: string;
  path: string;
  download: number;
  only_while_gaming?: boolean;
  enabled?: boolean;
  expires_at?: number;
  [k: string]: unknown;
}

export function limitActive(l: LimitRule, now: number, gaming: boolean): boolean {
  if (!l.enabled) return false;
  if (l.expires_at && l.expires_at > 0 && l.expires_at <= now) return false;
  if (l.only_while_gaming && !gaming) return false;
  if (l.kind === "profile" && Number(l.download) === 0) return false;
  return true;
}

const LIMIT_ORDER = ["pc", "adapter", "high_traffic", "profile"];
export const LIMIT_KINDS = ["pc", "adapter", "high_traffic", "profile", "exe", "folder"];
export const ROUTE_KINDS = ["exe", "folder"];
export const TUNNEL_KINDS = ["exe", "folder", "pc"];

export function sortLimits<T extends { kind: string }>(list: T[]): T[] {
  const rank = (k: string) => {
    const i = LIMIT_ORDER.indexOf(k);
    return i < 0 ? LIMIT_ORDER.length : i;
  };
  return list.map((l, i) => ({ l, i })).sort((a, b) => rank(a.l.kind) - rank(b.l.kind) || a.i - b.i).map((x) => x.l);
}

// The path key of a program or folder: backslashes, lower case, no
// trailing separator.
export function pathKey(p: string): string {
  return String(p ?? "").replace(/\//g, "\\").toLowerCase().replace(/\\+$/, "");
}

// A program's route: its exact "exe" rule, else the longest "folder" rule
// holding it.
export function routeForProgram<T extends { kind: string; path: string }>(path: string, rules: T[]): T | undefined {
  const key = pathKey(path);
  const exact = rules.find((r) => r.kind === "exe" && pathKey(r.path) === key);
  if (exact) return exact;
  let best: T | undefined;
  for (const r of rules) {
    if (r.kind !== "folder") continue;
    const f = pathKey(r.path);
    if (f && key.startsWith(f + "\\") && (!best || f.length > pathKey(best.path).length)) best = r;
  }
  return best;
}

export const HISTORY = 60;

export interface TrafficView {
  gaming: boolean;
  apps: Rec[];
  internets: Rec[];
  appHistory: Record<string, number[]>;
  netHistory: Record<string, number[]>;
}

export const emptyView = (): TrafficView => ({ gaming: false, apps: [], internets: [], appHistory: {}, netHistory: {} });

function push(h: number[] | undefined, v: number): number[] {
  const out = [...(h ?? []), Number(v) || 0];
  return out.length > HISTORY ? out.slice(out.length - HISTORY) : out;
}

// The first snapshot brings each history; later ones add a point each.
export function applySnapshot(view: TrafficView, snap: Rec | null | undefined): TrafficView {
  if (!snap) return view;
  const apps: Rec[] = Array.isArray(snap.apps) ? snap.apps : [];
  const nets: Rec[] = Array.isArray(snap.internets) ? snap.internets : [];
  const appHistory: Record<string, number[]> = {};
  for (const a of apps) {
    const k = pathKey(a.path);
    appHistory[k] = Array.isArray(a.history) ? a.history.slice(-HISTORY) : push(view.appHistory[k], a.download_speed);
  }
  const netHistory: Record<string, number[]> = {};
  for (const n of nets) netHistory[n.name] = Array.isArray(n.history) ? n.history.slice(-HISTORY) : push(view.netHistory[n.name], n.download_speed);
  return { gaming: snap.gaming === true, apps, internets: nets, appHistory, netHistory };
}

// One watcher per window: watching while the page is shown and the window
// visible; "service-started" watches again, "service-stopped" clears.
export class TrafficWatch {
  private shown = false;
  private visible = true;
  private watching = false;
  view: TrafficView = emptyView();
  constructor(
    readonly name: string,
    private readonly send: (name: string, on: boolean) => Promise<unknown>,
    private readonly changed: (v: TrafficView) => void,
  ) {}
  private want() {
    return this.shown && this.visible;
  }
  private sync() {
    const want = this.want();
    if (want === this.watching) return;
    this.watching = want;
    this.send(this.name, want).then(
      (snap) => {
        if (want && this.watching) this.update(snap as Rec);
      },
      () => {
        if (want) this.watching = false;
      },
    );
  }
  setShown(v: boolean) {
    this.shown = v;
    this.sync();
  }
  setVisible(v: boolean) {
    this.visible = v;
    this.sync();
  }
  update(snap: Rec | null) {
    if (!this.watching) return;
    this.view = applySnapshot(this.view, snap);
    this.changed(this.view);
  }
  gaming(on: boolean) {
    this.view = { ...this.view, gaming: on };
    this.changed(this.view);
  }
  serviceStopped() {
    this.watching = false;
    this.view = emptyView();
    this.changed(this.view);
  }
  serviceStarted() {
    this.watching = false;
    this.sync();
  }
}

// Application names and icons, asked once per lower-case path.
export class AppInfoCache {
  private asked = new Map<string, Promise<Rec | null>>();
  constructor(private readonly ask: (path: string) => Promise<Rec | null>) {}
  get(path: string): Promise<Rec | null> {
    const k = String(path).toLowerCase();
    let p = this.asked.get(k);
    if (!p) {
      p = this.ask(path).catch(() => null);
      this.asked.set(k, p);
    }
    return p;
  }
}
