// One title: its profiles, the route settings per profile or for the
// whole title, the live chart with the route diagram, finding a better
// route, the changelog since the last visit and the session rating.
import { Alert, Badge, Box, Button, Chip, CircularProgress, Dialog, DialogActions, DialogContent, DialogTitle, MenuItem, Rating, Select, Slider, Stack, Switch, TextField, ToggleButton, ToggleButtonGroup, Typography } from "@mui/material";
import { useEffect, useMemo, useRef, useState } from "react";
import { call } from "../runtime/bridge";
import { digits, language, msText, t } from "../i18n";
import { main, readInterfaces } from "../stores/main";
import { useStore } from "../stores/store";
import { monitor } from "../stores/windowMonitor";
import { profileActive, profileView, setsGroup, writeField } from "../stores/profileView";
import { visitTitle } from "../stores/titles";
import { GLOBAL_MODE, MODES, TRANSPORTS, VisitGate, beginTitleEdit, changelogBadge, cityKey, cityLocation, connectionsToDrop, followGroup, modeNumber, modeWord, routeCounts, routeFields, transportNumber, transportWord } from "../logic/titleScope";
import { REWATCH_MS, WATCHER } from "../logic/watcher";
import { Page, Panel, list, useEvent, useVisible } from "../ui/kit";
import { LatencyLines } from "../ui/charts";
import { act, messageFor, notify } from "../ui/notify";
import { NowPlaying } from "../ui/NowPlaying";
import { openedBeforeProfile } from "../logic/traffic";
import { cityName, protection, recName, routeHops, titleName } from "../ui/DefaultLayout";
import { saveRule } from "../stores/appRules";

const RANGES = ["1m", "5m", "15m", "60m"];

function Diagram({ diagram }: { diagram: any }) {
  const nodes = useStore(main, (x) => x.nodes);
  if (!diagram?.show) return null;
  const best = diagram.best ?? {};
  const est = best.estimate ?? {};
  return (
    <Box data-testid="diagram">
      <Typography variant="overline">{t("title.diagram")}</Typography>
      {list(best.routes).map((r: any, i: number) => (
        <Stack key={i} direction="row" spacing={1} sx={{ alignItems: "center" }} data-testid="diagram-route">
          <Chip size="small" color={i === est.best ? "success" : "default"} label={r.iface} />
          <Typography variant="body2" sx={{ flex: 1 }}>{routeHops(r, nodes)}</Typography>
          <Typography variant="body2">{r.latency ? msText(r.latency) : t("title.notMeasured")}</Typography>
          {r.planned && <Chip size="small" label={t("title.planned")} />}
        </Stack>
      ))}
      <Typography variant="body2" data-testid="estimate">
        {est.best >= 0 ? digits(`${t("title.estimate")}: ${msText(est.ping)} · ${t("monitor.score")} ${est.score}`) : t("title.noEstimate")}
        {est.note ? ` · ${t("title.note." + est.note)}` : ""}
      </Typography>
    </Box>
  );
}

// A button that starts work in the program: disabled with a progress mark
// while it runs, then its result or the failure in a short message.
function WorkButton({ label, busy, done, run, testid, variant }: { label: string; busy: string; done: string; run: () => Promise<unknown>; testid: string; variant?: "contained" }) {
  const [running, setRunning] = useState(false);
  return (
    <Button variant={variant} data-testid={testid} disabled={running} aria-busy={running}
      startIcon={running ? <CircularProgress size={14} color="inherit" /> : undefined}
      onClick={async () => {
        setRunning(true);
        try {
          await run();
          notify(done);
        } catch (e) {
          notify(messageFor(e));
        } finally {
          setRunning(false);
        }
      }}>
      {running ? busy : label}
    </Button>
  );
}

function LiveChart({ pid }: { pid: string }) {
  const [range, setRange] = useState("1m");
  const [chart, setChart] = useState<any>(null);
  const visible = useVisible();
  useEffect(() => {
    if (!visible) {
      void call("WatchProfileChart", pid, "", "", "").catch(() => {});
      return;
    }
    const watch = () => call("WatchProfileChart", pid, range, "", "").then((c) => c && setChart(c), () => {});
    watch();
    const again = setInterval(watch, REWATCH_MS);
    return () => {
      clearInterval(again);
      void call("WatchProfileChart", pid, "", "", "").catch(() => {});
    };
  }, [pid, range, visible]);
  useEvent("profile-chart", (d) => String(d?.profile_id) === pid && setChart(d));
  const guarded = useStore(protection, (p) => p.until[pid] ?? 0) > Date.now();
  return (
    <Panel title={t("title.live")} testid="profile-chart">
      <Stack direction="row" spacing={1} sx={{ mb: 1, alignItems: "center" }}>
        <ToggleButtonGroup size="small" exclusive value={range} onChange={(_, v) => v && setRange(v)}>
          {RANGES.map((r) => <ToggleButton key={r} value={r}>{digits(r)}</ToggleButton>)}
        </ToggleButtonGroup>
        {chart?.latency?.unstable && <Chip size="small" color="warning" label={t("title.unstable")} />}
        {guarded && <Chip size="small" color="info" data-testid="protected" label={t("title.protected")} />}
      </Stack>
      <LatencyLines key={pid} chart={chart?.latency} testid="profile-latency" />
      <Diagram diagram={chart?.diagram} />
    </Panel>
  );
}

