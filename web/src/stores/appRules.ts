// The per-application rules: limits, routes and tunnels kept in the local
// database and pushed whole to the service.
import { call } from "../runtime/bridge";
import { openMainDb } from "../db/db";

export type RuleStore = "appLimits" | "appRoutes" | "appTunnels";
const PUSH: Record<RuleStore, string> = { appLimits: "SetAppLimits", appRoutes: "SetAppRoutes", appTunnels: "SetAppTunnels" };
export const EXPIRY_SWEEP_MS = 30_000;

export interface AppLimit {
  id: string;
  until_restart?: boolean;
  expires_at?: number | string; // ms since the epoch or a date text
  [k: string]: unknown;
}

function expiresMs(l: AppLimit): number | null {
  if (l.expires_at === undefined || l.expires_at === null || l.expires_at === "") return null;
  const v = typeof l.expires_at === "number" ? l.expires_at : Date.parse(l.expires_at);
  return Number.isFinite(v) ? v : null;
}

export function expired(l: AppLimit, now: number): boolean {
  const at = expiresMs(l);
  return at !== null && at <= now;
}

export async function listRules<T = any>(store: RuleStore): Promise<T[]> {
  return (await openMainDb()).getAll(store);
}

export async function pushRules(store: RuleStore) {
  const rules = await listRules(store);
  try {
    await call(PUSH[store] as any, rules);
  } catch (e) {
    console.warn(`${PUSH[store]}:`, e);
  }
}

export async function pushAllRules() {
  await Promise.all((Object.keys(PUSH) as RuleStore[]).map(pushRules));
}

async function deleteWhere(store: RuleStore, pred: (r: any) => boolean): Promise<number> {
  const db = await openMainDb();
  const tx = db.transaction(store, "readwrite");
  let n = 0;
  for (const r of await tx.store.getAll()) {
    if (pred(r)) {
      await tx.store.delete(r.id);
      n++;
    }
  }
  await tx.done;
  return n;
}

// At load: limits that last until a restart or that ran out go.
export async function loadRules(now = Date.now()) {
  await deleteWhere("appLimits", (l) => l.until_restart === true || expired(l, now));
  await pushAllRules();
}

export async function sweepExpired(now = Date.now()): Promise<number> {
  const n = await deleteWhere("appLimits", (l) => expired(l, now));
  await pushRules("appLimits");
  return n;
}

export function startExpirySweep(now: () => number = () => Date.now()): () => void {
  const t = setInterval(() => void sweepExpired(now()), EXPIRY_SWEEP_MS);
  return () => clearInterval(t);
}

export async function saveRule(store: RuleStore, rule: { id: string; kind?: string; [k: string]: unknown }) {
  const db = await openMainDb();
  const tx = db.transaction(store, "readwrite");
  // One tunnel rule of kind "pc" at a time.
  if (store === "appTunnels" && rule.kind === "pc") {
    for (const r of await tx.store.getAll()) if (r.kind === "pc" && r.id !== rule.id) await tx.store.delete(r.id);
  }
  await tx.store.put(rule);
  await tx.done;
  await pushRules(store);
}

export async function deleteRule(store: RuleStore, id: string) {
  await (await openMainDb()).delete(store, id);
  await pushRules(store);
}
