// The frame of every user page: the navigation drawer, the server link
// card, the interface optimisation rows, notices, the support popup, the
// feedback form, the gamer tag prompt, the overlay switch and the presence.
import { setGamerTag } from "../logic/gamerTag";
import "../i18n/pages";
import { Alert, Box, Button, Card, CardContent, Dialog, DialogActions, DialogContent, DialogTitle, Divider, LinearProgress, List, ListItemButton, ListItemText, Rating, Stack, Switch, TextField, Tooltip, Typography } from "@mui/material";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { call } from "../runtime/bridge";
import { digits, language, t } from "../i18n";
import { main, storeStates, upsert } from "../stores/main";
import { useStore } from "../stores/store";
import { monitor } from "../stores/windowMonitor";
import { settings } from "../settings/settings";
import { currentAccount } from "../account/client";
import { navigate, useRoute } from "./router";
import { act } from "./notify";
import { list, useEvent } from "./kit";
import { ProgressPanel } from "./StartPage";
import { applyIfaceOptimize, canRetry, protectFrom, visibleRows, type IfaceRow } from "../logic/frame";
import { CurrentGame, busiestGame, presenceOf } from "../logic/presence";
import { displayName, localText } from "../logic/catalogue";
import { Store } from "../stores/store";
import { TicketsDialog, tickets } from "./Tickets";

export const NAV: [string, string][] = [
  ["/overview", "nav.overview"],
  ["/titles", "nav.titles"],
  ["/console", "nav.console"],
  ["/monitoring", "nav.monitoring"],
  ["/bandwidth-control", "nav.bandwidth"],
  ["/multi-internet", "nav.multi"],
  ["/connections", "nav.connections"],
  ["/profile", "nav.profile"],
  ["/settings", "nav.settings"],
];

// Profiles protected after a route swap, shared with the title page.
export const protection = new Store<{ until: Record<string, number> }>({ until: {} });

export function titleName(ti: any): string {
  return displayName(ti ?? {}, language() === "fa", settings().englishTitleNames === true);
}

// Profiles, regions, categories and cities in the window's language.
export function recName(r: any, fallback = ""): string {
  return localText(r?.name, language() === "fa") ?? String(r?.id ?? r?.tag ?? fallback);
}
// The rejected connection's profile by its name in the window's language,
// else the name the event carries.
function rejectedName(profile: any, event: any): string {
  return (profile ? recName(profile, "") : "") || String(localText(event?.profile, language() === "fa") ?? event?.profile_id ?? "");
}
// The program that took the traffic over is named by its adapter.
export function takeoverName(t: any): string {
  return String(t?.adapter ?? "");
}
// The interface the user wanted, for which the default one stands in.
export function fallbackName(f: any): string {
  return String(f?.wanted ?? "");
}
export function cityName(n: any): string {
  return localText(n?.city, language() === "fa") ?? String(n?.name ?? n?.id ?? "");
}

// A route's hop ({ip, node_id}): its node's city in the window's language
// and the address, or the address alone when no known node owns it. The
// address reads left to right inside a Persian line.
function hopName(h: any, nodes: Record<string, any>): string {
  const ip = String(h?.ip ?? "");
  const shown = ip && language() === "fa" ? `\u2066${ip}\u2069` : ip;
  const n = h?.node_id ? nodes[String(h.node_id)] : undefined;
  return n ? (shown ? `${cityName(n)} (${shown})` : cityName(n)) : shown;
}

// A route's hops in words, or its path key when it names none.
export function routeHops(r: any, nodes: Record<string, any>): string {
  return list(r?.hops).map((h: any) => hopName(h, nodes)).join(" → ") || String(r?.path_key ?? "");
}

