// Chart series from the service's payloads: -1 is a gap, series keep their
// keys and places.
type Rec = Record<string, any>;

export function gaps(values: unknown): (number | null)[] {
  return (Array.isArray(values) ? values : []).map((v) => (typeof v === "number" && v >= 0 ? v : null));
}

// The places of values with a gap (or the end) on both sides: a line
// draws nothing there, so they get a mark of their own. A feed measured
// every other bucket is all such values.
export function lonePoints(data: (number | null)[]): Set<number> {
  const out = new Set<number>();
  data.forEach((v, i) => {
    if (v !== null && (i === 0 || data[i - 1] === null) && (i === data.length - 1 || data[i + 1] === null)) out.add(i);
  });
  return out;
}

// A feed measured every other bucket leaves one-bucket holes: each such
// hole holds the value before it, so the line runs on; longer gaps stay.
export function bridgeGaps(data: (number | null)[]): (number | null)[] {
  return data.map((v, i) => (v === null && i > 0 && i < data.length - 1 && data[i - 1] !== null && data[i + 1] !== null ? data[i - 1] : v));
}

export interface Line {
  key: string;
  name: string;
  data: (number | null)[];
}

// Series in the payload's order; a key seen before keeps its place even
// when a later payload lists it elsewhere or leaves it out for a while.
export class SeriesOrder {
  private keys: string[] = [];
  order(series: Rec[]): Line[] {
    const byKey = new Map<string, Rec>();
    for (const s of series ?? []) {
      const key = String(s?.key ?? s?.name ?? "");
      byKey.set(key, s);
      if (!this.keys.includes(key)) this.keys.push(key);
    }
    return this.keys.filter((k) => byKey.has(k)).map((k) => {
      const s = byKey.get(k)!;
      return { key: k, name: String(s.name ?? k), data: gaps(s.points ?? s.values ?? s.data) };
    });
  }
}

// Labels of the time axis from a payload's times (ms) or a start and step.
export function timeAxis(p: Rec, n: number): number[] {
  if (Array.isArray(p?.times)) return p.times.map(Number);
  const start = Number(p?.start ?? p?.from ?? 0);
  const step = Number(p?.step ?? p?.interval ?? 1000);
  return Array.from({ length: n }, (_, i) => start + i * step);
}

// The start of each bucket of a chart record ({step, end}: end is the start
// of the last bucket), oldest first; none without a step.
export function bucketTimes(chart: Rec | null | undefined, n: number): number[] {
  const step = Number(chart?.step);
  const end = Number(chart?.end);
  if (!(step > 0) || !(end > 0) || n <= 0) return [];
  return Array.from({ length: n }, (_, i) => end - (n - 1 - i) * step);
}

// A latency chart record with the series a later payload left out kept
// until their points leave the chart's window: a game that stopped keeps
// its lines while the range still covers them.
export class ChartHistory {
  private kept = new Map<string, { s: Rec; end: number }>();
  private step = 0;
  merge(chart: Rec | null | undefined): Rec | null | undefined {
    const step = Number(chart?.step);
    const end = Number(chart?.end);
    if (!chart || !(step > 0) || !(end > 0)) return chart;
    if (step !== this.step) this.kept.clear();
    this.step = step;
    const series: Rec[] = Array.isArray(chart.series) ? chart.series : [];
    const seen = new Set<string>();
    for (const s of series) {
      const key = String(s?.key ?? s?.name ?? "");
      seen.add(key);
      this.kept.set(key, { s, end });
    }
    const out = [...series];
    for (const [key, k] of this.kept) {
      if (seen.has(key)) continue;
      const points: unknown[] = Array.isArray(k.s.points) ? k.s.points : [];
      const shift = Math.round((end - k.end) / step);
      const moved = shift >= 0 ? [...points.slice(shift), ...Array(Math.min(shift, points.length)).fill(-1)] : points;
      if (!moved.some((v) => typeof v === "number" && v >= 0)) {
        this.kept.delete(key);
        continue;
      }
      out.push({ ...k.s, points: moved });
    }
    return { ...chart, series: out };
  }
}
