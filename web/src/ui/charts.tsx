// Lazy charts: the chart library loads with the first chart shown.
import { Box } from "@mui/material";
import { Suspense, useMemo, useRef } from "react";
import { lazyPage } from "./PageBoundary";
import { ChartHistory, SeriesOrder, bridgeGaps, bucketTimes, gaps, type Line } from "../logic/charts";
import { dir } from "../i18n";
import { useDark } from "./theme";

const LineChart = lazyPage(() => import("./LineChart"));

export function Lines({ lines, times, unit, height = 220, testid }: { lines: Line[]; times?: number[]; unit?: string; height?: number; testid?: string }) {
  const dark = useDark();
  return (
    <Suspense fallback={<Box sx={{ height }} />}>
      <LineChart lines={lines} times={times} dark={dark} rtl={dir() === "rtl"} unit={unit} height={height} testid={testid} />
    </Suspense>
  );
}

// The longest line's bucket times.
function timesOf(chart: any, lines: Line[]): number[] {
  return bucketTimes(chart, Math.max(0, ...lines.map((l) => l.data.length)));
}

// A latency chart record ({step, end, series: [{key|name, points}]}):
// series keep their places across payloads, and their lines while the
// range covers them.
export function LatencyLines({ chart, testid, height }: { chart: any; testid?: string; height?: number }) {
  const order = useRef(new SeriesOrder());
  const history = useRef(new ChartHistory());
  const { lines, times } = useMemo(() => {
    const merged = history.current.merge(chart);
    const lines = order.current.order(Array.isArray(merged?.series) ? merged.series.map((s: any) => ({ ...s, name: s.label ?? s.name })) : [])
      .map((l) => ({ ...l, data: bridgeGaps(l.data) }));
    return { lines, times: timesOf(merged, lines) };
  }, [chart]);
  return <Lines lines={lines} times={times} unit="ms" testid={testid} height={height} />;
}

// A traffic chart record: download and upload of each series. Lines and
// times change with the record only, so that the page's other renders do
// not draw the chart again.
export function TrafficLines({ chart, testid }: { chart: any; testid?: string }) {
  const { lines, times } = useMemo(() => {
    const lines: Line[] = [];
    for (const s of Array.isArray(chart?.series) ? chart.series : []) {
      lines.push({ key: s.name + ":d", name: `${s.name} ↓`, data: gaps((s.download ?? []).map((v: number) => (v >= 0 ? v / 1024 : v))) });
      lines.push({ key: s.name + ":u", name: `${s.name} ↑`, data: gaps((s.upload ?? []).map((v: number) => (v >= 0 ? v / 1024 : v))) });
    }
    return { lines, times: timesOf(chart, lines) };
  }, [chart]);
  return <Lines lines={lines} times={times} unit="KB/s" testid={testid} />;
}

export function Spark({ values }: { values: number[] }) {
  const max = Math.max(1, ...values);
  const pts = values.map((v, i) => `${(i / Math.max(1, values.length - 1)) * 100},${20 - (v / max) * 18}`).join(" ");
  return (
    <svg viewBox="0 0 100 20" width="100" height="20" aria-hidden="true" data-testid="spark">
      <polyline points={pts} fill="none" stroke="#2bb58a" strokeWidth="1.2" />
    </svg>
  );
}
