// The jump list's front-end side: labels, icons and titles sent a second
// after any change, and the pending target taken once the application is
// ready.
import { call } from "./runtime/bridge";
import { t } from "./i18n";

export const JUMP_DELAY_MS = 1000;
export const ICON_SIZE = 48;

// Icon font glyph paths (24-unit boxes).
const GLYPHS: Record<string, string> = {
  speedometer:
    "M12 16a3 3 0 0 1-3-3c0-1.12.61-2.1 1.5-2.61l9.71-5.62-5.53 9.58c-.5.98-1.51 1.65-2.68 1.65M12 3c1.81 0 3.5.5 4.97 1.32l-2.1 1.21C14 5.19 13 5 12 5a8 8 0 0 0-8 8c0 2.21.89 4.21 2.34 5.65h.01c.39.39.39 1.02 0 1.41-.39.39-1.03.39-1.42.01A9.97 9.97 0 0 1 2 13 10 10 0 0 1 12 3m10 10c0 2.76-1.12 5.26-2.93 7.07-.39.38-1.02.38-1.41-.01a.996.996 0 0 1 0-1.41A7.95 7.95 0 0 0 20 13c0-1-.19-2-.54-2.9L20.67 8C21.5 9.5 22 11.18 22 13Z",
  cog:
    "M12 15.5A3.5 3.5 0 0 1 8.5 12 3.5 3.5 0 0 1 12 8.5a3.5 3.5 0 0 1 3.5 3.5 3.5 3.5 0 0 1-3.5 3.5m7.43-2.53c.04-.32.07-.64.07-.97s-.03-.66-.07-1l2.11-1.63c.19-.15.24-.42.12-.64l-2-3.46c-.12-.22-.39-.31-.61-.22l-2.49 1c-.52-.39-1.06-.73-1.69-.98l-.37-2.65A.506.506 0 0 0 14 2h-4c-.25 0-.46.18-.5.42l-.37 2.65c-.63.25-1.17.59-1.69.98l-2.49-1c-.22-.09-.49 0-.61.22l-2 3.46c-.13.22-.07.49.12.64L4.57 11c-.04.34-.07.67-.07 1s.03.65.07.97l-2.11 1.66c-.19.15-.25.42-.12.64l2 3.46c.12.22.39.3.61.22l2.49-1.01c.52.4 1.06.74 1.69.99l.37 2.65c.04.24.25.42.5.42h4c.25 0 .46-.18.5-.42l.37-2.65c.63-.26 1.17-.59 1.69-.99l2.49 1.01c.22.08.49 0 .61-.22l2-3.46c.12-.22.07-.49-.12-.64l-2.11-1.66Z",
};

const iconCache = new Map<string, string>();

export function drawIcon(name: string, color: string): string {
  const key = name + "|" + color;
  const hit = iconCache.get(key);
  if (hit !== undefined) return hit;
  let url = "";
  try {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = ICON_SIZE;
    const ctx = canvas.getContext("2d");
    if (ctx && typeof Path2D !== "undefined") {
      ctx.scale(ICON_SIZE / 24, ICON_SIZE / 24);
      ctx.fillStyle = color;
      ctx.fill(new Path2D(GLYPHS[name]));
      url = canvas.toDataURL("image/png");
    }
  } catch {
    url = "";
  }
  iconCache.set(key, url);
  return url;
}

// The program's names for the texts (the first category's, the entries'
// and the ping entry's with "{0}" where the milliseconds go, or without a
// figure).
export interface JumpLabels {
  general: string;
  overview: string;
  settings: string;
  favorites: string;
  recent: string;
  internetPing: string;
  internetPingNone: string;
}

export function jumpLabels(): JumpLabels {
  return {
    general: t("jump.general"),
    overview: t("jump.overview"),
    settings: t("jump.settings"),
    favorites: t("jump.favourites"),
    recent: t("jump.recent"),
    internetPing: t("jump.ping"),
    internetPingNone: t("jump.pingNone"),
  };
}

export interface JumpInputs {
  labels: JumpLabels;
  color: string;
  favourites: { id: string; name: string; icon?: string }[];
  recent: { id: string; name: string; icon?: string }[];
}

export function jumpListPayload(i: JumpInputs) {
  const fav = new Set(i.favourites.map((t) => t.id));
  const title = (t: { id: string; name: string; icon?: string }) => ({ id: t.id, name: t.name, iconUrl: t.icon ?? "" });
  return {
    labels: i.labels,
    pingIcon: drawIcon("speedometer", i.color),
    settingsIcon: drawIcon("cog", i.color),
    favorites: i.favourites.map(title),
    recent: i.recent.filter((t) => !fav.has(t.id)).slice(0, 3).map(title),
  };
}

let timer: ReturnType<typeof setTimeout> | null = null;
let lastSent = "";
export function scheduleJumpList(i: JumpInputs) {
  const payload = jumpListPayload(i);
  const text = JSON.stringify(payload);
  if (text === lastSent) return;
  if (timer) clearTimeout(timer);
  timer = setTimeout(() => {
    timer = null;
    lastSent = text;
    void call("SetJumpList", payload).catch((e) => console.warn("jump list:", e));
  }, JUMP_DELAY_MS);
}

export function routeOfJump(target: string): string | null {
  if (target === "overview") return "/overview";
  if (target === "ping") return "/internet";
  if (target === "settings") return "/settings";
  if (target.startsWith("title:") && target.length > 6) return "/titles/" + encodeURIComponent(target.slice(6));
  return null;
}

// Takes the pending target only once the application is ready.
export async function takeJumpTarget(ready: boolean, navigate: (r: string) => void): Promise<string | null> {
  if (!ready) return null;
  let target: unknown;
  try {
    target = await call("TakeJumpListRoute");
  } catch {
    return null;
  }
  const route = typeof target === "string" ? routeOfJump(target) : null;
  if (route) navigate(route);
  return route;
}
