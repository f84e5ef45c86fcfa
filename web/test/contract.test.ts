// The front end's readers against the contract: the program's own samples
// (written by its serialisers, web/contract/samples.json) are fed to the
// readers, and what the front end sends and fakes is held to the schemas.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { calls, check, checkArgs, checkResult, contract, sampleValues, samples } from "./contract";
import { DEFAULT_ANSWERS, FakeService, freshState } from "./fakes";
import { interfacesOf, main, serviceState, shownPing, wireEvents } from "../src/stores/main";
import { sessionIntervals } from "../src/db/db";
import { gamerTagResult, setGamerTag } from "../src/logic/gamerTag";
import { notice } from "../src/ui/notify";
import { addProbe, newMonitor, routeRows, setConnections } from "../src/stores/monitor";
import { myTickets, ticketMessages } from "../src/ui/Tickets";
import { logLine, relayPaths } from "../src/pages/AdminPages";
import { fallbackName, takeoverName } from "../src/ui/DefaultLayout";
import { applyIfaceOptimize, isProtected, protectFrom } from "../src/logic/frame";
import { SeriesOrder } from "../src/logic/charts";
import { DEFAULT_NETWORK, interfaceRouteSettings, saveNetworkSettings } from "../src/settings/network";
import { loadData } from "../src/startup/startup";
import { displayName, gatherCategories, sections } from "../src/logic/catalogue";
import { changelogBadge, cityKey, cityLocation } from "../src/logic/titleScope";
import { setTitleActive } from "../src/stores/titles";
import { presenceOf } from "../src/logic/presence";
import { suggestTitles } from "../src/logic/suggestions";
import { applySnapshot, emptyView, pathKey } from "../src/logic/bandwidth";
import { jumpLabels, jumpListPayload } from "../src/jumplist";
import { setLanguage } from "../src/i18n";

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("the contract", () => {
  it("every bound method is described, with the arguments the program reads", () => {
    expect(Object.keys(contract.methods).sort()).toEqual(Object.keys(calls.methods).sort());
  });

  it("every entry has samples from the program, and they fit", () => {
    for (const kind of ["methods", "events"] as const) {
      // A call the program's test refused or did not make says why instead.
      const unanswered = kind === "methods" ? [...Object.keys(samples.refused), ...Object.keys(samples.notCalled)] : [];
      const described = Object.keys(contract[kind]);
      expect([...Object.keys(samples[kind]), ...unanswered].sort(), kind).toEqual([...described].sort());
      for (const name of described.filter((n) => !unanswered.includes(n))) {
        expect(samples[kind][name].length, name).toBeGreaterThan(0);
        for (const v of sampleValues(kind, name)) {
          const problems = kind === "methods" ? checkResult(name, v) : check(v, contract.events[name].data, name);
          expect(problems, name).toEqual([]);
        }
      }
    }
  });

  it("finds a wrong shape, with where", () => {
    expect(checkResult("GetInterfaces", [{ name: "eth0" }])).toEqual(expect.arrayContaining([expect.stringContaining("at least 2")]));
    expect(checkResult("GetInterfaces", [{ name: "eth0" }, []]).join("\n")).toContain("Name is missing");
    expect(checkResult("ListMyTickets", [{ id: "t1" }]).join("\n")).toContain("array, not");
    expect(checkResult("FindAvailableInterfaces", { interfaces: [] }).join("\n")).toContain("expected no value");
    expect(check({ route_tag: 4 }, contract.events["route-probe"].data).join("\n")).toContain("route_tag");
  });

  it("the tests' stand-in answers as the program does", () => {
    for (const [method, answer] of Object.entries(DEFAULT_ANSWERS)) {
      if (!contract.methods[method] || typeof answer === "function") continue;
      expect(checkResult(method, answer), method).toEqual([]);
    }
  });

  it("the contract's argument examples are read by the program as given", () => {
    for (const [name, m] of Object.entries(contract.methods)) {
      if (calls.methods[name]?.params.length) expect(m.argExamples?.length, name).toBeGreaterThan(0);
      for (const ex of m.argExamples ?? []) expect(checkArgs(name, ex)).toEqual([]);
    }
  });

  it("finds arguments the program would skip or misread, with where", () => {
    expect(checkArgs("SetJumpList", [{ labels: { ping: "Ping" } }]).join("\n")).toContain("ping is not expected");
    expect(checkArgs("ProbeNodeRoutes", [["n1-ipv4-udp"], ""]).join("\n")).toContain("routes)[0]: string");
    expect(checkArgs("GetDNSQueries", [""])).toEqual(["GetDNSQueries(lastID): string, not integer"]);
    expect(checkArgs("VisitTitle", [])).toEqual(["VisitTitle: 0 arguments, the program takes 1 (titleId)"]);
    expect(checkArgs("Nope", [])).toEqual(["Nope: not a bound method"]);
    expect(checkArgs("SetVirtualAdapter", [undefined])).toEqual([]);
  });
});

