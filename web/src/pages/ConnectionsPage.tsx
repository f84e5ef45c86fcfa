// Live connections by title and profile, refused ones apart; one
// connection's details, chart and log; ending a title's or profile's.
import { Box, Button, Chip, Dialog, DialogContent, DialogTitle, Stack, Typography } from "@mui/material";
import { useEffect, useState } from "react";
import { call } from "../runtime/bridge";
import { digits, known, msText, t } from "../i18n";
import { main } from "../stores/main";
import { useStore } from "../stores/store";
import { monitor } from "../stores/windowMonitor";
import { DataTable, Page, Panel, list, speed } from "../ui/kit";
import { act } from "../ui/notify";
import { LatencyLines } from "../ui/charts";
import { recName, routeHops, titleName } from "../ui/DefaultLayout";

// A line of a connection's, profile's or title's log ({at, level, text}):
// its message.
export function logLineText(l: any): string {
  return String(l?.text ?? "");
}

// A connection's mode and its legs ({mode, legs: [{route, backup}]}): each
// leg's internet, its hops and its latency.
function Legs({ details }: { details: any }) {
  const nodes = useStore(main, (x) => x.nodes);
  if (!details) return null;
  const mode = String(details.mode ?? "");
  return (
    <Box data-testid="connection-legs" sx={{ mb: 1 }}>
      {mode && <Typography variant="body2">{known("connections.mode." + mode) ? t("connections.mode." + mode) : mode}</Typography>}
      {list(details.legs).map((l: any, i: number) => {
        const r = l?.route ?? {};
        return (
          <Stack key={i} direction="row" spacing={1} sx={{ alignItems: "center" }} data-testid="connection-leg">
            <Chip size="small" label={String(r.iface ?? "")} />
            <Typography variant="body2">{String(r.network ?? "").toUpperCase()}</Typography>
            <Typography variant="body2" sx={{ flex: 1 }}>{routeHops(r, nodes)}</Typography>
            <Typography variant="body2">{r.latency ? msText(r.latency) : t("title.notMeasured")}</Typography>
            {l?.backup === true && <Chip size="small" label={t("connections.backup")} />}
          </Stack>
        );
      })}
    </Box>
  );
}

export function ConnectionDetails({ id, onClose }: { id: string | null; onClose: () => void }) {
  const [details, setDetails] = useState<any>(null);
  const [chart, setChart] = useState<any>(null);
  const [log, setLog] = useState<any[]>([]);
  useEffect(() => {
    if (!id) return;
    call("GetConnectionDetails", id).then(setDetails, () => {});
    call("GetConnectionChart", id, "1m").then(setChart, () => {});
    call("GetConnectionLog", id).then((l) => setLog(list(l)), () => {});
  }, [id]);
  return (
    <Dialog open={!!id} onClose={onClose} fullWidth maxWidth="md">
      <DialogTitle>{t("connections.details")}</DialogTitle>
      <DialogContent data-testid="connection-details">
        <Legs details={details} />
        <LatencyLines chart={chart?.latency ?? chart} testid="connection-chart" height={180} />
        {log.slice(-50).map((l: any, i) => <Typography key={i} variant="caption" component="div">{digits(logLineText(l))}</Typography>)}
      </DialogContent>
    </Dialog>
  );
}

export const connectionColumns = (titles: Record<string, any>) => [
  { key: "host", label: t("connections.host"), value: (c: any) => c.host || `${c.destination_ip}:${c.destination_port}` },
  { key: "network", label: t("connections.network") },
  { key: "title", label: t("connections.title"), value: (c: any) => (c.title_id ? titleName(titles[c.title_id] ?? { id: c.title_id }) : "") },
  { key: "latency", label: t("connections.latency"), value: (c: any) => msText(Math.round(c.avg_latency ?? 0)) },
  { key: "down", label: "↓", value: (c: any) => speed(c.download_speed) },
  { key: "up", label: "↑", value: (c: any) => speed(c.upload_speed) },
];

export default function ConnectionsPage() {
  const m = useStore(monitor, (x) => x);
  const s = useStore(main, (x) => x);
  const [open, setOpen] = useState<string | null>(null);
  const groups = new Map<string, Map<string, any[]>>();
  for (const c of m.carried) {
    const tk = String(c.title_id ?? "");
    const pk = String(c.profile_id ?? "");
    if (!groups.has(tk)) groups.set(tk, new Map());
    const g = groups.get(tk)!;
    g.set(pk, [...(g.get(pk) ?? []), c]);
  }
  const cols = connectionColumns(s.titles);
  return (
    <Page id="connections" title={t("nav.connections")}>
      {[...groups.entries()].map(([tid, profiles]) => (
        <Panel key={tid} title={tid ? titleName(s.titles[tid] ?? { id: tid }) : t("connections.other")} testid={"group-" + (tid || "other")}>
          {tid && <Button size="small" color="warning" onClick={() => void act("DisconnectTitle", tid)}>{t("connections.endTitle")}</Button>}
          {[...profiles.entries()].map(([pid, conns]) => (
            <Box key={pid} sx={{ mt: 1 }}>
              <Stack direction="row" spacing={1} sx={{ alignItems: "center" }}>
                <Typography variant="subtitle2" sx={{ flex: 1 }}>{recName(s.profiles[pid], pid)}</Typography>
                {pid && <Button size="small" onClick={() => void act("DisconnectProfile", pid)}>{t("connections.endProfile")}</Button>}
              </Stack>
              <DataTable rows={conns} columns={cols} onRow={(c) => setOpen(String(c.id))} />
            </Box>
          ))}
        </Panel>
      ))}
      {!groups.size && <Typography color="text.secondary" data-testid="no-connections">{t("connections.none")}</Typography>}
      <Panel title={t("connections.refused")} testid="refused">
        <DataTable rows={m.refused} columns={cols} />
      </Panel>
      <ConnectionDetails id={open} onClose={() => setOpen(null)} />
    </Page>
  );
}
