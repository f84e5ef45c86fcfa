// The presence shown in the chat program: the current game and its times.
type Rec = Record<string, any>;

export const GAME_PACKETS = 8;
export const GAME_END_MS = 60_000;

export interface Game {
  titleId: string;
  busiest: Rec;
  connections: number;
  speed: number;
}

// The title whose game connections move the most (ties: more connections).
export function busiestGame(connections: Rec[], profiles: Record<string, Rec>): Game | null {
  const games = new Map<string, Game>();
  for (const c of connections ?? []) {
    const p = profiles[String(c?.profile_id)];
    if (!p || !(Number(p.flags ?? 0) & GAME_PACKETS) || !c.title_id || !c.node_id) continue;
    const speed = Number(c.download_speed ?? 0) + Number(c.upload_speed ?? 0);
    const g = games.get(String(c.title_id)) ?? { titleId: String(c.title_id), busiest: c, connections: 0, speed: 0 };
    g.connections++;
    g.speed += speed;
    const bs = Number(g.busiest.download_speed ?? 0) + Number(g.busiest.upload_speed ?? 0);
    if (speed > bs) g.busiest = c;
    games.set(g.titleId, g);
  }
  let best: Game | null = null;
  for (const g of games.values()) if (!best || g.speed > best.speed || (g.speed === best.speed && g.connections > best.connections)) best = g;
  return best;
}

// The current game keeps its start while current and ends a minute after
// it was last seen.
export class CurrentGame {
  private game: { titleId: string; startMs: number; seenMs: number; busiest: Rec } | null = null;
  update(found: Game | null, now: number) {
    if (found) {
      if (this.game?.titleId === found.titleId) {
        this.game.seenMs = now;
        this.game.busiest = found.busiest;
      } else {
        this.game = { titleId: found.titleId, startMs: now, seenMs: now, busiest: found.busiest };
      }
    } else if (this.game && now - this.game.seenMs >= GAME_END_MS) {
      this.game = null;
    }
    return this.game;
  }
}

export interface Presence {
  details: string;
  state: string;
  gameIconUrl: string;
  gameName: string;
  startMs: number;
  buttonLabel: string;
  serverButtonLabel: string;
}

export interface PresenceInput {
  enabled: boolean;
  linkUp: boolean;
  game: { titleId: string; startMs: number; busiest: Rec } | null;
  titles: Record<string, Rec>;
  nodes: Record<string, Rec>;
  name: (t: Rec) => string;
  // The node names its city per language; the caller picks the window's.
  city: (n: Rec) => string;
  texts: { ready: string; button: string; server: string };
}

export function presenceOf(i: PresenceInput): Presence | null {
  if (!i.enabled || !i.linkUp) return null;
  if (!i.game) return { details: i.texts.ready, state: "", gameIconUrl: "", gameName: "", startMs: 0, buttonLabel: i.texts.button, serverButtonLabel: i.texts.server };
  const title = i.titles[i.game.titleId] ?? { id: i.game.titleId };
  const c = i.game.busiest;
  const node = i.nodes[String(c?.node_id)];
  const city = node ? i.city(node) : "";
  const ms = Number(c?.avg_latency ?? 0);
  const state = [city, ms > 0 ? `${Math.round(ms)} ms` : ""].filter(Boolean).join(" · ");
  return {
    details: i.name(title),
    state,
    gameIconUrl: String(title.icon ?? title.icon_url ?? ""),
    gameName: i.name(title),
    startMs: i.game.startMs,
    buttonLabel: i.texts.button,
    serverButtonLabel: i.texts.server,
  };
}