describe("readers on the program's samples", () => {
  beforeEach(freshState);

  it("GetInterfaces: the default and the list by name", () => {
    const [answer] = sampleValues("methods", "GetInterfaces") as any[];
    const r = interfacesOf(answer);
    expect(r.defaultInterface).toBe(answer[0].Name);
    expect(r.interfaces).toEqual(answer[1].map((i: any) => i.Name));
    expect(r.interfaces.every((n) => n && !n.includes("[object"))).toBe(true);
    expect(interfacesOf([null, null])).toEqual({ defaultInterface: "", interfaces: [] });
    expect(interfacesOf(null)).toEqual({ defaultInterface: "", interfaces: [] });
  });

  it("ListMyTickets and GetTicketWindow: tickets and messages with their texts", () => {
    const [answer] = sampleValues("methods", "ListMyTickets") as any[];
    const r = myTickets(answer);
    expect(r.tickets.map((t) => t.id)).toEqual(answer.tickets.map((t: any) => t.id));
    expect(r.tickets.every((t) => typeof t.subject === "string" && t.subject.length > 0)).toBe(true);
    expect(r.unreadCount).toBe(answer.unreadCount);
    expect(myTickets(null).tickets).toEqual([]);
    const [win] = sampleValues("methods", "GetTicketWindow") as any[];
    expect(ticketMessages(win).map((m) => m.body)).toEqual(win.messages.map((m: any) => m.body));
    // A ticket without messages leaves them out: no rows made of its fields.
    expect(ticketMessages({ id: "t1", subject: "s", status: "open" })).toEqual([]);
  });

  it('"routes": one row per route with its cells', () => {
    const [status] = sampleValues("events", "routes") as any[];
    const rows = routeRows(status);
    expect(rows.map((r) => r.route_tag)).toEqual(status.routes.map((r: any) => r.route_tag));
    for (const key of ["address", "city", "status", "avg_latency", "packet_loss", "score", "connections"]) {
      expect(rows.every((r) => r[key] !== undefined && r[key] !== null), key).toBe(true);
    }
    expect(routeRows(null)).toEqual([]);
  });

  it('"route-probe": recorded per tag and as entry RTTs, a null payload ignored', () => {
    const svc = new FakeService();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    wireEvents({ check: vi.fn(), serviceStarted: vi.fn(), accountInvalid: vi.fn(), jumpListOpen: vi.fn() });
    const [probe] = sampleValues("events", "route-probe") as any[];
    const slot = probe.slots.find((s: any) => s.iface && !s.path_key.includes("->"));
    const host = slot.path_key.split(":")[0];
    svc.emit("nodes", [{ id: "n1", ipv4: host }]);
    svc.emit("route-probe", null);
    svc.emit("route-probe", probe);
    expect(errors).not.toHaveBeenCalled();
    errors.mockRestore();
    expect(main.get().entryRtts[`${slot.iface}|n1|ipv4|${slot.network}`]).toBe(slot.latency);
    const m = newMonitor();
    expect(addProbe(m, probe, 0)).toBe(true);
    expect(Object.keys(m.get().probes)).toEqual([probe.route_tag]);
  });

  it('"connections" and "log": rows with ids, log lines with their texts', () => {
    const [conns] = sampleValues("events", "connections") as any[];
    const m = newMonitor();
    setConnections(m, conns.length === 1 ? conns[0] : conns);
    expect(m.get().connections.map((c) => c.id)).toEqual(conns.map((c: any) => c.id));
    const [log] = sampleValues("events", "log") as any[];
    expect(logLine(log)).toBe(`${log.time} ${log.type} ${log.payload}`);
  });
});

