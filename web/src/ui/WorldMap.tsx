// The network map: the world's countries from the shipped TopoJSON, the
// server locations as points coloured by latency.
import { useEffect, useRef } from "react";
import * as echarts from "echarts/core";
import { MapChart, ScatterChart } from "echarts/charts";
import { GeoComponent, TooltipComponent, VisualMapComponent } from "echarts/components";
import { CanvasRenderer } from "echarts/renderers";
import { feature } from "topojson-client";
import world from "world-atlas/countries-110m.json";
import { msText } from "../i18n";

echarts.use([MapChart, ScatterChart, GeoComponent, TooltipComponent, VisualMapComponent, CanvasRenderer]);
let registered = false;

// Rings that cross the date line are made continuous (else a line runs
// across the whole map); the pole's continent is left out.
function unwrapped(geo: any) {
  const ring = (r: number[][]) => {
    const out = r.map((p) => [...p]);
    for (let k = 1; k < out.length; k++) {
      while (out[k][0] - out[k - 1][0] > 180) out[k][0] -= 360;
      while (out[k][0] - out[k - 1][0] < -180) out[k][0] += 360;
    }
    return out;
  };
  const features = geo.features
    .filter((f: any) => f.id !== "010")
    .map((f: any) => {
      const g = f.geometry;
      if (!g) return f;
      const coordinates = g.type === "Polygon" ? g.coordinates.map(ring) : g.type === "MultiPolygon" ? g.coordinates.map((p: number[][][]) => p.map(ring)) : g.coordinates;
      return { ...f, geometry: { ...g, coordinates } };
    });
  return { ...geo, features };
}

export interface MapPoint {
  name: string;
  lat: number;
  lon: number;
  latency: number | null;
}

export default function WorldMap({ points, dark }: { points: MapPoint[]; dark: boolean }) {
  const el = useRef<HTMLDivElement>(null);
  const chart = useRef<echarts.ECharts | null>(null);
  useEffect(() => {
    if (!registered) {
      const w = world as any;
      echarts.registerMap("world", unwrapped(feature(w, w.objects.countries)) as any);
      registered = true;
    }
    if (!el.current) return;
    chart.current = echarts.init(el.current, dark ? "dark" : undefined);
    const resize = () => chart.current?.resize();
    window.addEventListener("resize", resize);
    return () => {
      window.removeEventListener("resize", resize);
      chart.current?.dispose();
    };
  }, [dark]);
  useEffect(() => {
    chart.current?.setOption({
      backgroundColor: "transparent",
      tooltip: { formatter: (p: any) => `${p.name}${p.value?.[2] != null ? `: ${msText(p.value[2])}` : ""}` },
      geo: { map: "world", roam: true, itemStyle: { areaColor: dark ? "#1f2a36" : "#dde5ec", borderColor: dark ? "#33414f" : "#b8c4ce" }, emphasis: { disabled: true } },
      visualMap: { show: false, min: 0, max: 250, dimension: 2, seriesIndex: 0, inRange: { color: ["#2bb58a", "#e0b43a", "#d9534f"] } },
      series: [
        { type: "scatter", coordinateSystem: "geo", symbolSize: 10, data: points.filter((p) => p.latency !== null).map((p) => ({ name: p.name, value: [p.lon, p.lat, p.latency] })) },
        // Locations without a measured latency.
        { type: "scatter", coordinateSystem: "geo", symbolSize: 8, itemStyle: { color: "#8a96a3" }, data: points.filter((p) => p.latency === null).map((p) => ({ name: p.name, value: [p.lon, p.lat, null] })) },
      ],
    });
  }, [points, dark]);
  return <div ref={el} data-testid="world-map" data-points={points.length} style={{ width: "100%", height: 420 }} />;
}