export function Drawer() {
  const route = useRoute();
  const [admin, setAdmin] = useState(false);
  const [adminOpen, setAdminOpen] = useState(false);
  const [exit, setExit] = useState(false);
  useEffect(() => {
    call<boolean>("AdminToolsEnabled").then((v) => {
      setAdmin(v === true);
      if (v === true) call<boolean>("IsAdminToolsOpen").then((o) => setAdminOpen(o === true), () => {});
    }, () => {});
  }, []);
  // The admin window opened from the tray, or closed by its own button.
  useEvent("admin-tools-opened", () => setAdminOpen(true));
  useEvent("admin-tools-closed", () => setAdminOpen(false));
  return (
    <Box component="nav" data-testid="drawer" sx={{ width: 200, flexShrink: 0, borderInlineEnd: 1, borderColor: "divider", display: "flex", flexDirection: "column", overflow: "auto" }}>
      <List dense sx={{ flex: 1 }}>
        {NAV.map(([r, key]) => (
          <ListItemButton key={r} data-testid={"nav-" + r.slice(1)} selected={route === r || route.startsWith(r + "/") || (r === "/titles" && route.startsWith("/title/"))} onClick={() => navigate(r)}>
            <ListItemText primary={t(key)} />
          </ListItemButton>
        ))}
      </List>
      <Divider />
      <OverlaySwitch />
      {admin && (
        <Button data-testid="admin-tools" size="small" sx={{ m: 1 }} variant="outlined" onClick={() => void act(adminOpen ? "CloseAdminTools" : "OpenAdminTools")}>
          {adminOpen ? t("nav.adminClose") : t("nav.admin")}
        </Button>
      )}
      <Button data-testid="exit" size="small" color="inherit" sx={{ m: 1 }} onClick={() => setExit(true)}>
        {t("nav.exit")}
      </Button>
      <Dialog open={exit} onClose={() => setExit(false)}>
        <DialogTitle>{t("exit.title")}</DialogTitle>
        <DialogActions>
          <Button data-testid="exit-cancel" autoFocus onClick={() => setExit(false)}>{t("common.cancel")}</Button>
          <Button data-testid="exit-restart" onClick={() => void act("RestartApp")}>{t("exit.restart")}</Button>
          <Button data-testid="exit-quit" color="error" onClick={() => void act("QuitApp")}>{t("exit.quit")}</Button>
        </DialogActions>
      </Dialog>
    </Box>
  );
}

function OverlaySwitch() {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    call<boolean>("IsLatencyOverlayOpen").then((v) => setOpen(v === true), () => {});
  }, []);
  useEvent("latency-overlay-opened", () => setOpen(true));
  useEvent("latency-overlay-closed", () => setOpen(false));
  return (
    <Stack direction="row" sx={{ alignItems: "center", px: 2 }}>
      <Typography variant="body2" sx={{ flex: 1 }}>{t("frame.overlay")}</Typography>
      <Switch size="small" slotProps={{ input: { "data-testid": "overlay-switch" } as any }} checked={open} onChange={(_, v) => {
        setOpen(v);
        void act(v ? "OpenLatencyOverlay" : "CloseLatencyOverlay");
      }} />
    </Stack>
  );
}

// What the stores lack is loaded once per window; profile states always.
async function loadMissing() {
  const s = main.get();
  const want: [string, (d: any) => void, boolean][] = [
    ["GetRegions", (d) => upsert("regions", d), !Object.keys(s.regions).length],
    ["GetTitles", (d) => upsert("titles", d), !Object.keys(s.titles).length],
    ["GetProfiles", (d) => upsert("profiles", d), !Object.keys(s.profiles).length],
    ["GetTitleStates", (d) => storeStates("titleStates", d), !Object.keys(s.titleStates).length],
    ["GetProfileStates", (d) => storeStates("profileStates", d), true],
    ["GetNodes", (d) => upsert("nodes", d), !Object.keys(s.nodes).length],
    ["GetRoutes", (d) => main.set((x) => ({ relayRoutes: { ...x.relayRoutes, ...(d && typeof d === "object" ? d : {}) } })), !Object.keys(s.relayRoutes).length],
  ];
  await Promise.all(want.filter((w) => w[2]).map(([m, put]) => call(m).then(put, (e) => console.warn(m, e))));
}

const DOWN_CARD_MS = 10_000;

