// The front end's readers against the contract: the program's own samples
// (written by its serialisers, web/contract/samples.json) are fed to the
// readers, and what the front end sends and fakes is held to the schemas.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { check, checkResult, contract, sampleValues, samples } from "./contract";
import { DEFAULT_ANSWERS, FakeService, freshState } from "./fakes";
import { interfacesOf, main, wireEvents } from "../src/stores/main";
import { addProbe, newMonitor, routeRows, setConnections } from "../src/stores/monitor";
import { myTickets, ticketMessages } from "../src/ui/Tickets";
import { logLine } from "../src/pages/AdminPages";
import { DEFAULT_NETWORK, interfaceRouteSettings, saveNetworkSettings } from "../src/settings/network";

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("the contract", () => {
  it("every entry has samples from the program, and they fit", () => {
    for (const kind of ["methods", "events"] as const) {
      const described = Object.keys(contract[kind]).sort();
      expect(Object.keys(samples[kind]).sort(), kind).toEqual(described);
      for (const name of described) {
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

  it("the contract's argument examples fit its argument schemas", () => {
    for (const [name, m] of Object.entries(contract.methods)) {
      for (const ex of m.argExamples ?? []) ex.forEach((a, i) => expect(check(a, m.args![i], `${name}(${i})`)).toEqual([]));
    }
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
    const schema = contract.methods.SetClientSettings.args!;
    expect(check(sent[0], schema[0], "SetClientSettings")).toEqual([]);
    expect((sent[0] as any).interface_route_settings).toEqual([{ interface: "eth0", tcp_routes: 2 }, { interface: "wlan0", udp_routes: 4 }]);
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
