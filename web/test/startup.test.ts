import { beforeEach, describe, expect, it } from "vitest";
import { FakeService, fakeAccountApi, freshState, virtualTime } from "./fakes";
import { readToken, writeToken } from "../src/db/db";
import { loadSettings, saveSettings } from "../src/settings/settings";
import { backgroundRefresh, cancelStartup, configureStartup, installDriver, sessionLeft, signOut, startService, waitForOptimization } from "../src/startup/startup";
import { main } from "../src/stores/main";
import { currentAccount } from "../src/account/client";

const ACCOUNT = { user: { id: 7 }, abilities: ["beta"], log_level: "debug" };

let routes: string[];
beforeEach(async () => {
  await freshState();
  routes = [];
  configureStartup({ navigate: (r) => routes.push(r), route: () => routes[routes.length - 1] ?? "/start-service" });
});

async function ready(svc: FakeService, settings?: object) {
  await loadSettings();
  if (settings) await saveSettings(settings);
  svc.calls = [];
}

describe("normal start", () => {
  it("driver dialog, install, reload, sign-in and the application on the overview", async () => {
    virtualTime();
    let installed = false;
    let optimizeCalls = 0;
    const svc = new FakeService({
      IsDriverInstalled: () => installed,
      InstallDriver: () => void (installed = true),
      Status: () => (svc.called("Connect").length ? 1 : 0),
      GetOptimizeProgress: () => (++optimizeCalls < 3 ? { probe_total: 2, probe_completed: optimizeCalls } : { is_complete: true, probe_total: 2, probe_completed: 2 }),
      GetIfaceEntryRTTs: { "eth0|n1|ipv4|udp": 19, "eth0|n2|ipv4|udp": 20, "eth0|n3|ipv4|udp": 500 },
    });
    const api = fakeAccountApi({ "/data": () => ({ status: 200, body: ACCOUNT }) });
    await writeToken("tok");
    await ready(svc);

    await startService();
    expect(main.get().driverDialog).toBe(true);
    expect(svc.called("ReloadService")).toHaveLength(0);

    await installDriver();
    const order = svc.names_();
    const pick = (...names: string[]) => order.filter((m) => names.includes(m));
    expect(pick("InstallDriver", "ReloadService", "IsLocalProxyRunning", "SetAccessToken", "SetLogLevel", "Connect", "SetVirtualAdapter", "StartProxy", "ClearDNSCache")).toEqual([
      "InstallDriver", "ReloadService", "IsLocalProxyRunning", "SetAccessToken", "SetLogLevel", "Connect", "SetVirtualAdapter", "StartProxy", "ClearDNSCache",
    ]);
    expect(svc.called("SetAccessToken")[0].args).toEqual(["tok"]);
    expect(svc.called("SetVirtualAdapter")[0].args).toEqual([null]); // no choice saved: the program picks
    expect(api.find((r) => r.path === "/data")?.auth).toBe("Bearer tok");
    expect(main.get().entryRtts).toEqual({ "eth0|n2|ipv4|udp": 20 });
    expect(main.get().appReady).toBe(true);
    expect(currentAccount()?.user.id).toBe(7);
    expect(routes).toEqual(["/overview"]);
  });

  it("without a stored token goes to the sign-in page after resetting the service", async () => {
    virtualTime();
    const svc = new FakeService();
    await ready(svc);
    await startService();
    expect(routes).toEqual(["/auth"]);
    for (const m of ["CancelConnect", "StopProxy", "Disconnect", "StopService", "StopLocalProxy", "StartBootstrapLocalProxy", "ClearOfflineData"]) {
      expect(svc.called(m), m).toHaveLength(1);
    }
  });

  it("a local proxy not up after 8 s ends with the local helper message and a reset", async () => {
    const clock = virtualTime();
    const t0 = clock.now;
    const svc = new FakeService({ IsLocalProxyRunning: false });
    await writeToken("tok");
    await ready(svc);
    await startService();
    expect(main.get().error).toBe(true);
    expect(String((main.get().errorDetail as Error).message)).toBe("local auth proxy not ready");
    expect(clock.now - t0).toBeGreaterThanOrEqual(8000);
    expect(clock.now - t0).toBeLessThan(8200);
    expect(svc.called("StopService")).toHaveLength(1);
    expect(routes).toEqual([]);
  });

  it.each([
    [401, "/auth", true],
    [403, "/auth", true],
  ])("an account answer %i clears the session and signs in again", async (status, route) => {
    virtualTime();
    const svc = new FakeService();
    fakeAccountApi({ "/data": () => ({ status, body: { message: "no" } }) });
    await writeToken("tok");
    await ready(svc);
    await startService();
    expect(routes[routes.length - 1]).toBe(route);
    expect(await readToken()).toBeNull();
    expect(svc.called("ClearOfflineData")).toHaveLength(1);
  });

  it("client_version_outdated asks for updates and keeps the session", async () => {
    virtualTime();
    const svc = new FakeService();
    fakeAccountApi({ "/data": () => ({ status: 403, body: { code: "client_version_outdated", message: "update" } }) });
    await writeToken("tok");
    await ready(svc);
    await startService();
    expect(svc.called("CheckForUpdates")).toHaveLength(1);
    expect(main.get().statusMessage).toBe("status.updateRequired");
    expect(await readToken()).toBe("tok");
    expect(routes).toEqual([]);
  });

  it("with activeOnStart off capture is not started but the DNS cache is cleared", async () => {
    virtualTime();
    const svc = new FakeService({ Status: 1 });
    fakeAccountApi({ "/data": () => ({ status: 200, body: ACCOUNT }) });
    await writeToken("tok");
    await ready(svc, { activeOnStart: false });
    await startService();
    expect(svc.called("SetVirtualAdapter")).toHaveLength(0);
    expect(svc.called("StartProxy")).toHaveLength(0);
    expect(svc.called("ClearDNSCache")).toHaveLength(1);
    expect(main.get().appReady).toBe(true);
  });

  it("a failed SetVirtualAdapter still starts capture", async () => {
    virtualTime();
    const svc = new FakeService({ Status: 1, SetVirtualAdapter: new Error("no TUN") });
    fakeAccountApi({ "/data": () => ({ status: 200, body: ACCOUNT }) });
    await writeToken("tok");
    await ready(svc);
    await startService();
    expect(svc.called("StartProxy")).toHaveLength(1);
    expect(main.get().appReady).toBe(true);
  });

  it("cancel stops the start-up; later steps see the mark", async () => {
    virtualTime();
    let release!: () => void;
    const svc = new FakeService({ ReloadService: () => new Promise<void>((r) => (release = r)) });
    fakeAccountApi({ "/data": () => ({ status: 200, body: ACCOUNT }) });
    await writeToken("tok");
    await ready(svc);
    const run = startService();
    while (!release) await new Promise((r) => setTimeout(r, 0));
    await cancelStartup();
    release();
    await run;
    expect(main.get().statusMessage).toBe("status.cancelled");
    expect(svc.called("CancelConnect")).toHaveLength(1);
    expect(svc.called("IsLocalProxyRunning")).toHaveLength(0);
    expect(main.get().appReady).toBe(false);
  });

  it("cancel while the account loads: nothing of the application follows", async () => {
    virtualTime();
    const svc = new FakeService({});
    fakeAccountApi({ "/data": () => (void cancelStartup(), { status: 200, body: ACCOUNT }) });
    await writeToken("tok");
    await ready(svc);
    await startService();
    await new Promise((r) => setTimeout(r, 0));
    expect(main.get().statusMessage).toBe("status.cancelled");
    for (const m of ["SetAccessToken", "Connect", "StartProxy"]) expect(svc.called(m)).toHaveLength(0);
    expect(main.get().appReady).toBe(false);
    expect(routes).toEqual([]);
  });
});