function WireGuard({ pid }: { pid: string }) {
  const [wg, setWg] = useState<any>(null);
  const [status, setStatus] = useState<any>(null);
  const [pings, setPings] = useState<any>(null);
  const [name, setName] = useState("");
  const [config, setConfig] = useState("");
  const load = () => call("GetProfileWireGuard", pid).then(setWg, () => {});
  useEffect(() => {
    void load();
    call("GetWireGuardStatus", pid).then(setStatus, () => {});
  }, [pid]);
  // A status names its tunnel's configuration, not a profile: this profile's
  // is the one its status or its choice names.
  useEvent("wireguard-status", (d) => d?.config_id && (d.config_id === status?.config_id || d.config_id === wg?.selected) && setStatus(d));
  const configs = list(wg?.configs);
  return (
    <Panel title={t("title.tunnel")} testid="wireguard">
      <Stack direction="row" spacing={1} sx={{ alignItems: "center" }}>
        <Switch checked={wg?.enabled === true} onChange={async (_, v) => {
          if ((await act("SetProfileWireGuardEnabled", pid, v)) !== undefined) void load();
        }} />
        <Typography variant="body2" sx={{ flex: 1 }}>{status?.state ? t("wg.state", { s: String(status.state) }) : ""}</Typography>
        <Button size="small" onClick={() => act("PingWireGuardConfigs").then(setPings)}>{t("wg.ping")}</Button>
      </Stack>
      {configs.map((c: any) => (
        <Stack key={String(c.id)} direction="row" spacing={1} sx={{ alignItems: "center" }}>
          <Typography sx={{ flex: 1 }}>{String(c.name ?? c.id)} {pings?.[c.id] ? msText(pings[c.id]) : ""}</Typography>
          <Button size="small" disabled={wg?.selected === c.id} onClick={async () => (await act("SelectProfileWireGuard", pid, c.id)) !== undefined && load()}>{t("wg.use")}</Button>
          <Button size="small" onClick={() => void act("CheckWireGuardConfig", c.id)}>{t("wg.check")}</Button>
          <Button size="small" color="error" onClick={async () => (await act("RemoveWireGuardConfig", c.id)) !== undefined && load()}>{t("common.remove")}</Button>
        </Stack>
      ))}
      <Stack direction="row" spacing={1} sx={{ mt: 1 }}>
        <TextField size="small" label={t("wg.name")} value={name} onChange={(e) => setName(e.target.value)} />
        <TextField size="small" label={t("wg.config")} multiline maxRows={3} value={config} onChange={(e) => setConfig(e.target.value)} sx={{ flex: 1 }} />
        <Button disabled={!config.trim()} onClick={async () => {
          if ((await act("AddProfileWireGuard", pid, name.trim(), config)) !== undefined) {
            setName("");
            setConfig("");
            void load();
          }
        }}>{t("common.add")}</Button>
      </Stack>
    </Panel>
  );
}

// Each title's page is a page of its own: one opened in place of another
// (a title's page opened from another's) starts with its own profile and
// settings, not the other title's.
export default function TitlePage({ id }: { id: string }) {
  return <TitleView key={id} id={id} />;
}

