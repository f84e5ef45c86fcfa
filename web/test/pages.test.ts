import { afterEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../src/i18n";
import { cityName } from "../src/ui/DefaultLayout";
import { fallbackTitles, suggestTitles } from "../src/logic/suggestions";
import { ALL, NONE, displayName, filters, gatherCategories, localText, sections, showRail, toggleFavourite } from "../src/logic/catalogue";
import { VisitGate, beginTitleEdit, changelogBadge, cityKey, cityLocation, connectionsToDrop, followGroup, modeNumber, modeWord, routeCounts, routeFields, transportNumber, transportWord } from "../src/logic/titleScope";
import { TrafficWatch, AppInfoCache, limitActive, routeForProgram, sortLimits, applySnapshot, emptyView } from "../src/logic/bandwidth";
import { CurrentGame, busiestGame, presenceOf } from "../src/logic/presence";
import { applyIfaceOptimize, isProtected, protectFrom } from "../src/logic/frame";
import { SeriesOrder, gaps, lonePoints } from "../src/logic/charts";

const titles = (names: string[]) => Object.fromEntries(names.map((n, i) => [String(i + 1), { id: String(i + 1), name: n }]));
const profilesFor = (ids: string[]) => Object.fromEntries(ids.map((id) => ["p" + id, { id: "p" + id, title_id: id }]));

describe("get-started suggestions", () => {
  const cat = titles(["A", "B", "C", "D", "E", "Discord", "G"]);
  const all = Object.keys(cat);
  it.each([
    ["keeps the detected order", ["3", "1", "2"], {}, all, ["3", "1", "2"]],
    ["Discord in sixth place moves to third", ["1", "2", "3", "4", "5", "6"], {}, all, ["1", "2", "6", "3", "4", "5"]],
    ["Discord already in the first three stays", ["6", "1", "2", "3"], {}, all, ["6", "1", "2", "3"]],
    ["an active title is not suggested", ["1", "2", "3"], { "2": { active: true } }, all, ["1", "3"]],
    ["a title without profiles is not suggested", ["1", "2"], {}, ["1"], ["1"]],
    ["unknown and repeated titles are left out", ["9", "1", "1"], {}, all, ["1"]],
  ])("%s", (_n, detected, states, withProfiles, want) => {
    const got = suggestTitles(detected.map((id) => ({ title_id: id })), cat, states as any, profilesFor(withProfiles));
    expect(got).toEqual(want);
  });
  it("matches Discord by any of its names, trimmed and lower-cased", () => {
    const c = { ...titles(["A", "B", "C", "D"]), "4": { id: "4", name: "Voice", name_fa: "  DISCORD " } };
    expect(suggestTitles(["1", "2", "3", "4"].map((id) => ({ title_id: id })), c, {}, profilesFor(["1", "2", "3", "4"]))).toEqual(["1", "2", "4", "3"]);
  });
  it("matches Discord among the names the service gives per language", () => {
    const c = { ...titles(["A", "B", "C", "D"]), "4": { id: "4", name: { en: "Voice chat", fa: "Discord" } } };
    expect(suggestTitles(["1", "2", "3", "4"].map((id) => ({ title_id: id })), c, {}, profilesFor(["1", "2", "3", "4"]))).toEqual(["1", "2", "4", "3"]);
  });
  it("offers recently visited then popular titles without detected ones", () => {
    const c = { "1": { id: "1", popularity: 5 }, "2": { id: "2", popularity: 9 }, "3": { id: "3" } };
    expect(fallbackTitles(c, { "3": { visited_at: 10 } })).toEqual(["3", "2", "1"]);
  });
});

describe("names", () => {
  // The service sends names per language; older records carry plain texts.
  it.each([
    ["plain, English", { id: "1", name: "Arena" }, false, false, "Arena"],
    ["plain with a Persian copy", { id: "1", name: "Arena", name_fa: "آرنا" }, true, false, "آرنا"],
    ["per language, English", { id: "1", name: { en: "Arena", fa: "آرنا" } }, false, false, "Arena"],
    ["per language, Persian", { id: "1", name: { en: "Arena", fa: "آرنا" } }, true, false, "آرنا"],
    ["Persian asked, English names on", { id: "1", name: { en: "Arena", fa: "آرنا" } }, true, true, "Arena"],
    ["Persian missing", { id: "1", name: { en: "Arena" } }, true, false, "Arena"],
    ["another language only", { id: "1", name: { de: "Arena DE" } }, false, false, "Arena DE"],
    ["no name", { id: "7" }, true, false, "7"],
    ["an empty map", { id: "7", name: {} }, false, false, "7"],
  ])("%s", (_n, rec, persian, english, want) => {
    expect(displayName(rec, persian, english)).toBe(want);
  });
  it("reads no text out of lists or numbers", () => {
    expect(localText(["a"], false)).toBeUndefined();
    expect(localText(5, false)).toBeUndefined();
  });
});

describe("catalogue", () => {
  const cats = (list: any[]) => list;
  it("takes each category from the newest title, equal times the greater id", () => {
    const list = [
      { id: "2", updated_at: 100, categories: cats([{ id: 1, slug: "shooter", order: 2, name: "old" }]) },
      { id: "10", updated_at: 100, categories: cats([{ id: 1, slug: "shooter", order: 2, name: "greater id" }]) },
      { id: "3", updated_at: 50, categories: cats([{ id: 2, slug: "arena", order: 1 }, { id: 3, slug: "b", order: 2 }, { slug: "no-id" }, { id: 4 }]) },
    ];
    const got = gatherCategories(list);
    expect(got.map((c) => c.slug)).toEqual(["arena", "b", "shooter"]);
    expect(got.find((c) => c.id === 1)?.name).toBe("greater id");
    expect(gatherCategories([{ id: "1", updated_at: 200, categories: [{ id: 1, slug: "s", name: "new" }] }, ...list]).find((c) => c.id === 1)?.name).toBe("new");
  });
  it("offers the uncategorised filter only when categories exist", () => {
    const a = { id: "1", categories: [{ id: 1, slug: "x" }] };
    const b = { id: "2" };
    expect(filters([a, b], gatherCategories([a, b]))).toEqual([ALL, "x", NONE]);
    expect(filters([b], gatherCategories([b]))).toEqual([ALL]);
  });
  const name = (t: any) => t.name;
  const base = { filter: ALL, search: "", width: 800, favourites: ["3"], found: new Set(["4"]), name };
  // Games are the titles of the "game" category, as the program sends them.
  const game = [{ id: "9", slug: "game", name: { en: "Games" } }];
  const list = [
    { id: "1", name: "Beta", categories: game },
    { id: "2", name: "Alpha", categories: game },
    { id: "3", name: "Gamma", categories: game },
    { id: "4", name: "Zulu", categories: game },
    { id: "5", name: "Chat" },
  ];
  it("lays out favourites, games and the rest, found titles first", () => {
    const s = sections(list, base);
    expect(s.map((x) => [x.key, x.titles.map((t) => t.id)])).toEqual([
      ["favourites", ["3"]],
      ["games", ["4", "2", "1"]],
      ["other", ["5"]],
    ]);
  });
  it.each([
    ["narrow", { width: 719 }],
    ["searching", { search: "a" }],
    ["filtered", { filter: "x" }],
  ])("uses one section when %s", (_n, over) => {
    expect(sections(list, { ...base, ...over }).map((x) => x.key)).toEqual(["results"]);
  });
  it("finds a title by its name in either language", () => {
    const titles = [{ id: "1", name: { en: "Arena Clash", fa: "نبرد آرنا" } }, { id: "2", name: { en: "Chat", fa: "گفتگو" } }];
    const fa = { ...base, name: (t: any) => t.name.fa };
    for (const q of ["arena", "نبرد"]) expect(sections(titles, { ...fa, search: q })[0].titles.map((t) => t.id)).toEqual(["1"]);
  });
  it("shows the rail with 4 initials and 12 titles in the last section", () => {
    const many = (n: number, letters: string) => Array.from({ length: n }, (_, i) => ({ id: String(i), name: letters[i % letters.length] + i }));
    const one = (l: any[]) => [{ key: "results" as const, titles: l }];
    expect(showRail(one(many(12, "ABCD")), name)).toBe(true);
    expect(showRail(one(many(11, "ABCD")), name)).toBe(false);
    expect(showRail(one(many(12, "ABC")), name)).toBe(false);
  });
  it("pins at most 10 favourites", () => {
    const ten = Array.from({ length: 10 }, (_, i) => String(i));
    expect(toggleFavourite(ten, "x")).toEqual(ten);
    expect(toggleFavourite(ten, "3")).toHaveLength(9);
  });
});

describe("title editing scope", () => {
  it.each([
    ["nothing set: one route", {}, { split: false, count: 1, tcp: 0, udp: 1 }],
    ["one count for both", { route_connections: 3, tcp_connections: 2 }, { split: false, count: 3, tcp: 2, udp: 1 }],
    ["split by protocol", { tcp_connections: 2, udp_connections: 0 }, { split: true, count: 1, tcp: 2, udp: 0 }],
    ["out of range kept within 0 to 4 and 1 to 4", { route_connections: 9 }, { split: false, count: 4, tcp: 0, udp: 1 }],
    ["a zero count reads as one", { route_connections: 0 }, { split: false, count: 1, tcp: 0, udp: 1 }],
  ])("route counts: %s", (_n, view, want) => {
    expect(routeCounts(view)).toEqual(want);
  });
  it.each([
    ["one count clears the split fields", { split: false, count: 2, tcp: 1, udp: 1 }, { route_connections: 2, tcp_connections: undefined, udp_connections: undefined }],
    ["split clears the one count", { split: true, count: 2, tcp: 2, udp: 1 }, { route_connections: undefined, tcp_connections: 2, udp_connections: 1 }],
    ["split with no route carries one UDP route", { split: true, count: 1, tcp: 0, udp: 0 }, { route_connections: undefined, tcp_connections: 0, udp_connections: 1 }],
  ])("route fields: %s", (_n, counts, want) => {
    expect(routeFields(counts)).toEqual(want);
  });
  it("lifts the profile's groups to the title but keeps the location", () => {
    const own = { profile_id: "p", mode: "auto", default_interface: "eth0", tcp_connections: 2, preferred_transport: "udp" };
    const { own: o, title } = beginTitleEdit(own, { title_id: "t", default_interface: "wlan0" });
    expect(title).toMatchObject({ default_interface: "eth0", tcp_connections: 2, preferred_transport: "udp" });
    expect(o).toEqual({ profile_id: "p", mode: "auto" });
    expect(followGroup({ mode: "x", regions: ["eu"], tcp_connections: 1 }, "location")).toEqual({ tcp_connections: 1 });
  });
  it("offers to end the old location's open connections of the edited profiles", () => {
    const conns = [
      { id: "a", profile_id: "p1", end: 0 },
      { id: "b", profile_id: "p2", end: 0 },
      { id: "c", profile_id: "p1", end: 5 },
    ];
    expect(connectionsToDrop({ mode: "auto" }, { mode: "region", regions: ["eu"] }, conns, ["p1"])).toEqual(["a"]);
    expect(connectionsToDrop({ mode: "auto" }, { mode: "auto", tcp_connections: 3 }, conns, ["p1"])).toEqual([]);
  });
  it.each([
    ["auto", 0],
    ["region", 1],
    ["country", 2],
    ["city", 3],
    ["node", 4],
  ])("the location mode %s is saved as the program's routing mode %d and read back", (word, n) => {
    expect(modeNumber(word)).toBe(n);
    expect(modeWord(n)).toBe(word);
  });
  it("reads a state without a mode or transport as automatic; transports by the program's numbers", () => {
    expect(modeWord(undefined)).toBe("auto");
    expect([0, 1, 2, undefined].map(transportWord)).toEqual(["auto", "tcp", "udp", "auto"]);
    expect(["auto", "tcp", "udp"].map(transportNumber)).toEqual([0, 1, 2]);
  });
  it("selects a node's city by its English name, whatever the window's language", () => {
    expect(cityKey({ city: { en: "Amsterdam", fa: "آمستردام" } })).toBe("Amsterdam");
    expect(cityKey({ city: { fa: "آمستردام" } })).toBe("آمستردام");
    expect(cityKey({ city: { fa: "فرانکفورت", de: "Frankfurt" } })).toBe("Frankfurt");
    expect(cityKey({ city: { de: "Frankfurt", fa: "فرانکفورت" } })).toBe("Frankfurt");
    expect(cityKey({ name: "ams-1" })).toBe("");
  });
  it.each([
    [{ country: "NL", city: { en: "Amsterdam", fa: "آمستردام" } }, "Amsterdam", "NL|amsterdam"],
    [{ country: "DE", city: { fa: "فرانکفورت", de: "Frankfurt" } }, "Frankfurt", "DE|frankfurt"],
    [{ country: "NL", city: { en: "Amsterdam" } }, "amsterdam", "NL|amsterdam"],
    [{ country: "DE", city: { en: "KÖLN" } }, "KÖLN", "DE|kÖln"],
    [{ country: "NL", city: { en: "Amsterdam" } }, "Paris", ""],
  ])("watches a chosen city by the program's location key (%#)", (node, city, key) => {
    expect(cityLocation({ n1: { id: "n1", ...node } }, city)).toBe(key);
  });
  it("records a visit only once the application is ready", () => {
    const visits: string[] = [];
    const g = new VisitGate((id) => visits.push(id));
    g.open("7", false);
    expect(visits).toEqual([]);
    g.ready(true);
    g.ready(true);
    expect(visits).toEqual(["7"]);
  });
  it("counts changelog entries newer than the previous visit", () => {
    const e = [{ date: "2026-01-02T00:00:00Z" }, { date: 1767225600 }, { created_at: 1767312000000 }];
    expect(changelogBadge(e, Date.parse("2026-01-01T12:00:00Z") / 1000)).toBe(2);
    expect(changelogBadge(e, undefined)).toBe(0);
  });
});

describe("bandwidth control", () => {
  const now = 1_000_000;
  it.each([
    ["enabled", { enabled: true }, false, true],
    ["disabled", { enabled: false }, false, false],
    ["expired", { enabled: true, expires_at: now }, false, false],
    ["not yet expired", { enabled: true, expires_at: now + 1 }, false, true],
    ["gaming only, not gaming", { enabled: true, only_while_gaming: true }, false, false],
    ["gaming only, gaming", { enabled: true, only_while_gaming: true }, true, true],
    ["a profile limit of 0", { enabled: true, kind: "profile", download: 0 }, false, false],
    ["a profile limit", { enabled: true, kind: "profile", download: 1 }, false, true],
  ])("a limit %s", (_n, over, gaming, want) => {
    expect(limitActive({ id: "x", kind: "exe", path: "a", download: 100, ...over } as any, now, gaming)).toBe(want);
  });
  it("sorts the limits pc, adapter, high traffic, profile, then the rest in place", () => {
    const kinds = ["exe", "profile", "folder", "pc", "high_traffic", "adapter", "exe"];
    expect(sortLimits(kinds.map((kind, i) => ({ kind, i }))).map((l) => `${l.kind}${l.i}`)).toEqual(["pc3", "adapter5", "high_traffic4", "profile1", "exe0", "folder2", "exe6"]);
  });
  it("finds a program's route by exact path, else the longest folder", () => {
    const rules = [
      { id: "1", kind: "folder", path: "C:/Games" },
      { id: "2", kind: "folder", path: "c:\\games\\steam\\" },
      { id: "3", kind: "exe", path: "C:\\Games\\Steam\\X.exe" },
      { id: "4", kind: "folder", path: "C:\\Gam" },
    ];
    expect(routeForProgram("c:/games/steam/x.EXE", rules)?.id).toBe("3");
    expect(routeForProgram("C:\\Games\\Steam\\y.exe", rules)?.id).toBe("2");
    expect(routeForProgram("C:\\Games\\z.exe", rules)?.id).toBe("1");
    expect(routeForProgram("C:\\Gamesx\\z.exe", rules)).toBeUndefined();
  });
  it("keeps one-minute histories: the first snapshot's, then a point a second", () => {
    let v = applySnapshot(emptyView(), { gaming: true, apps: [{ path: "A.exe", history: Array(60).fill(1) }], internets: [{ name: "eth0", history: [5] }] });
    v = applySnapshot(v, { apps: [{ path: "a.exe", download_speed: 7 }], internets: [{ name: "eth0", download_speed: 9 }] });
    expect(v.appHistory["a.exe"]).toHaveLength(60);
    expect(v.appHistory["a.exe"].at(-1)).toBe(7);
    expect(v.netHistory["eth0"]).toEqual([5, 9]);
    expect(v.gaming).toBe(false);
  });
  it("watches while shown and visible, two windows with two names", async () => {
    const sent: [string, boolean][] = [];
    const send = async (n: string, on: boolean) => {
      sent.push([n, on]);
      return on ? { apps: [] } : null;
    };
    const a = new TrafficWatch("w1", send, () => {});
    const b = new TrafficWatch("w2", send, () => {});
    a.setShown(true);
    b.setShown(true);
    a.setVisible(false);
    a.setVisible(false);
    a.setVisible(true);
    b.setShown(false);
    expect(sent).toEqual([["w1", true], ["w2", true], ["w1", false], ["w1", true], ["w2", false]]);
    a.serviceStopped();
    a.serviceStarted();
    expect(sent.at(-1)).toEqual(["w1", true]);
  });
  it("asks for application info once per lower-case path", async () => {
    const ask = vi.fn(async (p: string) => ({ name: p }));
    const c = new AppInfoCache(ask);
    await Promise.all([c.get("C:\\A.exe"), c.get("c:\\a.EXE"), c.get("c:\\b.exe")]);
    expect(ask).toHaveBeenCalledTimes(2);
  });
});

describe("presence", () => {
  const profiles = { g: { id: "g", flags: 8 | 1 }, n: { id: "n", flags: 1 } };
  const conn = (title: string, down: number, over: any = {}) => ({ id: Math.random(), profile_id: "g", title_id: title, node_id: "n1", download_speed: down, upload_speed: 0, ...over });
  it("takes the busiest game title, ties by more connections", () => {
    expect(busiestGame([conn("a", 10), conn("b", 5), conn("b", 4)], profiles)?.titleId).toBe("a");
    expect(busiestGame([conn("a", 10), conn("b", 5), conn("b", 5)], profiles)?.titleId).toBe("b");
    expect(busiestGame([conn("a", 6), conn("a", 4), conn("b", 10)], profiles)?.titleId).toBe("a");
    expect(busiestGame([conn("a", 10, { profile_id: "n" }), conn("b", 10, { node_id: "" }), conn("", 10)], profiles)).toBeNull();
  });
  it("keeps the start while current and ends 60 s after last seen", () => {
    const g = new CurrentGame();
    const found = busiestGame([conn("a", 1)], profiles);
    expect(g.update(found, 1000)?.startMs).toBe(1000);
    expect(g.update(found, 5000)?.startMs).toBe(1000);
    expect(g.update(null, 64_999)?.titleId).toBe("a");
    expect(g.update(null, 65_000)).toBeNull();
    expect(g.update(found, 70_000)?.startMs).toBe(70_000);
  });
  const texts = { ready: "Ready", button: "Get", server: "Server" };
  // The node as the program sends it: its city by language.
  const nodes = { n1: { id: "n1", name: "fra-1", city: { en: "Frankfurt", fa: "فرانکفورت" } }, n2: { id: "n2", name: "ams-1", city: { en: "Amsterdam" } }, n3: { id: "n3", name: "ist-1" } };
  const base = { enabled: true, linkUp: true, titles: { a: { id: "a", name: "Game A", icon: "i.png" } }, nodes, name: (t: any) => t.name, city: cityName, texts };
  const game = { titleId: "a", startMs: 9, busiest: conn("a", 1, { avg_latency: 41.6 }) };
  afterEach(() => setLanguage("en", true));
  it("sends the title, city and latency, the ready text, or nothing", () => {
    expect(presenceOf({ ...base, game })).toMatchObject({ details: "Game A", state: "Frankfurt · 42 ms", gameIconUrl: "i.png", startMs: 9 });
    expect(presenceOf({ ...base, game: null })?.details).toBe("Ready");
    expect(presenceOf({ ...base, game, enabled: false })).toBeNull();
    expect(presenceOf({ ...base, game, linkUp: false })).toBeNull();
  });
  it.each([
    ["en", "n1", "Frankfurt · 42 ms"],
    ["fa", "n1", "فرانکفورت · 42 ms"],
    ["fa", "n2", "Amsterdam · 42 ms"],
    ["fa", "n3", "ist-1 · 42 ms"],
    ["en", "gone", "42 ms"],
  ])("names the relay's city in the window's language (%s, node %s)", (lang, node, state) => {
    setLanguage(lang, true);
    expect(presenceOf({ ...base, game: { ...game, busiest: { ...game.busiest, node_id: node } } })?.state).toBe(state);
  });
});

describe("frame rules", () => {
  it("ignores interface rows that are not newer", () => {
    let r = applyIfaceOptimize({}, { iface: "eth0", seq: 2, state: "probing", completed: 1, total: 4 }, 0);
    r = applyIfaceOptimize(r, { iface: "eth0", seq: 2, state: "done" }, 1);
    r = applyIfaceOptimize(r, { iface: "eth0", seq: 1, state: "done" }, 1);
    expect(r.eth0.state).toBe("probing");
    expect(applyIfaceOptimize(r, { iface: "eth0", seq: 3, state: "done", best_latency: 20 }, 2).eth0).toMatchObject({ state: "done", best: 20 });
    // The program's own form: "name" and "best_ms".
    expect(applyIfaceOptimize(r, { name: "eth0", seq: 4, state: "done", best_ms: 17, reachable: 2 }, 3).eth0).toMatchObject({ state: "done", best: 17, reachable: 2 });
  });
  it("protects a profile for 60 s after a swap or promotion", () => {
    let p = protectFrom({}, { kind: "route-swapped", profile_id: "p" }, 1000);
    p = protectFrom(p, { kind: "path-up", profile_id: "q" }, 1000);
    p = protectFrom(p, { kind: "failover-promote" }, 1000);
    expect(isProtected(p, "p", 60_999)).toBe(true);
    expect(isProtected(p, "p", 61_000)).toBe(false);
    expect(isProtected(p, "q", 2000)).toBe(false);
  });
  it("draws -1 as a gap and keeps series in their places", () => {
    expect(gaps([1, -1, 0, "x", 3])).toEqual([1, null, 0, null, 3]);
    const o = new SeriesOrder();
    o.order([{ key: "a" }, { key: "b" }]);
    expect(o.order([{ key: "c" }, { key: "b" }, { key: "a" }]).map((l) => l.key)).toEqual(["a", "b", "c"]);
    expect(o.order([{ key: "c" }, { key: "a" }]).map((l) => l.key)).toEqual(["a", "c"]);
  });
  it("marks values that have no neighbour to draw a line to", () => {
    for (const [points, lone] of [
      [[19, -1, 16, -1, 17], [0, 2, 4]],
      [[-1, 19, 18, -1, 0, -1], [4]],
      [[20, 21, 22], []],
      [[-1, -1], []],
      [[7], [0]],
      [[], []],
    ] as [number[], number[]][]) {
      expect([...lonePoints(gaps(points))]).toEqual(lone);
    }
  });
});

describe("routes", async () => {
  const { matchRoute, ADMIN_ROUTES } = await import("../src/ui/routes");
  it.each([
    ["/", "default", {}],
    ["/overview", "default", {}],
    ["/titles", "default", {}],
    ["/title/42", "default", { id: "42" }],
    ["/connections", "default", {}],
    ["/monitoring", "default", {}],
    ["/monitoring/eth%200", "default", { iface: "eth 0" }],
    ["/monitoring/location/de-fra", "default", { locKey: "de-fra" }],
    ["/multi-internet", "default", {}],
    ["/bandwidth-control", "default", {}],
    ["/network-map", "default", {}],
    ["/settings", "default", {}],
    ["/profile", "default", {}],
    ["/console", "default", {}],
    ["/help", "default", {}],
    ["/help/t1", "default", { id: "t1" }],
    ["/latency-overlay", "overlay", {}],
    ["/admin/traffic", "admin", {}],
  ])("%s", (route, layout, props) => {
    const m = matchRoute(route);
    expect(m.layout).toBe(layout);
    expect(m.Page).not.toBeNull();
    expect(m.props).toEqual(props);
  });
  it("keeps the start and sign-in pages and every admin page", () => {
    expect(matchRoute("/start-service")).toMatchObject({ layout: "start", Page: null });
    expect(matchRoute("/auth")).toMatchObject({ layout: "guest", Page: null });
    expect(ADMIN_ROUTES.map((r) => r.slice(7))).toEqual(["connections", "dead", "dns", "drafter", "insights", "live", "logs", "path-pings", "relays", "routes", "traffic"]);
    expect(matchRoute("/nowhere").Page).toBeNull();
  });
});

describe("network map", async () => {
  const { locationPoints } = await import("../src/pages/NetworkMapPage");
  it("takes each location's best entry latency, unmeasured ones without", () => {
    const nodes = { a: { id: "a", city: "Frankfurt", latitude: 50, longitude: 8 }, b: { id: "b", city: { en: "Frankfurt", de: "Frankfurt am Main" }, latitude: 50, longitude: 8 }, c: { id: "c", city: "Dubai", latitude: 25, longitude: 55 }, d: { id: "d", city: "Nowhere" } };
    const rtts = { "eth0|a|ipv4|udp": 60, "wlan0|b|ipv4|udp": 41.6, "eth0|x|ipv4|udp": 5 };
    expect(locationPoints(nodes, rtts)).toEqual([
      { name: "Dubai", lat: 25, lon: 55, latency: null },
      { name: "Frankfurt", lat: 50, lon: 8, latency: 42 },
    ]);
  });
});
