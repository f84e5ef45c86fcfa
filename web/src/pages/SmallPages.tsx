// The account page, the consoles page, the help routes and the latency
// overlay.
import { setGamerTag } from "../logic/gamerTag";
import "../i18n/pages";
import { Box, Button, Card, CardContent, Chip, IconButton, Slider, Stack, Switch, TextField, Typography } from "@mui/material";
import { useEffect, useRef, useState } from "react";
import { call, windowControl } from "../runtime/bridge";
import { digits, msText, t } from "../i18n";
import { changePassword, currentAccount, requestOtp, updateProfile, watchAccount } from "../account/client";
import { signOut } from "../startup/startup";
import { Page, Panel, useEvent } from "../ui/kit";
import { act, messageFor, notify } from "../ui/notify";
import { navigate } from "../ui/router";
import { tickets } from "../ui/Tickets";
import { LatencyLines } from "../ui/charts";
import { REWATCH_MS, WATCHER } from "../logic/watcher";
import { playingNow } from "../logic/playing";
import { gameTraffic } from "../logic/traffic";
import { CurrentGame, busiestGame } from "../logic/presence";
import { main, upsert } from "../stores/main";
import { useStore } from "../stores/store";
import { monitor } from "../stores/windowMonitor";

export function ProfilePage() {
  const [a, setA] = useState<any>(currentAccount());
  const [name, setName] = useState(String(a?.user?.name ?? ""));
  const [tag, setTag] = useState(String(a?.user?.gamer_tag ?? ""));
  const [contact, setContact] = useState("");
  const [otpID, setOtpID] = useState("");
  const [otp, setOtp] = useState("");
  const [pw, setPw] = useState("");
  const [pw2, setPw2] = useState("");
  useEffect(() => watchAccount(setA), []);
  const id = String(a?.user?.id ?? "");
  const run = async (p: Promise<unknown>, done: string) => {
    try {
      await p;
      notify(t(done));
      return true;
    } catch (e) {
      notify(messageFor(e));
      return false;
    }
  };
  return (
    <Page id="profile" title={t("nav.profile")}>
      <Panel title={t("profile.account")} testid="account">
        <Stack direction="row" spacing={1} sx={{ alignItems: "center" }}>
          <Typography data-testid="account-id">{t("profile.id")}: {id}</Typography>
          <Button size="small" onClick={() => void navigator.clipboard?.writeText(id).then(() => notify(t("common.copied")), () => {})}>{t("common.copy")}</Button>
        </Stack>
        <Stack direction="row" spacing={1} sx={{ mt: 1 }}>
          <TextField size="small" label={t("profile.name")} value={name} onChange={(e) => setName(e.target.value)} />
          <Button onClick={() => void run(updateProfile({ name: name.trim() }), "common.saved")}>{t("common.save")}</Button>
        </Stack>
        <Stack direction="row" spacing={1} sx={{ mt: 1 }}>
          <TextField size="small" label={t("profile.gamerTag")} value={tag} onChange={(e) => setTag(e.target.value)} slotProps={{ htmlInput: { "data-testid": "profile-tag" } }} />
          <Button data-testid="profile-tag-save" onClick={async () => (await setGamerTag(tag.trim())) && notify(t("common.saved"))}>{t("common.save")}</Button>
        </Stack>
      </Panel>
      <Panel title={t("profile.contact")}>
        <Stack direction="row" spacing={1}>
          <TextField size="small" label={t("auth.entry")} value={contact} onChange={(e) => setContact(e.target.value)} />
          {!otpID ? (
            <Button disabled={!contact.trim()} onClick={async () => {
              try {
                const r = await requestOtp(contact.trim());
                setOtpID(r.otpID);
              } catch (e) {
                notify(messageFor(e));
              }
            }}>{t("profile.sendCode")}</Button>
          ) : (
            <>
              <TextField size="small" label={t("auth.otp")} value={otp} onChange={(e) => setOtp(e.target.value)} />
              <Button onClick={async () => {
                const field = contact.includes("@") ? { email: contact.trim() } : { phone: contact.trim() };
                if (await run(updateProfile({ ...field, otp, otpID }), "common.saved")) setOtpID("");
              }}>{t("common.save")}</Button>
            </>
          )}
        </Stack>
      </Panel>
      <Panel title={t("profile.password")}>
        <Stack direction="row" spacing={1}>
          <TextField size="small" type="password" label={t("auth.password")} value={pw} onChange={(e) => setPw(e.target.value)} />
          <TextField size="small" type="password" label={t("auth.confirm")} value={pw2} onChange={(e) => setPw2(e.target.value)} />
          <Button disabled={!pw || pw !== pw2} onClick={() => void run(changePassword(pw, pw2), "common.saved")}>{t("common.save")}</Button>
        </Stack>
      </Panel>
      <Button color="error" data-testid="sign-out" onClick={() => void signOut()}>{t("overview.signOut")}</Button>
    </Page>
  );
}

const CONSOLES = ["PlayStation", "Xbox", "Nintendo Switch"];

export function ConsolePage() {
  return (
    <Page id="console" title={t("nav.console")}>
      <Stack direction="row" spacing={2} sx={{ flexWrap: "wrap" }}>
        {CONSOLES.map((c) => (
          <Card key={c} variant="outlined" sx={{ width: 200 }}>
            <CardContent>
              <Typography variant="h6">{c}</Typography>
              <Chip size="small" label={t("console.soon")} data-testid="soon" />
            </CardContent>
          </Card>
        ))}
      </Stack>
    </Page>
  );
}

