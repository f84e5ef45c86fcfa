import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeService, freshState } from "./fakes";
import { filterEntryRtts, recordProbe, relayIdOf, validRtt } from "../src/stores/probes";
import { ProgressTracker, choosingBest, percent } from "../src/stores/progress";
import { describeError, describedText } from "../src/startup/errors";
import { known, setLanguage, t } from "../src/i18n";
import { HttpError } from "../src/account/client";
import { followTitle, liftToTitle, profileView, writeField } from "../src/stores/profileView";
import { orderTitles, recentTitles } from "../src/stores/titles";
import { JUMP_DELAY_MS, jumpLabels, routeOfJump, scheduleJumpList, takeJumpTarget } from "../src/jumplist";
import { checkArgs } from "./contract";

describe("entry round-trip times", () => {
  it.each([
    [19, false],
    [19.99, false],
    [20, true],
    [250, true],
    [499.9, true],
    [500, false],
    [NaN, false],
    ["30", false],
  ])("%s kept: %s", (v, kept) => {
    expect(validRtt(v)).toBe(kept);
    expect(filterEntryRtts({ a: v })).toEqual(kept ? { a: v } : {});
  });
});

describe("route probes", () => {
  const nodes = [
    { id: "n1", ipv4: "10.0.0.1", ipv6: "2001:db8::1" },
    { id: "n2", ipv4: "10.0.0.2" },
  ];
  const probe = (slot: object, tag = "r7-ipv4-udp") => ({ route_tag: tag, slots: [{ iface: "eth0", latency: 42, packet_loss: 0, ...slot }] });

  it.each([
    { name: "single hop to a known node, with relay tag", slot: { path_key: "10.0.0.1:443" }, want: { "eth0|n1|ipv4|udp": 42, "eth0|r7|ipv4|udp": 42 } },
    { name: "IPv6 hop in brackets and tcp", slot: { path_key: "[2001:db8::1]:443", network: "tcp" }, want: { "eth0|n1|ipv6|tcp": 42, "eth0|r7|ipv6|tcp": 42 } },
    { name: "two hops", slot: { path_key: "10.0.0.1:443->10.0.0.2:443" }, want: {} },
    { name: "unknown node", slot: { path_key: "10.9.9.9:443" }, want: {} },
    { name: "no interface", slot: { path_key: "10.0.0.1:443", iface: "" }, want: {} },
    { name: "full loss", slot: { path_key: "10.0.0.1:443", packet_loss: 100 }, want: {} },
    { name: "no latency", slot: { path_key: "10.0.0.1:443", latency: 0 }, want: {} },
    { name: "below 20", slot: { path_key: "10.0.0.1:443", latency: 19 }, want: {} },
    { name: "at 500", slot: { path_key: "10.0.0.1:443", latency: 500 }, want: {} },
  ])("$name", ({ slot, want }) => {
    expect(recordProbe({}, probe(slot), nodes).rtts).toEqual(want);
  });

  it("a sample far below a previous value of 40 ms or more is ignored", () => {
    const key = "eth0|n1|ipv4|udp";
    const at = (prev: number, v: number) => recordProbe({ [key]: prev }, probe({ path_key: "10.0.0.1", latency: v }, ""), nodes).rtts[key];
    expect(at(100, 44)).toBe(100); // below 45
    expect(at(100, 45)).toBe(45);
    expect(at(39, 20)).toBe(20); // previous below 40: no guard
    expect(at(40, 20)).toBe(20); // 45 % of 40 is 18, so the floor is 20: 20 is not below it
    expect(at(60, 26)).toBe(60); // the floor is 27
  });

  it("relay ids lose one route ending", () => {
    expect(relayIdOf("abc-ipv6-tcp")).toBe("abc");
    expect(relayIdOf("abc-ipv4-udp-ipv4-tcp")).toBe("abc-ipv4-udp");
    expect(relayIdOf("abc")).toBe("abc");
  });
});