describe("sign-out", () => {
  it("a new sign-in made while the sign-out's reset runs waits for it and keeps its token", async () => {
    let release = () => {};
    const stopped = new Promise<void>((r) => (release = r));
    const svc = new FakeService({ IsProxyRunning: true, StopService: () => stopped });
    const api = fakeAccountApi({ "/token/revoke": () => ({ status: 200, body: {} }) });
    await writeToken("old");
    await ready(svc);
    main.set({ captureRunning: true });
    const out = signOut();
    // The sign-in page as soon as the account is gone, before the reset's end.
    await expect.poll(() => api.some((r) => r.path === "/token/revoke")).toBe(true);
    let signedIn = false;
    const signIn = (async () => {
      await sessionLeft();
      await writeToken("new");
      signedIn = true;
    })();
    await Promise.resolve();
    expect(signedIn).toBe(false);
    release();
    await out;
    await signIn;
    expect(await readToken()).toBe("new");
    expect(routes).toEqual(["/auth"]);
    const order = svc.names_();
    expect(order.indexOf("StopProxy")).toBeLessThan(order.indexOf("StopService"));
    expect(svc.called("ClearOfflineData")).toHaveLength(1);
  });
});

describe("waiting for the first optimisation", () => {
  it("ends after 3 s when no progress is ever reported", async () => {
    const clock = virtualTime();
    const t0 = clock.now;
    new FakeService({ GetOptimizeProgress: null });
    await waitForOptimization();
    expect(clock.now - t0).toBe(3000);
  });

  it("one that reports but never completes waits 180 s", async () => {
    const clock = virtualTime();
    const t0 = clock.now;
    new FakeService({ GetOptimizeProgress: { probe_total: 5, probe_completed: 1 } });
    await waitForOptimization();
    expect(clock.now - t0).toBe(180_000);
  });

  it("a complete one ends it 900 ms later", async () => {
    const clock = virtualTime();
    const t0 = clock.now;
    let n = 0;
    new FakeService({ GetOptimizeProgress: () => (++n === 6 ? { is_complete: true } : { probe_total: 5, probe_completed: 1 }) });
    await waitForOptimization();
    expect(clock.now - t0).toBe(5 * 200 + 900);
  });
});

