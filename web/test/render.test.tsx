// Pieces of the front end rendered into the test document: a page chunk
// that cannot load, latency figures and widget labels in both languages,
// and searches that find nothing.
import { act, Suspense, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PageBoundary, lazyPage, loadRetry } from "../src/ui/PageBoundary";
import { digits, msText, setLanguage, t } from "../src/i18n";
import { bytes, speed } from "../src/ui/kit";
import { NowPlaying } from "../src/ui/NowPlaying";
import { main } from "../src/stores/main";
import { monitor } from "../src/stores/windowMonitor";
import { setConnections } from "../src/stores/monitor";
import { TicketsDialog, tickets } from "../src/ui/Tickets";
import MonitoringPage, { InterfaceMonitorPage, LocationMonitorPage } from "../src/pages/MonitoringPage";
import { ConnectionDetails } from "../src/pages/ConnectionsPage";
import TitlesPage from "../src/pages/TitlesPage";
import TitlePage from "../src/pages/TitlePage";
import OverviewPage, { TitleTile } from "../src/pages/OverviewPage";
import { setTitleActive } from "../src/stores/titles";
import { AdminDns, AdminDrafter, AdminInsights, AdminLogs, AdminRelays, AdminTraffic } from "../src/pages/AdminPages";
import { AppTheme } from "../src/ui/theme";
import { Drawer } from "../src/ui/DefaultLayout";
import { LatencyOverlayPage } from "../src/pages/SmallPages";
import BandwidthPage from "../src/pages/BandwidthPage";
import MultiInternetPage from "../src/pages/MultiInternetPage";
import { notice } from "../src/ui/notify";
import { loadSettings, saveSettings, settings } from "../src/settings/settings";
import { Alert, Rating } from "@mui/material";
import { FakeService, freshState } from "./fakes";
import { check, checkArgs, contract, sampleValues } from "./contract";

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;

// The chart library draws on a canvas, which the test document has not: a
// chart is its box here, whenever its chunk arrives.
vi.mock("../src/ui/LineChart", () => ({
  default: ({ testid, lines }: { testid?: string; lines?: { data: number[] }[] }) => (
    <div data-testid={testid ?? "line-chart"} data-series={lines?.length ?? 0} data-points={JSON.stringify((lines ?? []).map((l) => l.data))} />
  ),
}));

let root: Root;
let host: HTMLElement;

beforeEach(() => {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});

afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
  setLanguage("en", true);
  main.reset();
  monitor.reset();
});

async function show(node: ReactNode) {
  await act(async () => root.render(node));
}

const find = (testid: string) => host.querySelector(`[data-testid="${testid}"]`) as HTMLElement | null;

// Resolves pending imports and the renders they start.
async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => await new Promise((r) => setTimeout(r, 0)));
}

function Frame({ children, route }: { children: ReactNode; route: string }) {
  return (
    <div>
      <nav data-testid="nav">menu</nav>
      <PageBoundary resetKey={route}>
        <Suspense fallback={null}>{children}</Suspense>
      </PageBoundary>
    </div>
  );
}

describe("a page whose chunk does not load", () => {
  // React's report of the caught error.
  let quiet: { mockRestore(): void };
  const pauses = loadRetry.pauses;
  beforeEach(() => {
    quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    loadRetry.pauses = [];
  });
  afterEach(() => {
    quiet.mockRestore();
    loadRetry.pauses = pauses;
  });

  it("is tried again after a pause before a failure shows, so a load the network dropped once still shows the page", async () => {
    loadRetry.pauses = [0, 0];
    const dropped = () => new TypeError("Failed to fetch dynamically imported module");
    const load = vi.fn()
      .mockRejectedValueOnce(dropped())
      .mockRejectedValueOnce(dropped())
      .mockResolvedValue({ default: () => <p data-testid="page">loaded</p> });
    const Page = lazyPage(load);
    await show(<Frame route="/a"><Page /></Frame>);
    await settle();
    expect(load).toHaveBeenCalledTimes(3);
    expect(find("page")?.textContent).toBe("loaded");
    expect(find("page-failed")).toBeNull();

    const broken = vi.fn().mockRejectedValue(dropped());
    const Broken = lazyPage(broken);
    await show(<Frame route="/b"><Broken /></Frame>);
    await settle();
    expect(broken).toHaveBeenCalledTimes(3);
    expect(find("page-failed")).not.toBeNull();
  });

  it("shows a message with a retry in place of the page, keeps the frame, and the retry imports again", async () => {
    const load = vi.fn()
      .mockRejectedValueOnce(new TypeError("Failed to fetch dynamically imported module"))
      .mockResolvedValue({ default: () => <p data-testid="page">loaded</p> });
    const Page = lazyPage(load);
    await show(<Frame route="/a"><Page /></Frame>);
    await settle();
    expect(find("page-failed")?.textContent).toContain("This page could not be loaded.");
    expect(find("nav")).not.toBeNull();
    expect(find("page")).toBeNull();
    expect(load).toHaveBeenCalledTimes(1);

    await act(async () => find("page-retry")!.click());
    await settle();
    expect(load).toHaveBeenCalledTimes(2);
    expect(find("page")?.textContent).toBe("loaded");
    expect(find("page-failed")).toBeNull();
  });

  it("stays on the message while the chunk still fails, and another route clears it", async () => {
    const Broken = lazyPage(vi.fn().mockRejectedValue(new TypeError("Failed to fetch")));
    const Other = lazyPage(async () => ({ default: () => <p data-testid="other">other page</p> }));
    await show(<Frame route="/a"><Broken /></Frame>);
    await settle();
    await act(async () => find("page-retry")!.click());
    await settle();
    expect(find("page-failed")).not.toBeNull();

    await show(<Frame route="/b"><Other /></Frame>);
    await settle();
    expect(find("page-failed")).toBeNull();
    expect(find("other")?.textContent).toBe("other page");
  });

  it("says so in Persian", async () => {
    setLanguage("fa", true);
    const Page = lazyPage(vi.fn().mockRejectedValue(new TypeError("Failed to fetch")));
    await show(<Frame route="/a"><Page /></Frame>);
    await settle();
    expect(find("page-failed")?.textContent).toContain("این صفحه بارگیری نشد.");
    expect(find("page-retry")?.textContent).toBe("تلاش دوباره");
  });
});