describe("optimisation progress", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    [{ probe_total: 10, probe_completed: 0, verify_total: 4, verify_completed: 0 }, 0],
    [{ probe_total: 100, probe_completed: 1, verify_total: 4, verify_completed: 0 }, 1],
    [{ probe_total: 10, probe_completed: 5, verify_total: 4, verify_completed: 0 }, 25],
    [{ probe_total: 10, probe_completed: 10, verify_total: 4, verify_completed: 2 }, 75],
    [{ probe_total: 10, probe_completed: 10, verify_total: 4, verify_completed: 4 }, 99],
    [{ probe_total: 10, probe_completed: 10, verify_total: 4, verify_completed: 4, is_complete: true }, 100],
  ])("%j shows %i %", (p, want) => {
    expect(percent(p)).toBe(want);
  });

  it("says the best paths are being chosen when both halves or every row are done", () => {
    expect(choosingBest({ probe_total: 2, probe_completed: 2, verify_total: 1, verify_completed: 1 })).toBe(true);
    expect(choosingBest({ probe_total: 2, probe_completed: 2, verify_total: 1, verify_completed: 0 })).toBe(false);
    expect(choosingBest({ interfaces: [{ done: true }, { done: true }] })).toBe(true);
    expect(choosingBest({ interfaces: [{ done: true }, { done: false }] })).toBe(false);
  });

  it("ignores a late incomplete record within 10 s of a complete one and clears the complete one after 900 ms", () => {
    vi.useFakeTimers();
    let now = 0;
    const seen: unknown[] = [];
    const t = new ProgressTracker(() => now, (p) => seen.push(p));
    expect(t.update({ is_complete: true, probe_completed: 5 })).toBe(true);
    now = 9_999;
    expect(t.update({ is_complete: false, probe_completed: 3 })).toBe(false);
    expect(t.update({ is_complete: false, probe_completed: 0 })).toBe(true); // a new run's first record
    t.update({ is_complete: true, probe_completed: 5 });
    vi.advanceTimersByTime(899);
    expect(t.shown).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(t.shown).toBeNull();
    now += 10_000;
    expect(t.update({ is_complete: false, probe_completed: 3 })).toBe(true);
  });
});

describe("error descriptions", () => {
  it.each([
    [new Error("context deadline exceeded"), "error.slow", undefined],
    [new Error("i/o timeout"), "error.slow", undefined],
    [new HttpError(504, "", "gateway"), "error.slow", undefined],
    [new Error("local auth proxy not ready"), "error.localProxy", undefined],
    [new Error("dial tcp: connection refused"), "error.unreachable", undefined],
    [new Error("something odd"), "error.unreachable", undefined],
    [new HttpError(400, "", "x"), "error.requestFailed", "0x00011"],
    [new HttpError(401, "", "x"), "error.requestFailed", "0x00021"],
    [new HttpError(403, "", "x"), "error.requestFailed", "0x00041"],
    [new HttpError(404, "", "x"), "error.requestFailed", "0x00044"],
    [new HttpError(500, "", "x"), "error.internal", "0x00069"],
    [new HttpError(501, "", "x"), "error.notImplemented", "0x00079"],
    [new HttpError(502, "", "x"), "error.notSent", "0x00070"],
    [new HttpError(503, "", "x"), "error.unavailable", undefined],
    [new HttpError(521, "", "x"), "error.serverDown", undefined],
    [new HttpError(422, "", "The e-mail is taken"), "error.other", undefined],
    // The program's own refusal of standard capture: not the network.
    [new Error("start packet filter: packet filter capture: the driver has no adapter to attach to (no adapter pairs are configured); capture with the TUN adapter instead"),
     "error.captureRefused", undefined],
  ])("%s → %s %s", (e, key, code) => {
    const d = describeError(e);
    expect(d.key).toBe(key);
    expect(d.code).toBe(code);
  });

  it("a server code with a translation is translated", () => {
    expect(describeError(new HttpError(422, "otp_expired", "x"), (k) => k === "server.otp_expired").key).toBe("server.otp_expired");
  });

  // The account API's refusals of a sign-in, as its answers carry them.
  it.each([
    ["credentials_invalid", "wrong sign-in details"],
    ["otp_invalid", "the code is wrong"],
    ["password_invalid", "the password is not acceptable"],
  ])("a sign-in refused with %s reads wholly in the window's language", (code, message) => {
    for (const lang of ["en", "fa"]) {
      setLanguage(lang, true);
      const text = describedText(describeError(new HttpError(422, code, message), known));
      expect(text, lang).toBe(t("server." + code));
      if (lang === "fa") expect(text).not.toMatch(/[A-Za-z]/);
    }
    setLanguage("en", true);
  });

  it("an untranslated server text is set apart in Persian", () => {
    setLanguage("fa", true);
    expect(describedText(describeError(new HttpError(422, "", "The e-mail is taken"), known))).toContain("\u2068The e-mail is taken\u2069");
    setLanguage("en", true);
  });
});

