// The route table: each route's layout and its page, loaded lazily.
import { type ComponentType } from "react";
import { lazyPage } from "./PageBoundary";

export type Layout = "default" | "start" | "guest" | "overlay" | "admin";

const Overview = lazyPage(() => import("../pages/OverviewPage"));
const Titles = lazyPage(() => import("../pages/TitlesPage"));
const Title = lazyPage(() => import("../pages/TitlePage"));
const Connections = lazyPage(() => import("../pages/ConnectionsPage"));
const Monitoring = lazyPage(() => import("../pages/MonitoringPage"));
const InterfaceMonitor = lazyPage(() => import("../pages/MonitoringPage").then((m) => ({ default: m.InterfaceMonitorPage })));
const LocationMonitor = lazyPage(() => import("../pages/MonitoringPage").then((m) => ({ default: m.LocationMonitorPage })));
const MultiInternet = lazyPage(() => import("../pages/MultiInternetPage"));
const Bandwidth = lazyPage(() => import("../pages/BandwidthPage"));
const NetworkMap = lazyPage(() => import("../pages/NetworkMapPage"));
const SettingsPage = lazyPage(() => import("../pages/SettingsPage"));
const small = (name: "ProfilePage" | "ConsolePage" | "HelpRoute" | "LatencyOverlayPage") => lazyPage(() => import("../pages/SmallPages").then((m) => ({ default: m[name] as ComponentType<any> })));
const admin = (name: string) => lazyPage(() => import("../pages/AdminPages").then((m) => ({ default: (m as any)[name] as ComponentType<any> })));

export interface Match {
  layout: Layout;
  Page: ComponentType<any> | null;
  props: Record<string, string>;
}

const FIXED: Record<string, [Layout, ComponentType<any>]> = {
  "/": ["default", Overview],
  "/overview": ["default", Overview],
  "/titles": ["default", Titles],
  "/connections": ["default", Connections],
  "/monitoring": ["default", Monitoring],
  "/multi-internet": ["default", MultiInternet],
  "/bandwidth-control": ["default", Bandwidth],
  "/network-map": ["default", NetworkMap],
  "/settings": ["default", SettingsPage],
  "/profile": ["default", small("ProfilePage")],
  "/console": ["default", small("ConsolePage")],
  "/help": ["default", small("HelpRoute")],
  "/latency-overlay": ["overlay", small("LatencyOverlayPage")],
  "/admin/connections": ["admin", admin("AdminConnections")],
  "/admin/dead": ["admin", admin("AdminDead")],
  "/admin/dns": ["admin", admin("AdminDns")],
  "/admin/drafter": ["admin", admin("AdminDrafter")],
  "/admin/insights": ["admin", admin("AdminInsights")],
  "/admin/live": ["admin", admin("AdminLive")],
  "/admin/logs": ["admin", admin("AdminLogs")],
  "/admin/path-pings": ["admin", admin("AdminPathPings")],
  "/admin/relays": ["admin", admin("AdminRelays")],
  "/admin/routes": ["admin", admin("AdminRoutes")],
  "/admin/traffic": ["admin", admin("AdminTraffic")],
};

export const ADMIN_ROUTES = Object.keys(FIXED).filter((r) => r.startsWith("/admin/"));

const PATTERNS: [RegExp, Layout, ComponentType<any>, string][] = [
  [/^\/title\/([^/]+)$/, "default", Title, "id"],
  [/^\/monitoring\/location\/([^/]+)$/, "default", LocationMonitor, "locKey"],
  [/^\/monitoring\/([^/]+)$/, "default", InterfaceMonitor, "iface"],
  [/^\/help\/([^/]+)$/, "default", small("HelpRoute"), "id"],
];

export function matchRoute(route: string): Match {
  const path = route.split("?")[0];
  if (path === "/start-service") return { layout: "start", Page: null, props: {} };
  if (path === "/auth") return { layout: "guest", Page: null, props: {} };
  const f = FIXED[path];
  if (f) return { layout: f[0], Page: f[1], props: {} };
  for (const [re, layout, Page, key] of PATTERNS) {
    const m = re.exec(path);
    if (m) return { layout, Page, props: { [key]: decodeURIComponent(m[1]) } };
  }
  return { layout: path.startsWith("/admin") ? "admin" : "default", Page: null, props: {} };
}