function TitleView({ id }: { id: string }) {
  const s = useStore(main, (x) => x);
  const title = s.titles[id];
  const profiles = useMemo(() => (Object.values(s.profiles) as any[]).filter((p) => String(p.title_id ?? p.titleId) === id), [s.profiles, id]);
  const [pid, setPid] = useState<string>("");
  const [scope, setScope] = useState<"profile" | "title">("profile");
  const [drop, setDrop] = useState<string[]>([]);
  const ifaces = useStore(main, (x) => x.interfaces);
  const [shares, setShares] = useState<any[]>([]);
  const [rateable, setRateable] = useState(false);
  const [stars, setStars] = useState<number | null>(null);
  const [cap, setCap] = useState("");
  const previousVisit = useRef<number | undefined>(undefined);
  const gate = useRef<VisitGate | null>(null);
  const visible = useVisible();
  const openedBefore = openedBeforeProfile(useStore(monitor, (m) => m.connections), pid);
  if (!gate.current) gate.current = new VisitGate((tid) => visitTitle(tid));
  useEffect(() => {
    previousVisit.current = Number(main.get().titleStates[id]?.visited_at ?? 0) || undefined;
    gate.current!.open(id, main.get().appReady);
  }, [id]);
  useEffect(() => gate.current!.ready(s.appReady), [s.appReady]);
  useEffect(() => {
    if (!pid && profiles.length) setPid(String(profiles[0].id));
  }, [profiles, pid]);
  useEffect(() => {
    // The probe answers nothing; its result comes as "interfaces-updated"
    // and in the interfaces read now.
    call("FindAvailableInterfaces").then(() => readInterfaces(), () => {});
  }, []);
  useEffect(() => {
    if (!pid) return;
    call("HasRateableSession", pid).then((v) => setRateable(v === true), () => {});
  }, [pid]);
  // The monitors this page draws follow its visibility.
  useEffect(() => {
    if (!visible) return;
    void call("SetNetworkMonitorRange", WATCHER, "1m").catch(() => {});
    return () => void call("SetNetworkMonitorRange", WATCHER, "").catch(() => {});
  }, [visible]);
  const own = s.profileStates[pid] ?? { profileId: pid, titleId: id };
  const tstate = s.titleStates[id] ?? { titleId: id };
  const globalMode = GLOBAL_MODE;
  const view = scope === "title" ? tstate : profileView(own, tstate, globalMode);
  const names = list(view.network_interfaces).map(String);
  const mode = modeWord(view.mode);
  useEffect(() => {
    if (!visible || !names.length) return;
    call("GetLoadBalanceShares", names).then((r) => setShares(list(r)), () => {});
    void call("SetInterfaceMonitorRange", WATCHER, names[0], "1m", language()).catch(() => {});
    return () => void call("SetInterfaceMonitorRange", WATCHER, names[0], "", language()).catch(() => {});
  }, [visible, names.join(",")]);
  // The program watches a location by its key, not by the city's name.
  const watchedLocation = mode === "city" && list(view.cities).length ? cityLocation(s.nodes, String(list(view.cities)[0])) : "";
  useEffect(() => {
    if (!visible || !watchedLocation) return;
    void call("SetLocationMonitor", WATCHER, watchedLocation, "1m", language(), false).catch(() => {});
    return () => void call("SetLocationMonitor", WATCHER, "", "", language(), false).catch(() => {});
  }, [visible, watchedLocation]);

  const put = (kind: "profileStates" | "titleStates", key: string, st: any) => main.set((x) => ({ [kind]: { ...x[kind], [key]: st } }) as any);
  const edit = (field: string, value: unknown) => editMany({ [field]: value });
  async function editMany(changes: Record<string, unknown>) {
    const before = view;
    let after: any;
    if (scope === "title") {
      after = { ...tstate, ...changes };
      put("titleStates", id, after);
      if ((await act("SaveTitleState", after)) === undefined) return;
    } else {
      after = own;
      for (const [field, value] of Object.entries(changes)) after = writeField(after, tstate, globalMode, field, value);
      put("profileStates", pid, after);
      if ((await act("SaveProfileState", after)) === undefined) return;
    }
    const ids = scope === "title" ? profiles.map((p) => String(p.id)) : [pid];
    const open = connectionsToDrop(before, scope === "title" ? after : profileView(after, tstate, globalMode), monitor.get().connections, ids);
    if (open.length) setDrop(open);
  }
  async function toTitleScope() {
    const lifted = beginTitleEdit(own, tstate);
    put("profileStates", pid, lifted.own);
    put("titleStates", id, lifted.title);
    await act("SaveTitleState", lifted.title);
    await act("SaveProfileState", lifted.own);
    setScope("title");
  }
  async function follow(group: string) {
    const next = followGroup(own, group);
    put("profileStates", pid, next);
    await act("SaveProfileState", next);
  }
  const badge = changelogBadge(list(title?.updates), previousVisit.current);
  const counts = routeCounts(view);
  const regions = Object.values(s.regions) as any[];
  const FollowButton = ({ group }: { group: string }) =>
    scope === "profile" && setsGroup(own, group) ? <Button size="small" onClick={() => void follow(group)}>{t("title.follow")}</Button> : null;

  return (
    <Page id="title" title={titleName(title ?? { id })} actions={
      <Badge badgeContent={digits(String(badge))} color="primary" invisible={!badge} data-testid="changelog-badge">
        <Chip label={t("title.changelog")} />
      </Badge>
    }>
      {/* A start that has not loaded the catalogue yet says so, not that the title is unknown. */}
      {!title && <Alert severity="info">{t(s.loading && !Object.keys(s.titles).length ? "title.loading" : "title.unknown")}</Alert>}
      <Stack direction="row" spacing={1} sx={{ flexWrap: "wrap", alignItems: "center" }} data-testid="profiles">
        {profiles.map((p) => (
          <Chip key={p.id} label={recName(p)} color={String(p.id) === pid ? "primary" : "default"} onClick={() => setPid(String(p.id))}
            onDelete={undefined} icon={<Switch size="small" checked={profileActive(s.profileStates[p.id], p)} onChange={async (_, v) => {
              const st = { ...(s.profileStates[p.id] ?? { profileId: p.id, titleId: id }), active: v };
              put("profileStates", String(p.id), st);
              await act("SaveProfileState", st);
            }} slotProps={{ input: { "data-testid": "profile-active-" + p.id } as any }} />} />
        ))}
        <ToggleButtonGroup size="small" exclusive value={scope} onChange={(_, v) => v && (v === "title" ? void toTitleScope() : setScope("profile"))}>
          <ToggleButton value="profile" data-testid="scope-profile">{t("title.scopeProfile")}</ToggleButton>
          <ToggleButton value="title" data-testid="scope-title">{t("title.scopeTitle")}</ToggleButton>
        </ToggleButtonGroup>
      </Stack>
      {pid && (
        <>
          <Panel title={t("title.location")} testid="location">
            <Stack direction="row" spacing={1} sx={{ alignItems: "center", flexWrap: "wrap" }}>
              <Select size="small" value={mode} onChange={(e) => void edit("mode", modeNumber(e.target.value))} data-testid="mode">
                {MODES.map((m) => <MenuItem key={m} value={m}>{t("mode." + m)}</MenuItem>)}
              </Select>
              {mode === "region" && regions.map((r) => (
                <Chip key={r.tag} label={recName(r)} color={list(view.regions).includes(r.tag) ? "primary" : "default"} onClick={() => {
                  const cur = list(view.regions);
                  void edit("regions", cur.includes(r.tag) ? cur.filter((x) => x !== r.tag) : [...cur, r.tag]);
                }} />
              ))}
              {(["country", "city"] as const).map((m) => {
                if (mode !== m) return null;
                // A city by its English name, shown in the window's language.
                const shown = new Map<string, string>();
                for (const n of Object.values(s.nodes) as any[]) {
                  const v = m === "city" ? cityKey(n) : String(n.country ?? "");
                  if (v && !shown.has(v)) shown.set(v, m === "city" ? cityName(n) : v);
                }
                const field = m === "country" ? "countries" : "cities";
                const cur = list(view[field]).map(String);
                return [...shown].map(([v, label]) => (
                  <Chip key={v} label={label} color={cur.includes(v) ? "primary" : "default"} onClick={() => void edit(field, cur.includes(v) ? cur.filter((x) => x !== v) : [...cur, v])} />
                ));
              })}
              {mode === "node" && (
                <Select size="small" displayEmpty value={String(view.node_id ?? "")} onChange={(e) => void edit("node_id", e.target.value)}>
                  <MenuItem value="">—</MenuItem>
                  {(Object.values(s.nodes) as any[]).map((n) => <MenuItem key={n.id} value={String(n.id)}>{cityName(n)}</MenuItem>)}
                </Select>
              )}
              <FollowButton group="location" />
            </Stack>
          </Panel>
          <Panel title={t("title.internets")} testid="internets">
            <Stack direction="row" spacing={1} sx={{ alignItems: "center", flexWrap: "wrap" }}>
              <Select size="small" displayEmpty value={String(view.default_interface ?? "")} onChange={(e) => void edit("default_interface", e.target.value)}>
                <MenuItem value="">{t("title.defaultInternet")}</MenuItem>
                {ifaces.map((n) => <MenuItem key={n} value={n}>{n}</MenuItem>)}
              </Select>
              {ifaces.map((n) => {
                return <Chip key={n} label={n} color={names.includes(n) ? "primary" : "default"} onClick={() => void edit("network_interfaces", names.includes(n) ? names.filter((x) => x !== n) : [...names, n])} />;
              })}
              <FollowButton group="internet" />
            </Stack>
            {shares.map((sh: any) => <Typography key={sh.name} variant="body2">{`${sh.name}: ${digits(`${sh.percent}%`)}`}</Typography>)}
          </Panel>
          <Panel title={t("title.routes")} testid="routes">
            <Stack direction="row" spacing={2} sx={{ alignItems: "center", flexWrap: "wrap" }}>
              <Typography variant="body2">{t("title.splitRoutes")}</Typography>
              <Switch data-testid="split-routes" checked={counts.split} onChange={(_, v) => void editMany(routeFields({ ...counts, split: v }))} />
              {!counts.split && (
                <>
                  <Typography variant="body2">{t("title.routeCount")}</Typography>
                  <Slider sx={{ width: 160 }} min={1} max={4} step={1} marks value={counts.count} onChangeCommitted={(_, v) => void editMany(routeFields({ ...counts, count: Number(v) }))} />
                </>
              )}
              {counts.split && (["tcp", "udp"] as const).map((k) => (
                <Stack key={k} direction="row" spacing={1} sx={{ alignItems: "center" }} data-testid={"split-" + k}>
                  <Typography variant="body2">{t("title.routes." + k)}</Typography>
                  <Slider sx={{ width: 120, mx: 1.5 }} min={0} max={4} step={1} marks value={counts[k]} onChangeCommitted={(_, v) => void editMany(routeFields({ ...counts, [k]: Number(v) }))} />
                </Stack>
              ))}
              <FollowButton group="routes" />
            </Stack>
            <Stack direction="row" spacing={2} sx={{ alignItems: "center" }}>
              <Typography variant="body2">{t("title.transport")}</Typography>
              <Select size="small" value={transportWord(view.preferred_transport)} onChange={(e) => void edit("preferred_transport", transportNumber(e.target.value))}>
                {TRANSPORTS.map((m) => <MenuItem key={m} value={m}>{t("transport." + m)}</MenuItem>)}
              </Select>
              <FollowButton group="transport" />
              <Typography variant="body2">{t("title.localRoutes")}</Typography>
              <Switch checked={view.allow_local_routes !== false} onChange={(_, v) => void edit("allow_local_routes", v)} />
              <FollowButton group="domestic" />
              <Typography variant="body2">{t("title.fallback")}</Typography>
              <Switch checked={view.relay_transport_fallback === true} onChange={(_, v) => void edit("relay_transport_fallback", v)} />
              <FollowButton group="fallback" />
            </Stack>
            <Stack direction="row" spacing={1} sx={{ alignItems: "center", mt: 1 }}>
              <TextField size="small" label={t("title.cap")} value={cap} onChange={(e) => setCap(e.target.value.replace(/[^0-9]/g, ""))} />
              <Button size="small" onClick={() => void saveRule("appLimits", { id: "profile-" + pid, kind: "profile", path: pid, download: Number(cap || 0) * 1024, enabled: true })}>{t("common.save")}</Button>
            </Stack>
          </Panel>
          <NowPlaying profileId={pid} />
          {openedBefore.length > 0 && (
            <Alert severity="info" data-testid="opened-before">
              {t("title.openedBefore", { profile: recName(s.profiles[pid], pid) })}
            </Alert>
          )}
          <Stack direction="row" spacing={1} sx={{ alignItems: "center" }}>
            <WorkButton variant="contained" testid="find-better" label={t("title.findBetter")} busy={t("title.probing")} done={t("title.probed")}
              run={() => call("ProbeProfileRoutes", pid, "")} />
            <WorkButton testid="fix-lag" label={t("title.fixLag")} busy={t("title.fixing")} done={t("title.fixed")}
              run={() => call("FixProfileLag", pid)} />
          </Stack>
          <LiveChart pid={pid} />
          <WireGuard pid={pid} />
          {rateable && (
            <Panel title={t("frame.rate")} testid="rate">
              <Rating value={stars} onChange={async (_, v) => {
                setStars(v);
                // The program answers whether the profile has a session, not
                // which: the profile's own rating finds it.
                if (v) await act("RateProfileSession", pid, v, [], "");
              }} />
            </Panel>
          )}
        </>
      )}
      <Dialog open={drop.length > 0} onClose={() => setDrop([])}>
        <DialogTitle>{t("title.dropTitle")}</DialogTitle>
        <DialogContent>{t("title.dropText", { n: drop.length })}</DialogContent>
        <DialogActions>
          <Button onClick={() => setDrop([])}>{t("common.later")}</Button>
          <Button data-testid="drop-confirm" color="warning" onClick={async () => {
            await act("DropConnections", drop);
            setDrop([]);
          }}>{t("title.drop")}</Button>
        </DialogActions>
      </Dialog>
    </Page>
  );
}