describe("profile views", () => {
  const title = { mode: "auto", regions: ["eu"], default_interface: "eth0", network_interfaces: ["eth0"], tcp_connections: 2, allow_local_routes: true };

  it("reads unset groups from the title, a missing mode as the global one", () => {
    expect(profileView({ preferred_transport: 1 }, title, "global")).toMatchObject({ mode: "auto", regions: ["eu"], default_interface: "eth0", tcp_connections: 2, preferred_transport: 1 });
    expect(profileView({}, {}, "global").mode).toBe("global");
    expect(profileView({ mode: "manual" }, title, "g")).toMatchObject({ mode: "manual" });
    expect(profileView({ mode: "manual" }, title, "g").regions).toBeUndefined();
  });

  it("writing a field copies its group from the title first, except routes", () => {
    expect(writeField({}, title, "g", "regions", ["us"])).toEqual({ mode: "auto", regions: ["us"] });
    expect(writeField({}, {}, "g", "node_id", "n1")).toEqual({ mode: "g", node_id: "n1" });
    expect(writeField({}, { network_interfaces: ["x"] }, "g", "network_interfaces", ["y"])).toEqual({ default_interface: "", network_interfaces: ["y"] });
    expect(writeField({}, title, "g", "udp_connections", 3)).toEqual({ udp_connections: 3 });
  });

  it("lifting moves set groups into the title; following clears them", () => {
    const { own, title: t } = liftToTitle({ mode: "manual", regions: ["us"], preferred_transport: 2 }, title, ["location", "internet"]);
    expect(own).toEqual({ preferred_transport: 2 });
    expect(t).toMatchObject({ mode: "manual", regions: ["us"], default_interface: "eth0" });
    expect(followTitle({ mode: "m", preferred_transport: 2 }, ["transport"])).toEqual({ mode: "m" });
  });
});

describe("title lists", () => {
  const titles = ["a", "b", "c", "d", "e", "f", "g", "h"].map((id) => ({ id }));
  const states: Record<string, any> = {
    a: { active: false, visited_at: 10 },
    b: { active: true, visited_at: 1 },
    c: { active: true, visited_at: 5 },
    d: { visited_at: 9 },
    e: { visited_at: 8 },
    f: { visited_at: 7 },
    g: { visited_at: 6 },
  };
  it("active first, each part by last visit", () => {
    expect(orderTitles(titles, states).map((t) => t.id)).toEqual(["c", "b", "a", "d", "e", "f", "g", "h"]);
  });
  it("recent keeps all active ones and the five last visited inactive ones", () => {
    expect(recentTitles(titles, states).map((t) => t.id)).toEqual(["c", "b", "a", "d", "e", "f", "g"]);
  });
});

describe("jump list targets", () => {
  beforeEach(freshState);
  it.each([
    ["overview", "/overview"],
    ["ping", "/internet"],
    ["settings", "/settings"],
    ["title:42", "/titles/42"],
    ["title:", null],
    ["other", null],
  ])("%s → %s", (target, route) => expect(routeOfJump(target)).toBe(route));

  it("is taken only once the application is ready", async () => {
    const svc = new FakeService({ TakeJumpListRoute: "settings" });
    const went: string[] = [];
    expect(await takeJumpTarget(false, (r) => went.push(r))).toBeNull();
    expect(svc.called("TakeJumpListRoute")).toHaveLength(0);
    expect(await takeJumpTarget(true, (r) => went.push(r))).toBe("/settings");
    expect(went).toEqual(["/settings"]);
  });

  // Every label the list shows comes from the page: one the program does
  // not read comes out blank.
  it("goes to the program with the labels and titles it reads", async () => {
    vi.useFakeTimers();
    try {
      const svc = new FakeService();
      scheduleJumpList({
        labels: jumpLabels(),
        color: "#2bb58a",
        favourites: [{ id: "1", name: "Arena Clash" }],
        recent: [{ id: "2", name: "Kart Rush" }],
      });
      await vi.advanceTimersByTimeAsync(JUMP_DELAY_MS);
      const [sent] = svc.called("SetJumpList");
      expect(sent).toBeDefined();
      expect(checkArgs("SetJumpList", sent.args)).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });
});