function LinkCard() {
  const status = useStore(main, (s) => s.status);
  const ready = useStore(main, (s) => s.serviceReady);
  const [downSince, setDownSince] = useState<number | null>(null);
  const [, tick] = useState(0);
  const last = useRef(-Infinity);
  useEffect(() => setDownSince(status === 1 ? null : (d) => d ?? Date.now()), [status]);
  useEffect(() => {
    const i = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(i);
  }, []);
  if (!ready || downSince === null || Date.now() - downSince < DOWN_CARD_MS) return null;
  const cooling = !canRetry(last.current, Date.now());
  return (
    <Alert data-testid="link-card" severity="warning" action={
      <Button color="inherit" disabled={cooling} data-testid="link-retry" onClick={async () => {
        last.current = Date.now();
        tick((n) => n + 1);
        const connecting = await act<boolean>("IsConnecting");
        if (connecting === false) await act("Connect");
      }}>{t("start.retry")}</Button>
    }>{t("frame.linkDown")}</Alert>
  );
}

function IfacePanel() {
  const [rows, setRows] = useState<Record<string, IfaceRow>>({});
  const [, tick] = useState(0);
  useEvent("iface-optimize", (d) => setRows((r) => applyIfaceOptimize(r, d, Date.now())));
  useEffect(() => {
    const i = setInterval(() => tick((n) => n + 1), 2000);
    return () => clearInterval(i);
  }, []);
  const shown = visibleRows(rows, Date.now());
  if (!shown.length) return null;
  return (
    <Card data-testid="iface-panel" variant="outlined">
      <CardContent>
        {shown.map((r) => (
          <Stack key={r.iface} direction="row" spacing={2} sx={{ alignItems: "center" }} data-testid={"iface-row-" + r.iface}>
            <Typography sx={{ minWidth: 100 }}>{r.iface}</Typography>
            <Typography variant="body2" sx={{ flex: 1 }}>
              {r.state === "probing"
                ? t("iface.probing", { done: r.completed ?? 0, total: r.total ?? 0 })
                : r.state === "done"
                  ? t("iface.done", { ms: Math.round(r.best ?? 0), n: r.reachable ?? 0 })
                  : t("iface." + r.state)}
            </Typography>
            {r.state === "probing" && <LinearProgress sx={{ width: 120 }} variant="determinate" value={r.total ? (100 * (r.completed ?? 0)) / r.total : 0} />}
            <Button size="small" onClick={() => void act("RetryInterfaceCheck", r.iface)}>{t("start.retry")}</Button>
          </Stack>
        ))}
      </CardContent>
    </Card>
  );
}

