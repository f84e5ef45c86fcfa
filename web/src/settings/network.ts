// The network adapter settings ("network-adapter-settings") and their push
// into the service's client settings, one push at a time.
import { call } from "../runtime/bridge";
import { NETWORK_SETTINGS_KEY, readSetting, writeSetting } from "../db/db";

export interface Chosen<T> {
  value: T;
  userChosen: boolean;
}

export interface NetworkSettings {
  defaultInterface: string | null;
  multiInternet: Chosen<string[]>;
  backup: Chosen<string[]>;
  loadBalance: Chosen<string[]>;
  metered: string[];
  tcpRoutes: Chosen<number>;
  udpRoutes: Chosen<number>;
  interfaceRoutes: Record<string, { tcp_routes?: number; udp_routes?: number }>;
}

export const DEFAULT_NETWORK: NetworkSettings = {
  defaultInterface: null,
  multiInternet: { value: [], userChosen: false },
  backup: { value: [], userChosen: false },
  loadBalance: { value: [], userChosen: false },
  metered: [],
  tcpRoutes: { value: 1, userChosen: false },
  udpRoutes: { value: 1, userChosen: false },
  interfaceRoutes: {},
};

let current: NetworkSettings = DEFAULT_NETWORK;
let chain: Promise<void> = Promise.resolve();

export function networkSettings() {
  return current;
}

export async function loadNetworkSettings(): Promise<NetworkSettings> {
  current = { ...DEFAULT_NETWORK, ...((await readSetting<NetworkSettings>(NETWORK_SETTINGS_KEY)) ?? {}) };
  return current;
}

// The service takes the per-interface overrides as a list of records, one
// per interface; the stored record keeps them by interface name.
export function interfaceRouteSettings(routes: NetworkSettings["interfaceRoutes"] | null | undefined) {
  const out: { interface: string; tcp_routes?: number; udp_routes?: number }[] = [];
  // A list already in the service's form is taken as it is.
  const entries: [string, any][] = Array.isArray(routes)
    ? (routes as any[]).map((r) => [String(r?.interface ?? ""), r])
    : Object.entries(routes ?? {});
  for (const [name, r] of entries) {
    if (!name) continue;
    const e: { interface: string; tcp_routes?: number; udp_routes?: number } = { interface: name };
    if (Number.isInteger(r?.tcp_routes) && r.tcp_routes! >= 0) e.tcp_routes = r.tcp_routes;
    if (Number.isInteger(r?.udp_routes) && r.udp_routes! >= 0) e.udp_routes = r.udp_routes;
    out.push(e);
  }
  return out;
}

export function clientFields(n: NetworkSettings) {
  return {
    default_interface: n.defaultInterface ?? "",
    multi_internet_interfaces: n.multiInternet.userChosen ? n.multiInternet.value : [],
    backup_interfaces: n.backup.userChosen ? n.backup.value : [],
    tcp_routes: n.tcpRoutes.userChosen ? n.tcpRoutes.value : 1,
    udp_routes: n.udpRoutes.userChosen ? n.udpRoutes.value : 1,
    interface_route_settings: interfaceRouteSettings(n.interfaceRoutes),
  };
}

async function pushOnce(n: NetworkSettings) {
  try {
    const client = (await call<Record<string, unknown>>("GetClientSettings")) ?? {};
    await call("SetClientSettings", { ...client, ...clientFields(n) });
    await call("SetMeteredInterfaces", n.metered);
    await call("SetLoadBalancePool", n.loadBalance.userChosen ? n.loadBalance.value : []);
  } catch (e) {
    console.warn("network settings:", e);
  }
  await writeSetting(NETWORK_SETTINGS_KEY, n);
}

export function pushNetworkSettings(n: NetworkSettings = current): Promise<void> {
  chain = chain.then(() => pushOnce(n));
  return chain;
}

export function saveNetworkSettings(change: Partial<NetworkSettings>): Promise<void> {
  current = { ...current, ...change };
  return pushNetworkSettings(current);
}