describe("fast start", () => {
  const offline = (savedAgo: number, identity: unknown) => ({
    OfflineDataSavedAt: () => Date.now() - savedAgo,
    LoadOfflineData: JSON.stringify(identity),
  });

  it("young offline data shows the overview before the service connects", async () => {
    configureStartup({ now: () => Date.now(), sleep: async () => {} });
    const svc = new FakeService({ ...offline(60_000, ACCOUNT), Status: 0 });
    fakeAccountApi({ "/data": () => ({ status: 200, body: ACCOUNT }) });
    await writeToken("tok");
    await ready(svc);
    await startService();
    expect(routes[0]).toBe("/overview");
    expect(main.get().appReady).toBe(true);
    const names = svc.names_();
    expect(names.indexOf("StartProxy")).toBeLessThan(names.indexOf("Connect") === -1 ? Infinity : names.indexOf("Connect"));
    for (const m of ["GetTitles", "GetProfiles", "GetTitleStates", "GetProfileStates", "GetRegions", "GetNodes", "GetRoutes"]) expect(svc.called(m), m).toHaveLength(1);
    expect(svc.called("ClearDNSCache")).toHaveLength(0);
    expect(svc.called("SetLogLevel")[0].args).toEqual(["debug"]);
  });

  it("with the servers unreachable the sealed snapshot starts the application; the link comes back later", async () => {
    configureStartup({ now: () => Date.now(), sleep: async () => {} });
    let online = false;
    const svc = new FakeService({
      ...offline(60_000, ACCOUNT),
      Status: 0,
      Connect: () => (online ? null : new Error("dial tcp 10.0.0.1:443: connect: connection refused")),
    });
    fakeAccountApi({ "/data": () => (online ? { status: 200, body: ACCOUNT } : { status: 504, body: "Velkor servers are slow to respond" }) });
    await writeToken("tok");
    await ready(svc);
    await startService();
    expect(routes).toEqual(["/overview"]);
    expect(main.get().appReady).toBe(true);
    expect(svc.called("StartProxy")).toHaveLength(1);
    expect(svc.called("LoadOfflineData")).toHaveLength(1);
    // The background refresh failed: a notice with a retry, not the start page.
    await expect.poll(() => main.get().backgroundError).toBeTruthy();
    expect(main.get().backgroundStart).toBe(false);
    expect(routes).toEqual(["/overview"]);
    online = true;
    await backgroundRefresh();
    expect(main.get().backgroundError).toBeNull();
  });

  it("a refresh that cannot reach the servers goes again by itself with a growing wait until they answer", async () => {
    const clock = virtualTime(Date.now());
    const t0 = clock.now;
    const svc = new FakeService({ ...offline(60_000, ACCOUNT), Status: () => (svc.called("Connect").length ? 1 : 0) });
    // The servers are back 10 s after the start.
    const api = fakeAccountApi({ "/data": () => (clock.now - t0 >= 10_000 ? { status: 200, body: ACCOUNT } : { status: 504, body: "slow" }) });
    await writeToken("tok");
    await ready(svc);
    await startService();
    expect(routes).toEqual(["/overview"]);
    await expect.poll(() => svc.called("Connect").length).toBe(1);
    expect(main.get().backgroundError).toBeNull();
    // Tries at 0, 2, 6 and 12 s (the wait 2 s times the attempt); the
    // fourth found the servers.
    expect(clock.now - t0).toBe(12_000);
    expect(api.filter((r) => r.path === "/data").length).toBe(3 * 3 + 1);
  });

  it("without a saved account id the start page takes over", async () => {
    virtualTime(Date.now());
    const svc = new FakeService({ ...offline(60_000, { user: {} }), Status: 1 });
    fakeAccountApi({ "/data": () => ({ status: 200, body: ACCOUNT }) });
    await writeToken("tok");
    await ready(svc);
    await startService();
    expect(routes.slice(0, 2)).toEqual(["/overview", "/start-service"]);
    expect(routes[routes.length - 1]).toBe("/overview");
    expect(svc.called("ReloadService")).toHaveLength(2);
    expect(svc.called("ClearDNSCache")).toHaveLength(1);
  });

  it("only the window's first start tries it", async () => {
    configureStartup({ now: () => Date.now(), sleep: async () => {} });
    const svc = new FakeService({ ...offline(60_000, ACCOUNT), Status: 1 });
    fakeAccountApi({ "/data": () => ({ status: 200, body: ACCOUNT }) });
    await writeToken("tok");
    await ready(svc);
    await startService();
    expect(svc.called("LoadOfflineData")).toHaveLength(1);
    svc.calls = [];
    await startService();
    expect(svc.called("OfflineDataSavedAt")).toHaveLength(0);
    expect(svc.called("LoadOfflineData")).toHaveLength(0);
    expect(svc.called("ReloadService")).toHaveLength(1);
  });

  it("offline data older than the maximum age takes the normal start", async () => {
    virtualTime(Date.now());
    const svc = new FakeService({ ...offline(2 * 86_400_000, ACCOUNT), Status: 1 });
    fakeAccountApi({ "/data": () => ({ status: 200, body: ACCOUNT }) });
    await writeToken("tok");
    await ready(svc);
    await startService();
    expect(svc.called("LoadOfflineData")).toHaveLength(0);
    expect(routes).toEqual(["/overview"]);
  });
});