describe("latency figures", () => {
  const LRI = "\u2066", PDI = "\u2069";
  it.each([
    ["English", "en", true, 13, "13 ms"],
    ["English ignores the digit setting", "en", false, 13, "13 ms"],
    ["Persian, Latin digits: number then unit, isolated", "fa", true, 13, `${LRI}13 ms${PDI}`],
    ["Persian digits", "fa", false, 142, `${LRI}۱۴۲ ms${PDI}`],
    ["a dash for no figure", "fa", true, "–", `${LRI}– ms${PDI}`],
  ])("%s", (_n, lang, latin, value, want) => {
    setLanguage(lang, latin as boolean);
    expect(msText(value as number | string)).toBe(want);
  });

  it.each([
    ["fa", false, "0x00070", "۳۰"],
    ["fa", true, "0x00070", "30"],
    ["en", false, "0x00070", "30"],
  ])("a text put into a sentence keeps its digits, a number follows the setting (%s, Latin digits %s)", (lang, latin, code, seconds) => {
    setLanguage(lang as string, latin as boolean);
    expect(t("error.notSent", { code: code as string })).toContain("0x00070");
    expect(t("auth.resend", { s: 30 })).toContain(seconds as string);
  });

  it.each([
    ["en", true, 3 << 20, "3.0 MB/s", "3.0 MB"],
    ["fa", true, 1536, `${LRI}1.5 KB/s${PDI}`, `${LRI}1.5 KB${PDI}`],
    ["fa", false, 0, `${LRI}۰ B/s${PDI}`, `${LRI}۰ B${PDI}`],
  ])("rates and sizes the same way (%s, Latin digits %s, %d)", (lang, latin, value, rate, size) => {
    setLanguage(lang as string, latin as boolean);
    expect(speed(value as number)).toBe(rate);
    expect(bytes(value as number)).toBe(size);
  });

  it("the game's ping in words keeps its figure whole inside the Persian line", async () => {
    main.set({
      titles: { t1: { id: "t1", name: { en: "Arena Clash 2", fa: "نبرد آرنا 2" } } },
      profiles: { p1: { id: "p1", title_id: "t1", flags: 8 } },
      nodes: { "r-nl": { id: "r-nl", city: { en: "Amsterdam", fa: "آمستردام" } } },
    } as any);
    monitor.set({ carried: [{ id: "c1", profile_id: "p1", title_id: "t1", node_id: "r-nl", avg_latency: 13.4, download_speed: 10, upload_speed: 5 }] });
    await show(<NowPlaying />);
    const en = find("now-playing")!.textContent!;
    expect(en).toContain("13 ms");
    expect(en).not.toContain(LRI);
    await act(async () => setLanguage("fa", false));
    await show(<NowPlaying key="fa" />);
    const fa = find("now-playing")!.textContent!;
    expect(fa).toContain(`${LRI}۱۳ ms${PDI}`);
    expect(fa).toContain("آمستردام");
    expect(fa).toContain("نبرد آرنا 2");  // a name keeps its digits
  });
});

describe("the tickets popup", () => {
  it("tells the program which view it shows, in the words the program takes", async () => {
    const svc = new FakeService({ ListMyTickets: { tickets: [{ id: "t1", subject: "Lag" }] }, GetTicketWindow: { messages: [] } });
    const views = () => svc.called("SetHelpCenterView").map((c) => c.args[0]);
    await show(<TicketsDialog />);
    await settle();
    expect(views()).toEqual([]);
    for (const [state, want] of [
      [{ open: true, ticket: null }, ["list"]],
      [{ ticket: "t1" }, ["list", "closed", "chat"]],
      [{ open: false, ticket: null }, ["list", "closed", "chat", "closed"]],
    ] as const) {
      await act(async () => tickets.set(state));
      await settle();
      expect(views()).toEqual(want);
    }
    for (const v of views()) expect(checkArgs("SetHelpCenterView", [v])).toEqual([]);
  });
});

describe("the monitors as the program answers them", () => {
  it("an interface's servers by their node's city, its download and upload", async () => {
    const nodes = sampleValues("methods", "GetNodes")[0] as Record<string, any>;
    main.set({ nodes } as any);
    const [detail] = sampleValues("methods", "SetInterfaceMonitorRange") as any[];
    new FakeService({ SetInterfaceMonitorRange: (_w: string, _i: string, range: string) => (range ? detail : null) });
    await show(<InterfaceMonitorPage iface={detail.interface.name} />);
    await settle();
    const rows = [...host.querySelectorAll('[data-testid="iface-servers"] tbody tr')].map((r) => [...r.querySelectorAll("td")].map((c) => c.textContent));
    const [server] = detail.interface.servers;
    expect(rows.map((r) => r.slice(0, 2))).toEqual([[server.name, nodes[server.node_id].city.en]]);
    expect(find("iface-stats")?.textContent).toContain(speed(detail.interface.traffic.download));
  });

  it("the server directory's cities open their location's monitor by its key", async () => {
    const [directory] = sampleValues("methods", "GetServerDirectory") as any[];
    const [location] = sampleValues("methods", "SetLocationMonitor") as any[];
    const svc = new FakeService({ GetServerDirectory: directory, SetLocationMonitor: (_w: string, key: string) => (key ? location : null) });
    await show(<MonitoringPage />);
    await settle();
    const [city] = directory.regions[0].cities;
    const chip = [...(find("directory")?.querySelectorAll(".MuiChip-root") ?? [])] as HTMLElement[];
    expect(chip.map((c) => c.textContent)).toEqual([`${city.city} ${msText(city.ping)}`]);
    await act(async () => root.unmount());
    root = createRoot(host);
    await show(<LocationMonitorPage locKey={city.key} />);
    await settle();
    expect(svc.called("SetLocationMonitor")[0].args.slice(1, 3)).toEqual([city.key, "1m"]);
    expect(host.textContent).toContain(location.details.country);
    expect([...host.querySelectorAll(".MuiChip-root")].map((c) => c.textContent)).toEqual(location.games);
  });
});

describe("the overview's network summary", () => {
  it.each(["en", "fa"])("names the program's figures, the score among them (%s)", async (lang) => {
    setLanguage(lang, true);
    main.set({ appReady: true } as any);
    const [chart] = sampleValues("methods", "SetOverviewRange") as any[];
    new FakeService({ SetOverviewRange: (_w: string, range: string) => (range ? chart : null), DetectedTitles: [] });
    await show(<OverviewPage />);
    await settle();
    const q = chart.quality;
    const text = find("quality")?.textContent ?? "";
    expect(text).toContain(`${t("monitor.best")}: ${q.best} · ${msText(q.latency)}`);
    expect(text).toContain(`${t("monitor.score")} ${digits(String(q.score))}`);
    expect(text).toContain(`${t("monitor.jitter")} ${digits(q.jitter.toFixed(1))}`);
  });
});

