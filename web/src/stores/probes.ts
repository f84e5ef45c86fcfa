// Entry round-trip times: what is kept, and what route probes record.
export const RTT_MIN = 20;
export const RTT_MAX = 500; // exclusive

export function validRtt(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v) && v >= RTT_MIN && v < RTT_MAX;
}

export function filterEntryRtts(m: Record<string, unknown> | null | undefined): Record<string, number> {
  const out: Record<string, number> = {};
  for (const [k, v] of Object.entries(m ?? {})) if (validRtt(v)) out[k] = v;
  return out;
}

// For display: every measured value, also the ones under the floor above
// (a near relay answers in less than 20 ms).
export function seenEntryRtts(m: Record<string, unknown> | null | undefined): Record<string, number> {
  const out: Record<string, number> = {};
  for (const [k, v] of Object.entries(m ?? {})) if (typeof v === "number" && Number.isFinite(v) && v > 0 && v < RTT_MAX) out[k] = v;
  return out;
}

// What the pages show: the kept values over the latest measured ones.
export function shownEntryRtts(kept: Record<string, number>, seen: Record<string, number>): Record<string, number> {
  return { ...seen, ...kept };
}

export interface ProbeSlot {
  slot?: number;
  iface?: string;
  path_key?: string;
  latency?: number;
  packet_loss?: number;
  network?: string;
}

export interface RouteProbe {
  route_tag?: string;
  slots?: ProbeSlot[];
  timestamp?: string;
  [k: string]: unknown;
}

export interface NodeAddr {
  id: string;
  ipv4?: string;
  ipv6?: string;
  [k: string]: unknown;
}

const TAG_ENDINGS = ["-ipv4-udp", "-ipv4-tcp", "-ipv6-udp", "-ipv6-tcp"];

export function relayIdOf(tag: string): string {
  for (const e of TAG_ENDINGS) if (tag.endsWith(e)) return tag.slice(0, -e.length);
  return tag;
}

function stripBrackets(host: string): string {
  return host.replace(/^\[/, "").replace(/\]$/, "");
}

// The host of a hop ("1.2.3.4:443", "[::1]:443" or a bare address).
function hopHost(hop: string): string {
  const h = hop.trim();
  if (h.startsWith("[")) return stripBrackets(h.slice(0, h.indexOf("]") + 1));
  const colons = (h.match(/:/g) ?? []).length;
  if (colons === 1) return h.slice(0, h.indexOf(":"));
  return h;
}

// The value a new sample may replace: below the larger of 20 and 45 % of a
// previous value of 40 ms or more, a sample is taken as a glitch.
function accept(prev: number | undefined, v: number): boolean {
  if (!validRtt(v)) return false;
  if (prev !== undefined && prev >= 40 && v < Math.max(RTT_MIN, prev * 0.45)) return false;
  return true;
}

// The entry RTTs after one probe, and whether anything changed.
export function recordProbe(rtts: Record<string, number>, probe: RouteProbe, nodes: NodeAddr[]): { rtts: Record<string, number>; changed: boolean } {
  const out = { ...rtts };
  let changed = false;
  const tag = probe.route_tag;
  for (const slot of probe.slots ?? []) {
    const iface = slot.iface;
    const latency = slot.latency ?? 0;
    const loss = slot.packet_loss ?? 0;
    if (!iface || !(latency > 0) || !(loss < 100)) continue;
    const path = slot.path_key ?? "";
    const hops = path.split("->");
    const first = hopHost(hops[0] ?? "");
    const node = nodes.find((n) => n.ipv4 === first || (n.ipv6 && stripBrackets(n.ipv6) === first));
    const family = first.includes(":") ? "ipv6" : "ipv4";
    const network = slot.network || "udp";
    if (!node || hops.length !== 1) continue;
    const keys = [[iface, node.id, family, network].join("|")];
    if (tag) keys.push([iface, relayIdOf(tag), family, network].join("|"));
    for (const key of keys) {
      if (!accept(out[key], latency)) continue;
      if (out[key] !== latency) changed = true;
      out[key] = latency;
    }
  }
  return { rtts: out, changed };
}
