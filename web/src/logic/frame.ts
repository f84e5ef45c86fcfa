// The shared frame's small rules: interface optimisation rows and route
// protection.
type Rec = Record<string, any>;

export interface IfaceRow {
  iface: string;
  seq: number;
  state: "checking" | "probing" | "done" | "unavailable";
  completed?: number;
  total?: number;
  best?: number;
  reachable?: number;
  reason?: string;
  at: number;
}

// A row with a lower or equal sequence number than the one shown is
// ignored.
export function applyIfaceOptimize(rows: Record<string, IfaceRow>, ev: Rec, now: number): Record<string, IfaceRow> {
  const iface = String(ev?.iface ?? ev?.interface ?? ev?.name ?? "");
  const seq = Number(ev?.seq ?? ev?.sequence ?? 0);
  if (!iface) return rows;
  const cur = rows[iface];
  if (cur && seq <= cur.seq) return rows;
  const state = (["checking", "probing", "done", "unavailable"].includes(ev?.state) ? ev.state : "checking") as IfaceRow["state"];
  return {
    ...rows,
    [iface]: { iface, seq, state, completed: ev.completed, total: ev.total, best: ev.best_ms ?? ev.best_latency ?? ev.best, reachable: ev.reachable, reason: ev.reason, at: now },
  };
}

export const UNAVAILABLE_HIDE_MS = 10_000;

export function visibleRows(rows: Record<string, IfaceRow>, now: number): IfaceRow[] {
  return Object.values(rows).filter((r) => r.state !== "unavailable" || now - r.at < UNAVAILABLE_HIDE_MS);
}

export const PROTECT_MS = 60_000;

// A swapped or promoted relay path marks its profile protected for 60 s.
export function protectFrom(protectedUntil: Record<string, number>, ev: Rec, now: number): Record<string, number> {
  const kind = ev?.kind;
  const pid = ev?.profile_id ?? ev?.profileId;
  if ((kind !== "route-swapped" && kind !== "failover-promote") || !pid) return protectedUntil;
  return { ...protectedUntil, [String(pid)]: now + PROTECT_MS };
}

export function isProtected(protectedUntil: Record<string, number>, pid: string, now: number): boolean {
  return (protectedUntil[pid] ?? 0) > now;
}

// The server link card's retry waits between attempts.
export const LINK_RETRY_COOLDOWN_MS = 5_000;

export function canRetry(lastRetry: number, now: number): boolean {
  return now - lastRetry >= LINK_RETRY_COOLDOWN_MS;
}