describe("an interface's monitor", () => {
  it.each([
    ["en", "Amsterdam", "12 ms"],
    ["fa", "آمستردام", "\u2066۱۲ ms\u2069"],
  ])("names its servers as the server does, their cities in the window's language and their latency in ms (%s)", async (lang, city, latency) => {
    setLanguage(lang, false);
    main.set({ nodes: { "r-nl": { id: "r-nl", name: "ams-1", city: { en: "Amsterdam", fa: "آمستردام" } } } } as any);
    new FakeService({
      SetInterfaceMonitorRange: { range: "1m", interface: { name: "vkr0", servers: [
        { node_id: "r-nl", name: "ams-1", city: "Amsterdam", country: "NL", latency: 12, quality: "excellent", network: "icmp", live: false },
        { node_id: "gone", name: "fra-9", city: "Frankfurt", country: "DE", latency: 30, quality: "good", network: "udp", live: false },
      ] } },
    });
    await show(<InterfaceMonitorPage iface="vkr0" />);
    await settle();
    const rows = [...host.querySelectorAll('[data-testid="iface-servers"] tbody tr')].map((r) => [...r.querySelectorAll("td")].map((c) => c.textContent));
    // A server's name is what the user reports: its digits stay Latin.
    expect(rows[0].slice(0, 3)).toEqual(["ams-1", city, latency]);
    expect(rows[1].slice(0, 2)).toEqual(["fra-9", "Frankfurt"]);
  });
});

// Types into a search box as the user does: React reads the native value.
async function type(testid: string, text: string) {
  const input = host.querySelector(`[data-testid="${testid}"]`) as HTMLInputElement;
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  await act(async () => {
    set.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("a search that finds nothing", () => {
  it.each([
    ["en", "Nothing found", "arena"],
    ["fa", "چیزی پیدا نشد", "آرنا"],
  ])("says so on the apps and games page, and a search that finds a title lists it (%s)", async (lang, text, hit) => {
    setLanguage(lang, true);
    new FakeService({ DetectedTitles: [], GetTitleStates: [] });
    main.set({ titles: { t1: { id: "t1", name: { en: "Arena Clash", fa: "نبرد آرنا" } }, t2: { id: "t2", name: { en: "Road Rally", fa: "رالی جاده" } } } } as any);
    await show(<TitlesPage />);
    await settle();
    expect(find("no-match")).toBeNull();

    await type("title-search", "zzz");
    expect(find("no-match")?.textContent).toBe(text);
    expect(host.querySelector('[data-testid^="row-"]')).toBeNull();

    await type("title-search", hit);
    expect(find("no-match")).toBeNull();
    expect([...host.querySelectorAll('[data-testid^="row-"]')].map((r) => r.getAttribute("data-testid"))).toEqual(["row-t1"]);
  });

  it.each([
    ["DNS queries", () => new FakeService({ GetDNSQueries: [{ id: 1, time: 1797500000000, name: "play.example.com", type: "A", network: "udp", source: "", process: "", rule: "p1", server: "remote-velkor-proxied", outcome: "proxied", rcode: "" }], GetProfiles: [] }), () => <AdminDns />, "play.example.com"],
    ["log", () => monitor.set({ logs: [{ time: "10:00:00", type: "INFO", payload: "relay up" }] }), () => <AdminLogs />, "relay up"],
    ["traffic", () => new FakeService({ SetAllTrafficWatch: { connections: [{ id: "c1", process: "arena.exe", host: "play.example.com" }] }, GetTitles: [], GetProfiles: [] }), () => <AdminTraffic />, "arena.exe"],
  ])("says so on the admin %s page, where the rows were", async (_n, given, page, row) => {
    new FakeService({});
    given();
    await show(page());
    await settle();
    expect(find("admin-table")?.textContent).toContain(row);

    await type("admin-search", "zzz");
    expect(find("admin-table")?.textContent).toBe("Nothing found");
  });
});

describe("the admin tables", () => {
  // The records as the program writes them: a draft's name per language,
  // a query's answers as a list.
  it.each([
    ["a draft by its name", () => new FakeService({ GetNodeGroups: [], GetProfileDrafts: [{ id: "d1", label: "", paths: ["C:\\Games\\arena.exe"], name: { en: "Arena draft", fa: "پیش‌نویس آرنا" }, description: {}, flags: 0, order: 0, rule: "{\"version\":1,\"rules\":[]}", updated_at: 1797500000000 }] }), () => <AdminDrafter />, 0, "Arena draft"],
    ["a DNS query by its answers", () => new FakeService({ GetProfiles: [], GetDNSQueries: [{ id: 7, time: 1797500000000, name: "play.example.com", type: "A", network: "udp", process: "arena.exe", rule: "p1", outcome: "answered", answers: ["198.51.100.20", "198.51.100.21"], duration_ms: 12 }] }), () => <AdminDns />, 3, "198.51.100.20, 198.51.100.21"],
  ])("show %s in words", async (_n, given, page, column, text) => {
    given();
    await show(page());
    await settle();
    const cells = [...host.querySelectorAll('[data-testid="admin-table"] tbody tr')].map((r) => r.querySelectorAll("td")[column]?.textContent);
    expect(cells).toEqual([text]);
  });
});

// Opens a select of the page and takes the option with this text.
async function pick(select: number, option: string) {
  const box = host.querySelectorAll('[role="combobox"]')[select];
  await act(async () => box.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 })));
  const item = [...document.querySelectorAll('[role="option"]')].find((o) => o.textContent === option) as HTMLElement;
  await act(async () => item.click());
  await settle();
}

describe("a log of the program's trackers", () => {
  // The lines as the program writes them.
  const LOG = [
    { at: 1797500000000, level: "info", text: "leg up over vkr0" },
    { at: 1797500001000, level: "warn", text: "relay route swapped" },
  ];
  it.each([
    ["a connection's details", async () => {
      new FakeService({ GetConnectionDetails: { mode: "single", legs: [] }, GetConnectionLog: LOG });
      await show(<ConnectionDetails id="c1" onClose={() => {}} />);
      await settle();
      return document.querySelectorAll('[data-testid="connection-details"] .MuiTypography-caption');
    }],
    ["the admin insights of a profile", async () => {
      new FakeService({ GetTitles: [], GetProfiles: [{ id: "p1", title_id: "1", name: { en: "Game servers" } }], GetProfileStats: {}, GetProfileLog: LOG });
      await show(<AdminInsights />);
      await settle();
      await pick(1, "Game servers");
      return host.querySelectorAll('[data-page="admin-insights"] .MuiTypography-caption');
    }],
  ])("in %s lists each line by its message", async (_n, open) => {
    expect([...(await open())].map((l) => l.textContent)).toEqual(["leg up over vkr0", "relay route swapped"]);
  });
});

describe("the admin tools button", () => {
  it("follows the admin window the program opens and closes (its tray entry, its own close button)", async () => {
    const svc = new FakeService({ AdminToolsEnabled: true, IsAdminToolsOpen: false });
    await show(<Drawer />);
    await settle();
    const button = () => find("admin-tools")?.textContent;
    expect(button()).toBe(t("nav.admin"));
    await act(async () => svc.emit("admin-tools-opened", null));
    expect(button()).toBe(t("nav.adminClose"));
    await act(async () => find("admin-tools")!.click());
    await settle();
    expect(svc.called("CloseAdminTools")).toHaveLength(1);
    await act(async () => svc.emit("admin-tools-closed", null));
    expect(button()).toBe(t("nav.admin"));
  });

  it("is not there for a player without admin tools", async () => {
    new FakeService({ AdminToolsEnabled: false });
    await show(<Drawer />);
    await settle();
    expect(find("admin-tools")).toBeNull();
  });
});