describe("charts on the program's samples", () => {
  it('"overview" and SetOverviewRange: one line per series with its points, gaps as gaps', () => {
    for (const chart of [...sampleValues("methods", "SetOverviewRange"), ...sampleValues("events", "overview")] as any[]) {
      const lines = new SeriesOrder().order(chart.latency.series);
      expect(lines.map((l) => l.name)).toEqual(chart.latency.series.map((s: any) => s.name));
      for (const [i, l] of lines.entries()) {
        const points = chart.latency.series[i].points;
        expect(l.data).toHaveLength(points.length);
        expect(l.data.filter((v) => v !== null)).toEqual(points.filter((v: number) => v >= 0));
      }
    }
  });
});

describe("the frame's notices on the program's samples", () => {
  beforeEach(freshState);

  it("takeover and fallback name the adapter and the wanted interface", () => {
    for (const v of [...sampleValues("methods", "GetTrafficTakeover"), ...sampleValues("events", "traffic-takeover")] as any[])
      expect(takeoverName(v)).toBe(v.adapter);
    for (const v of [...sampleValues("methods", "GetDefaultInterfaceFallback"), ...sampleValues("events", "default-interface-fallback")] as any[])
      expect(fallbackName(v)).toBe(v.wanted);
    expect(takeoverName(null)).toBe("");
  });

  it('"iface-optimize" makes its row; "relay-path" protects its profile; "sync-state" is a sync problem', () => {
    const [ev] = sampleValues("events", "iface-optimize") as any[];
    const rows = applyIfaceOptimize({}, ev, 0);
    expect(rows[ev.name]).toMatchObject({ state: ev.state, seq: ev.seq, best: ev.best_ms, reachable: ev.reachable });
    const [path] = sampleValues("events", "relay-path") as any[];
    expect(isProtected(protectFrom({}, path, 1000), path.profile_id, 2000)).toBe(true);
    const svc = new FakeService();
    wireEvents({ check: vi.fn(), serviceStarted: vi.fn(), accountInvalid: vi.fn(), jumpListOpen: vi.fn() });
    const [sync] = sampleValues("events", "sync-state") as any[];
    svc.emit("sync-state", sync);
    expect(main.get().syncProblem).toMatchObject({ step: sync.step, error: sync.error });
  });
});

