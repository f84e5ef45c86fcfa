// The overview: the player and the service state, favourite, recent and
// latest titles, the get-started panel, the top connections and the
// network overview chart.
import { Alert, Avatar, Box, Button, Card, CardActionArea, Chip, Stack, ToggleButton, ToggleButtonGroup, Typography } from "@mui/material";
import { Suspense, useCallback, useEffect, useMemo, useState } from "react";
import { lazyPage } from "../ui/PageBoundary";
import { call } from "../runtime/bridge";
import { digits, dir, msText, t } from "../i18n";
import { main, serviceState, shownPing } from "../stores/main";
import { useStore } from "../stores/store";
import { monitor } from "../stores/windowMonitor";
import { backgroundRefresh, signOut } from "../startup/startup";
import { currentAccount } from "../account/client";
import { describe } from "../ui/StartPage";
import { navigate } from "../ui/router";
import { Page, Panel, speed, useEvent, useVisible } from "../ui/kit";
import { LatencyLines, TrafficLines } from "../ui/charts";
import { settings, saveSettings } from "../settings/settings";
import { fallbackTitles, suggestTitles, SHOWN, MORE } from "../logic/suggestions";
import { recentTitles } from "../stores/titles";
import { setTitleActive } from "../stores/titles";
import { titleName } from "../ui/DefaultLayout";
import { WATCHER } from "../logic/watcher";
import { useDark } from "../ui/theme";
import { act } from "../ui/notify";
import { NowPlaying } from "../ui/NowPlaying";
import { gameTraffic } from "../logic/traffic";
import { shownEntryRtts } from "../stores/probes";
import { cityName } from "../ui/DefaultLayout";

const LatencyChart = lazyPage(() => import("../ui/LatencyChart"));
const RANGES = ["1m", "5m", "15m", "60m"];

export function TitleTile({ id, onClick }: { id: string; onClick?: () => void }) {
  const ti = useStore(main, (s) => s.titles[id]);
  const active = useStore(main, (s) => s.titleStates[id]?.active === true);
  return (
    <Card variant="outlined" sx={{ width: 150 }} data-testid={"title-" + id}>
      <CardActionArea onClick={onClick ?? (() => navigate("/title/" + id))} sx={{ p: 1.5 }}>
        <Stack spacing={1} sx={{ alignItems: "center" }}>
          <Avatar variant="rounded" src={ti?.icon_url || undefined}>{titleName(ti).charAt(0)}</Avatar>
          <Typography variant="body2" noWrap sx={{ maxWidth: 130 }}>{titleName(ti)}</Typography>
          {active && <Chip size="small" color="success" label={t("titles.active")} />}
        </Stack>
      </CardActionArea>
    </Card>
  );
}

function Row({ ids, testid }: { ids: string[]; testid: string }) {
  return (
    <Box data-testid={testid} sx={{ display: "flex", gap: 1, flexWrap: "wrap" }}>
      {ids.map((id) => <TitleTile key={id} id={id} />)}
      {!ids.length && <Typography variant="body2" color="text.secondary">{t("common.empty")}</Typography>}
    </Box>
  );
}

function GetStarted() {
  const s = useStore(main, (x) => x);
  const [detected, setDetected] = useState<any[] | null>(null);
  const [more, setMore] = useState(false);
  const hidden = settings().hideGetStarted === true;
  useEffect(() => {
    if (!s.appReady || hidden || detected) return;
    call<any[]>("DetectedTitles").then((d) => setDetected(Array.isArray(d) ? d : []), () => setDetected([]));
  }, [s.appReady, hidden]);
  if (!s.appReady || hidden || !detected) return null;
  const found = suggestTitles(detected, s.titles, s.titleStates, s.profiles);
  const ids = found.length ? found : fallbackTitles(s.titles, s.titleStates);
  const shown = ids.slice(0, more ? MORE : SHOWN);
  return (
    <Panel title={found.length ? t("overview.getStarted") : t("overview.popular")} testid="get-started">
      <Box sx={{ display: "flex", gap: 1, flexWrap: "wrap" }} data-testid="suggestions">
        {shown.map((id) => (
          <Stack key={id} spacing={0.5} sx={{ alignItems: "center" }}>
            <TitleTile id={id} />
            {found.length > 0 && (
              <Button size="small" data-testid={"activate-" + id} onClick={async () => {
                const e = await setTitleActive(id, true);
                if (e) void act("SaveTitleState", { ...(main.get().titleStates[id] ?? { titleId: id }), active: true });
              }}>{t("titles.activate")}</Button>
            )}
          </Stack>
        ))}
      </Box>
      <Stack direction="row" spacing={1}>
        {ids.length > SHOWN && <Button size="small" onClick={() => setMore(!more)}>{more ? t("common.less") : t("common.more")}</Button>}
        <Button size="small" color="inherit" onClick={() => void saveSettings({ hideGetStarted: true })}>{t("common.hide")}</Button>
      </Stack>
    </Panel>
  );
}