describe("the latency overlay's controls", () => {
  it.each(["en", "fa"])("say what they are where they are seen (%s)", async (lang) => {
    setLanguage(lang, true);
    new FakeService({ SetOverviewRange: null });
    await show(<LatencyOverlayPage />);
    await settle();
    const input = host.querySelector('[data-testid="overlay-on-top"] input') as HTMLInputElement;
    expect(host.querySelector(`label[for="${input.id}"]`)?.textContent).toBe(t("overlay.onTop"));
    const thumb = host.querySelector('[data-testid="overlay-opacity"] input') as HTMLInputElement;
    const by = thumb.getAttribute("aria-labelledby");
    expect(by && document.getElementById(by)?.textContent).toBe(t("overlay.opacity"));
    expect(find("overlay-opacity-value")?.textContent).toContain("90");
  });
});

describe("the bandwidth page", () => {
  it.each(["en", "fa"])("says why a panel is empty (%s)", async (lang) => {
    setLanguage(lang, true);
    main.set({ serviceReady: true });
    new FakeService({ SetAppTrafficWatch: { gaming: false, apps: [], internets: [] }, Gaming: false, GetProfileWireGuard: { configs: [] } });
    await show(<BandwidthPage />);
    await settle();
    expect(find("internets-empty")?.textContent).toBe(t("bandwidth.noInternets"));
    expect(find("apps-empty")?.textContent).toBe(t("bandwidth.noApps"));
    for (const store of ["appLimits", "appRoutes", "appTunnels"]) expect(find(`rules-${store}-empty`)?.textContent).toBe(t("bandwidth.noRules"));
  });

  it("shows the program's snapshot in place of the empty texts", async () => {
    main.set({ serviceReady: true });
    const [snap] = sampleValues("methods", "SetAppTrafficWatch") as any[];
    new FakeService({ SetAppTrafficWatch: snap, Gaming: true, GetProfileWireGuard: { configs: [] }, GetAppInfo: {} });
    await show(<BandwidthPage />);
    await settle();
    expect(find("internets-empty")).toBeNull();
    expect(find("apps-empty")).toBeNull();
    expect(host.querySelectorAll('[data-testid="app-row"]').length).toBe(snap.apps.length);
  });
});

describe("the capture mode", () => {
  it("keeps the virtual adapter when the program refuses standard capture, and says why", async () => {
    setLanguage("fa", true);
    const svc = new FakeService({
      IsVirtualAdapter: true,
      GetInterfaces: [null, []],
      SetVirtualAdapter: (on: boolean) =>
        on ? null : new Error("start packet filter: packet filter capture: the driver has no adapter to attach to (no adapter pairs are configured); capture with the TUN adapter instead"),
    });
    await freshState();
    await loadSettings();
    await saveSettings({ virtualAdapter: true });
    expect(settings().virtualAdapter).toBe(true);
    await show(<MultiInternetPage />);
    await settle();
    const standard = host.querySelector('[data-testid="capture-mode"] button[value="standard"]') as HTMLElement;
    await act(async () => standard.click());
    await settle();
    expect(svc.called("SetVirtualAdapter").map((c) => c.args[0])).toEqual([true, false]);
    expect(notice.get().text).toBe(t("error.captureRefused"));
    expect(settings().virtualAdapter).toBe(true);
    expect(host.querySelector('[data-testid="capture-mode"] [aria-pressed="true"]')?.getAttribute("value")).toBe("virtual");
  });
});

describe("the widgets' hidden labels", () => {
  it.each([
    ["en", true, ["1 Star", "2 Stars", "3 Stars", "4 Stars", "5 Stars", "Empty"], "Close"],
    ["fa", true, ["1 ستاره", "2 ستاره", "3 ستاره", "4 ستاره", "5 ستاره", "بدون امتیاز"], "بستن"],
    ["fa", false, ["۱ ستاره", "۲ ستاره", "۳ ستاره", "۴ ستاره", "۵ ستاره", "بدون امتیاز"], "بستن"],
  ])("name the stars and a notice's close button in the window's language (%s, Latin digits %s)", async (lang, latin, stars, close) => {
    setLanguage(lang, latin);
    await show(
      <AppTheme dark={false} rtl={lang === "fa"}>
        <Rating name="rate" value={null} onChange={() => {}} />
        <Alert onClose={() => {}}>rate</Alert>
      </AppTheme>,
    );
    const labels = [...host.querySelectorAll(".MuiRating-root label")].map((l) => l.textContent);
    expect(labels).toEqual(stars);
    expect(host.querySelector(".MuiAlert-action button")?.getAttribute("aria-label")).toBe(close);
  });
});

// A title, its profile and a diagram as the program writes them: the
// title's icon address and changelog ("icon_url", "updates"), a hop by its
// address and owning node.
const ARENA = {
  id: "t1", flags: 3, enabled: true, name: { en: "Arena Clash", fa: "نبرد آرنا" }, icon_url: "https://cdn.example.com/arena.png", updated_at: "2026-12-10T10:00:00Z",
  updates: [
    { id: "u1", note: "Season 3", created_at: "2026-11-01T10:00:00Z" },
    { id: "u2", note: "New servers", created_at: "2026-12-05T10:00:00Z" },
    { id: "u3", note: "Patch", created_at: "2026-12-09T10:00:00Z" },
  ],
  categories: [],
};
const ROUTE = {
  iface: "eth0", iface_index: 0, path_key: "203.0.113.5->198.51.100.7", network: "udp", latency: 42, min: 40, avg: 41.5, max: 45, packet_loss: 0, score: 90, planned: false,
  hops: [{ ip: "203.0.113.5", node_id: "r-nl", latency: 12 }, { ip: "198.51.100.7", node_id: "", latency: 30 }],
};
const CHART = {
  profile_id: "p1", range: "1m", iface: "", interfaces: ["eth0"], session_start: 0,
  diagram: { show: true, idle: false, route_cap: 2, primary_relay_id: "r-nl", top_connection_id: "", interfaces: [], best: { routes: [ROUTE], estimate: { best: 0, ping: 42, score: 90, loss: 0, tcp_only: false, note: "" } }, backups: { count: 0, ping: 0 } },
};

