// Multi internet: adapter order (drag), default, backup, multi-internet
// and load-balance pools, metered adapters, capture mode and per-adapter
// monitors.
import { Box, Checkbox, Chip, MenuItem, Radio, Select, Stack, TextField, ToggleButton, ToggleButtonGroup, Typography } from "@mui/material";
import { useEffect, useState } from "react";
import { call } from "../runtime/bridge";
import { digits, language, msText, t } from "../i18n";
import { main, readInterfaces } from "../stores/main";
import { useStore } from "../stores/store";
import { networkSettings, saveNetworkSettings, type NetworkSettings } from "../settings/network";
import { saveSettings, settings, watchSettings } from "../settings/settings";
import { Page, Panel, useEvent, useVisible } from "../ui/kit";
import { act, messageFor, notify } from "../ui/notify";
import { Lines } from "../ui/charts";
import { gaps } from "../logic/charts";
import { WATCHER } from "../logic/watcher";

type Pool = "multiInternet" | "backup" | "loadBalance";

export default function MultiInternetPage() {
  const ifaces = useStore(main, (s) => s.interfaces);
  const def = useStore(main, (s) => s.defaultInterface);
  const [net, setNet] = useState<NetworkSettings>(networkSettings());
  const [s, setS] = useState(settings());
  const [monitors, setMonitors] = useState<Record<string, any>>({});
  const [drag, setDrag] = useState<string | null>(null);
  const visible = useVisible();
  useEffect(() => watchSettings(setS), []);
  // The mode the program captures with, which the user may not have chosen.
  const [virtualMode, setVirtualMode] = useState<boolean | null>(null);
  useEffect(() => {
    void call("IsVirtualAdapter").then((v) => setVirtualMode(v === true)).catch(() => setVirtualMode(null));
  }, [s.virtualAdapter]);
  useEffect(() => {
    void readInterfaces();
  }, []);
  // The adapter in use is listed before the program has verified it.
  const names = def && !ifaces.includes(def) ? [def, ...ifaces] : ifaces;
  const order = [...(s.adapterOrder ?? []).filter((n) => names.includes(n)), ...names.filter((n) => !(s.adapterOrder ?? []).includes(n))];
  useEffect(() => {
    if (!visible) return;
    for (const n of names) void call("SetInterfaceMonitorRange", WATCHER, n, "1m", language()).catch(() => {});
    return () => {
      for (const n of names) void call("SetInterfaceMonitorRange", WATCHER, n, "", language()).catch(() => {});
    };
  }, [visible, names.join(",")]);
  useEvent("interface-monitor", (m) => m?.interface?.name && setMonitors((x) => ({ ...x, [m.interface.name]: m })));
  const change = (c: Partial<NetworkSettings>) => {
    const next = { ...net, ...c };
    setNet(next);
    void saveNetworkSettings(c);
  };
  const togglePool = (pool: Pool, n: string) => {
    const cur = net[pool].value;
    change({ [pool]: { value: cur.includes(n) ? cur.filter((x) => x !== n) : [...cur, n], userChosen: true } } as any);
  };
  const weights = s.loadBalanceWeights ?? {};
  return (
    <Page id="multi-internet" title={t("nav.multi")}>
      <Panel title={t("multi.capture")} testid="capture-mode">
        <ToggleButtonGroup size="small" exclusive value={(virtualMode ?? s.virtualAdapter === true) ? "virtual" : "standard"} onChange={async (_, v) => {
          if (!v) return;
          if (v === "standard") {
            // Refused, the program keeps capturing as before: so does the choice.
            try {
              await call("SetVirtualAdapter", false);
            } catch (e) {
              notify(messageFor(e));
              return;
            }
          }
          await saveSettings({ virtualAdapter: v === "virtual" });
        }}>
          <ToggleButton value="standard">{t("multi.standard")}</ToggleButton>
          <ToggleButton value="virtual">{t("multi.virtual")}</ToggleButton>
        </ToggleButtonGroup>
      </Panel>
      <Panel title={t("multi.adapters")} testid="adapters">
        <Stack direction="row" spacing={1} sx={{ mb: 1 }}>
          <Typography variant="caption" sx={{ width: 180 }} />
          {["multi.default", "multi.multi", "multi.backup", "multi.balance", "multi.metered", "multi.weight"].map((k) => <Typography key={k} variant="caption" sx={{ width: 90 }}>{t(k)}</Typography>)}
        </Stack>
        {order.map((n) => (
          <Box key={n} draggable onDragStart={() => setDrag(n)} onDragOver={(e) => e.preventDefault()} onDrop={() => {
            if (!drag || drag === n) return;
            const next = order.filter((x) => x !== drag);
            next.splice(next.indexOf(n), 0, drag);
            void saveSettings({ adapterOrder: next });
          }} data-testid={"adapter-" + n} sx={{ display: "flex", alignItems: "center", gap: 1, cursor: "grab", py: 0.5 }}>
            <Typography sx={{ width: 180 }}>⋮⋮ {n}</Typography>
            <Box sx={{ width: 90 }}><Radio size="small" checked={net.defaultInterface === n} onChange={() => change({ defaultInterface: n })} /></Box>
            {(["multiInternet", "backup", "loadBalance"] as Pool[]).map((p) => (
              <Box key={p} sx={{ width: 90 }}><Checkbox size="small" checked={net[p].value.includes(n)} onChange={() => togglePool(p, n)} /></Box>
            ))}
            <Box sx={{ width: 90 }}><Checkbox size="small" checked={net.metered.includes(n)} onChange={() => change({ metered: net.metered.includes(n) ? net.metered.filter((x) => x !== n) : [...net.metered, n] })} /></Box>
            <TextField size="small" sx={{ width: 90 }} value={String(weights[n] ?? "")} onChange={(e) => void saveSettings({ loadBalanceWeights: { ...weights, [n]: Number(e.target.value.replace(/[^0-9]/g, "") || 0) } })} />
            <Box sx={{ flex: 1, minWidth: 120 }}>
              <Lines lines={[{ key: n, name: n, data: gaps(monitors[n]?.interface?.ping?.points ?? monitors[n]?.latency?.series?.[0]?.points) }]} height={60} />
            </Box>
            <Typography variant="body2">{msText(monitors[n]?.interface?.ping?.now ?? "–")}</Typography>
          </Box>
        ))}
        {!order.length && <Chip label={t("common.empty")} />}
      </Panel>
      <Panel title={t("multi.routes")}>
        <Stack direction="row" spacing={2} sx={{ alignItems: "center" }}>
          {(["tcpRoutes", "udpRoutes"] as const).map((k) => (
            <Stack key={k} direction="row" spacing={1} sx={{ alignItems: "center" }}>
              <Typography variant="body2">{t("multi." + k)}</Typography>
              <Select size="small" value={net[k].value} onChange={(e) => change({ [k]: { value: Number(e.target.value), userChosen: true } } as any)}>
                {[1, 2, 3, 4].map((v) => <MenuItem key={v} value={v}>{digits(String(v))}</MenuItem>)}
              </Select>
            </Stack>
          ))}
        </Stack>
      </Panel>
    </Page>
  );
}