function Notices() {
  const sync = useStore(main, (s) => s.syncProblem);
  const background = useStore(main, (s) => s.backgroundStart);
  const [takeover, setTakeover] = useState<any>(null);
  const [fallback, setFallback] = useState<any>(null);
  const [rejected, setRejected] = useState<any>(null);
  const [rate, setRate] = useState<any>(null);
  const [stars, setStars] = useState<number | null>(null);
  const [update, setUpdate] = useState<any>(null);
  const [download, setDownload] = useState<{ received: number; size: number } | null>(null);
  const profiles = useStore(main, (s) => s.profiles);
  useEffect(() => {
    call("GetTrafficTakeover").then(setTakeover, () => {});
    call("GetDefaultInterfaceFallback").then(setFallback, () => {});
    call("GetUpdateStatus").then(setUpdate, () => {});
    call("HasRateableSession", "").then((v) => v && setRate(typeof v === "object" ? v : { session_id: "" }), () => {});
  }, []);
  // The updater's progress: a new state word is read again in full (version,
  // notes, error); bytes of a download move the bar.
  useEvent("update-progress", (p) => {
    if (!p || typeof p !== "object") return;
    if (p.state === "available" && Number(p.received) > 0) setDownload({ received: Number(p.received), size: Number(p.size) || 0 });
    else setDownload(null);
    setUpdate((u: any) => {
      if (u?.state !== p.state) call("GetUpdateStatus").then(setUpdate, () => {});
      return u ? { ...u, state: p.state } : { state: p.state };
    });
  });
  useEvent("traffic-takeover", setTakeover);
  useEvent("default-interface-fallback", setFallback);
  useEvent("connection-rejected", (d) => (d?.profile_id || d?.profile) && setRejected(d));
  useEvent("stats-rate-session", (d) => setRate(d));
  useEvent("stats-rate-live", (d) => setRate(d));
  useEvent("relay-path", (d) => protection.set((p) => ({ until: protectFrom(p.until, d, Date.now()) })));
  const has = (v: any) => v && (typeof v !== "object" || v.active !== false) && !(Array.isArray(v) && !v.length);
  const updateReady = update?.state === "ready" || update?.state === "available";
  return (
    <Stack spacing={1} data-testid="notices">
      {sync && <Alert data-testid="sync-notice" severity="warning">{t("overview.sync")}</Alert>}
      {background && <Alert data-testid="background-notice" severity="info">{t("overview.background")}</Alert>}
      {has(takeover) && <Alert data-testid="takeover-notice" severity="warning" onClose={() => setTakeover(null)}>{t("frame.takeover", { name: takeoverName(takeover) })}</Alert>}
      {has(fallback) && <Alert data-testid="fallback-notice" severity="info" onClose={() => setFallback(null)}>{t("frame.fallback", { name: fallbackName(fallback) })}</Alert>}
      {rejected && (
        <Alert data-testid="rejected-notice" severity="error" onClose={() => setRejected(null)}>
          {t("frame.rejected", { name: rejectedName(profiles[String(rejected.profile_id)], rejected) })}
        </Alert>
      )}
      {rate && (
        <Alert data-testid="rate-notice" severity="info" onClose={() => setRate(null)} action={
          <Button color="inherit" disabled={!stars} onClick={async () => {
            if (rate.profile_id) await act("RateProfileSession", rate.profile_id, stars, [], "");
            else await act("RateSession", String(rate.session_id ?? rate.id ?? ""), stars, [], "");
            setRate(null);
          }}>{t("frame.send")}</Button>
        }>
          <Stack direction="row" spacing={1} sx={{ alignItems: "center" }}>
            <span>{t("frame.rate")}</span>
            <Rating size="small" value={stars} onChange={(_, v) => setStars(v)} />
          </Stack>
        </Alert>
      )}
      {update?.state === "available" && download && (
        <Alert data-testid="update-download" severity="info">
          {t("frame.updateDownloading", { v: digits(String(update.version ?? "")), p: digits(download.size ? String(Math.min(100, Math.floor((download.received * 100) / download.size))) : "…") })}
          {download.size > 0 && <LinearProgress variant="determinate" value={Math.min(100, (download.received * 100) / download.size)} sx={{ mt: 0.5 }} />}
        </Alert>
      )}
      {updateReady && !(update.state === "available" && download) && (
        <Alert data-testid="update-notice" severity="success" action={
          update.state === "ready" ? <Button color="inherit" onClick={() => void act("RestartToUpdate")}>{t("frame.restartUpdate")}</Button> : undefined
        }>{t("frame.update", { v: digits(String(update.version ?? "")) })}</Alert>
      )}
    </Stack>
  );
}

function FeedbackForm({ open, onClose }: { open: boolean; onClose: () => void }) {
  const [kind, setKind] = useState<"bug" | "feedback">("bug");
  const [text, setText] = useState("");
  return (
    <Dialog open={open} onClose={onClose} fullWidth>
      <DialogTitle>{t("frame.feedback")}</DialogTitle>
      <DialogContent>
        <Stack direction="row" spacing={1} sx={{ my: 1 }}>
          <Button variant={kind === "bug" ? "contained" : "outlined"} onClick={() => setKind("bug")}>{t("feedback.bug")}</Button>
          <Button variant={kind === "feedback" ? "contained" : "outlined"} onClick={() => setKind("feedback")}>{t("feedback.idea")}</Button>
        </Stack>
        <TextField slotProps={{ htmlInput: { "data-testid": "feedback-text" } }} multiline minRows={4} fullWidth value={text} onChange={(e) => setText(e.target.value)} />
      </DialogContent>
      <DialogActions>
        <Button data-testid="feedback-send" disabled={!text.trim()} onClick={async () => {
          const r = await act("CreateTicket", kind, text.trim().slice(0, 60), text.trim(), null, null);
          if (r !== undefined) {
            setText("");
            onClose();
          }
        }}>{t("frame.send")}</Button>
      </DialogActions>
    </Dialog>
  );
}

