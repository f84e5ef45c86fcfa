// The game being carried now, in words: its title, ping and relay city.
import { busiestGame } from "./presence";
import { answersNothing } from "./traffic";

type Rec = Record<string, any>;

export interface Playing {
  titleId: string;
  ping: number; // ms, 0 when not measured yet
  nodeId: string;
  silent: boolean; // the relay answers nothing: no ping to show
}

// Among the carried connections (of one profile when given), the busiest
// game's busiest connection.
export function playingNow(connections: Rec[], profiles: Record<string, Rec>, profileId?: string): Playing | null {
  const mine = profileId ? (connections ?? []).filter((c) => String(c?.profile_id) === profileId) : connections;
  const g = busiestGame(mine, profiles);
  if (!g) return null;
  const ms = Number(g.busiest.avg_latency ?? g.busiest.latency ?? 0);
  const silent = answersNothing(g.busiest);
  return { titleId: g.titleId, ping: ms > 0 && !silent ? Math.round(ms) : 0, nodeId: String(g.busiest.node_id), silent };
}
