import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeService, freshState } from "./fakes";
import { main, wireEvents } from "../src/stores/main";
import { MAX_LOGS, addLogs, addProbe, newMonitor, setConnections } from "../src/stores/monitor";
import { EXPIRY_SWEEP_MS, listRules, loadRules, saveRule, startExpirySweep } from "../src/stores/appRules";
import { openMainDb } from "../src/db/db";
import { saveNetworkSettings, DEFAULT_NETWORK } from "../src/settings/network";

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("the event table", () => {
  beforeEach(freshState);

  function wired() {
    const svc = new FakeService();
    const hooks = { check: vi.fn(), serviceStarted: vi.fn(), accountInvalid: vi.fn(), jumpListOpen: vi.fn() };
    wireEvents(hooks);
    return { svc, hooks };
  }

  it("records are upserted by id, a one-element list is its value, deletes cascade", () => {
    const { svc } = wired();
    svc.emit("titles", [[{ id: "t1", name: "One", icon: "a" }, { id: "t2", name: "Two" }]]);
    svc.emit("titles", [{ id: "t1", name: "Uno" }]);
    expect(main.get().titles.t1).toEqual({ id: "t1", name: "Uno", icon: "a" });
    svc.emit("profiles", [{ id: "p1", title_id: "t1" }, { id: "p2", title_id: "t2" }]);
    svc.emit("regions", [{ tag: "eu", name: "Europe" }]);
    expect(Object.keys(main.get().regions)).toEqual(["eu"]);
    svc.emit("title-delete", "t1");
    expect(Object.keys(main.get().titles)).toEqual(["t2"]);
    expect(Object.keys(main.get().profiles)).toEqual(["p2"]);

    svc.emit("nodes", [{ id: "n1" }, { id: "n2" }]);
    svc.emit("relay-routes", { "n1-ipv4-udp": { rtt: 1 }, "n2-ipv4-udp": { rtt: 2 } });
    svc.emit("node-delete", ["n1"]);
    expect(Object.keys(main.get().nodes)).toEqual(["n2"]);
    expect(Object.keys(main.get().relayRoutes)).toEqual(["n2-ipv4-udp"]);
  });

  it("states by either id spelling; status, client info, RTTs and sync", () => {
    const { svc } = wired();
    svc.emit("title_states", [{ titleId: "t1", active: true }, { title_id: "t2" }]);
    svc.emit("profile_states", [{ profile_id: "p1" }]);
    expect(Object.keys(main.get().titleStates)).toEqual(["t1", "t2"]);
    expect(Object.keys(main.get().profileStates)).toEqual(["p1"]);
    svc.emit("status", [2]);
    expect(main.get().status).toBe(2);
    svc.emit("client_info", { ip: "1.2.3.4" });
    expect(main.get().clientInfo).toEqual({ ip: "1.2.3.4" });
    svc.emit("iface-entry-rtt", { a: 19, b: 20, c: 500 });
    expect(main.get().entryRtts).toEqual({ b: 20 });
    main.set({ loading: true });
    svc.emit("sync-state", { step: "nodes", error: "x", retrying: true });
    expect(main.get().syncProblem).toEqual({ step: "nodes", error: "x", failed: false });
    expect(main.get().statusMessage).toBe("status.syncRetrying");
    svc.emit("sync-state", { done: true });
    expect(main.get().syncProblem).toBeNull();
  });

  it("service events re-check and push; the ready flag drops on stop", () => {
    const { svc, hooks } = wired();
    main.set({ appReady: true });
    svc.emit("service-started", null);
    expect(hooks.check).toHaveBeenCalledTimes(1);
    expect(hooks.serviceStarted).toHaveBeenCalledTimes(1);
    svc.emit("service-stopped", null);
    expect(main.get().appReady).toBe(false);
    svc.emit("account-invalid", null);
    svc.emit("jump-list-open", null);
    expect(hooks.accountInvalid).toHaveBeenCalled();
    expect(hooks.jumpListOpen).toHaveBeenCalled();
  });

  it("a route probe updates the entry RTTs from known nodes", () => {
    const { svc } = wired();
    svc.emit("nodes", [{ id: "n1", ipv4: "10.0.0.1" }]);
    svc.emit("route-probe", { route_tag: "n1-ipv4-udp", slots: [{ iface: "eth0", path_key: "10.0.0.1:1", latency: 30, packet_loss: 0 }] });
    expect(main.get().entryRtts).toEqual({ "eth0|n1|ipv4|udp": 30 });
  });
});