describe("latency and session intervals", () => {
  beforeEach(freshState);
  const hooks = () => ({ check: vi.fn(), serviceStarted: vi.fn(), accountInvalid: vi.fn(), jumpListOpen: vi.fn() });

  it('"latency": the ping shown, of the default interface or the best one whose internet is up', () => {
    const svc = new FakeService();
    wireEvents(hooks());
    const [l] = sampleValues("events", "latency") as any[];
    svc.emit("latency", l);
    expect(main.get().latency).toEqual(l);
    const up = Object.keys(l.interfaces).find((n) => !(l.internet_down ?? []).includes(n) && l.interfaces[n].avg_latency > 0)!;
    expect(shownPing(main.get().latency, "")).toEqual({ iface: up, ms: Math.round(l.interfaces[up].avg_latency) });
    // A down interface is never shown, even as the default.
    for (const down of l.internet_down ?? []) expect(shownPing(l, down)?.iface).toBe(up);
    expect(shownPing(null, "")).toBeNull();
    expect(shownPing({ interfaces: { a: { avg_latency: 30 }, b: { avg_latency: 12 } }, best_score: 0 }, "a")).toEqual({ iface: "a", ms: 30 });
    expect(shownPing({ interfaces: { a: { avg_latency: 30 }, b: { avg_latency: 12 } }, best_score: 0 }, "")).toEqual({ iface: "b", ms: 12 });
  });

  it('"latency" leaves the overlay window alone', () => {
    const svc = new FakeService();
    wireEvents(hooks());
    location.hash = "#/latency-overlay";
    try {
      svc.emit("latency", sampleValues("events", "latency")[0]);
      expect(main.get().latency).toBeNull();
    } finally {
      location.hash = "";
    }
  });

  it('"stats-interval": stored under its session and start; one without a session is dropped', async () => {
    const svc = new FakeService();
    wireEvents(hooks());
    const [iv] = sampleValues("events", "stats-interval") as any[];
    svc.emit("stats-interval", { ...iv, session_id: "" });
    svc.emit("stats-interval", iv);
    let stored: any[] = [];
    for (let i = 0; i < 200 && !stored.length; i++) {
      await flush();
      stored = await sessionIntervals(iv.profile_id);
    }
    expect(stored.map((x) => x.id)).toEqual([`${iv.session_id}:${Number(iv.started_at)}`]);
    expect(stored[0].ended_at).toBe(Number(iv.ended_at));
  });

  it("status words agree: an engine without its server link is reconnecting, not stopped", () => {
    const base = { loading: false, progress: null, serviceReady: true, captureRunning: true, status: 1 as 0 | 1 | 2 };
    const cases: [Partial<typeof base>, string][] = [
      [{}, "running"],
      [{ status: 0 }, "reconnecting"],
      [{ status: 2 }, "reconnecting"],
      [{ serviceReady: false, status: 0 }, "reconnecting"],
      [{ serviceReady: false, captureRunning: false, status: 0 }, "notRunning"],
      [{ loading: true }, "optimising"],
    ];
    for (const [c, want] of cases) expect(serviceState({ ...base, ...c }), JSON.stringify(c)).toBe(want);
  });
});

describe("SetGamerTag", () => {
  beforeEach(freshState);
  it("the accepted name succeeds; a refusal resolves with its error and is shown, not saved", async () => {
    const [ok] = sampleValues("methods", "SetGamerTag") as any[];
    expect(gamerTagResult(ok).error).toBeNull();
    new FakeService({ SetGamerTag: ok });
    expect(await setGamerTag("neo")).toBe(true);
    const refused = ["", { code: "name_taken", message: "That name is taken" }];
    expect(checkResult("SetGamerTag", refused)).toEqual([]);
    new FakeService({ SetGamerTag: refused });
    const before = notice.get().seq;
    expect(await setGamerTag("neo")).toBe(false);
    expect(notice.get().seq).toBe(before + 1);
    expect(notice.get().text).toBe("That name is taken");
  });
});

describe("what the front end sends", () => {
  beforeEach(freshState);

  it("SetClientSettings: the network settings as the service takes them", async () => {
    const svc = new FakeService({ GetClientSettings: sampleValues("methods", "GetClientSettings")[0] ?? {} });
    await saveNetworkSettings({
      ...DEFAULT_NETWORK,
      defaultInterface: "eth0",
      backup: { value: ["wlan0"], userChosen: true },
      interfaceRoutes: { eth0: { tcp_routes: 2 }, wlan0: { udp_routes: 4, tcp_routes: undefined } },
    });
    await flush();
    const sent = svc.called("SetClientSettings")[0].args;
    expect(checkArgs("SetClientSettings", sent)).toEqual([]);
    expect((sent[0] as any).interface_route_settings).toEqual([{ interface: "eth0", tcp_routes: 2 }, { interface: "wlan0", udp_routes: 4 }]);
  });

  it("SetJumpList: the jump list in the program's keys, every label filled in both languages", () => {
    for (const lang of ["en", "fa"] as const) {
      setLanguage(lang, true);
      const payload = jumpListPayload({
        labels: jumpLabels(),
        color: "#2bb58a",
        favourites: [{ id: "1", name: "Arena Clash", icon: "https://cdn.velkor.test/t1.png" }],
        recent: [{ id: "1", name: "Arena Clash" }, { id: "2", name: "Nova" }],
      });
      expect(checkArgs("SetJumpList", [payload]), lang).toEqual([]);
      expect(Object.values(payload.labels).every((v) => typeof v === "string" && v.trim() !== ""), lang).toBe(true);
      expect(payload.labels.internetPing, lang).toContain("{0}");
      expect(payload.recent.map((r) => r.id)).toEqual(["2"]);
    }
    setLanguage("en", true);
  });

  it("ProbeNodeRoutes: a relay's stored paths, as the program reads route records", () => {
    const routes = sampleValues("methods", "GetRoutes")[0] as Record<string, any>;
    const rows = relayPaths(Object.entries(routes));
    expect(rows.length).toBe(Object.values(routes).reduce((n, r: any) => n + (r.routes?.length ?? 0), 0));
    const sent = rows.map((r) => r.route);
    expect(checkArgs("ProbeNodeRoutes", [sent, ""])).toEqual([]);
    expect(checkArgs("ProbeNodeRoutes", [Object.keys(routes), ""])).not.toEqual([]);
  });

  it("per-interface route counts: stored by name, sent as a list; bad entries dropped", () => {
    const cases: [unknown, unknown][] = [
      [{}, []],
      [null, []],
      [{ eth0: {} }, [{ interface: "eth0" }]],
      [{ eth0: { tcp_routes: 1.5, udp_routes: -1 } }, [{ interface: "eth0" }]],
      [[{ interface: "eth0", udp_routes: 2 }], [{ interface: "eth0", udp_routes: 2 }]],
      [{ "": { tcp_routes: 2 } }, []],
    ];
    for (const [stored, sent] of cases) expect(interfaceRouteSettings(stored as any), JSON.stringify(stored)).toEqual(sent);
  });
});

