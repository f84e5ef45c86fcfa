// The overview's get-started suggestions.
export interface DetectedTitle {
  title_id: string | number;
  program?: string;
}

type Rec = Record<string, any>;

// Every name a title carries, in any language.
export function titleNames(t: Rec): string[] {
  const out: string[] = [];
  for (const k of ["name", "name_fa", "name_en", "localized_name"]) if (typeof t?.[k] === "string") out.push(t[k]);
  if (t?.name && typeof t.name === "object") for (const v of Object.values(t.name)) if (typeof v === "string") out.push(v);
  if (t?.names && typeof t.names === "object") for (const v of Object.values(t.names)) if (typeof v === "string") out.push(v);
  return out;
}

export function isDiscord(t: Rec): boolean {
  return titleNames(t).some((n) => n.trim().toLowerCase() === "discord");
}

export const SHOWN = 3;
export const MORE = 10;

// Detected titles in the catalogue, not active and with profiles, in the
// detected order; Discord further down is moved into the first three.
export function suggestTitles(
  detected: DetectedTitle[],
  titles: Record<string, Rec>,
  titleStates: Record<string, Rec>,
  profiles: Record<string, Rec>,
): string[] {
  const withProfiles = new Set(Object.values(profiles).map((p) => String(p?.title_id ?? p?.titleId)));
  const out: string[] = [];
  for (const d of detected ?? []) {
    const id = String(d?.title_id);
    if (out.includes(id) || !titles[id] || titleStates[id]?.active === true || !withProfiles.has(id)) continue;
    out.push(id);
  }
  const at = out.findIndex((id) => isDiscord(titles[id]));
  if (at >= SHOWN) {
    const [id] = out.splice(at, 1);
    out.splice(SHOWN - 1, 0, id);
  }
  return out;
}

// Without detected titles: the recently visited ones, then the popular.
export function fallbackTitles(titles: Record<string, Rec>, titleStates: Record<string, Rec>): string[] {
  const visited = (id: string) => Number(titleStates[id]?.visited_at ?? 0);
  const recent = Object.keys(titles)
    .filter((id) => visited(id) > 0)
    .sort((a, b) => visited(b) - visited(a));
  const popular = Object.keys(titles)
    .filter((id) => !recent.includes(id))
    .sort((a, b) => Number(titles[b]?.popularity ?? 0) - Number(titles[a]?.popularity ?? 0));
  return [...recent, ...popular].slice(0, MORE);
}