describe("monitoring store", () => {
  it("keeps the last 1000 log entries, older first", () => {
    const logs = addLogs(Array.from({ length: 990 }, (_, i) => i), Array.from({ length: 20 }, (_, i) => 990 + i));
    expect(logs).toHaveLength(MAX_LOGS);
    expect(logs[0]).toBe(10);
    expect(logs[logs.length - 1]).toBe(1009);
  });

  it("connections unchanged are ignored; split into carried and refused", () => {
    // As the program lists them: the live ones (one with a relay issue of
    // its own), then the refused ones, ended, with the issue that refused them.
    const issue = { code: "no_route", detail: "Frankfurt" };
    const list = [
      { id: "c1", end: 0 },
      { id: "c2", end: 0, relay_issue: issue },
      { id: "c3", end: 1797500000000, relay_issue: issue },
    ];
    const m = newMonitor();
    expect(setConnections(m, list)).toBe(true);
    expect(setConnections(m, structuredClone(list))).toBe(false);
    expect(m.get().carried.map((c) => c.id)).toEqual(["c1", "c2"]);
    expect(m.get().refused.map((c) => c.id)).toEqual(["c3"]);
  });

  it("drops a probe equal to the previous within 400 ms and keeps 240 per tag", () => {
    const m = newMonitor();
    const p = (latency: number) => ({ route_tag: "r", slots: [{ latency }], timestamp: String(Math.random()) });
    expect(addProbe(m, p(1), 0)).toBe(true);
    expect(addProbe(m, p(1), 399)).toBe(false);
    expect(addProbe(m, p(2), 399)).toBe(true);
    expect(addProbe(m, p(2), 800)).toBe(true);
    for (let i = 0; i < 300; i++) addProbe(m, p(i + 10), 1000 + i * 500);
    expect(m.get().probes.r).toHaveLength(240);
  });
});

describe("per-application rules", () => {
  beforeEach(freshState);
  afterEach(() => vi.useRealTimers());

  it("load drops limits until restart or past expiry and pushes every store", async () => {
    const svc = new FakeService();
    const db = await openMainDb();
    const now = 1_000_000;
    await db.put("appLimits", { id: "a", until_restart: true });
    await db.put("appLimits", { id: "b", expires_at: now - 1 });
    await db.put("appLimits", { id: "c", expires_at: now + 60_000 });
    await db.put("appLimits", { id: "d" });
    await db.put("appRoutes", { id: "r" });
    await loadRules(now);
    expect((await listRules("appLimits")).map((l) => l.id)).toEqual(["c", "d"]);
    expect(svc.called("SetAppLimits")[0].args).toEqual([[{ id: "c", expires_at: now + 60_000 }, { id: "d" }]]);
    expect(svc.called("SetAppRoutes")[0].args).toEqual([[{ id: "r" }]]);
    expect(svc.called("SetAppTunnels")[0].args).toEqual([[]]);
  });

  it("every 30 s expired limits go and the list is pushed again", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const svc = new FakeService();
    let now = 0;
    await saveRule("appLimits", { id: "x", expires_at: 20_000 });
    svc.calls = [];
    const stop = startExpirySweep(() => now);
    now = 29_000;
    vi.advanceTimersByTime(EXPIRY_SWEEP_MS - 1);
    await flush();
    expect(svc.called("SetAppLimits")).toHaveLength(0);
    now = 30_000;
    vi.advanceTimersByTime(1);
    for (let i = 0; i < 20 && !svc.called("SetAppLimits").length; i++) await flush();
    expect(svc.called("SetAppLimits")[0].args).toEqual([[]]);
    stop();
  });

  it("only one tunnel rule of kind pc exists", async () => {
    new FakeService();
    await saveRule("appTunnels", { id: "1", kind: "pc" });
    await saveRule("appTunnels", { id: "2", kind: "app" });
    await saveRule("appTunnels", { id: "3", kind: "pc" });
    expect((await listRules("appTunnels")).map((r) => r.id).sort()).toEqual(["2", "3"]);
  });
});

describe("network adapter settings", () => {
  beforeEach(freshState);
  it("unchosen lists go as empty and route counts as 1; the service's other fields stay", async () => {
    const svc = new FakeService({ GetClientSettings: { theme: "dark", tcp_routes: 4 } });
    await saveNetworkSettings({
      ...DEFAULT_NETWORK,
      defaultInterface: "eth0",
      multiInternet: { value: ["eth0", "wlan0"], userChosen: false },
      backup: { value: ["wlan0"], userChosen: true },
      loadBalance: { value: ["eth0"], userChosen: true },
      metered: ["usb0"],
      udpRoutes: { value: 3, userChosen: true },
    });
    expect(svc.called("SetClientSettings")[0].args[0]).toEqual({
      theme: "dark",
      default_interface: "eth0",
      multi_internet_interfaces: [],
      backup_interfaces: ["wlan0"],
      tcp_routes: 1,
      udp_routes: 3,
      interface_route_settings: [],
    });
    expect(svc.called("SetMeteredInterfaces")[0].args).toEqual([["usb0"]]);
    expect(svc.called("SetLoadBalancePool")[0].args).toEqual([["eth0"]]);
  });
});