describe("a title as the program writes it", () => {
  // These records are written out by hand: they keep the contract's shapes.
  it("are in the contract's shapes", () => {
    const def = (name: string) => ({ $ref: "#/$defs/" + name });
    expect(check(ARENA, def("Title"))).toEqual([]);
    expect(check(ROUTE, def("DiagramRoute"))).toEqual([]);
    expect(check(CHART.diagram.best, (contract.$defs.ProfileChart as any).properties.diagram.properties.best)).toEqual([]);
  });

  function given() {
    main.set({
      titles: { t1: ARENA },
      profiles: { p1: { id: "p1", flags: 8, title_id: "t1", order: 0, name: { en: "Game servers" }, description: {}, rule: "", route_action: "", node_group_ids: [], updates: [] } },
      titleStates: { t1: { active: true, titleId: "t1", visited_at: Date.parse("2026-12-01T00:00:00Z") / 1000 } },
      nodes: { "r-nl": { id: "r-nl", name: "ams-1", city: { en: "Amsterdam", fa: "آمستردام" } } },
    } as any);
    new FakeService({ WatchProfileChart: (_p: string, range: string) => (range ? CHART : null) });
  }

  it("says the catalogue is still loading while a start loads it, and that the title is unknown once it is loaded", async () => {
    new FakeService({});
    main.set({ loading: true, titles: {} } as any);
    await show(<TitlePage id="t1" />);
    await settle();
    expect(host.textContent).toContain("The catalogue is still loading");
    await act(async () => main.set({ loading: false, titles: { t2: { ...ARENA, id: "t2" } } } as any));
    expect(host.textContent).toContain("This title is not in the catalogue.");
  });

  it("shows its icon on its tile", async () => {
    given();
    await show(<TitleTile id="t1" />);
    expect(find("title-t1")?.querySelector("img")?.getAttribute("src")).toBe("https://cdn.example.com/arena.png");
  });

  it("counts the changelog entries newer than the previous visit on its page", async () => {
    given();
    await show(<TitlePage id="t1" />);
    await settle();
    const badge = find("changelog-badge")?.querySelector(".MuiBadge-badge");
    expect(badge?.textContent).toBe("2");
    expect(badge?.classList.contains("MuiBadge-invisible")).toBe(false);
  });

  it.each([
    ["en", "Amsterdam (203.0.113.5) → 198.51.100.7"],
    ["fa", "آمستردام (\u2066203.0.113.5\u2069) → \u2066198.51.100.7\u2069"],
  ])("draws a route's hops by their node's city and address (%s)", async (lang, hops) => {
    setLanguage(lang, false);
    given();
    await show(<TitlePage id="t1" />);
    await settle();
    const route = find("diagram-route");
    expect(route?.querySelectorAll("p")[0]?.textContent).toBe(hops);
  });

  // With no route to follow the program sends a preview and no routes: the
  // page draws no route of its own and gives no estimate.
  it("draws no route for a preview", async () => {
    given();
    const preview = { interfaces: ["eth0"], direct: false, domestic: false, domestic_node_id: "", relay_node_id: "r-nl", cities: 1 };
    const diagram = { ...CHART.diagram, idle: true, best: { routes: null, estimate: { best: -1, ping: 0, score: 0, loss: 0, tcp_only: false, note: "" } }, preview };
    new FakeService({ WatchProfileChart: (_p: string, range: string) => (range ? { ...CHART, diagram } : null) });
    await show(<TitlePage id="t1" />);
    await settle();
    expect(find("diagram")).not.toBeNull();
    expect(find("diagram-route")).toBeNull();
    expect(find("estimate")?.textContent).toBe(t("title.noEstimate"));
  });
});

describe("a title's session and tunnel as the program answers them", () => {
  function given(answers: Record<string, unknown>) {
    main.set({
      titles: { t1: ARENA },
      profiles: { p1: { id: "p1", flags: 8, title_id: "t1", order: 0, name: { en: "Game servers" }, description: {}, rule: "", route_action: "", node_group_ids: [], updates: [] } },
      titleStates: { t1: { active: true, titleId: "t1" } },
    } as any);
    return new FakeService(answers as any);
  }

  // The program answers whether the profile has a session to rate, a bool,
  // and rates it by the profile.
  it("rates the profile's running session by the profile", async () => {
    const svc = given({ HasRateableSession: (id: string) => id === "p1", RateProfileSession: null, RateSession: null });
    await show(<TitlePage id="t1" />);
    await settle();
    expect(svc.called("HasRateableSession").map((c) => c.args)).toEqual([["p1"]]);
    const star = find("rate")?.querySelector('input[type="radio"][value="4"]') as HTMLInputElement;
    await act(async () => star.click());
    await settle();
    expect(svc.called("RateProfileSession").map((c) => c.args)).toEqual([["p1", 4, [], ""]]);
    expect(svc.called("RateSession")).toEqual([]);
  });

  // A status names its tunnel's configuration and its owner, never a
  // profile id: another configuration's status is not this profile's.
  it("shows the status of the profile's own tunnel only", async () => {
    const status = (config_id: string, state: string, owner: string) =>
      ({ config_id, state, relay: "", direct: false, owner, session: "", ping: 0, handshake: 0, error: "" });
    const svc = given({
      GetProfileWireGuard: { enabled: true, selected: "wg1", configs: [{ id: "wg1", name: "Home exit", ip: "198.51.100.3", port: 51820, country: "", city: "", addresses: [], profiles: ["p1"] }] },
      GetWireGuardStatus: status("wg1", "connecting", "p1"),
    });
    await show(<TitlePage id="t1" />);
    await settle();
    const shown = () => find("wireguard")?.textContent ?? "";
    expect(shown()).toContain("State: connecting");
    await act(async () => svc.emit("wireguard-status", status("wg2", "failed", "p9")));
    expect(shown()).toContain("State: connecting");
    await act(async () => svc.emit("wireguard-status", status("wg1", "working", "p1")));
    expect(shown()).toContain("State: working");
    await act(async () => svc.emit("wireguard-status", status("wg1", "off", "")));
    expect(shown()).toContain("State: off");
  });

  // The program keys a location by its country and lower-case English city.
  it("watches the chosen city's location by the program's key", async () => {
    const svc = given({});
    main.set({
      profileStates: { p1: { active: true, profileId: "p1", titleId: "t1", mode: 3, cities: ["Amsterdam"] } },
      nodes: { "r-nl": { id: "r-nl", name: "ams-1", country: "NL", city: { en: "Amsterdam", fa: "آمستردام" } } },
    } as any);
    await show(<TitlePage id="t1" />);
    await settle();
    expect(svc.called("SetLocationMonitor").map((c) => c.args.slice(1, 3))).toEqual([["NL|amsterdam", "1m"]]);
  });
});

