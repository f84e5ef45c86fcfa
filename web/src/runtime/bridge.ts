// The one adapter between the front end and the program: bound methods by
// id and named events. The program's runtime script (window.velkor) carries
// the frames, through the web view's message handler or the WebSocket
// bridge; tests install their own transport.
import { MethodIDs } from "../../../src/desktop/shell/bound_ids";

// The generated table, with the same hash for a method the table lacks.
export type Method = keyof typeof MethodIDs | (string & {});

export function fnv1a(text: string): number {
  let h = 0x811c9dc5;
  for (const b of new TextEncoder().encode(text)) h = Math.imul(h ^ b, 0x01000193) >>> 0;
  return h >>> 0;
}

export function methodId(method: Method): number {
  return (MethodIDs as Record<string, number>)[method] ?? fnv1a("main.Service." + method);
}

export interface Transport {
  call(id: number, args: unknown[]): Promise<unknown>;
  on(name: string, fn: (data: unknown) => void): void;
  window?(control: WindowControl): Promise<unknown>;
}

// The page's own window, which is frameless: its title bar asks for these.
export type WindowControl = "minimise" | "toggle-maximise" | "close" | "drag" | "is-maximised";

interface Runtime {
  call(id: number, ...args: unknown[]): Promise<unknown>;
  on(name: string, fn: (data: unknown) => void): void;
  window?(control: WindowControl): Promise<unknown>;
}

declare global {
  interface Window {
    velkor?: Runtime;
  }
}

type Listener = (data: any) => void;
const listeners = new Map<string, Set<Listener>>();
const subscribed = new Set<string>();
let transport: Transport | null = null;
// Every bound call in order, for the diagnostics page and the page tests; a
// call the program refused keeps its error beside it.
export const callLog: { method: string; args: unknown[]; error?: string }[] = [];

function runtimeTransport(): Transport | null {
  const rt = typeof window !== "undefined" ? window.velkor : undefined;
  if (!rt) return null;
  return {
    call: (id, args) => rt.call(id, ...args),
    on: (name, fn) => rt.on(name, fn),
    window: rt.window ? (control) => rt.window!(control) : undefined,
  };
}

export function setTransport(t: Transport | null) {
  transport = t;
  subscribed.clear();
  for (const name of listeners.keys()) subscribe(name);
}

function current(): Transport {
  if (!transport) transport = runtimeTransport();
  if (!transport) throw new Error("the program's bridge is not available");
  return transport;
}

// A handler treats a list holding one value as that value.
export function unwrap(data: unknown): unknown {
  return Array.isArray(data) && data.length === 1 ? data[0] : data;
}

function deliver(name: string, data: unknown) {
  const value = unwrap(data);
  for (const fn of [...(listeners.get(name) ?? [])]) {
    try {
      fn(value);
    } catch (e) {
      console.error(`event ${name}:`, e);
    }
  }
}

function subscribe(name: string) {
  if (subscribed.has(name)) return;
  let t: Transport;
  try {
    t = current();
  } catch {
    return;
  }
  subscribed.add(name);
  t.on(name, (data) => deliver(name, data));
}

export function call<T = any>(method: Method, ...args: unknown[]): Promise<T> {
  const entry: (typeof callLog)[number] = { method, args };
  callLog.push(entry);
  if (callLog.length > 2000) callLog.splice(0, callLog.length - 2000);
  let t: Transport;
  try {
    t = current();
  } catch (e) {
    entry.error = String(e);
    return Promise.reject(e);
  }
  return t.call(methodId(method), args).then(
    (v) => v as T,
    (e) => {
      const err = e instanceof Error ? e : new Error(typeof e === "string" ? e : JSON.stringify(e));
      entry.error = err.message;
      throw err;
    },
  );
}

export function windowControl(control: WindowControl): Promise<unknown> {
  let t: Transport;
  try {
    t = current();
  } catch (e) {
    return Promise.reject(e);
  }
  if (!t.window) return Promise.reject(new Error("the program's bridge has no window controls"));
  return t.window(control);
}

export function on(name: string, fn: Listener): () => void {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(fn);
  subscribe(name);
  return () => set!.delete(fn);
}

// The front end's own event ("app-theme-changed") reaches this window and
// the program's other windows, which share this origin.
const channel = typeof BroadcastChannel !== "undefined" ? new BroadcastChannel("velkor-events") : null;
if (channel) channel.onmessage = (m) => deliver(m.data.name, m.data.data);

export function emit(name: string, data: unknown) {
  deliver(name, data);
  channel?.postMessage({ name, data });
}

// For tests: an event as the program would send it.
export function dispatch(name: string, data: unknown) {
  deliver(name, data);
}

if (typeof window !== "undefined") (window as any).__velkorCalls = callLog;
