// The settings record ("app-settings"): defaults, the on-by-default rule,
// loading with the service's client settings, and saving with its pushes.
import { call, emit } from "../runtime/bridge";
import { APP_SETTINGS_KEY, readSetting, writeSetting } from "../db/db";

export type Theme = "system" | "light" | "dark";
export const ROUTE_ACCURACY = ["veryLow", "low", "medium", "high"] as const;
export const ROUTE_PROTOCOL = ["tcpUdp", "icmp", "tcp", "udp"] as const;
export const ROUTE_IP = ["dualstack", "ipv4", "ipv6"] as const;
export const TRANSPORT = ["auto", "tcp", "udp"] as const;

export interface Settings {
  language?: string;
  theme: Theme;
  isFirstTime: boolean;
  allowSendDebugInfo: boolean;
  allowSendAnonymousData: boolean;
  launchOnStartup: boolean;
  launchOnStartupMinimize: boolean;
  activeOnStart: boolean;
  gpuAcceleration: boolean;
  discordPresence: boolean;
  favoriteTitleIds: string[];
  favoritesView: "grid" | "list";
  favoriteTicketIds: string[];
  recentTickets: string[];
  routeAccuracy: (typeof ROUTE_ACCURACY)[number];
  routeProtocol: (typeof ROUTE_PROTOCOL)[number];
  routeIp: (typeof ROUTE_IP)[number];
  realtimeOptimization: boolean;
  proxyDnsRequests: boolean;
  gamingPriority: boolean;
  internetPingTarget?: string;
  relayTransportFallback: boolean;
  preferredTransport: (typeof TRANSPORT)[number];
  allowLocalRoutes: boolean;
  virtualAdapter?: boolean;
  adapterOrder?: string[];
  loadBalanceWeights?: Record<string, number>;
  latinNumbers?: boolean;
  englishTitleNames?: boolean;
  hideGetStarted?: boolean;
  suggestions?: boolean;
  dismissedHints?: string[];
  userChosen?: string[];
}

export const DEFAULT_SETTINGS: Settings = {
  theme: "system",
  isFirstTime: true,
  allowSendDebugInfo: true,
  allowSendAnonymousData: true,
  launchOnStartup: false,
  launchOnStartupMinimize: false,
  activeOnStart: true,
  gpuAcceleration: true,
  discordPresence: true,
  favoriteTitleIds: [],
  favoritesView: "grid",
  favoriteTicketIds: [],
  recentTickets: [],
  routeAccuracy: "low",
  routeProtocol: "tcpUdp",
  routeIp: "dualstack",
  realtimeOptimization: true,
  proxyDnsRequests: true,
  gamingPriority: true,
  relayTransportFallback: false,
  preferredTransport: "auto",
  allowLocalRoutes: true,
};

export const ON_BY_DEFAULT = [
  "allowSendDebugInfo",
  "allowSendAnonymousData",
  "realtimeOptimization",
  "proxyDnsRequests",
  "gamingPriority",
  "discordPresence",
  "latinNumbers",
  "suggestions",
] as const;

// Each on-by-default key is true unless the user changed it once.
export function applyOnByDefault(s: Settings): Settings {
  const chosen = new Set(s.userChosen ?? []);
  const out: any = { ...s };
  for (const key of ON_BY_DEFAULT) if (!chosen.has(key)) out[key] = true;
  return out;
}

function uniqueCapped(list: string[] | undefined, cap: number): string[] {
  return [...new Set(list ?? [])].slice(0, cap);
}

function roundWeights(w: Record<string, number> | undefined): Record<string, number> | undefined {
  if (!w) return w;
  const out: Record<string, number> = {};
  for (const [name, v] of Object.entries(w)) {
    const r = Math.round(Number(v));
    if (!Number.isFinite(r) || r <= 0) continue;
    out[name] = Math.min(10, Math.max(1, r));
  }
  return out;
}

// A change merged into the record: lists capped, weights rounded (0
// removes), and the on-by-default keys it touches added to `userChosen`.
export function mergeSettings(s: Settings, change: Partial<Settings>): Settings {
  const out: Settings = { ...s, ...change };
  out.favoriteTitleIds = uniqueCapped(out.favoriteTitleIds, 10);
  out.favoriteTicketIds = uniqueCapped(out.favoriteTicketIds, 10);
  out.recentTickets = (out.recentTickets ?? []).slice(0, 8);
  if (change.loadBalanceWeights) out.loadBalanceWeights = roundWeights({ ...s.loadBalanceWeights, ...change.loadBalanceWeights });
  const touched = ON_BY_DEFAULT.filter((k) => k in change);
  if (touched.length) out.userChosen = [...new Set([...(s.userChosen ?? []), ...touched])];
  return out;
}

type ClientSettings = Record<string, any>;

function routeFromClient(c: ClientSettings, s: Settings) {
  if (typeof c.relay_transport_fallback === "boolean") s.relayTransportFallback = c.relay_transport_fallback;
  if (typeof c.preferred_transport === "number" && TRANSPORT[c.preferred_transport]) s.preferredTransport = TRANSPORT[c.preferred_transport];
  if (typeof c.allow_local_routes === "boolean") s.allowLocalRoutes = c.allow_local_routes;
  if (typeof c.internet_ping_target === "string" && c.internet_ping_target) s.internetPingTarget = c.internet_ping_target;
}

const PREFERENCE_KEYS: [keyof Settings, string][] = [
  ["language", "language"],
  ["theme", "theme"],
  ["allowSendDebugInfo", "allow_send_debug_info"],
  ["allowSendAnonymousData", "allow_send_annonymos_data"],
  ["launchOnStartup", "launch_on_startup"],
  ["launchOnStartupMinimize", "launch_on_startup_minimize"],
  ["activeOnStart", "active_on_start"],
  ["gpuAcceleration", "gpu_acceleration"],
];