describe("the catalogue on the program's samples", () => {
  beforeEach(freshState);
  const hooks = () => ({ check: vi.fn(), serviceStarted: vi.fn(), accountInvalid: vi.fn(), jumpListOpen: vi.fn() });
  const KINDS = [
    ["GetTitles", "titles", "id"],
    ["GetProfiles", "profiles", "id"],
    ["GetRegions", "regions", "tag"],
    ["GetNodes", "nodes", "id"],
    ["GetTitleStates", "titleStates", "titleId"],
    ["GetProfileStates", "profileStates", "profileId"],
  ] as const;
  const answers = () => Object.fromEntries(KINDS.map(([m]) => [m, sampleValues("methods", m)[0]]));

  it("the start-up's load keeps every record by its key", async () => {
    new FakeService(answers());
    await loadData();
    for (const [m, kind, key] of KINDS) {
      const byId = sampleValues("methods", m)[0] as Record<string, any>;
      expect(Object.keys(byId).length, m).toBeGreaterThan(0);
      for (const r of Object.values(byId)) expect((main.get()[kind] as any)[String(r[key])], m).toEqual(r);
    }
  });

  it("the events put, replace and delete records by their keys", () => {
    const svc = new FakeService();
    wireEvents(hooks());
    for (const [ev, kind, key] of [["titles", "titles", "id"], ["profiles", "profiles", "id"], ["regions", "regions", "tag"], ["nodes", "nodes", "id"]] as const) {
      const [records] = sampleValues("events", ev) as any[][];
      svc.emit(ev, records);
      expect(Object.keys(main.get()[kind]), ev).toEqual(records.map((r) => String(r[key])));
      const [gone] = sampleValues("events", ev.replace(/s$/, "") + "-delete") as string[];
      svc.emit(ev.replace(/s$/, "") + "-delete", gone);
      expect(main.get()[kind][gone], ev).toBeUndefined();
    }
    for (const [ev, kind, key] of [["title_states", "titleStates", "titleId"], ["profile_states", "profileStates", "profileId"]] as const) {
      for (const d of sampleValues("events", ev) as any[]) {
        main.set({ [kind]: {} } as any);
        svc.emit(ev, d);
        const list = Array.isArray(d) ? d : Object.values(d);
        expect(Object.keys(main.get()[kind]), ev).toEqual(list.map((st: any) => String(st[key])));
      }
    }
  });

  it("a title's names, icon, categories and changelog", () => {
    const [title] = Object.values(sampleValues("methods", "GetTitles")[0] as Record<string, any>);
    expect(displayName(title, false, false)).toBe(title.name.en);
    expect(displayName(title, true, false)).toBe(title.name.fa);
    expect(gatherCategories([title]).map((c) => c.slug)).toEqual(title.categories.map((c: any) => c.slug));
    const games = sections([title], { filter: "all", search: "", width: 800, favourites: [], found: new Set(), name: (t) => displayName(t, false, false) });
    expect(games.find((x) => x.key === "games")?.titles).toEqual([title]);
    const entry = Date.parse(title.updates[0].created_at) / 1000;
    expect(changelogBadge(title.updates, entry - 60)).toBe(title.updates.length);
    expect(changelogBadge(title.updates, entry + 60)).toBe(0);
    const presence = presenceOf({ enabled: true, linkUp: true, game: { titleId: title.id, startMs: 1, busiest: {} }, titles: { [title.id]: title },
      nodes: {}, name: (t) => displayName(t, false, false), city: () => "", texts: { ready: "", button: "", server: "" } });
    expect(presence?.gameIconUrl).toBe(title.icon_url);
  });

  it("profiles name their title; a detected title with one is suggested", () => {
    const titles = sampleValues("methods", "GetTitles")[0] as Record<string, any>;
    const profiles = sampleValues("methods", "GetProfiles")[0] as Record<string, any>;
    const [id] = Object.keys(titles);
    expect(Object.values(profiles).every((p) => p.title_id === id)).toBe(true);
    const detected = sampleValues("methods", "DetectedTitles")[0] as any[];
    expect(detected.map((d) => d.title_id)).toEqual([id]);
    expect(suggestTitles(detected, titles, {}, profiles)).toEqual([id]);
  });

  it("a node's city and location, and its address found by a probe", () => {
    const nodes = sampleValues("methods", "GetNodes")[0] as Record<string, any>;
    const [n] = Object.values(nodes);
    expect(cityKey(n)).toBe(n.city.en);
    expect(cityLocation(nodes, n.city.en)).toBe(`${n.country}|${n.city.en.toLowerCase()}`);
    const svc = new FakeService();
    wireEvents(hooks());
    svc.emit("nodes", sampleValues("events", "nodes")[0]);
    const [probe] = sampleValues("events", "route-probe") as any[];
    svc.emit("route-probe", probe);
    const slot = probe.slots.find((s: any) => s.iface && !s.path_key.includes("->"));
    expect(main.get().entryRtts[`${slot.iface}|${n.id}|ipv4|${slot.network}`]).toBe(slot.latency);
  });

  // The program answers its states by title id: a title without a state
  // read back from it keeps every other title's state.
  it("activating a title reads the states the program answers", async () => {
    const states = sampleValues("methods", "GetTitleStates")[0] as Record<string, any>;
    const [known] = Object.keys(states);
    const svc = new FakeService({ GetTitleStates: states, VisitTitle: null, SaveTitleState: null });
    expect(await setTitleActive("other", true)).toBeNull();
    expect(main.get().titleStates[known]).toEqual(states[known]);
    main.set({ titleStates: {} });
    expect(await setTitleActive(known, false)).toBeNull();
    expect(svc.called("VisitTitle").map((c) => c.args)).toEqual([["other"]]);
    expect(svc.called("SaveTitleState").map((c) => c.args[0])).toEqual([{ titleId: "other", active: true }, { ...states[known], active: false }]);
  });
});

describe("bandwidth control on the program's samples", () => {
  it("the watch's first snapshot brings the histories, an event adds a point", () => {
    const [first] = sampleValues("methods", "SetAppTrafficWatch") as any[];
    const [later] = sampleValues("events", "app-traffic") as any[];
    const [app] = first.apps;
    const [net] = first.internets;
    let view = applySnapshot(emptyView(), first);
    expect(view.gaming).toBe(first.gaming);
    expect(view.appHistory[pathKey(app.path)]).toEqual(app.history);
    expect(view.netHistory[net.name]).toEqual(net.history);
    view = applySnapshot(view, later);
    expect(view.appHistory[pathKey(later.apps[0].path)]).toEqual([...app.history, later.apps[0].download_speed]);
    expect(view.netHistory[later.internets[0].name]).toEqual([...net.history, later.internets[0].download_speed]);
  });
});