// "/help" and "/help/:id": the tickets popup, then the overview.
export function HelpRoute({ id }: { id?: string }) {
  useEffect(() => {
    tickets.set({ open: true, ticket: id ?? null });
    navigate("/overview");
  }, [id]);
  return null;
}

// While a game is carried the overlay follows it as the title page does:
// the same ping in words (from the connections) and the profile's chart;
// otherwise the internet's latency and the overview chart. A window above
// a game may count as hidden while it is shown: it watches regardless.
export function LatencyOverlayPage() {
  const [overview, setOverview] = useState<any>(null);
  const [profileChart, setProfileChart] = useState<any>(null);
  const [onTop, setOnTop] = useState(true);
  const [opacity, setOpacity] = useState(0.9);
  const [dock, setDock] = useState<"free" | "top" | "bottom">("free");
  const conns = useStore(monitor, (m) => m.carried);
  const refused = gameTraffic(useStore(monitor, (m) => m.connections), true) === "refused";
  const profiles = useStore(main, (x) => x.profiles);
  const playing = playingNow(conns, profiles);
  // The game stays the overlay's for a minute after it was last carried: a
  // session that just gave up is no cue to show the internet's ping.
  const current = useRef(new CurrentGame()).current.update(busiestGame(conns, profiles), Date.now());
  const [, tick] = useState(0);
  useEffect(() => {
    const i = setInterval(() => tick((n) => n + 1), REWATCH_MS);  // the minute ends without a new list
    return () => clearInterval(i);
  }, []);
  const pid = current ? String(current.busiest.profile_id ?? "") : "";
  useEffect(() => {
    call("IsLatencyOverlayOpen").catch(() => {});
    if (!Object.keys(main.get().profiles).length) call("GetProfiles").then((d) => upsert("profiles", d), () => {});
  }, []);
  useEffect(() => {
    if (pid) return;
    call("SetOverviewRange", WATCHER, "1m").then((c) => c && setOverview(c), () => {});
    return () => void call("SetOverviewRange", WATCHER, "").catch(() => {});
  }, [pid]);
  useEffect(() => {
    setProfileChart(null);
    if (!pid) return;
    const watch = () => call("WatchProfileChart", pid, "1m", "", "").then((c) => c && setProfileChart(c), () => {});
    watch();
    const again = setInterval(watch, REWATCH_MS);
    return () => {
      clearInterval(again);
      void call("WatchProfileChart", pid, "", "", "").catch(() => {});
    };
  }, [pid]);
  useEvent("overview", setOverview);
  useEvent("profile-chart", (d) => pid && String(d?.profile_id) === pid && d?.range === "1m" && setProfileChart(d));
  const q = overview?.quality;
  // A game refused gets no latency, whatever the internet's.
  const figure = playing ? (playing.silent ? t("play.noAnswer") : playing.ping > 0 ? msText(playing.ping) : "—")
    : refused ? t("overlay.refused") : pid ? "—" : q?.latency ? msText(q.latency) : "—";
  const chart = pid ? profileChart : overview;
  return (
    <Box data-page="latency-overlay" sx={{ p: 1, opacity, bgcolor: "background.paper", borderRadius: 2, height: "100%", display: "flex", flexDirection: "column", justifyContent: dock === "bottom" ? "flex-end" : "flex-start" }}>
      {/* The overlay is frameless: a press on its header moves it. */}
      <Stack direction="row" spacing={1} data-testid="overlay-bar" sx={{ alignItems: "center", userSelect: "none" }}
        onMouseDown={(e) => {
          if (e.button === 0 && !(e.target as HTMLElement).closest("button, input, .MuiSwitch-root")) void windowControl("drag").catch(() => {});
        }}>
        <Typography variant="h5" data-testid="overlay-latency" data-game={pid} sx={{ flex: 1 }}>{figure}</Typography>
        <Typography component="label" htmlFor="overlay-on-top" variant="caption" color="text.secondary">{t("overlay.onTop")}</Typography>
        <Switch size="small" checked={onTop} id="overlay-on-top" title={t("overlay.onTop")}
          data-testid="overlay-on-top" onChange={async (_, v) => {
            setOnTop(v);
            await act("SetLatencyOverlayAlwaysOnTop", v);
          }} />
        <IconButton size="small" aria-label={t("overlay.close")} title={t("overlay.close")} onClick={() => void act("CloseLatencyOverlay")}>✕</IconButton>
      </Stack>
      <Stack direction="row" spacing={1.5} sx={{ alignItems: "center", px: 0.5 }}>
        <Typography id="overlay-opacity-label" variant="caption" color="text.secondary">{t("overlay.opacity")}</Typography>
        <Slider size="small" min={0.3} max={1} step={0.05} value={opacity} onChange={(_, v) => setOpacity(v as number)}
          aria-labelledby="overlay-opacity-label" data-testid="overlay-opacity" getAriaValueText={(v) => digits(`${Math.round(v * 100)}%`)} />
        <Typography variant="caption" data-testid="overlay-opacity-value" sx={{ minWidth: 32, textAlign: "end" }}>{digits(`${Math.round(opacity * 100)}%`)}</Typography>
      </Stack>
      <Stack direction="row" spacing={1}>
        {(["free", "top", "bottom"] as const).map((d) => <Button key={d} size="small" variant={dock === d ? "contained" : "text"} onClick={() => setDock(d)}>{t("overlay." + d)}</Button>)}
      </Stack>
      <LatencyLines key={pid || "internet"} chart={chart?.latency} testid="overlay-chart" height={120} />
    </Box>
  );
}