function NetworkOverview() {
  const [range, setRange] = useState("1m");
  const [chart, setChart] = useState<any>(null);
  const visible = useVisible();
  useEffect(() => {
    if (!visible) return;
    call("SetOverviewRange", WATCHER, range).then((c) => c && setChart(c), () => {});
    return () => void call("SetOverviewRange", WATCHER, "").catch(() => {});
  }, [range, visible]);
  useEvent("overview", (d) => (!d?.range || d.range === range) && setChart(d));
  const q = chart?.quality;
  return (
    <Panel title={t("overview.network")} testid="network-overview">
      <Stack direction="row" spacing={2} sx={{ alignItems: "center", mb: 1 }}>
        <ToggleButtonGroup size="small" exclusive value={range} onChange={(_, v) => v && setRange(v)}>
          {RANGES.map((r) => <ToggleButton key={r} value={r}>{digits(r)}</ToggleButton>)}
        </ToggleButtonGroup>
        {q?.best && (
          <Typography variant="body2" data-testid="quality">
            {`${t("monitor.best")}: ${q.best} · ${msText(q.latency)} · ${t("monitor.jitter")} ${digits(Number(q.jitter ?? 0).toFixed(1))} · ${t("monitor.loss")} ${digits(`${Number(q.loss ?? 0).toFixed(1)}%`)} · ${t("monitor.score")} ${digits(String(q.score ?? 0))}`} · ↓ {speed(q.download)} ↑ {speed(q.upload)}
          </Typography>
        )}
      </Stack>
      {chart && !chart.latency?.series?.length && !chart.traffic?.series?.length && (
        <Typography variant="body2" color="text.secondary" data-testid="overview-empty">{t("overview.noSamples")}</Typography>
      )}
      <LatencyLines chart={chart?.latency} testid="overview-latency" />
      <TrafficLines chart={chart?.traffic} testid="overview-traffic" />
    </Panel>
  );
}

// "iface|node|family|network" as the interface, the relay's city and the
// network.
function entryLabel(key: string, nodes: Record<string, any>): string {
  const [iface, node, , network] = key.split("|");
  return [iface, nodes[node] ? cityName(nodes[node]) : node, network].filter(Boolean).join(" ");
}

function TopConnections() {
  const conns = useStore(monitor, (m) => m.carried);
  const titles = useStore(main, (s) => s.titles);
  const top = [...conns].sort((a, b) => (b.download_speed + b.upload_speed) - (a.download_speed + a.upload_speed)).slice(0, 5);
  return (
    <Panel title={t("overview.topConnections")} testid="top-connections">
      {top.map((c) => (
        <Typography key={c.id} variant="body2">
          {titleName(titles[c.title_id] ?? { name: c.host || c.destination_ip })} · {msText(Math.round(c.avg_latency ?? 0))} · ↓ {speed(c.download_speed)}
        </Typography>
      ))}
      {!top.length && <Typography variant="body2" color="text.secondary">{t("common.empty")}</Typography>}
      <Button size="small" onClick={() => navigate("/connections")}>{t("nav.connections")}</Button>
    </Panel>
  );
}

export default function OverviewPage() {
  const s = useStore(main, (x) => x);
  const dark = useDark();
  const account: any = currentAccount();
  // Never the e-mail address.
  const player = String(account?.user?.gamer_tag ?? account?.user?.name ?? account?.user?.username ?? "");
  const state = serviceState(s);
  const traffic = gameTraffic(useStore(monitor, (m) => m.connections), s.captureRunning);
  const ping = shownPing(s.latency, s.defaultInterface);
  // The entry chart's input changes with the figures only.
  const entries = useMemo(() => shownEntryRtts(s.entryRtts, s.entrySeen), [s.entryRtts, s.entrySeen]);
  const entryName = useCallback((k: string) => entryLabel(k, s.nodes), [s.nodes]);
  const all = Object.values(s.titles) as any[];
  const favourites = settings().favoriteTitleIds.filter((id) => s.titles[id]);
  const recent = recentTitles(all, s.titleStates).map((x) => String(x.id)).slice(0, 8);
  const latest = [...all].sort((a, b) => String(b.created_at ?? b.id).localeCompare(String(a.created_at ?? a.id), undefined, { numeric: true })).slice(0, 6).map((x) => String(x.id));
  return (
    <Page id="overview" title={t("overview.title")} actions={
      <>
        <Chip data-testid="conn-status" color={state === "running" ? "success" : state === "optimising" ? "info" : "default"} label={t("overview.state." + state)} />
        <Button size="small" onClick={() => void signOut()}>{t("overview.signOut")}</Button>
      </>
    }>
      <Typography data-testid="player-name" variant="subtitle1">{player}</Typography>
      {!!s.backgroundError && (
        <Alert severity="warning" action={<Button color="inherit" onClick={() => void backgroundRefresh()}>{t("start.retry")}</Button>}>
          {t("overview.backgroundFailed")}: {describe(s.backgroundError)}
        </Alert>
      )}
      <Panel title={t("overview.capture")}>
        <Typography data-testid="capture" data-state={traffic} variant="h6">{t("overview.traffic." + traffic)}</Typography>
        <NowPlaying />
        {ping && <Typography data-testid="ping" variant="body2">{`${t("overview.ping")}: ${msText(ping.ms)} · ${ping.iface}`}</Typography>}
      </Panel>
      <GetStarted />
      <Panel title={t("overview.favourites")}><Row ids={favourites} testid="favourites" /></Panel>
      <Panel title={t("overview.recent")}><Row ids={recent} testid="recent" /></Panel>
      <Panel title={t("overview.latest")}><Row ids={latest} testid="latest" /></Panel>
      <TopConnections />
      <Panel title={t("overview.latency")}>
        <Box data-testid="entry-rtts" sx={{ display: "flex", flexWrap: "wrap", gap: 1, my: 1 }}>
          {Object.entries(entries).sort(([a], [b]) => a.localeCompare(b)).map(([k, v]) => <Chip key={k} size="small" label={`${entryLabel(k, s.nodes)} ${msText(Math.round(v))}`} />)}
        </Box>
        {s.appReady && (
          <Suspense fallback={<Box sx={{ height: 260 }} />}>
            <LatencyChart values={entries} label={entryName} dark={dark} rtl={dir() === "rtl"} />
          </Suspense>
        )}
      </Panel>
      {s.appReady && <NetworkOverview />}
    </Page>
  );
}
