// The admin tools window's pages (English only).
import { Box, Button, Chip, MenuItem, Select, Stack, TextField, Typography } from "@mui/material";
import { useEffect, useMemo, useRef, useState } from "react";
import { call } from "../runtime/bridge";
import { main, upsert } from "../stores/main";
import { useStore } from "../stores/store";
import { monitor } from "../stores/windowMonitor";
import { routeRows } from "../stores/monitor";
import { DataTable, Page, Panel, list, speed, useEvent, useVisible } from "../ui/kit";
import { act } from "../ui/notify";
import { ConnectionDetails, logLineText } from "./ConnectionsPage";
import { randomId } from "../logic/bandwidth";
import { localText } from "../logic/catalogue";

// Names as the service gives them (per language) in this English window.
const en = (r: any, fallback: unknown = "") => String(localText(r?.name, false) ?? fallback ?? "");

function useCatalogue(...what: ("GetTitles" | "GetProfiles" | "GetNodes")[]) {
  useEffect(() => {
    for (const m of what) call(m).then((d) => upsert(m === "GetTitles" ? "titles" : m === "GetProfiles" ? "profiles" : "nodes", d), () => {});
  }, []);
}

function Search({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  return <TextField size="small" placeholder="Search" value={value} onChange={(e) => onChange(e.target.value)} slotProps={{ htmlInput: { "data-testid": "admin-search" } }} />;
}

// What a search or filter that hides every row says, in place of the
// table's "nothing here yet".
const NO_MATCH = "Nothing found";

const matches = (r: unknown, q: string) => !q.trim() || JSON.stringify(r).toLowerCase().includes(q.trim().toLowerCase());

function ProfilePick({ value, onChange, titles }: { value: string; onChange: (v: string) => void; titles?: boolean }) {
  const s = useStore(main, (x) => x);
  const opts = titles ? Object.values(s.titles) : Object.values(s.profiles);
  return (
    <Select size="small" displayEmpty value={value} onChange={(e) => onChange(String(e.target.value))} sx={{ minWidth: 200 }}>
      <MenuItem value="">{titles ? "Title…" : "Profile…"}</MenuItem>
      {opts.map((o: any) => <MenuItem key={o.id} value={String(o.id)}>{en(o, o.id)}</MenuItem>)}
    </Select>
  );
}

export function AdminConnections() {
  useCatalogue("GetTitles", "GetProfiles", "GetNodes");
  const conns = useStore(monitor, (m) => m.connections);
  const s = useStore(main, (x) => x);
  const [open, setOpen] = useState<string | null>(null);
  return (
    <Page id="admin-connections" title="Connections">
      <DataTable testid="admin-table" rows={conns} onRow={(c) => setOpen(String(c.id))} columns={[
        { key: "host", label: "Host", value: (c: any) => c.host || `${c.destination_ip}:${c.destination_port}` },
        { key: "process", label: "Process" },
        { key: "title", label: "Title", value: (c: any) => en(s.titles[c.title_id], c.title_id) },
        { key: "profile", label: "Profile", value: (c: any) => en(s.profiles[c.profile_id], c.profile_id) },
        { key: "node", label: "Node", value: (c: any) => String(s.nodes[c.node_id]?.name ?? c.node_id ?? "") },
        { key: "avg_latency", label: "Latency" },
        { key: "down", label: "Down", value: (c: any) => speed(c.download_speed) },
      ]} />
      <ConnectionDetails id={open} onClose={() => setOpen(null)} />
    </Page>
  );
}

export function AdminDead() {
  const [rows, setRows] = useState<any[]>([]);
  const load = () => call("GetDeadServers").then((d: any) => setRows([...list(d?.servers).map((x: any) => ({ ...x, kind: "server" })), ...list(d?.entries).map((x: any) => ({ ...x, kind: "entry" })), ...(Array.isArray(d) ? d : [])]), () => {});
  useEffect(() => {
    void load();
  }, []);
  return (
    <Page id="admin-dead" title="Dead servers and entries" actions={<Button onClick={() => void load()}>Refresh</Button>}>
      <DataTable testid="admin-table" rows={rows} columns={[
        { key: "kind", label: "Kind" },
        { key: "key", label: "Key", value: (r: any) => String(r.key ?? r.address ?? r.id ?? "") },
        { key: "reason", label: "Reason" },
        { key: "clear", label: "", value: (r: any) => <Button size="small" onClick={async () => (await act("ClearDeadServer", r.kind, String(r.key ?? r.address ?? r.id))) !== undefined && load()}>Clear</Button> },
      ]} />
    </Page>
  );
}

// A query belongs to the profile whose DNS rule decided it: the rule's tag
// is the profile's id.
export function AdminDns() {
  useCatalogue("GetProfiles");
  const profiles = useStore(main, (x) => x.profiles);
  const [rows, setRows] = useState<any[]>([]);
  const [q, setQ] = useState("");
  const [profile, setProfile] = useState("");
  // The id of the last query shown: the program answers those after it.
  const last = useRef(0);
  const load = () => call("GetDNSQueries", last.current).then((d) => {
    const l = list(d);
    if (l.length) last.current = Number((l[l.length - 1] as any).id) || last.current;
    setRows((r) => [...r, ...l].slice(-2000));
  }, () => {});
  useEffect(() => {
    void load();
  }, []);
  const shown = rows.filter((r) => (!profile || String(r.rule ?? "") === profile) && matches(r, q));
  return (
    <Page id="admin-dns" title="DNS queries" actions={<Button onClick={() => void load()}>More</Button>}>
      <Stack direction="row" spacing={1}><Search value={q} onChange={setQ} /><ProfilePick value={profile} onChange={setProfile} /></Stack>
      <DataTable testid="admin-table" rows={shown} empty={rows.length ? NO_MATCH : undefined} columns={[{ key: "name", label: "Domain" }, { key: "type", label: "Type" }, { key: "rule", label: "Profile", value: (r: any) => (profiles[r.rule] ? en(profiles[r.rule], r.rule) : String(r.rule ?? "")) }, { key: "answers", label: "Answers", value: (r: any) => list(r.answers).join(", ") }]} />
    </Page>
  );
}

// A draft's rule as the program takes it: the rule-set document as JSON
// text, one rule catching the program's path.
export function draftRule(program: string): string {
  const path = program.trim();
  return JSON.stringify({ version: 1, rules: path ? [{ process_path: [path] }] : [] });
}

// A preview's outcome: why the rule does not compile, else how many of the
// machine's connections it catches.
export function previewText(p: any): string {
  if (p?.error) return String(p.error);
  const rows = list(p?.rows);
  return `${rows.filter((r: any) => r?.verdict === "match").length} of ${rows.length} connections taken`;
}

export function AdminDrafter() {
  useCatalogue("GetTitles", "GetProfiles", "GetNodes");
  const profiles = useStore(main, (x) => x.profiles);
  const [drafts, setDrafts] = useState<any[]>([]);
  const [groups, setGroups] = useState<any[]>([]);
  const [name, setName] = useState("");
  const [program, setProgram] = useState("");
  const [preview, setPreview] = useState<any>(null);
  const [capturing, setCapturing] = useState(false);
  const [profile, setProfile] = useState("");
  const draftId = useRef(randomId());
  const load = () => call("GetProfileDrafts").then((d) => setDrafts(list(d)), () => {});
  useEffect(() => {
    void load();
    call("GetNodeGroups").then((g) => setGroups(list(g)), () => {});
  }, []);
  useEvent("service-started", () => void load());
  const rule = draftRule(program);
  // An override replaces the profile's rule, flags, route action, node
  // groups and order: all but the rule stay the published profile's.
  const override = () => {
    const p = profiles[profile] ?? {};
    return { profile_id: profile, rule, flags: Number(p.flags ?? 0), route_action: String(p.route_action ?? ""), node_group_ids: list(p.node_group_ids).map(String), order: Number(p.order ?? 0) };
  };
  return (
    <Page id="admin-drafter" title="Rule drafts">
      <Panel title="New draft">
        <Stack direction="row" spacing={1}>
          <TextField size="small" label="Name" value={name} onChange={(e) => setName(e.target.value)} slotProps={{ htmlInput: { "data-testid": "draft-name" } }} />
          <TextField size="small" label="Program path" value={program} onChange={(e) => setProgram(e.target.value)} slotProps={{ htmlInput: { "data-testid": "draft-program" } }} />
          <Button data-testid="draft-capture" onClick={async () => {
            const done = capturing ? await act("StopDraftCapture") : await act("StartDraftCapture", { id: draftId.current, rule, carry: "direct", node_group_id: "", node_id: "" });
            if (done !== undefined) setCapturing(!capturing);
          }}>{capturing ? "Stop capture" : "Capture"}</Button>
          <Button data-testid="draft-preview" onClick={() => act("PreviewDraftRule", rule).then(setPreview)}>Preview</Button>
          <Button data-testid="draft-save" variant="contained" disabled={!name.trim()} onClick={async () => {
            const paths = program.trim() ? [program.trim()] : [];
            const r = await act("SaveProfileDraft", { id: draftId.current, name: { en: name.trim() }, paths, rule });
            if (r !== undefined) setDrafts(list(r));
          }}>Save</Button>
        </Stack>
        {preview && <Typography variant="body2" data-testid="draft-preview-result">{previewText(preview)}</Typography>}
        <Typography variant="caption">{groups.length} node groups</Typography>
      </Panel>
      <DataTable testid="admin-table" rows={drafts} columns={[
        { key: "name", label: "Name", value: (d: any) => en(d, d.label || d.id) },
        { key: "updated_at", label: "Updated", value: (d: any) => (d.updated_at ? new Date(d.updated_at).toLocaleString() : "") },
        { key: "del", label: "", value: (d: any) => <Button size="small" color="error" onClick={async () => { const r = await act("DeleteProfileDraft", d.id); if (r !== undefined) setDrafts(list(r)); }}>Delete</Button> },
      ]} />
      <Panel title="Local profile override">
        <Stack direction="row" spacing={1}>
          <ProfilePick value={profile} onChange={setProfile} />
          <Button data-testid="draft-override" disabled={!profile} onClick={() => void act("SetProfileOverride", override())}>Override</Button>
          <Button disabled={!profile} onClick={() => void act("ClearProfileOverride", profile)}>Clear</Button>
        </Stack>
      </Panel>
    </Page>
  );
}

export function AdminInsights() {
  useCatalogue("GetTitles", "GetProfiles");
  const [title, setTitle] = useState("");
  const [profile, setProfile] = useState("");
  const [stats, setStats] = useState<any>(null);
  const [log, setLog] = useState<any[]>([]);
  useEffect(() => {
    if (profile) {
      call("GetProfileStats", profile).then(setStats, () => {});
      call("GetProfileLog", profile).then((l) => setLog(list(l)), () => {});
    } else if (title) {
      call("GetTitleStats", title).then(setStats, () => {});
      call("GetTitleLog", title).then((l) => setLog(list(l)), () => {});
    }
  }, [title, profile]);
  return (
    <Page id="admin-insights" title="Insights">
      <Stack direction="row" spacing={1}><ProfilePick titles value={title} onChange={setTitle} /><ProfilePick value={profile} onChange={setProfile} /></Stack>
      <Panel title="Statistics"><Typography component="pre" variant="body2" sx={{ whiteSpace: "pre-wrap" }} data-testid="stats">{stats ? JSON.stringify(stats, null, 1) : ""}</Typography></Panel>
      <Panel title="Log">{log.slice(-200).map((l: any, i) => <Typography key={i} variant="caption" component="div">{logLineText(l)}</Typography>)}</Panel>
    </Page>
  );
}

export function AdminLive() {
  useCatalogue("GetNodes");
  const routes = useStore(monitor, (m) => m.routes);
  const probes = useStore(monitor, (m) => m.probes);
  const nodes = useStore(main, (s) => s.nodes);
  return (
    <Page id="admin-live" title="Live routes and probes">
      {Object.values(nodes).map((n: any) => {
        const own = routeRows(routes).filter((r: any) => String(r.node_id) === String(n.id));
        return (
          <Panel key={n.id} title={String(n.name ?? n.id)}>
            {own.map((r: any) => (
              <Typography key={r.route_tag} variant="body2">{`${r.route_tag} · ${Math.round(r.avg_latency ?? 0)} ms · ${(probes[r.route_tag] ?? []).length} probes`}</Typography>
            ))}
          </Panel>
        );
      })}
      <DataTable testid="admin-table" rows={Object.entries(probes).map(([tag, l]) => ({ id: tag, tag, probes: l.length }))} columns={[{ key: "tag", label: "Route tag" }, { key: "probes", label: "Probes" }]} />
    </Page>
  );
}

// One entry of the program's log: its time, level name and message.
export function logLine(l: any): string {
  return [l?.time, l?.type, l?.payload].map((x) => String(x ?? "")).join(" ").trim();
}

export function AdminLogs() {
  const logs = useStore(monitor, (m) => m.logs);
  const [q, setQ] = useState("");
  const shown = useMemo(() => logs.filter((l) => matches(l, q)).slice(-500), [logs, q]);
  return (
    <Page id="admin-logs" title="Log">
      <Search value={q} onChange={setQ} />
      <Box data-testid="admin-table" sx={{ fontFamily: "monospace", fontSize: 12 }}>
        {shown.map((l: any, i) => <div key={i}>{logLine(l)}</div>)}
        {!shown.length && logs.length > 0 && <Typography color="text.secondary" variant="body2">{NO_MATCH}</Typography>}
      </Box>
    </Page>
  );
}

export function AdminPathPings() {
  const [rows, setRows] = useState<any[]>([]);
  const load = (refresh: boolean) => call("ListPathPings", refresh).then((d) => setRows(list(d)), () => {});
  useEffect(() => {
    void load(false);
  }, []);
  return (
    <Page id="admin-path-pings" title="Path pings" actions={<Button onClick={() => void load(true)}>Refresh</Button>}>
      <DataTable testid="admin-table" rows={rows} columns={[
        { key: "kind", label: "Kind" },
        { key: "from", label: "From", value: (r: any) => String(r.from_id ?? r.from ?? "") },
        { key: "to", label: "To", value: (r: any) => String(r.to_id ?? r.to ?? "") },
        { key: "latency", label: "Latency" },
        { key: "probe", label: "", value: (r: any) => <Button size="small" onClick={() => void act("ProbePath", r.kind, String(r.from_id ?? r.from), String(r.to_id ?? r.to)).then(() => load(false))}>Probe</Button> },
      ]} />
    </Page>
  );
}

// A relay's stored routes, one row per candidate path (the program's probe
// takes the paths themselves).
export function relayPaths(own: [string, any][]): any[] {
  return own.flatMap(([key, r]) =>
    list(r?.routes).map((p: any, i: number) => ({
      id: key + "#" + i,
      key,
      path: list(p?.hops).map((h: any) => String(h?.ip ?? "")).filter(Boolean).join(" → ") || String(r?.addr ?? ""),
      latency: p?.avg_latency,
      loss: p?.packet_loss,
      score: p?.score,
      route: p,
    })),
  );
}

export function AdminRelays() {
  useCatalogue("GetNodes");
  const nodes = useStore(main, (s) => s.nodes);
  const routes = useStore(main, (s) => s.relayRoutes);
  useEffect(() => {
    call("GetRoutes").then((d) => main.set((x) => ({ relayRoutes: { ...x.relayRoutes, ...(d && typeof d === "object" ? d : {}) } })), () => {});
  }, []);
  return (
    <Page id="admin-relays" title="Relays">
      {Object.values(nodes).map((n: any) => {
        const own = Object.entries(routes).filter(([k, r]: [string, any]) => k === String(n.id) || k.startsWith(n.id + "-") || r?.node_id === n.id || r?.relay_id === n.id);
        const paths = relayPaths(own);
        return (
          <Panel key={n.id} title={String(n.name ?? n.id)} testid={"relay-" + n.id}>
            <DataTable testid={"relay-paths-" + n.id} rows={paths} empty="No candidate routes" columns={[
              { key: "key", label: "Route" },
              { key: "path", label: "Path", value: (r: any) => <Box component="span" sx={{ wordBreak: "break-all" }}>{r.path}</Box> },
              { key: "latency", label: "Avg", value: (r: any) => (r.latency == null ? "—" : `${Math.round(Number(r.latency))} ms`) },
              { key: "loss", label: "Loss", value: (r: any) => (r.loss == null ? "—" : `${Number(r.loss)}%`) },
              { key: "score", label: "Score", value: (r: any) => (r.score == null ? "—" : String(r.score)) },
            ]} />
            <Stack direction="row" spacing={1} sx={{ mt: 1 }}>
              <Button size="small" data-testid={"probe-routes-" + n.id} disabled={!paths.length}
                onClick={() => void act("ProbeNodeRoutes", paths.map((p) => p.route), "")}>Probe routes</Button>
              <Button size="small" onClick={() => void act("ForceProbeRelay", String(n.id))}>Force relay probe</Button>
            </Stack>
          </Panel>
        );
      })}
      {!Object.keys(nodes).length && <Typography data-testid="admin-table">No relays</Typography>}
      {Object.keys(nodes).length > 0 && <Box data-testid="admin-table" />}
    </Page>
  );
}

export function AdminRoutes() {
  const routes = useStore(monitor, (m) => m.routes);
  return (
    <Page id="admin-routes" title="Routes">
      <DataTable testid="admin-table" rows={routeRows(routes).map((r) => ({ id: r.route_tag, ...r }))} columns={[
        { key: "route_tag", label: "Tag" }, { key: "address", label: "Address" }, { key: "city", label: "City" }, { key: "status", label: "Status" },
        { key: "avg_latency", label: "Avg" }, { key: "packet_loss", label: "Loss" }, { key: "score", label: "Score" }, { key: "connections", label: "Conns" },
      ]} />
    </Page>
  );
}

const TRAFFIC_WATCHER = "all-" + randomId();

export function AdminTraffic() {
  useCatalogue("GetTitles", "GetProfiles");
  const [rows, setRows] = useState<any[]>([]);
  const [q, setQ] = useState("");
  const visible = useVisible();
  const [service, setService] = useState(0);
  useEffect(() => {
    if (!visible) return;
    call("SetAllTrafficWatch", TRAFFIC_WATCHER, true).then((d: any) => d && setRows(list(d?.connections ?? d)), () => {});
    return () => void call("SetAllTrafficWatch", TRAFFIC_WATCHER, false).catch(() => {});
  }, [visible, service]);
  useEvent("all-traffic", (d) => setRows(list(d?.connections ?? d, "remote_ip", "process")));
  useEvent("service-stopped", () => setRows([]));
  useEvent("service-started", () => setService((n) => n + 1));
  const s = useStore(main, (x) => x);
  return (
    <Page id="admin-traffic" title="Traffic">
      <Search value={q} onChange={setQ} />
      <DataTable testid="admin-table" rows={rows.filter((r) => matches(r, q))} empty={rows.length ? NO_MATCH : undefined} columns={[
        { key: "process", label: "Process", value: (r: any) => String(r.name || r.process || "") },
        { key: "host", label: "Host", value: (r: any) => r.host || `${r.remote_ip}:${r.remote_port}` },
        { key: "country_code", label: "Country" },
        { key: "title", label: "Title", value: (r: any) => en(s.titles[r.title_id]) },
        { key: "profile", label: "Profile", value: (r: any) => en(s.profiles[r.profile_id]) },
        { key: "down", label: "Down", value: (r: any) => speed(r.download_speed) },
        { key: "up", label: "Up", value: (r: any) => speed(r.upload_speed) },
        { key: "routed", label: "Routed", value: (r: any) => (r.routed ? <Chip size="small" label="routed" /> : "") },
      ]} />
    </Page>
  );
}

