// Bandwidth control: per-application download speed, today's and the
// month's totals with one-minute sparklines; limits, routes and tunnels
// per application; the gaming state.
import { Avatar, Box, Button, Chip, IconButton, MenuItem, Select, Stack, Switch, TextField, Typography } from "@mui/material";
import { useEffect, useRef, useState } from "react";
import { call } from "../runtime/bridge";
import { t } from "../i18n";
import { main } from "../stores/main";
import { useStore } from "../stores/store";
import { deleteRule, listRules, saveRule, type RuleStore } from "../stores/appRules";
import { AppInfoCache, LIMIT_KINDS, ROUTE_KINDS, TUNNEL_KINDS, TrafficWatch, emptyView, limitActive, pathKey, randomId, routeForProgram, sortLimits, type TrafficView } from "../logic/bandwidth";
import { bandwidthWatcher } from "../logic/bandwidthWatcher";
import { Page, Panel, bytes, list, speed, useEvent, useVisible } from "../ui/kit";
import { Spark } from "../ui/charts";
import { act } from "../ui/notify";

const info = new AppInfoCache((p) => call("GetAppInfo", p));

function AppName({ path, name }: { path: string; name: string }) {
  const [i, setI] = useState<any>(null);
  useEffect(() => {
    void info.get(path).then(setI);
  }, [path]);
  // A program whose file cannot be read has empty info: the snapshot's name.
  const shown = String(i?.name || name || path || "");
  return (
    <Stack direction="row" spacing={1} sx={{ alignItems: "center", minWidth: 0 }}>
      <Avatar variant="rounded" sx={{ width: 24, height: 24 }} src={i?.icon || undefined}>{(shown || "?").charAt(0)}</Avatar>
      <Typography noWrap variant="body2">{shown}</Typography>
    </Stack>
  );
}

function Empty({ testid, text }: { testid: string; text: string }) {
  return <Typography data-testid={testid} variant="body2" color="text.secondary">{text}</Typography>;
}

function Rules({ store, kinds, view, configs = [] }: { store: RuleStore; kinds: string[]; view: TrafficView; configs?: any[] }) {
  const [rules, setRules] = useState<any[]>([]);
  const [kind, setKind] = useState(kinds[0]);
  const [path, setPath] = useState("");
  const [value, setValue] = useState("");
  const load = () => listRules(store).then((r) => setRules(store === "appLimits" ? sortLimits(r) : r), () => {});
  useEffect(() => {
    void load();
  }, []);
  const now = Date.now();
  return (
    <Panel title={t("bandwidth." + store)} testid={"rules-" + store}>
      {!rules.length && <Empty testid={"rules-" + store + "-empty"} text={t("bandwidth.noRules")} />}
      {rules.map((r) => (
        <Stack key={r.id} direction="row" spacing={1} sx={{ alignItems: "center" }} data-testid="rule">
          <Chip size="small" label={t("kind." + r.kind)} />
          <Typography variant="body2" sx={{ flex: 1 }}>{r.path || "—"}</Typography>
          {store === "appLimits" && <Typography variant="body2">{speed(r.download)}</Typography>}
          {store === "appRoutes" && <Typography variant="body2">{String(r.interface ?? "")}</Typography>}
          {store === "appLimits" && <Chip size="small" color={limitActive(r, now, view.gaming) ? "success" : "default"} label={limitActive(r, now, view.gaming) ? t("bandwidth.active") : t("bandwidth.inactive")} />}
          <Switch size="small" checked={r.enabled !== false} onChange={async (_, v) => {
            await saveRule(store, { ...r, enabled: v });
            void load();
          }} />
          <IconButton size="small" onClick={async () => {
            await deleteRule(store, r.id);
            void load();
          }}>✕</IconButton>
        </Stack>
      ))}
      <Stack direction="row" spacing={1} sx={{ mt: 1, alignItems: "center" }}>
        <Select size="small" value={kind} onChange={(e) => setKind(e.target.value)}>
          {kinds.map((k) => <MenuItem key={k} value={k}>{t("kind." + k)}</MenuItem>)}
        </Select>
        {!["pc", "high_traffic"].includes(kind) && <TextField size="small" label={t("bandwidth.path")} value={path} onChange={(e) => setPath(e.target.value)} />}
        {store === "appTunnels" ? (
          <Select size="small" displayEmpty value={value} onChange={(e) => setValue(String(e.target.value))}>
            <MenuItem value="">{t("bandwidth.config")}</MenuItem>
            {configs.map((c: any) => <MenuItem key={String(c.id)} value={String(c.id)}>{String(c.name ?? c.id)}</MenuItem>)}
          </Select>
        ) : (
          <TextField size="small" label={store === "appLimits" ? "KB/s" : t("bandwidth.interface")} value={value} onChange={(e) => setValue(e.target.value)} />
        )}
        <Button data-testid={"add-" + store} onClick={async () => {
          const base = { id: randomId(), kind, path: ["pc", "high_traffic"].includes(kind) ? "" : path.trim(), enabled: true };
          const rule = store === "appLimits" ? { ...base, download: Math.max(0, Number(value) || 0) * 1024, only_while_gaming: false }
            : store === "appRoutes" ? { ...base, interface: value.trim() } : { ...base, config_id: value.trim() };
          await saveRule(store, rule);
          setPath("");
          setValue("");
          void load();
        }}>{t("common.add")}</Button>
      </Stack>
    </Panel>
  );
}

