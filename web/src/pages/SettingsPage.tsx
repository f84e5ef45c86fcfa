// Settings: general, routing, bandwidth caps, the DNS cache, the version
// and driver removal. Every change goes through the settings save and its
// pushes.
import { Button, Dialog, DialogActions, DialogContent, DialogTitle, MenuItem, Select, Stack, Switch, TextField, Typography } from "@mui/material";
import { useEffect, useState, type ReactNode } from "react";
import { call } from "../runtime/bridge";
import { digits, t } from "../i18n";
import { ROUTE_ACCURACY, ROUTE_IP, ROUTE_PROTOCOL, TRANSPORT, saveSettings, settings, watchSettings, type Settings } from "../settings/settings";
import { Page, Panel } from "../ui/kit";
import { act, notify } from "../ui/notify";
import { navigate } from "../ui/router";
import { saveRule } from "../stores/appRules";

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <Stack direction="row" spacing={2} sx={{ alignItems: "center", py: 0.5 }}>
      <Typography sx={{ flex: 1 }}>{label}</Typography>
      {children}
    </Stack>
  );
}

export default function SettingsPage() {
  const [s, setS] = useState<Settings>(settings());
  const [version, setVersion] = useState("");
  const [removing, setRemoving] = useState(false);
  const [cap, setCap] = useState("");
  useEffect(() => watchSettings(setS), []);
  useEffect(() => {
    call("GetVersion").then((v) => setVersion(String(v)), () => {});
  }, []);
  const set = (change: Partial<Settings>) => void saveSettings(change);
  const toggle = (key: keyof Settings, label: string) => (
    <Row label={t(label)}>
      <Switch checked={s[key] === true} onChange={(_, v) => set({ [key]: v } as any)} slotProps={{ input: { "data-testid": "set-" + key } as any }} />
    </Row>
  );
  const pick = <K extends keyof Settings>(key: K, label: string, values: readonly string[], prefix: string) => (
    <Row label={t(label)}>
      <Select size="small" value={String(s[key] ?? values[0])} onChange={(e) => set({ [key]: e.target.value } as any)} data-testid={"set-" + String(key)}>
        {values.map((v) => <MenuItem key={v} value={v}>{t(prefix + v)}</MenuItem>)}
      </Select>
    </Row>
  );
  return (
    <Page id="settings" title={t("nav.settings")}>
      <Panel title={t("settings.general")} testid="general">
        {pick("language" as any, "settings.language", ["en", "fa"], "lang.")}
        {pick("theme", "settings.theme", ["system", "light", "dark"], "theme.")}
        {toggle("latinNumbers", "settings.latinNumbers")}
        {toggle("englishTitleNames", "settings.englishNames")}
        <Row label={t("settings.getStarted")}>
          <Switch checked={s.hideGetStarted !== true} onChange={(_, v) => set({ hideGetStarted: !v })} />
        </Row>
        <Row label={t("settings.hints")}>
          <Button size="small" onClick={() => set({ dismissedHints: [] })}>{t("settings.showHints")}</Button>
        </Row>
        {toggle("launchOnStartup", "settings.launch")}
        {toggle("launchOnStartupMinimize", "settings.launchMinimised")}
        {toggle("activeOnStart", "settings.activeOnStart")}
        {toggle("gpuAcceleration", "settings.gpu")}
        {toggle("discordPresence", "settings.presence")}
        {toggle("allowSendAnonymousData", "settings.anonymous")}
        {toggle("allowSendDebugInfo", "settings.debug")}
      </Panel>
      <Panel title={t("settings.routing")} testid="routing">
        {pick("routeAccuracy", "settings.accuracy", ROUTE_ACCURACY, "accuracy.")}
        {pick("routeProtocol", "settings.protocol", ROUTE_PROTOCOL, "protocol.")}
        {pick("routeIp", "settings.ip", ROUTE_IP, "ip.")}
        {toggle("realtimeOptimization", "settings.realtime")}
        {toggle("proxyDnsRequests", "settings.dns")}
        {toggle("gamingPriority", "settings.gamingPriority")}
        <Row label={t("settings.pingTarget")}>
          <TextField size="small" defaultValue={s.internetPingTarget ?? ""} onBlur={(e) => e.target.value.trim() !== (s.internetPingTarget ?? "") && set({ internetPingTarget: e.target.value.trim() })} />
        </Row>
        {toggle("relayTransportFallback", "settings.fallback")}
        {pick("preferredTransport", "settings.transport", TRANSPORT, "transport.")}
        {toggle("allowLocalRoutes", "settings.localRoutes")}
      </Panel>
      <Panel title={t("settings.caps")} testid="caps">
        <Row label={t("settings.pcCap")}>
          <TextField size="small" value={cap} onChange={(e) => setCap(e.target.value.replace(/[^0-9]/g, ""))} placeholder="KB/s" />
          <Button size="small" onClick={async () => {
            await saveRule("appLimits", { id: "pc", kind: "pc", path: "", download: Number(cap || 0) * 1024, enabled: Number(cap || 0) > 0 });
            notify(t("common.saved"));
          }}>{t("common.save")}</Button>
          <Button size="small" onClick={() => navigate("/bandwidth-control")}>{t("nav.bandwidth")}</Button>
        </Row>
      </Panel>
      <Panel title={t("settings.dnsCache")}>
        <Button data-testid="clear-dns" onClick={async () => (await act("ClearDNSCache")) !== undefined && notify(t("settings.dnsCleared"))}>{t("settings.clearDns")}</Button>
      </Panel>
      <Panel title={t("settings.about")}>
        <Typography data-testid="version">{digits(t("start.version", { v: version }))}</Typography>
        <Button color="error" data-testid="remove-driver" onClick={() => setRemoving(true)}>{t("settings.removeDriver")}</Button>
      </Panel>
      <Dialog open={removing} onClose={() => setRemoving(false)}>
        <DialogTitle>{t("settings.removeDriver")}</DialogTitle>
        <DialogContent>{t("settings.removeDriverText")}</DialogContent>
        <DialogActions>
          <Button onClick={() => setRemoving(false)}>{t("common.cancel")}</Button>
          <Button color="error" data-testid="remove-driver-confirm" onClick={async () => {
            setRemoving(false);
            await act("UninstallDriver");
          }}>{t("common.remove")}</Button>
        </DialogActions>
      </Dialog>
    </Page>
  );
}
