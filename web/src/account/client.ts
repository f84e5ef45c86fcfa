// The account API client: plain HTTP to the local proxy, which carries the
// requests to the account server. Token mode: the stored token goes in the
// Authorization header.
import { deleteToken, readToken, writeToken } from "../db/db";

export const ACCOUNT_BASE = "http://127.0.0.100:9639";
export const IDENTITY_KEY = "velkor.user.identity";

export interface Account {
  user: { id: string | number; [k: string]: unknown };
  abilities?: string[];
  log_level?: string;
  [k: string]: unknown;
}

export class HttpError extends Error {
  constructor(
    public status: number,
    public code: string,
    message: string,
    public body?: any,
  ) {
    super(message);
  }
}

export interface AccountHooks {
  // Called on 401 or 403 that is not "client_version_outdated".
  onInvalid?: (status: number) => void;
}

let base = ACCOUNT_BASE;
let hooks: AccountHooks = {};
let account: Account | null = null;
const watchers = new Set<(a: Account | null) => void>();

export function configureAccount(options: { base?: string; hooks?: AccountHooks }) {
  if (options.base) base = options.base;
  if (options.hooks) hooks = options.hooks;
}

export function currentAccount(): Account | null {
  return account;
}

export function setAccount(a: Account | null) {
  account = a;
  try {
    if (a) sessionStorage.setItem(IDENTITY_KEY, JSON.stringify(a));
    else sessionStorage.removeItem(IDENTITY_KEY);
  } catch {
    // no page storage (tests)
  }
  for (const fn of [...watchers]) fn(a);
}

export function watchAccount(fn: (a: Account | null) => void): () => void {
  watchers.add(fn);
  return () => watchers.delete(fn);
}

export function isVersionOutdated(e: unknown): boolean {
  const text = e instanceof HttpError ? `${e.code} ${e.message} ${JSON.stringify(e.body ?? "")}` : String((e as any)?.message ?? e);
  return text.includes("client_version_outdated");
}

const RETRIES = 2;

// One request with up to two retries for failures that never reached the
// server or a 502/503/504; an answer of the server is final.
export async function request<T = any>(path: string, body?: unknown, method = body === undefined ? "GET" : "POST"): Promise<T> {
  const token = await readToken();
  let last: unknown;
  for (let attempt = 0; attempt <= RETRIES; attempt++) {
    let res: Response;
    try {
      res = await fetch(base + path, {
        method,
        headers: {
          Accept: "application/json",
          ...(body !== undefined ? { "Content-Type": "application/json" } : {}),
          ...(token ? { Authorization: `Bearer ${token}` } : {}),
        },
        body: body !== undefined ? JSON.stringify(body) : undefined,
      });
    } catch (e) {
      last = e;
      continue;
    }
    const text = await res.text();
    let data: any = null;
    try {
      data = text ? JSON.parse(text) : null;
    } catch {
      data = text;
    }
    if (res.ok) return data as T;
    const code = (data && typeof data === "object" && (data.code ?? data.error)) || "";
    const message = (data && typeof data === "object" && data.message) || `HTTP ${res.status}`;
    const err = new HttpError(res.status, String(code), String(message), data);
    if ((res.status === 401 || res.status === 403) && !isVersionOutdated(err)) {
      await clearSession();
      hooks.onInvalid?.(res.status);
      throw err;
    }
    if ([502, 503, 504].includes(res.status) && attempt < RETRIES) {
      last = err;
      continue;
    }
    throw err;
  }
  throw last;
}

export async function clearSession() {
  setAccount(null);
  await deleteToken();
}

export async function signIn(entry: string | number, credentials: { password?: string; otp?: string; otpID?: string }) {
  const reply = await request<{ token?: string; access_token?: string }>("/token", { entry, ...credentials });
  const token = reply?.token ?? reply?.access_token;
  if (!token) throw new HttpError(0, "no_token", "the sign-in answer holds no token");
  await writeToken(token);
  return token;
}

export async function signOut() {
  try {
    await request("/token/revoke", {});
  } finally {
    await clearSession();
  }
}

export async function fetchAccount(): Promise<Account> {
  const a = await request<Account>("/data");
  if (!a || typeof a !== "object" || !a.user) throw new HttpError(0, "bad_account", "the account answer holds no user");
  setAccount(a);
  return a;
}

export async function checkEntry(entry: string | number) {
  return request<{ exists: boolean; type: "email" | "phone" }>("/check", { entry });
}

export async function requestOtp(entry: string | number) {
  return request<{ otpID: string; message?: string }>("/otp", { entry });
}

export async function register(entry: string | number, otp: string, otpID: string, password: string, password_confirmation: string) {
  return request("/register", { entry, otp, otpID, password, password_confirmation });
}

// A phone number is sent as a number; an e-mail address as text.
export function entryValue(text: string): string | number {
  const t = text.trim();
  const digits = t.replace(/[\s()-]/g, "");
  if (/^\+?\d{6,15}$/.test(digits)) return Number(digits.replace(/^\+/, ""));
  return t;
}

// The profile page's account changes.
export async function updateProfile(fields: { name?: string; email?: string; phone?: string | number; otp?: string; otpID?: string }) {
  const r = await request("/profile/basic", fields);
  await fetchAccount().catch(() => {});
  return r;
}

export async function changePassword(password: string, password_confirmation: string, current_password?: string) {
  return request("/profile/password", { password, password_confirmation, ...(current_password ? { current_password } : {}) });
}
