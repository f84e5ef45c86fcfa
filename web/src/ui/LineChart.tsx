// Line charts of the service's payloads (a gap where the value is -1),
// ECharts with only the parts they draw.
import { useEffect, useRef } from "react";
import * as echarts from "echarts/core";
import { LineChart as Lines } from "echarts/charts";
import { GridComponent, LegendComponent, TooltipComponent } from "echarts/components";
import { CanvasRenderer } from "echarts/renderers";
import { lonePoints, type Line } from "../logic/charts";
import { digits, t } from "../i18n";

// A bucket's start as the time of day, to the second.
function clock(ms: number): string {
  const d = new Date(ms);
  const two = (v: number) => String(v).padStart(2, "0");
  return digits(`${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`);
}

echarts.use([Lines, GridComponent, LegendComponent, TooltipComponent, CanvasRenderer]);

export default function LineChart({ lines, times, dark, rtl, unit = "ms", height = 220, testid = "line-chart" }: { lines: Line[]; times?: number[]; dark: boolean; rtl: boolean; unit?: string; height?: number; testid?: string }) {
  const el = useRef<HTMLDivElement>(null);
  const chart = useRef<echarts.ECharts | null>(null);
  useEffect(() => {
    if (!el.current) return;
    chart.current = echarts.init(el.current, dark ? "dark" : undefined, { renderer: "canvas" });
    chart.current.on("finished", () => {
      if (!(window as any).__velkorFirstChart) {
        (window as any).__velkorFirstChart = performance.now();
        performance.mark("velkor-first-chart");
      }
    });
    const resize = () => chart.current?.resize();
    window.addEventListener("resize", resize);
    return () => {
      window.removeEventListener("resize", resize);
      chart.current?.dispose();
    };
  }, [dark]);
  useEffect(() => {
    const n = Math.max(0, ...lines.map((l) => l.data.length));
    // Clock times when the payload dates its buckets, else seconds back
    // from now.
    const dated = !!times && times.length >= n;
    // A sparkline-sized chart has no room for the axis' name.
    const small = height < 120;
    const axis = dated ? times.slice(0, n).map(clock) : Array.from({ length: n }, (_, i) => digits(`-${n - 1 - i}`));
    chart.current?.setOption(
      {
        // The program sends a payload every half second or so, each moving
        // the axis by a bucket: an animation started by each would restart
        // before it ends and keep the newest values, at the axis' end,
        // undrawn.
        animation: false,
        backgroundColor: "transparent",
        grid: { left: 48, right: 16, top: 28, bottom: small ? 28 : 44 },
        tooltip: { trigger: "axis" },
        legend: { top: 0, data: lines.map((l) => l.name) },
        xAxis: { type: "category", inverse: rtl, data: axis, name: small ? undefined : t(dated ? "chart.time" : "chart.buckets"), nameLocation: "middle", nameGap: 26,
          axisLabel: { hideOverlap: true } },
        // About one value label per 40 px of plot, so a short chart's labels
        // do not run into each other.
        yAxis: { type: "value", name: unit, position: rtl ? "right" : "left", splitNumber: Math.max(2, Math.floor((height - 72) / 40)) },
        series: lines.map((l) => {
          const lone = lonePoints(l.data);
          return {
            id: l.key, name: l.name, type: "line", connectNulls: false, data: l.data,
            // Only values without a neighbour carry a mark.
            showSymbol: lone.size > 0, showAllSymbol: true, symbolSize: 5,
            symbol: (_: unknown, p: { dataIndex: number }) => (lone.has(p.dataIndex) ? "circle" : "none"),
          };
        }),
      },
      { replaceMerge: ["series"] },
    );
  }, [lines, times, rtl, dark, unit, height]);
  const n = Math.max(0, ...lines.map((l) => l.data.length));
  return <div ref={el} data-testid={testid} data-series={lines.length} data-dated={times && times.length >= n && n > 0 ? "1" : "0"} style={{ width: "100%", height }} />;
}
