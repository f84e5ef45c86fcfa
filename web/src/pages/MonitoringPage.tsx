// Internet status: the network monitor of every interface, one card per
// interface, the server directory by region, a new optimisation; one
// interface's monitor; one location's monitor.
import { Box, Button, Chip, LinearProgress, Stack, ToggleButton, ToggleButtonGroup, Typography } from "@mui/material";
import { useEffect, useState } from "react";
import { call } from "../runtime/bridge";
import { digits, language, msText, t } from "../i18n";
import { main, progress as tracker } from "../stores/main";
import { useStore } from "../stores/store";
import { percent } from "../stores/progress";
import { DataTable, Page, Panel, list, speed, useEvent, useVisible } from "../ui/kit";
import { LatencyLines, TrafficLines } from "../ui/charts";
import { act } from "../ui/notify";
import { navigate } from "../ui/router";
import { cityName } from "../ui/DefaultLayout";
import { WATCHER } from "../logic/watcher";

const RANGES = ["1m", "5m", "15m", "60m"];

function RangePick({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  return (
    <ToggleButtonGroup size="small" exclusive value={value} onChange={(_, v) => v && onChange(v)}>
      {RANGES.map((r) => <ToggleButton key={r} value={r}>{digits(r)}</ToggleButton>)}
    </ToggleButtonGroup>
  );
}

function quality(q: string | undefined) {
  const color = q === "excellent" || q === "good" ? "success" : q === "fair" ? "warning" : q ? "error" : "default";
  return <Chip size="small" color={color as any} label={q ? t("quality." + q) : "—"} />;
}

function InterfaceCard({ i }: { i: any }) {
  return (
    <Panel title={`${i.name}${i.default ? " · " + t("monitor.default") : ""}`} testid={"iface-" + i.name}>
      <Stack direction="row" spacing={2} sx={{ alignItems: "center" }}>
        <Typography variant="h6">{msText(i.ping?.now ?? 0)}</Typography>
        {quality(i.ping?.quality)}
        <Typography variant="body2">{t("status." + (i.status ?? "online"))}</Typography>
        <Typography variant="body2">↓ {speed(i.traffic?.download)} ↑ {speed(i.traffic?.upload)}</Typography>
        <Box sx={{ flex: 1 }} />
        <Button size="small" onClick={() => navigate("/monitoring/" + encodeURIComponent(i.name))}>{t("common.details")}</Button>
      </Stack>
      {/* Dated by the program's buckets, as the other charts are. */}
      <LatencyLines chart={{ step: i.ping?.step, end: i.ping?.end, series: [{ key: i.name, name: i.name, points: list(i.ping?.points) }] }}
        testid={"iface-chart-" + i.name} height={140} />
    </Panel>
  );
}

export default function MonitoringPage() {
  const [range, setRange] = useState("1m");
  const [mon, setMon] = useState<any>(null);
  const [dir, setDir] = useState<any[]>([]);
  const progress = useStore(main, (s) => s.progress);
  const visible = useVisible();
  useEffect(() => {
    if (!visible) return;
    call("SetNetworkMonitorRange", WATCHER, range).then((m) => m && setMon(m), () => {});
    return () => void call("SetNetworkMonitorRange", WATCHER, "").catch(() => {});
  }, [range, visible]);
  useEffect(() => {
    call<any>("GetServerDirectory", "", language()).then((d) => setDir(list(d?.regions ?? d)), () => {});
    // A run in progress is followed; a finished one is not shown again.
    call<any>("GetOptimizeProgress").then((p) => p && !p.is_complete && tracker.update(p), () => {});
  }, []);
  useEvent("network-monitor", (d) => (!d?.range || d.range === range) && setMon(d));
  const sum = mon?.summary;
  return (
    <Page id="monitoring" title={t("nav.monitoring")} actions={
      <>
        <Button onClick={() => navigate("/network-map")} data-testid="to-map">{t("nav.map")}</Button>
        <Button variant="contained" data-testid="optimise" onClick={() => void act("StartOptimizing")}>{t("monitor.optimise")}</Button>
      </>
    }>
      <RangePick value={range} onChange={setRange} />
      {progress && <LinearProgress data-testid="optimise-progress" variant="determinate" value={percent(progress)} />}
      {sum && (
        <Panel title={t("monitor.summary")} testid="summary">
          <Stack direction="row" spacing={3} sx={{ alignItems: "center", flexWrap: "wrap" }}>
            <Typography data-testid="summary-best">{t("monitor.best")}: {sum.best_interface} · {msText(sum.best_ping)}</Typography>
            <Typography data-testid="summary-score">{t("monitor.score")}: {digits(String(sum.score ?? 0))}</Typography>
            <Typography data-testid="summary-online">{t("monitor.online")}: {digits(`${sum.online ?? 0}/${sum.total ?? 0}`)}</Typography>
            {quality(sum.quality)}
          </Stack>
        </Panel>
      )}
      {list(mon?.interfaces).map((i: any) => <InterfaceCard key={i.name} i={i} />)}
      <Panel title={t("monitor.directory")} testid="directory">
        {dir.map((r: any, k) => (
          <Box key={String(r.region ?? r.name ?? k)} sx={{ mb: 1 }}>
            <Typography variant="subtitle2">{String(r.name ?? r.region ?? "")}</Typography>
            <Stack direction="row" spacing={1} sx={{ flexWrap: "wrap" }}>
              {list(r.cities ?? r.locations).map((c: any) => (
                <Chip key={String(c.key)} label={`${c.city ?? c.name} ${c.ping ? msText(c.ping) : ""}`} color={c.quality === "excellent" || c.quality === "good" ? "success" : "default"}
                  onClick={() => navigate("/monitoring/location/" + encodeURIComponent(String(c.key)))} />
              ))}
            </Stack>
          </Box>
        ))}
      </Panel>
    </Page>
  );
}

export function InterfaceMonitorPage({ iface }: { iface: string }) {
  const [range, setRange] = useState("1m");
  const [d, setD] = useState<any>(null);
  const visible = useVisible();
  useEffect(() => {
    if (!visible) return;
    call("SetInterfaceMonitorRange", WATCHER, iface, range, language()).then((m) => m && setD(m), () => {});
    return () => void call("SetInterfaceMonitorRange", WATCHER, iface, "", language()).catch(() => {});
  }, [iface, range, visible]);
  useEvent("interface-monitor", (m) => (m?.interface?.name ?? iface) === iface && setD(m));
  const st = d?.latency?.stats ?? d?.interface?.ping?.stats ?? {};
  const nodes = useStore(main, (s) => s.nodes);
  return (
    <Page id="interface-monitor" title={iface}>
      <RangePick value={range} onChange={setRange} />
      <Panel testid="iface-stats">
        <Typography>{digits(`${t("monitor.avg")} ${Math.round(st.avg ?? 0)} · ${t("monitor.min")} ${st.min ?? 0} · ${t("monitor.max")} ${st.max ?? 0} · ${t("monitor.jitter")} ${Number(st.jitter ?? 0).toFixed(1)} · ${t("monitor.loss")} ${Number(st.loss ?? 0).toFixed(1)}%`)}</Typography>
        <Typography>↓ {speed(d?.interface?.traffic?.download)} ↑ {speed(d?.interface?.traffic?.upload)}</Typography>
      </Panel>
      <LatencyLines chart={d?.latency} testid="iface-latency" />
      <TrafficLines chart={d?.traffic} testid="iface-traffic" />
      <Panel title={t("monitor.servers")}>
        <DataTable testid="iface-servers" rows={list(d?.interface?.servers)} columns={[
          { key: "name", label: t("monitor.server") },
          // The row's city is the English name: the catalogue's node names it
          // in the window's language.
          { key: "city", label: t("monitor.city"), value: (r: any) => (nodes[r.node_id] && cityName(nodes[r.node_id])) || String(r.city ?? "") },
          { key: "latency", label: t("connections.latency"), value: (r: any) => msText(r.latency) },
          { key: "quality", label: t("monitor.quality"), value: (r: any) => quality(r.quality) },
        ]} />
      </Panel>
    </Page>
  );
}

export function LocationMonitorPage({ locKey }: { locKey: string }) {
  const [d, setD] = useState<any>(null);
  const visible = useVisible();
  useEffect(() => {
    if (!visible) return;
    call("SetLocationMonitor", WATCHER, locKey, "1m", language(), true).then((m) => m && setD(m), () => {});
    return () => void call("SetLocationMonitor", WATCHER, "", "", language(), false).catch(() => {});
  }, [locKey, visible]);
  useEvent("location-monitor", (m) => (!m?.key || m.key === locKey) && setD(m));
  const details = d?.details ?? d?.city ?? {};
  return (
    <Page id="location-monitor" title={String(details.city ?? locKey)}>
      <Typography color="text.secondary">{String(details.country ?? "")}</Typography>
      <LatencyLines chart={d?.latency ?? d?.chart} testid="location-latency" />
      <TrafficLines chart={d?.traffic} testid="location-traffic" />
      <Stack direction="row" spacing={1}>{list(d?.games).map((g: any, i) => <Chip key={i} label={String(g.name ?? g.title ?? g)} />)}</Stack>
    </Page>
  );
}
