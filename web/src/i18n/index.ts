// Texts in English and Persian; Persian is right to left and shows
// Persian digits unless `latinNumbers` is on.
import { en } from "./en";
import { fa } from "./fa";

export type Lang = "en" | "fa";
const tables: Record<Lang, Record<string, string>> = { en, fa };

let lang: Lang = "en";
let latin = true;
const watchers = new Set<() => void>();

export function systemLanguage(): Lang {
  const l = (typeof navigator !== "undefined" && navigator.language) || "en";
  return l.toLowerCase().startsWith("fa") ? "fa" : "en";
}

export function setLanguage(l: string | undefined, latinNumbers: boolean | undefined) {
  const next: Lang = l === "fa" || l === "en" ? l : systemLanguage();
  const nextLatin = latinNumbers !== false;
  const changed = next !== lang || nextLatin !== latin;
  lang = next;
  latin = nextLatin;
  if (typeof document !== "undefined") {
    document.documentElement.lang = lang;
    document.documentElement.dir = dir();
  }
  if (!changed) return;
  for (const fn of [...watchers]) fn();
}

export function language(): Lang {
  return lang;
}

export function dir(): "rtl" | "ltr" {
  return lang === "fa" ? "rtl" : "ltr";
}

export function watchLanguage(fn: () => void): () => void {
  watchers.add(fn);
  return () => watchers.delete(fn);
}

export function digits(text: string): string {
  if (lang !== "fa" || latin) return text;
  return text.replace(/[0-9]/g, (d) => "۰۱۲۳۴۵۶۷۸۹"[Number(d)]);
}

// A figure with its unit: the number, then the unit. In right-to-left text
// the pair is isolated as one left-to-right run, or the line around it
// would draw "ms 13".
export function withUnit(value: number | string, unit: string): string {
  const s = digits(`${value} ${unit}`);
  return lang === "fa" ? `\u2066${s}\u2069` : s;
}

export function msText(value: number | string): string {
  return withUnit(value, "ms");
}

// More texts, added by the chunks that use them.
export function addTexts(list: [string, string, string][]) {
  for (const [key, e, f] of list) {
    en[key] ??= e;
    fa[key] ??= f;
  }
}

export function known(key: string): boolean {
  return key in tables[lang] || key in en;
}

// The text's own digits and the numbers put in follow the digit setting; a
// text put in (a name such as wlan0, an error code) is shown as it is.
export function t(key: string, vars: Record<string, string | number> = {}): string {
  let s = digits(tables[lang][key] ?? en[key] ?? key);
  for (const [k, v] of Object.entries(vars)) s = s.split(`{${k}}`).join(typeof v === "number" ? digits(String(v)) : v);
  return s;
}

export function formatNumber(n: number): string {
  const locale = lang === "fa" && !latin ? "fa-IR" : lang === "fa" ? "fa-IR-u-nu-latn" : "en-US";
  return new Intl.NumberFormat(locale).format(n);
}