export default function BandwidthPage() {
  const [view, setView] = useState<TrafficView>(emptyView());
  const [routes, setRoutes] = useState<any[]>([]);
  const [configs, setConfigs] = useState<any[]>([]);
  const watch = useRef<TrafficWatch | null>(null);
  const visible = useVisible();
  const ready = useStore(main, (s) => s.serviceReady);
  if (!watch.current) watch.current = new TrafficWatch(bandwidthWatcher(), (n, on) => call("SetAppTrafficWatch", n, on), setView);
  useEffect(() => {
    watch.current!.setShown(true);
    call("Gaming").then((g) => watch.current!.gaming(g === true), () => {});
    listRules("appRoutes").then(setRoutes, () => {});
    call<any>("GetProfileWireGuard", "").then((w) => setConfigs(list(w?.configs)), () => {});
    return () => watch.current!.setShown(false);
  }, []);
  useEffect(() => watch.current!.setVisible(visible), [visible]);
  useEvent("app-traffic", (d) => watch.current!.update(d));
  useEvent("gaming-state", (d) => watch.current!.gaming(d === true || d?.gaming === true));
  useEvent("service-stopped", () => watch.current!.serviceStopped());
  useEvent("service-started", () => watch.current!.serviceStarted());
  return (
    <Page id="bandwidth" title={t("nav.bandwidth")} actions={<Chip data-testid="gaming" color={view.gaming ? "success" : "default"} label={view.gaming ? t("bandwidth.gaming") : t("bandwidth.notGaming")} />}>
      {!ready && <Typography color="text.secondary">{t("bandwidth.noService")}</Typography>}
      <Panel title={t("bandwidth.internets")} testid="internets">
        {!view.internets.length && <Empty testid="internets-empty" text={t("bandwidth.noInternets")} />}
        {view.internets.map((n: any) => (
          <Stack key={n.name} direction="row" spacing={2} sx={{ alignItems: "center" }}>
            <Typography sx={{ width: 160 }}>{n.name}</Typography>
            <Typography variant="body2" sx={{ width: 100 }}>{speed(n.download_speed)}</Typography>
            <Spark values={view.netHistory[n.name] ?? []} />
            <Typography variant="body2">{t("bandwidth.today")} {bytes(n.today)} · {t("bandwidth.month")} {bytes(n.month)}</Typography>
          </Stack>
        ))}
      </Panel>
      <Panel title={t("bandwidth.apps")} testid="apps">
        {!view.apps.length && <Empty testid="apps-empty" text={t("bandwidth.noApps")} />}
        {view.apps.map((a: any) => {
          const r = routeForProgram(a.path, routes);
          return (
            <Stack key={pathKey(a.path)} direction="row" spacing={2} sx={{ alignItems: "center" }} data-testid="app-row">
              <Box sx={{ width: 200 }}><AppName path={a.path} name={a.name} /></Box>
              <Typography variant="body2" sx={{ width: 100 }}>{speed(a.download_speed)}</Typography>
              <Spark values={view.appHistory[pathKey(a.path)] ?? []} />
              <Typography variant="body2" sx={{ flex: 1 }}>{t("bandwidth.today")} {bytes(a.today)} · {t("bandwidth.month")} {bytes(a.month)}</Typography>
              {a.limited && <Chip size="small" color="warning" label={t("bandwidth.limited")} />}
              {r && <Chip size="small" label={String(r.interface ?? "")} />}
              {list(a.internets).map((i: any) => <Chip key={i.name} size="small" variant="outlined" label={`${i.name} ${speed(i.download_speed)}`} />)}
            </Stack>
          );
        })}
      </Panel>
      <Rules store="appLimits" kinds={LIMIT_KINDS} view={view} />
      <Rules store="appRoutes" kinds={ROUTE_KINDS} view={view} />
      <Rules store="appTunnels" kinds={TUNNEL_KINDS} view={view} configs={configs} />
    </Page>
  );
}