describe("a title's profiles as the program answers them", () => {
  // An inactive state leaves its active flag out, as the program writes
  // every false flag.
  it("shows each profile's activation from its state", async () => {
    const titles = sampleValues("methods", "GetTitles")[0] as Record<string, any>;
    const profiles = sampleValues("methods", "GetProfiles")[0] as Record<string, any>;
    const profileStates = sampleValues("methods", "GetProfileStates")[0] as Record<string, any>;
    const titleStates = sampleValues("methods", "GetTitleStates")[0] as Record<string, any>;
    const [id] = Object.keys(titles);
    // Without a state yet, a profile shows the one the program will make.
    const more = { p8: { id: "p8", flags: 16384, title_id: id }, p9: { id: "p9", flags: 8, title_id: id } };
    main.set({ titles, profiles: { ...profiles, ...more }, profileStates, titleStates } as any);
    new FakeService({});
    await show(<TitlePage id={id} />);
    await settle();
    const shown = [...Object.keys(profiles), ...Object.keys(more)].map((p) => [p, (find("profile-active-" + p) as HTMLInputElement | null)?.checked]);
    expect(shown).toEqual([["p1", true], ["p2", false], ["p8", true], ["p9", false]]);
    expect(Object.keys(profiles).map((p) => profileStates[p]?.active === true)).toEqual([true, false]);
  });
});

describe("a profile's tunnel and chart as the program answers them", () => {
  it("shows the tunnel's state and the route through the sampled nodes", async () => {
    const nodes = sampleValues("methods", "GetNodes")[0] as Record<string, any>;
    main.set({
      titles: sampleValues("methods", "GetTitles")[0],
      profiles: sampleValues("methods", "GetProfiles")[0],
      profileStates: sampleValues("methods", "GetProfileStates")[0],
      nodes,
    } as any);
    const [chart] = sampleValues("methods", "WatchProfileChart") as any[];
    const [wg] = sampleValues("methods", "GetProfileWireGuard") as any[];
    const [status] = sampleValues("methods", "GetWireGuardStatus") as any[];
    const svc = new FakeService({ WatchProfileChart: (_p: string, range: string) => (range ? chart : null), GetProfileWireGuard: wg, GetWireGuardStatus: status });
    await show(<TitlePage id="1" />);
    await settle();
    expect(find("wireguard")?.textContent).toContain(`State: ${status.state}`);
    expect(find("wireguard")?.textContent).toContain(wg.configs[0].name);
    const [event] = sampleValues("events", "wireguard-status") as any[];
    await act(async () => svc.emit("wireguard-status", { ...event, state: "failed" }));
    expect(find("wireguard")?.textContent).toContain("State: failed");
    const [route] = chart.diagram.best.routes;
    const [first, second] = route.hops;
    expect(find("diagram-route")?.querySelectorAll("p")[0]?.textContent).toBe(`${nodes[first.node_id].city.en} (${first.ip}) → ${second.ip}`);
    expect(find("estimate")?.textContent).toContain(`${msText(chart.diagram.best.estimate.ping)} · Score ${chart.diagram.best.estimate.score}`);
  });
});

describe("a title's page opened in place of another's", () => {
  it("follows its own profile's chart, not the other title's", async () => {
    main.set({
      titles: { t1: { id: "t1", name: { en: "Arena Clash" } }, t2: { id: "t2", name: { en: "Road Kings" } } },
      profiles: { p1: { id: "p1", title_id: "t1", flags: 8, route_action: "route" }, p2: { id: "p2", title_id: "t2", flags: 10, route_action: "route" } },
    } as any);
    const [chart] = sampleValues("methods", "WatchProfileChart") as any[];
    const svc = new FakeService({ WatchProfileChart: (pid: string, range: string) => (range && pid === "p2" ? { ...chart, profile_id: "p2" } : null) });
    await show(<TitlePage id="t1" />);
    await settle();
    await show(<TitlePage id="t2" />);
    await settle();
    const watched = svc.called("WatchProfileChart").map((c) => c.args.slice(0, 2));
    expect(watched.at(-1)).toEqual(["p2", "1m"]);
    expect(watched).toContainEqual(["p1", ""]);
    expect(find("diagram-route")).not.toBeNull();
  });
});

describe("a connection's details", () => {
  it("as the program answers them, each leg's hops by their nodes, and its log", async () => {
    const nodes = sampleValues("methods", "GetNodes")[0] as Record<string, any>;
    main.set({ nodes } as any);
    const [details] = sampleValues("methods", "GetConnectionDetails") as any[];
    const [log] = sampleValues("methods", "GetConnectionLog") as any[];
    const [chart] = sampleValues("methods", "GetConnectionChart") as any[];
    new FakeService({ GetConnectionDetails: details, GetConnectionLog: log, GetConnectionChart: chart });
    await show(<ConnectionDetails id="c1" onClose={() => {}} />);
    await settle();
    const legs = [...document.querySelectorAll('[data-testid="connection-leg"]')].map((l) => l.textContent);
    expect(legs).toHaveLength(details.legs.length);
    const [first] = details.legs[0].route.hops;
    expect(legs[0]).toContain(`${nodes[first.node_id].city.en} (${first.ip})`);
    expect(document.querySelector('[data-testid="connection-details"]')?.textContent).toContain(log[0].text);
    expect(document.querySelector('[data-testid="connection-chart"]')).not.toBeNull();
  });

  // The details as the program writes them: the mode and each leg's route.
  const DETAILS = {
    mode: "failover",
    legs: [
      { route: ROUTE, backup: false },
      { route: { ...ROUTE, iface: "wlan0", iface_index: 1, network: "tcp", path_key: "198.51.100.9", hops: [{ ip: "198.51.100.9", node_id: "", latency: -1 }], latency: 0 }, backup: true },
    ],
  };
  it.each([
    ["en", "One route with standbys", ["eth0UDPAmsterdam (203.0.113.5) → 198.51.100.742 ms", "wlan0TCP198.51.100.9not measuredstandby"]],
    ["fa", "یک مسیر با پشتیبان", ["eth0UDPآمستردام (\u2066203.0.113.5\u2069) → \u2066198.51.100.7\u2069\u2066۴۲ ms\u2069", "wlan0TCP\u2066198.51.100.9\u2069اندازه‌گیری نشدهپشتیبان"]],
  ])("show its mode and each leg's internet, hops and latency in words (%s)", async (lang, mode, legs) => {
    setLanguage(lang, false);
    main.set({ nodes: { "r-nl": { id: "r-nl", name: "ams-1", city: { en: "Amsterdam", fa: "آمستردام" } } } } as any);
    new FakeService({ GetConnectionDetails: DETAILS, GetConnectionLog: [] });
    await show(<ConnectionDetails id="c1" onClose={() => {}} />);
    await settle();
    const box = document.querySelector('[data-testid="connection-legs"]');
    expect(box?.querySelector("p")?.textContent).toBe(mode);
    expect([...document.querySelectorAll('[data-testid="connection-leg"]')].map((l) => l.textContent)).toEqual(legs);
    expect(document.querySelector('[data-testid="connection-details"]')?.textContent).not.toContain("{");
  });
});