function GamerTagPrompt() {
  const [open, setOpen] = useState(false);
  const [tag, setTag] = useState("");
  useEffect(() => {
    const a: any = currentAccount();
    if (a?.user && !a.user.gamer_tag && !a.user.gamerTag && !sessionStorage.getItem("velkor.gamerTagAsked")) setOpen(true);
  }, []);
  const close = () => {
    sessionStorage.setItem("velkor.gamerTagAsked", "1");
    setOpen(false);
  };
  return (
    <Dialog open={open} onClose={close}>
      <DialogTitle>{t("frame.gamerTag")}</DialogTitle>
      <DialogContent>
        <TextField autoFocus slotProps={{ htmlInput: { "data-testid": "gamer-tag" } }} value={tag} onChange={(e) => setTag(e.target.value)} />
      </DialogContent>
      <DialogActions>
        <Button onClick={close}>{t("common.later")}</Button>
        <Button data-testid="gamer-tag-save" disabled={!tag.trim()} onClick={async () => {
          if (await setGamerTag(tag.trim())) close();
        }}>{t("common.save")}</Button>
      </DialogActions>
    </Dialog>
  );
}

// The presence: sent a second after a change and every 30 s.
function usePresence() {
  const game = useRef(new CurrentGame());
  const last = useRef("");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    const compute = () => {
      const s = main.get();
      const cur = game.current.update(busiestGame(monitor.get().connections, s.profiles), Date.now());
      return presenceOf({
        enabled: settings().discordPresence !== false,
        linkUp: s.status === 1,
        game: cur,
        titles: s.titles,
        nodes: s.nodes,
        name: titleName,
        city: cityName,
        texts: { ready: t("presence.ready"), button: t("presence.button"), server: t("presence.server") },
      });
    };
    const send = () => {
      const p = compute();
      last.current = JSON.stringify(p);
      void call("SetDiscordPresence", p).catch(() => {});
    };
    const changed = () => {
      if (JSON.stringify(compute()) === last.current || timer.current) return;
      timer.current = setTimeout(() => {
        timer.current = null;
        send();
      }, 1000);
    };
    const offs = [monitor.subscribe(changed), main.subscribe(changed)];
    const every = setInterval(send, 30_000);
    changed();
    return () => {
      offs.forEach((f) => f());
      clearInterval(every);
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);
}

export default function DefaultLayout({ children }: { children: ReactNode }) {
  const [feedback, setFeedback] = useState(false);
  useEffect(() => {
    void loadMissing();
  }, []);
  usePresence();
  return (
    <Box sx={{ flex: 1, display: "flex", minHeight: 0 }}>
      <Drawer />
      <Box sx={{ flex: 1, display: "flex", flexDirection: "column", minWidth: 0 }}>
        <Stack spacing={1} sx={{ px: 3, pt: 1, flexShrink: 0, maxHeight: "45%", overflow: "auto" }}>
          <Stack direction="row" spacing={1} sx={{ alignItems: "center" }}>
            <Box sx={{ flex: 1 }} />
            <Tooltip title={t("frame.feedback")}>
              <Button size="small" data-testid="feedback" onClick={() => setFeedback(true)}>{t("frame.feedback")}</Button>
            </Tooltip>
            <Button size="small" data-testid="tickets" onClick={() => tickets.set({ open: true, ticket: null })}>{t("frame.support")}</Button>
          </Stack>
          <LinkCard />
          <ProgressPanel />
          <IfacePanel />
          <Notices />
        </Stack>
        {children}
      </Box>
      <TicketsDialog />
      <FeedbackForm open={feedback} onClose={() => setFeedback(false)} />
      <GamerTagPrompt />
    </Box>
  );
}