function preferencesFromClient(c: ClientSettings, s: any) {
  for (const [local, remote] of PREFERENCE_KEYS) {
    const v = c[remote];
    if (v === undefined || v === null || v === "") continue;
    if (local === "theme" && !["system", "light", "dark"].includes(v)) continue;
    s[local] = v;
  }
}

let current: Settings = { ...DEFAULT_SETTINGS };
let loaded!: () => void;
// Settled once the first load finished, well or not: the start-up reads
// `activeOnStart` and `virtualAdapter` only after it.
export let settingsReady: Promise<void> = new Promise((r) => (loaded = r));
const watchers = new Set<(s: Settings) => void>();

export function settings(): Settings {
  return current;
}

export function watchSettings(fn: (s: Settings) => void): () => void {
  watchers.add(fn);
  return () => watchers.delete(fn);
}

function publish(s: Settings) {
  current = s;
  for (const fn of [...watchers]) fn(s);
}

// Reads the record, takes the service's route settings always and its
// preferences only for a new record, applies the on-by-default rule and
// stores what changed.
export async function loadSettings(): Promise<Settings> {
  try {
    return await loadOnce();
  } finally {
    loaded();
  }
}

async function loadOnce(): Promise<Settings> {
  const stored = await readSetting<Settings>(APP_SETTINGS_KEY);
  let s: Settings = { ...DEFAULT_SETTINGS, ...(stored ?? {}) };
  try {
    const client = (await call<ClientSettings>("GetClientSettings")) ?? {};
    routeFromClient(client, s);
    if (!stored) preferencesFromClient(client, s);
  } catch (e) {
    console.warn("client settings:", e);
  }
  try {
    const target = await call<string>("GetInternetPingTarget");
    if (typeof target === "string" && target) s.internetPingTarget = target;
  } catch (e) {
    console.warn("ping target:", e);
  }
  s = applyOnByDefault(s);
  if (!stored || JSON.stringify(stored) !== JSON.stringify(s)) await writeSetting(APP_SETTINGS_KEY, s);
  publish(s);
  return s;
}

function logged(p: Promise<unknown>, what: string) {
  return p.catch((e) => console.warn(what + ":", e));
}

// The record's pushes to the service; none is waited for by the caller.
export async function pushSettings(s: Settings = current) {
  await logged(call("SetLoadBalanceWeights", s.loadBalanceWeights ?? {}), "load-balance weights");
  let ready = false;
  try {
    ready = (await call<boolean>("IsReady")) === true;
  } catch {
    ready = false;
  }
  if (!ready) return;
  await logged(
    call("SetRoutingSettings", ROUTE_ACCURACY.indexOf(s.routeAccuracy), ROUTE_PROTOCOL.indexOf(s.routeProtocol),
      ROUTE_IP.indexOf(s.routeIp), s.realtimeOptimization, s.proxyDnsRequests),
    "routing settings",
  );
  try {
    const client = (await call<ClientSettings>("GetClientSettings")) ?? {};
    // The service keeps its interface fields (tcp_routes, udp_routes,
    // default_interface, ...); only ours are replaced.
    await call("SetClientSettings", {
      ...client,
      language: s.language ?? "",
      theme: s.theme,
      allow_send_debug_info: s.allowSendDebugInfo,
      allow_send_annonymos_data: s.allowSendAnonymousData,
      launch_on_startup: s.launchOnStartup,
      launch_on_startup_minimize: s.launchOnStartupMinimize,
      active_on_start: s.activeOnStart,
      gpu_acceleration: s.gpuAcceleration,
      relay_transport_fallback: s.relayTransportFallback,
      preferred_transport: TRANSPORT.indexOf(s.preferredTransport),
      allow_local_routes: s.allowLocalRoutes,
      internet_ping_target: s.internetPingTarget ?? client.internet_ping_target ?? "",
      proxy_dns_requests: s.proxyDnsRequests,
    });
  } catch (e) {
    console.warn("client settings:", e);
  }
  if (s.internetPingTarget) await logged(call("SetInternetPingTarget", s.internetPingTarget), "ping target");
  await logged(call("SetAdapterOrder", s.adapterOrder ?? []), "adapter order");
  await logged(call("SetGamingPriority", s.gamingPriority), "gaming priority");
}

// Saves run one after another, each merging with the record the one before
// it published: two changes made in quick succession (two switches, a save
// while the virtual adapter is being switched) both stay.
let saving: Promise<unknown> = Promise.resolve();

export function saveSettings(change: Partial<Settings>): Promise<Settings> {
  const run = saving.then(() => saveNow(change));
  saving = run.catch(() => {});
  return run;
}

async function saveNow(change: Partial<Settings>): Promise<Settings> {
  if (change.virtualAdapter === true) {
    try {
      await call("SetVirtualAdapter", true);
    } catch (e) {
      console.warn("virtual adapter:", e);
      change = { ...change, virtualAdapter: false };
    }
  }
  const s = mergeSettings(current, change);
  await writeSetting(APP_SETTINGS_KEY, s);
  publish(s);
  void pushSettings(s);
  if (change.theme !== undefined) emit("app-theme-changed", s.theme);
  return s;
}

// Another window changed the theme ("app-theme-changed"): follow it; that
// window stored it.
export function followTheme(theme: unknown) {
  if ((theme === "system" || theme === "light" || theme === "dark") && theme !== current.theme) publish({ ...current, theme });
}

// For tests.
export function resetSettingsState() {
  current = { ...DEFAULT_SETTINGS };
  settingsReady = new Promise((r) => (loaded = r));
}