describe("the drafter", () => {
  // A published profile as the program writes it, and a preview's rows.
  const PROFILE = { id: "p1", flags: 9, title_id: "1", order: 4, name: { en: "Game servers" }, description: {}, rule: "eyJ2ZXJzaW9uIjoxLCJydWxlcyI6W119", route_action: "route", node_group_ids: ["g1"], updates: [] };
  const PREVIEW = { error: "", rows: [
    { connection: { network: "udp", process: "C:\\Games\\arena.exe", remote_ip: "203.0.113.7", remote_port: 27015 }, verdict: "match", rule_index: 0, already: "" },
    { connection: { network: "tcp", process: "C:\\Apps\\browser.exe", remote_ip: "198.51.100.4", remote_port: 443 }, verdict: "none", rule_index: -1, already: "" },
  ] };
  const RULE = { version: 1, rules: [{ process_path: ["C:\\Games\\arena.exe"] }] };

  it("sends the program a draft's name per language and its rule as rule-set text, and says what the preview caught", async () => {
    const svc = new FakeService({ GetProfileDrafts: [], GetNodeGroups: [], GetTitles: [], GetNodes: [], GetProfiles: [PROFILE], PreviewDraftRule: PREVIEW, SaveProfileDraft: (d: any) => [d] });
    await show(<AdminDrafter />);
    await settle();
    await type("draft-name", "Arena draft");
    await type("draft-program", " C:\\Games\\arena.exe ");
    for (const b of ["draft-preview", "draft-save", "draft-capture"]) {
      await act(async () => find(b)!.click());
      await settle();
    }
    await pick(0, "Game servers");
    await act(async () => find("draft-override")!.click());
    await settle();

    expect(svc.called("PreviewDraftRule").map((c) => JSON.parse(c.args[0] as string))).toEqual([RULE]);
    expect(find("draft-preview-result")?.textContent).toBe("1 of 2 connections taken");
    const [saved] = svc.called("SaveProfileDraft").map((c) => c.args[0] as any);
    expect(saved.name).toEqual({ en: "Arena draft" });
    expect(saved.paths).toEqual(["C:\\Games\\arena.exe"]);
    expect(JSON.parse(saved.rule)).toEqual(RULE);
    expect(saved.id).not.toBe("");
    expect(find("admin-table")?.textContent).toContain("Arena draft");
    const [capture] = svc.called("StartDraftCapture").map((c) => c.args[0] as any);
    expect({ ...capture, rule: JSON.parse(capture.rule) }).toEqual({ id: saved.id, rule: RULE, carry: "direct", node_group_id: "", node_id: "" });
    expect(find("draft-capture")?.textContent).toBe("Stop capture");
    const [override] = svc.called("SetProfileOverride").map((c) => c.args[0] as any);
    expect({ ...override, rule: JSON.parse(override.rule) }).toEqual({ profile_id: "p1", rule: RULE, flags: 9, route_action: "route", node_group_ids: ["g1"], order: 4 });
  });

  it.each([
    ["a rule that does not compile", { error: "the rule set has no rules", rows: [{ connection: {}, verdict: "", rule_index: -1, already: "" }] }, "the rule set has no rules"],
    ["no connections", { error: "", rows: [] }, "0 of 0 connections taken"],
  ])("says so for a preview of %s", async (_n, preview, text) => {
    new FakeService({ GetProfileDrafts: [], GetNodeGroups: [], GetTitles: [], GetNodes: [], GetProfiles: [], PreviewDraftRule: preview });
    await show(<AdminDrafter />);
    await settle();
    await act(async () => find("draft-preview")!.click());
    await settle();
    expect(find("draft-preview-result")?.textContent).toBe(text);
  });
});

describe("the admin DNS page", () => {
  // Queries as the program writes them: "rule" is the tag of the DNS rule
  // that decided, a profile's rule being tagged with its id.
  const q = (id: number, name: string, rule: string) => ({ id, time: 1797500000000 + id, name, type: "A", network: "udp", source: "10.0.0.2:5353", process: "C:\\Games\\arena.exe", rule, server: rule ? "remote-velkor-proxied" : "local", outcome: rule ? "proxied" : "direct", rcode: "NOERROR", answers: ["198.51.100.20"], duration_ms: 4, error: "" });
  it("keeps the queries a picked profile's rule decided, and names that profile", async () => {
    new FakeService({
      GetProfiles: [{ id: "p1", title_id: "1", name: { en: "Game servers" } }, { id: "p2", title_id: "2", name: { en: "Voice" } }],
      GetDNSQueries: [q(1, "play.example.com", "p1"), q(2, "news.example.org", ""), q(3, "voice.example.net", "p2"), q(4, "match.example.com", "p1")],
    });
    await show(<AdminDns />);
    await settle();
    const rows = () => [...host.querySelectorAll('[data-testid="admin-table"] tbody tr')].map((r) => [...r.querySelectorAll("td")].slice(0, 3).map((c) => c.textContent));
    expect(rows().length).toBe(4);
    await pick(0, "Game servers");
    expect(rows()).toEqual([["play.example.com", "A", "Game servers"], ["match.example.com", "A", "Game servers"]]);
  });
});

describe("the admin DNS page's paging", () => {
  it("asks for the queries after the last one it shows", async () => {
    const svc = new FakeService({ GetProfiles: [], GetDNSQueries: [{ id: 4, time: 1797500000000, name: "play.example.com", type: "A", rule: "" }] });
    await show(<AdminDns />);
    await settle();
    svc.answers.GetDNSQueries = [];
    await act(async () => ([...host.querySelectorAll("button")].find((b) => b.textContent === "More") as HTMLElement).click());
    await settle();
    expect(svc.called("GetDNSQueries").map((c) => c.args)).toEqual([[0], [4]]);
  });
});

describe("the admin relays page", () => {
  // A relay route as the program answers GetRoutes: its measured routes
  // are the records ProbeNodeRoutes reads.
  const route = { tag: "n1-ipv4-udp", addr: "10.79.0.1:7443", routes: [{ hops: [{ ip: "10.79.0.1" }], avg_latency: 19.5, score: 91 }] };
  it("probes a relay's routes with the records the program reads", async () => {
    const svc = new FakeService({ GetNodes: { n1: { id: "n1", name: "Amsterdam 1" } }, GetRoutes: { "n1-ipv4-udp": route }, ProbeNodeRoutes: [] });
    await show(<AdminRelays />);
    await settle();
    await act(async () => ([...host.querySelectorAll("button")].find((b) => b.textContent === "Probe routes") as HTMLElement).click());
    await settle();
    const [probe] = svc.called("ProbeNodeRoutes");
    expect(probe).toBeDefined();
    expect(checkArgs("ProbeNodeRoutes", probe.args)).toEqual([]);
  });
});

