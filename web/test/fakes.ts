// A scripted stand-in for the program's bound methods and the account API,
// recording every call.
import { IDBFactory } from "fake-indexeddb";
import { methodId, setTransport } from "../src/runtime/bridge";
import { MethodIDs } from "../../src/desktop/shell/bound_ids";
import { closeDbs } from "../src/db/db";
import { configureStartup, resetStartup } from "../src/startup/startup";
import { main, progress } from "../src/stores/main";
import { resetSettingsState } from "../src/settings/settings";
import { configureAccount, setAccount } from "../src/account/client";
import { checkArgs, sentProblems } from "./contract";

type Answer = unknown | ((...args: any[]) => unknown);

export class FakeService {
  calls: { method: string; args: unknown[] }[] = [];
  answers: Record<string, Answer> = {};
  private handlers = new Map<string, ((d: unknown) => void)[]>();
  private names = new Map<number, string>();
  constructor(answers: Record<string, Answer> = {}) {
    this.answers = { ...DEFAULT_ANSWERS, ...answers };
    for (const name of Object.keys(MethodIDs)) this.names.set(methodId(name), name);
    for (const name of ["SetJumpList", "TakeJumpListRoute", "SetAppLimits", "SetAppRoutes", "SetAppTunnels"]) this.names.set(methodId(name), name);
    setTransport({
      call: async (id, args) => {
        const method = this.names.get(id) ?? `#${id}`;
        this.calls.push({ method, args });
        // What the page sends is held to what the program reads.
        sentProblems.push(...checkArgs(method, args));
        const a = this.answers[method];
        const v = typeof a === "function" ? await (a as any)(...args) : a;
        if (v instanceof Error) throw v.message;
        return v === undefined ? null : v;
      },
      on: (name, fn) => {
        const list = this.handlers.get(name) ?? [];
        list.push(fn);
        this.handlers.set(name, list);
      },
    });
  }
  emit(name: string, data: unknown) {
    for (const fn of this.handlers.get(name) ?? []) fn(data);
  }
  names_(): string[] {
    return this.calls.map((c) => c.method);
  }
  called(method: string) {
    return this.calls.filter((c) => c.method === method);
  }
}

const ETH0 = { Index: 2, MTU: 1500, Name: "eth0", Flags: 19, Addresses: ["192.168.1.20/24"] };

export const DEFAULT_ANSWERS: Record<string, Answer> = {
  IsDriverInstalled: true,
  IsLocalProxyRunning: true,
  IsRunning: true,
  IsProxyRunning: false,
  IsVirtualAdapter: false,
  Status: 0,
  GetClientInfo: {},
  GetInterfaces: [ETH0, [ETH0]],
  GetOptimizeProgress: null,
  GetIfaceEntryRTTs: {},
  GetClientSettings: {},
  GetInternetPingTarget: "1.1.1.1",
  OfflineDataSavedAt: 0,
  OfflineDataMaxAgeMs: 86_400_000,
  IsReady: false,
  GetVersion: "1.0.0",
};

// A virtual clock the start-up's waits advance.
export function virtualTime(start = 1_700_000_000_000) {
  const clock = { now: start };
  configureStartup({ now: () => clock.now, sleep: async (ms) => void (clock.now += ms) });
  return clock;
}

export type Route = (body: any, init: RequestInit) => { status: number; body?: unknown };

export function fakeAccountApi(routes: Record<string, Route>) {
  const seen: { path: string; body: any; auth: string | null }[] = [];
  (globalThis as any).fetch = async (url: string, init: RequestInit = {}) => {
    const path = new URL(url).pathname;
    const body = init.body ? JSON.parse(String(init.body)) : undefined;
    seen.push({ path, body, auth: (init.headers as any)?.Authorization ?? null });
    const r = routes[path];
    if (!r) return new Response(JSON.stringify({ message: "not found" }), { status: 404 });
    const { status, body: out } = r(body, init);
    return new Response(out === undefined ? "" : JSON.stringify(out), { status });
  };
  return seen;
}

export async function freshState() {
  await closeDbs();
  (globalThis as any).indexedDB = new IDBFactory();
  main.reset();
  progress.clear();
  resetSettingsState();
  resetStartup();
  setAccount(null);
  configureAccount({ hooks: {} });
}
