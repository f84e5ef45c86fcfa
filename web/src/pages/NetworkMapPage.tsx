// The network map: the world with the server locations and a grid of
// their latencies, from the stores only.
import { Box, Stack, Typography } from "@mui/material";
import { Suspense, useMemo } from "react";
import { lazyPage } from "../ui/PageBoundary";
import { digits, language, msText, t } from "../i18n";
import { localText } from "../logic/catalogue";
import { main } from "../stores/main";
import { shownEntryRtts } from "../stores/probes";
import { useStore } from "../stores/store";
import { useDark } from "../ui/theme";
import { Page, Panel } from "../ui/kit";
import type { MapPoint } from "../ui/WorldMap";

const WorldMap = lazyPage(() => import("../ui/WorldMap"));

// A location's best entry latency over every interface.
export function locationPoints(nodes: Record<string, any>, rtts: Record<string, number>): MapPoint[] {
  const best = new Map<string, MapPoint>();
  for (const n of Object.values(nodes)) {
    const lat = Number(n?.latitude ?? n?.lat);
    const lon = Number(n?.longitude ?? n?.lon ?? n?.lng);
    if (!Number.isFinite(lat) || !Number.isFinite(lon)) continue;
    const name = String(localText(n.city, language() === "fa") ?? n.name ?? n.id);
    let ms: number | null = null;
    for (const [k, v] of Object.entries(rtts)) if (k.split("|")[1] === String(n.id) && (ms === null || v < ms)) ms = v;
    const cur = best.get(name);
    if (!cur || (ms !== null && (cur.latency === null || ms < cur.latency))) best.set(name, { name, lat, lon, latency: ms === null ? null : Math.round(ms) });
  }
  return [...best.values()].sort((a, b) => a.name.localeCompare(b.name));
}

export default function NetworkMapPage() {
  const nodes = useStore(main, (s) => s.nodes);
  const kept = useStore(main, (s) => s.entryRtts);
  const seen = useStore(main, (s) => s.entrySeen);
  const rtts = useMemo(() => shownEntryRtts(kept, seen), [kept, seen]);
  const dark = useDark();
  const points = useMemo(() => locationPoints(nodes, rtts), [nodes, rtts]);
  return (
    <Page id="network-map" title={t("nav.map")}>
      <Panel>
        <Suspense fallback={<Box sx={{ height: 420 }} />}>
          <WorldMap points={points} dark={dark} />
        </Suspense>
      </Panel>
      <Box data-testid="latency-grid" sx={{ display: "grid", gridTemplateColumns: "repeat(auto-fill, minmax(160px, 1fr))", gap: 1 }}>
        {points.map((p) => (
          <Panel key={p.name}>
            <Stack>
              <Typography variant="body2">{p.name}</Typography>
              <Typography variant="h6">{p.latency === null ? "—" : msText(p.latency)}</Typography>
            </Stack>
          </Panel>
        ))}
      </Box>
    </Page>
  );
}