describe("a state the front end makes", () => {
  // The program reads its states by "titleId" and "profileId" and drops
  // other keys: a state without them saves for no title or profile.
  it("for a title or profile without one carries the program's keys", async () => {
    main.set({ titles: { t1: ARENA }, profiles: { p1: { id: "p1", flags: 8 | 16384, title_id: "t1", order: 0, name: { en: "Game servers" } } } } as any);
    const svc = new FakeService({ GetTitleStates: {} });
    expect(await setTitleActive("t1", true)).toBeNull();
    expect(svc.called("SaveTitleState").map((c) => c.args[0])).toEqual([{ titleId: "t1", active: true }]);

    main.set({ titleStates: {} } as any);
    await show(<TitlePage id="t1" />);
    await settle();
    await act(async () => (find("profiles")!.querySelector('input[type="checkbox"]') as HTMLElement).click());
    await settle();
    expect(svc.called("SaveProfileState").map((c) => c.args[0])).toEqual([{ profileId: "p1", titleId: "t1", active: false }]);
    await act(async () => find("scope-title")!.click());
    await settle();
    expect(svc.called("SaveTitleState").slice(1).map((c) => (c.args[0] as any).titleId)).toEqual(["t1"]);
    expect(svc.called("SaveProfileState").slice(1).map((c) => (c.args[0] as any).profileId)).toEqual(["p1"]);
    for (const c of [...svc.called("SaveTitleState"), ...svc.called("SaveProfileState")]) {
      expect(c.args[0]).not.toHaveProperty("title_id");
      expect(c.args[0]).not.toHaveProperty("profile_id");
      expect(checkArgs(c.method, c.args)).toEqual([]);
    }
  });
});

describe("the game's traffic as the program lists its connections", () => {
  const ARENA_TITLE = { id: "t1", name: { en: "Arena Clash", fa: "نبرد آرنا" } };
  const stores = () =>
    main.set({
      titles: { t1: ARENA_TITLE },
      profiles: { p1: { id: "p1", title_id: "t1", flags: 8, name: { en: "Ranked", fa: "رتبه‌ای" } } },
      nodes: { "r-nl": { id: "r-nl", city: { en: "Amsterdam", fa: "آمستردام" } } },
      captureRunning: true,
    } as any);
  const relayed = { id: "c1", profile_id: "p1", title_id: "t1", node_id: "r-nl", avg_latency: 12, packet_loss: 0, download_speed: 9, upload_speed: 9 };
  const silent = { ...relayed, avg_latency: 0, packet_loss: 100 };
  const refused = { id: "c2", profile_id: "p1", title_id: "t1", node_id: "", relay_issue: { code: "no_relay_available" }, end: 9 };
  const before = { id: "c3", node_id: "", relay_issue: { code: "opened_before_profile", detail: "p1" } };
  const listed = (conns: any[]) => setConnections(monitor, conns);

  it.each([
    ["en", [relayed], "carried", "carried", "Ping 12 ms"],
    ["en", [silent], "reconnecting", "reconnecting: the relay does not answer", "No answer from the relay"],
    ["en", [refused], "refused", "refused: no server can carry it now", null],
    ["en", [before], "direct", "direct, not through a relay", null],
    ["en", [], "idle", "on, no game carried now", null],
    ["fa", [silent], "reconnecting", "در حال اتصال دوباره: سرور واسط پاسخ نمی‌دهد", "سرور واسط پاسخ نمی‌دهد"],
    ["fa", [before], "direct", "مستقیم، بدون سرور واسط", null],
  ])("the overview in %s: %s", async (lang, conns, state, words, playing) => {
    setLanguage(lang as string, true);
    stores();
    listed(conns as any[]);
    new FakeService({});
    await show(<OverviewPage />);
    await settle();
    expect(find("capture")?.dataset.state).toBe(state);
    expect(find("capture")?.textContent).toBe(words);
    if (playing) expect(find("now-playing")?.textContent).toContain(playing);
    else expect(find("now-playing")).toBeNull();
  });

  it("stopped capture reads stopped whatever is listed", async () => {
    stores();
    main.set({ captureRunning: false });
    listed([relayed]);
    new FakeService({});
    await show(<OverviewPage />);
    await settle();
    expect(find("capture")?.textContent).toBe("stopped");
  });

  it("the title page says that a flow opened before the profile was on stays direct", async () => {
    stores();
    listed([before]);
    new FakeService({ WatchProfileChart: null });
    await show(<TitlePage id="t1" />);
    await settle();
    expect(find("opened-before")?.textContent).toContain("Ranked is on, but the game's connection that was already open stays direct");
    listed([relayed]);
    await settle();
    expect(find("opened-before")).toBeNull();
  });

  // The overlay shows what the title page shows while the game is carried:
  // the same ping in words and the profile's chart; else the overview's.
  it("the overlay follows the carried game, then the internet", async () => {
    stores();
    listed([relayed]);
    const chart = { profile_id: "p1", range: "1m", latency: { step: 500, end: 10_000, series: [{ key: "k", label: "Route 1 (eth0)", points: [11, 12, 12] }] } };
    const overview = { range: "1m", quality: { best: "eth0", latency: 31 }, latency: { step: 500, end: 10_000, series: [{ name: "eth0", points: [31, 30] }, { name: "wlan0", points: [40, 41] }] } };
    const svc = new FakeService({ WatchProfileChart: (_p: string, range: string) => (range ? chart : null), SetOverviewRange: overview });
    await show(<LatencyOverlayPage />);
    await settle();
    expect(find("overlay-latency")?.textContent).toBe("12 ms");
    expect(svc.called("WatchProfileChart").map((c) => c.args)).toEqual([["p1", "1m", "", ""]]);
    expect(find("overlay-chart")?.dataset.series).toBe("1");
    // The relay stops answering: the same words as the title page.
    listed([silent]);
    await settle();
    expect(find("overlay-latency")?.textContent).toBe("No answer from the relay");
    // Refused: no latency, whatever the internet's.
    listed([refused]);
    await settle();
    expect(find("overlay-latency")?.textContent).toBe("Game refused");
    // Gone a moment (its session gave up): still the game's, without a figure.
    listed([]);
    await settle();
    expect(find("overlay-latency")?.textContent).toBe("—");
    expect(svc.called("WatchProfileChart").at(-1)?.args).toEqual(["p1", "1m", "", ""]);
    // No game for a minute: the watch ends, the internet's figure and lines.
    vi.spyOn(Date, "now").mockReturnValue(Date.now() + 60_000);
    listed([{ id: "w", node_id: "" }]);
    await settle();
    vi.restoreAllMocks();
    expect(svc.called("WatchProfileChart").at(-1)?.args).toEqual(["p1", "", "", ""]);
    expect(find("overlay-latency")?.textContent).toBe("31 ms");
    expect(find("overlay-chart")?.dataset.series).toBe("2");
  });
});
