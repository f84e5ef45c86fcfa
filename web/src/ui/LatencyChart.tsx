// The overview's entry-latency chart: ECharts with only the parts it draws.
import { useEffect, useRef } from "react";
import * as echarts from "echarts/core";
import { BarChart } from "echarts/charts";
import { GridComponent, TooltipComponent } from "echarts/components";
import { CanvasRenderer } from "echarts/renderers";

echarts.use([BarChart, GridComponent, TooltipComponent, CanvasRenderer]);

export default function LatencyChart({ values, label, dark, rtl }: { values: Record<string, number>; label?: (key: string) => string; dark: boolean; rtl: boolean }) {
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
    const keys = Object.keys(values).sort();
    chart.current?.setOption({
      // New figures come several times a second: bars that grew toward each
      // would never stand at the figures the chips beside them give.
      animation: false,
      backgroundColor: "transparent",
      grid: { left: 48, right: 16, top: 16, bottom: 56 },
      tooltip: {},
      xAxis: { type: "category", inverse: rtl, data: keys.map((k) => (label ? label(k) : k.split("|").slice(0, 2).join(" "))), axisLabel: { rotate: 20 } },
      yAxis: { type: "value", name: "ms", position: rtl ? "right" : "left" },
      series: [{ type: "bar", data: keys.map((k) => Math.round(values[k])), itemStyle: { color: "#2bb58a" } }],
    });
  }, [values, label, rtl, dark]);
  return <div ref={el} data-testid="latency-chart" data-bars={Object.keys(values).length} style={{ width: "100%", height: 260 }} />;
}
