// The titles page's catalogue: categories, filters, sections and the
// alphabet rail.
type Rec = Record<string, any>;

export interface Category {
  id: string | number;
  slug: string;
  order?: number;
  name?: string;
  [k: string]: unknown;
}

function updatedAt(t: Rec): number {
  const v = t?.updated_at;
  if (typeof v === "number") return v;
  const p = typeof v === "string" ? Date.parse(v) : NaN;
  return Number.isFinite(p) ? p : 0;
}

// Ids compare as numbers when both are numbers, else as texts.
export function compareIds(a: unknown, b: unknown): number {
  const na = Number(a);
  const nb = Number(b);
  if (String(a) !== "" && String(b) !== "" && Number.isFinite(na) && Number.isFinite(nb)) return na - nb;
  return String(a) < String(b) ? -1 : String(a) > String(b) ? 1 : 0;
}

function categoriesOf(t: Rec): Category[] {
  return (Array.isArray(t?.categories) ? t.categories : []).filter(
    (c: any) => c && c.id !== undefined && c.id !== null && c.id !== "" && typeof c.slug === "string" && c.slug !== "",
  );
}

// Per category id the copy of the most recently updated title (equal times:
// the greater title id), sorted by order, slug, id.
export function gatherCategories(titles: Rec[]): Category[] {
  const best = new Map<string, { cat: Category; from: Rec }>();
  for (const t of titles) {
    for (const c of categoriesOf(t)) {
      const key = String(c.id);
      const cur = best.get(key);
      const newer = !cur || updatedAt(t) > updatedAt(cur.from) || (updatedAt(t) === updatedAt(cur.from) && compareIds(t.id, cur.from.id) > 0);
      if (newer) best.set(key, { cat: c, from: t });
    }
  }
  return [...best.values()]
    .map((b) => b.cat)
    .sort((a, b) => Number(a.order ?? 0) - Number(b.order ?? 0) || (a.slug < b.slug ? -1 : a.slug > b.slug ? 1 : 0) || compareIds(a.id, b.id));
}

export const ALL = "all";
export const NONE = "uncategorised";

export function filters(titles: Rec[], cats: Category[]): string[] {
  const out = [ALL, ...cats.map((c) => c.slug)];
  if (cats.length > 0 && titles.some((t) => categoriesOf(t).length === 0)) out.push(NONE);
  return out;
}

export function matchesFilter(t: Rec, filter: string): boolean {
  if (filter === ALL) return true;
  if (filter === NONE) return categoriesOf(t).length === 0;
  return categoriesOf(t).some((c) => c.slug === filter);
}

// A text as the service gives it: plain, or one per language ("en", "fa").
export function localText(v: unknown, persian: boolean): string | undefined {
  if (typeof v === "string") return v;
  if (!v || typeof v !== "object" || Array.isArray(v)) return undefined;
  const m = v as Record<string, unknown>;
  const pick = (persian ? m.fa : undefined) ?? m.en ?? Object.values(m).find((x) => typeof x === "string");
  return typeof pick === "string" ? pick : undefined;
}

export function displayName(t: Rec, persian: boolean, englishNames: boolean): string {
  if (persian && !englishNames) {
    const fa = t?.name_fa ?? t?.localized_name ?? localText(t?.name, true);
    if (fa != null) return String(fa);
  }
  return String(localText(t?.name, false) ?? t?.id);
}

// Found on this machine first, then the rest, each by name.
export function orderSection(list: Rec[], found: Set<string>, name: (t: Rec) => string): Rec[] {
  const by = (a: Rec, b: Rec) => name(a).localeCompare(name(b));
  return [...list.filter((t) => found.has(String(t.id))).sort(by), ...list.filter((t) => !found.has(String(t.id))).sort(by)];
}

export interface Section {
  key: "favourites" | "games" | "other" | "results";
  titles: Rec[];
}

export interface View {
  filter: string;
  search: string;
  width: number;
  favourites: string[];
  found: Set<string>;
  name: (t: Rec) => string;
}

export function columns(v: View): boolean {
  return v.width >= 720 && v.search.trim() === "" && v.filter === ALL;
}

// A title is found by its name in any language: a gamer in the Persian
// window often types the game's English name.
function allNames(t: Rec): string[] {
  if (t.name && typeof t.name === "object") return Object.values(t.name).filter((n): n is string => typeof n === "string");
  return [String(t.name ?? "")];
}

export function sections(titles: Rec[], v: View): Section[] {
  const q = v.search.trim().toLowerCase();
  const list = titles.filter((t) => matchesFilter(t, v.filter) && (q === "" || [v.name(t), ...allNames(t)].some((n) => n.toLowerCase().includes(q))));
  if (!columns(v)) return [{ key: "results", titles: orderSection(list, v.found, v.name) }];
  const fav = new Set(v.favourites.map(String));
  const favs = list.filter((t) => fav.has(String(t.id)));
  const rest = list.filter((t) => !fav.has(String(t.id)));
  // A game is a title in the "game" category, as the program ranks titles.
  const isGame = (t: Rec) => categoriesOf(t).some((c) => c.slug === "game");
  return [
    { key: "favourites", titles: orderSection(favs, v.found, v.name) },
    { key: "games", titles: orderSection(rest.filter(isGame), v.found, v.name) },
    { key: "other", titles: orderSection(rest.filter((t) => !isGame(t)), v.found, v.name) },
  ];
}

export function initials(secs: Section[], name: (t: Rec) => string): string[] {
  const set = new Set<string>();
  for (const s of secs) for (const t of s.titles) {
    const c = name(t).trim().charAt(0).toUpperCase();
    if (c) set.add(c);
  }
  return [...set].sort();
}

export function showRail(secs: Section[], name: (t: Rec) => string): boolean {
  return initials(secs, name).length >= 4 && (secs[secs.length - 1]?.titles.length ?? 0) >= 12;
}

export const MAX_FAVOURITES = 10;

export function toggleFavourite(list: string[], id: string): string[] {
  if (list.includes(id)) return list.filter((x) => x !== id);
  if (list.length >= MAX_FAVOURITES) return list;
  return [...list, id];
}
