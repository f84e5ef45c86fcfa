import { beforeEach, describe, expect, it } from "vitest";
import { FakeService, freshState } from "./fakes";
import { APP_SETTINGS_KEY, readSetting, writeSetting } from "../src/db/db";
import { DEFAULT_SETTINGS, applyOnByDefault, followTheme, loadSettings, mergeSettings, saveSettings, settings, type Settings } from "../src/settings/settings";
import { on } from "../src/runtime/bridge";

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("on-by-default keys", () => {
  const off = Object.fromEntries(
    ["allowSendDebugInfo", "allowSendAnonymousData", "realtimeOptimization", "proxyDnsRequests", "gamingPriority", "discordPresence", "latinNumbers", "suggestions"].map((k) => [k, false]),
  );
  it.each([
    { name: "unchosen keys turn back on", userChosen: [], expectOff: [] },
    { name: "a chosen key stays off", userChosen: ["gamingPriority"], expectOff: ["gamingPriority"] },
    { name: "every key chosen", userChosen: Object.keys(off), expectOff: Object.keys(off) },
  ])("$name", ({ userChosen, expectOff }) => {
    const s = applyOnByDefault({ ...DEFAULT_SETTINGS, ...off, userChosen } as Settings) as any;
    for (const k of Object.keys(off)) expect(s[k], k).toBe(!expectOff.includes(k));
  });

  it("other keys are left as they are", () => {
    const s = applyOnByDefault({ ...DEFAULT_SETTINGS, activeOnStart: false, launchOnStartup: false });
    expect(s.activeOnStart).toBe(false);
    expect(s.launchOnStartup).toBe(false);
  });

  it("a save records the on-by-default keys it touches, once", () => {
    let s = mergeSettings(DEFAULT_SETTINGS, { gamingPriority: false, theme: "dark" });
    s = mergeSettings(s, { gamingPriority: true, suggestions: false });
    expect(s.userChosen).toEqual(["gamingPriority", "suggestions"]);
    expect(applyOnByDefault(s).suggestions).toBe(false);
  });
});

describe("merging a change", () => {
  it("caps and deduplicates the lists, rounds the weights and drops zero", () => {
    const ids = Array.from({ length: 14 }, (_, i) => String(i % 12));
    const s = mergeSettings(DEFAULT_SETTINGS, {
      favoriteTitleIds: ids,
      favoriteTicketIds: ids,
      recentTickets: ids,
      loadBalanceWeights: { eth0: 3.6, wlan0: 0, usb0: 14, x: -2 },
    });
    expect(s.favoriteTitleIds).toEqual(["0", "1", "2", "3", "4", "5", "6", "7", "8", "9"]);
    expect(s.favoriteTicketIds).toHaveLength(10);
    expect(s.recentTickets).toHaveLength(8);
    expect(s.loadBalanceWeights).toEqual({ eth0: 4, usb0: 10 });
    expect(mergeSettings(s, { loadBalanceWeights: { eth0: 0 } }).loadBalanceWeights).toEqual({ usb0: 10 });
  });
});

describe("loading and saving", () => {
  beforeEach(freshState);

  const client = {
    relay_transport_fallback: true,
    preferred_transport: 2,
    allow_local_routes: false,
    internet_ping_target: "9.9.9.9",
    theme: "light",
    language: "fa",
    active_on_start: false,
    allow_send_debug_info: false,
  };

  it("a new record takes the service's preferences and route settings and is stored", async () => {
    new FakeService({ GetClientSettings: client, GetInternetPingTarget: "8.8.4.4" });
    const s = await loadSettings();
    expect(s).toMatchObject({ relayTransportFallback: true, preferredTransport: "udp", allowLocalRoutes: false, theme: "light", language: "fa", activeOnStart: false });
    expect(s.internetPingTarget).toBe("8.8.4.4");
    // The on-by-default rule wins over the service's record.
    expect(s.allowSendDebugInfo).toBe(true);
    expect(await readSetting(APP_SETTINGS_KEY)).toEqual(s);
  });

  it("an existing record keeps its preferences but takes the route settings", async () => {
    await writeSetting(APP_SETTINGS_KEY, { ...DEFAULT_SETTINGS, theme: "dark", activeOnStart: true, gamingPriority: false, userChosen: ["gamingPriority"] });
    new FakeService({ GetClientSettings: client });
    const s = await loadSettings();
    expect(s).toMatchObject({ theme: "dark", activeOnStart: true, relayTransportFallback: true, allowLocalRoutes: false, gamingPriority: false });
  });

  it("a failing service still gives the stored record", async () => {
    new FakeService({ GetClientSettings: new Error("service not running"), GetInternetPingTarget: new Error("no") });
    const s = await loadSettings();
    expect(s.theme).toBe("system");
    expect(await readSetting(APP_SETTINGS_KEY)).toBeTruthy();
  });

  it("a save before the service is ready pushes only the weights; when ready, the rest keeping interface fields", async () => {
    const svc = new FakeService({ GetClientSettings: { tcp_routes: 3, default_interface: "eth0" } });
    await loadSettings();
    await saveSettings({ loadBalanceWeights: { eth0: 2 } });
    await flush();
    expect(svc.names_().filter((m) => m.startsWith("Set"))).toEqual(["SetLoadBalanceWeights"]);
    svc.answers.IsReady = true;
    svc.calls = [];
    await saveSettings({ routeAccuracy: "high", routeProtocol: "udp", routeIp: "ipv6", proxyDnsRequests: false });
    await flush();
    await flush();
    expect(svc.called("SetRoutingSettings")[0].args).toEqual([3, 3, 2, true, false]);
    const pushed = svc.called("SetClientSettings")[0].args[0] as any;
    expect(pushed).toMatchObject({ tcp_routes: 3, default_interface: "eth0", proxy_dns_requests: false, preferred_transport: 0 });
    for (const m of ["SetInternetPingTarget", "SetAdapterOrder", "SetGamingPriority"]) expect(svc.called(m), m).toHaveLength(1);
  });

  it("changes saved at once, without waiting for each other, are all kept", async () => {
    new FakeService({ SetVirtualAdapter: true });
    await loadSettings();
    const saves = [saveSettings({ virtualAdapter: true }), saveSettings({ latinNumbers: false }), saveSettings({ theme: "dark" }),
      saveSettings({ gamingPriority: false })];
    await Promise.all(saves);
    const want = { virtualAdapter: true, latinNumbers: false, theme: "dark", gamingPriority: false };
    expect(settings()).toMatchObject(want);
    expect(await readSetting(APP_SETTINGS_KEY)).toMatchObject(want);
  });

  it("choosing the virtual adapter stores false when the service refuses it", async () => {
    const svc = new FakeService({ SetVirtualAdapter: new Error("no TUN") });
    await loadSettings();
    await saveSettings({ virtualAdapter: true });
    expect(settings().virtualAdapter).toBe(false);
    expect(svc.called("SetVirtualAdapter")[0].args).toEqual([true]);
    expect(((await readSetting(APP_SETTINGS_KEY)) as any).virtualAdapter).toBe(false);
  });

  it("a theme change is announced to the other windows, which follow it", async () => {
    new FakeService();
    await loadSettings();
    const seen: unknown[] = [];
    const off = on("app-theme-changed", (t) => seen.push(t));
    await saveSettings({ theme: "dark" });
    off();
    expect(seen).toEqual(["dark"]);
    followTheme("light");
    expect(settings().theme).toBe("light");
    followTheme("purple");
    expect(settings().theme).toBe("light");
  });
});
