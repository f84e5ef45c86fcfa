// Start-up: the normal start with driver installation and sign-in, the
// fast start from offline data, restore after a page reload, cancel and
// reset.
import { call } from "../runtime/bridge";
import { readToken } from "../db/db";
import { clearSession, currentAccount, fetchAccount, isVersionOutdated, setAccount, signOut as revokeSession, watchAccount, HttpError, type Account } from "../account/client";
import { settings, settingsReady } from "../settings/settings";
import { main, progress, readInterfaces } from "../stores/main";
import { filterEntryRtts, seenEntryRtts } from "../stores/probes";
import { errorText } from "./errors";

export const PROXY_WAIT_MS = 8000;
export const PROXY_POLL_MS = 100;
export const OPTIMIZE_POLL_MS = 200;
export const OPTIMIZE_MAX_MS = 180_000;
export const OPTIMIZE_QUIET_MS = 3000;
export const OPTIMIZE_AFTER_COMPLETE_MS = 900;

export interface StartupEnv {
  navigate: (route: string) => void;
  route: () => string;
  sleep: (ms: number) => Promise<void>;
  now: () => number;
}

export const env: StartupEnv = {
  navigate: (r) => {
    location.hash = "#" + r;
  },
  route: () => location.hash.replace(/^#/, "") || "/",
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  now: () => Date.now(),
};

export function configureStartup(e: Partial<StartupEnv>) {
  Object.assign(env, e);
}

class Cancelled extends Error {
  constructor() {
    super("start-up cancelled");
  }
}

let running: Promise<void> | null = null;
// The fast start is tried once per window: a later start (a retry, a start
// after signing out) takes the normal way.
let firstRun = true;
let lastPhase: "normal" | "init" = "normal";

function status(key: string) {
  main.set({ statusMessage: key });
}

function stopIfCancelled() {
  if (main.get().cancelled) throw new Cancelled();
}

function status401(e: unknown): number {
  if (e instanceof HttpError) return e.status;
  const s = Number((e as any)?.status);
  return Number.isFinite(s) ? s : 0;
}

// The service's state as the store sees it.
export async function check() {
  const [running, proxy, st, info] = await Promise.allSettled([
    call<boolean>("IsRunning"),
    call<boolean>("IsProxyRunning"),
    call<number>("Status"),
    call("GetClientInfo"),
  ]);
  const patch: any = {};
  if (running.status === "fulfilled") patch.serviceReady = running.value === true;
  if (proxy.status === "fulfilled") patch.captureRunning = proxy.value === true;
  if (st.status === "fulfilled" && typeof st.value === "number") patch.status = st.value;
  if (info.status === "fulfilled") patch.clientInfo = info.value;
  main.set(patch);
}

async function waitForLocalProxy() {
  const end = env.now() + PROXY_WAIT_MS;
  for (;;) {
    stopIfCancelled();
    try {
      if ((await call<boolean>("IsLocalProxyRunning")) === true) return;
    } catch {
      // keep asking until the time is up
    }
    if (env.now() >= end) throw new Error("local auth proxy not ready");
    await env.sleep(PROXY_POLL_MS);
  }
}

async function logLevel(a: Account | null) {
  if (a?.log_level) await call("SetLogLevel", a.log_level).catch((e) => console.warn("log level:", e));
}

async function connectIfNeeded() {
  await check();
  if (main.get().status === 1) return;
  await readInterfaces();
  await check();
  if (main.get().status === 1) return;
  const token = await readToken();
  try {
    if (token) await call("SetAccessToken", token);
    await logLevel(currentAccount());
    main.set({ connecting: true });
    await call("Connect");
  } finally {
    main.set({ connecting: false });
    await check();
  }
}

// Waits for the first optimisation: every 200 ms for at most 180 s; 3 s
// when no progress is ever seen; once seen, until complete and 900 ms more.
export async function waitForOptimization() {
  const start = env.now();
  let seen = false;
  while (env.now() - start < OPTIMIZE_MAX_MS) {
    stopIfCancelled();
    let p: any = null;
    try {
      p = await call("GetOptimizeProgress");
    } catch {
      p = null;
    }
    if (p && typeof p === "object") {
      seen = true;
      progress.update(p);
      if (p.is_complete) {
        await env.sleep(OPTIMIZE_AFTER_COMPLETE_MS);
        return;
      }
    }
    if (!seen && env.now() - start >= OPTIMIZE_QUIET_MS) return;
    await env.sleep(OPTIMIZE_POLL_MS);
  }
}

async function startCapture() {
  try {
    // No choice saved: the program's default, the capture that works there.
    const chosen = settings().virtualAdapter;
    await call("SetVirtualAdapter", typeof chosen === "boolean" ? chosen : null);
  } catch (e) {
    console.warn("virtual adapter:", e);
  }
  await call("StartProxy");
}

// Initialise the application, with capture unless `activeOnStart` is off.
export async function initApplication(capture: boolean) {
  lastPhase = "init";
  try {
    status("status.fetching");
    await check();
    stopIfCancelled();
    if (main.get().status !== 1) await connectIfNeeded();
    stopIfCancelled();
    status("status.preparing");
    await waitForOptimization();
    try {
      const rtts = await call<Record<string, unknown>>("GetIfaceEntryRTTs");
      main.set({ entryRtts: filterEntryRtts(rtts), entrySeen: seenEntryRtts(rtts) });
    } catch (e) {
      console.warn("entry RTTs:", e);
    }
    stopIfCancelled();
    status("status.ready");
    if (capture) await startCapture();
    await check();
    await call("ClearDNSCache").catch((e) => console.warn("DNS cache:", e));
    main.set({ appReady: true, loading: false, error: false, errorDetail: null });
  } catch (e) {
    if (e instanceof Cancelled) return;
    main.set({ error: true, errorDetail: errorText(e), loading: false });
    throw e;
  }
}

export async function resetToPreStart() {
  main.set({ loading: false, connecting: false, cancelled: false, appReady: false });
  progress.clear();
  for (const m of ["CancelConnect", "StopProxy", "Disconnect", "StopService", "StopLocalProxy", "StartBootstrapLocalProxy"]) {
    await call(m).catch(() => {});
  }
  status("status.initialising");
  await check().catch(() => {});
}

// A return to the sign-in page under way (a sign-out, a sign-in failure):
// the sign-in page's requests wait for its end, which would otherwise tear
// down what a quick new sign-in made (its stored token, the local proxy its
// requests go through).
let leaving: Promise<void> | null = null;

async function leave(steps: () => Promise<void>) {
  const mine = steps();
  leaving = mine;
  try {
    await mine;
  } finally {
    if (leaving === mine) leaving = null;
  }
  env.navigate("/auth");
}

// Settles once no return to the sign-in page is under way.
export function sessionLeft(): Promise<void> {
  return (leaving ?? Promise.resolve()).catch(() => {});
}

async function resetAndForget() {
  await resetToPreStart();
  await call("ClearOfflineData").catch(() => {});
  await clearSession();
}

export async function signInFailure() {
  await leave(resetAndForget);
}

export async function cancelStartup() {
  main.set({ cancelled: true, loading: false });
  await call("CancelConnect").catch(() => {});
  status("status.cancelled");
  await check().catch(() => {});
}

async function handleStartFailure(e: unknown) {
  if (isVersionOutdated(e)) {
    status("status.updateRequired");
    main.set({ loading: false, error: true, errorDetail: "client_version_outdated" });
    await call("CheckForUpdates").catch((err) => console.warn("updates:", err));
    return;
  }
  const s = status401(e);
  if (s === 401 || s === 403) {
    await signInFailure();
    return;
  }
  await resetToPreStart();
  main.set({ error: true, errorDetail: e, loading: false });
}

export async function normalStart(): Promise<void> {
  lastPhase = "normal";
  main.set({ loading: true, error: false, errorDetail: null, cancelled: false, driverDialog: false });
  let installed = false;
  try {
    installed = (await call<boolean>("IsDriverInstalled")) === true;
  } catch (e) {
    console.warn("driver:", e);
  }
  if (!installed) {
    main.set({ driverDialog: true, loading: false });
    return;
  }
  try {
    status("status.connecting");
    await call("ReloadService");
    if (main.get().cancelled) return;
    await waitForLocalProxy();
    status("status.signingIn");
    const token = await readToken();
    if (!token) {
      await signInFailure();
      return;
    }
    if (!currentAccount()) await fetchAccount();
    if (main.get().cancelled) return;
  } catch (e) {
    if (e instanceof Cancelled) return;
    await handleStartFailure(e);
    return;
  }
  main.set({ abilities: currentAccount()?.abilities ?? [] });
  try {
    await initApplication(settings().activeOnStart !== false);
  } catch {
    return;
  }
  if (main.get().appReady && !main.get().cancelled) env.navigate("/overview");
}

// The user's confirmation in the driver dialog.
export async function installDriver(): Promise<void> {
  main.set({ driverDialog: false, driverError: "", loading: true });
  try {
    await call("InstallDriver");
  } catch (e) {
    main.set({ driverError: errorText(e), loading: false });
    return;
  }
  await normalStart();
}

// The error dialog's retry: uninstall, then install again.
export async function retryDriver(): Promise<void> {
  await call("UninstallDriver").catch((e) => console.warn("uninstall:", e));
  await installDriver();
}

function parseAccount(raw: unknown): Account | null {
  let v: any = raw;
  if (typeof v === "string") {
    try {
      v = JSON.parse(v);
    } catch {
      return null;
    }
  }
  if (v && typeof v === "object" && v.identity) v = typeof v.identity === "string" ? JSON.parse(v.identity) : v.identity;
  if (!v || typeof v !== "object") return null;
  if (!v.user && v.id !== undefined) v = { user: { id: v.id }, ...v };
  return v.user?.id !== undefined && v.user?.id !== null && v.user?.id !== "" ? v : null;
}

const DATA_CALLS: [string, (d: any) => void][] = [
  ["GetTitles", (d) => main.set({ titles: keyBy(d, "id") })],
  ["GetProfiles", (d) => main.set({ profiles: keyBy(d, "id") })],
  ["GetTitleStates", (d) => main.set({ titleStates: keyBy(d, "title_id", "titleId") })],
  ["GetProfileStates", (d) => main.set({ profileStates: keyBy(d, "profile_id", "profileId") })],
  ["GetRegions", (d) => main.set({ regions: keyBy(d, "tag", "id") })],
  ["GetNodes", (d) => main.set({ nodes: keyBy(d, "id") })],
  ["GetRoutes", (d) => main.set({ relayRoutes: d && typeof d === "object" ? d : {} })],
];

function keyBy(d: any, ...fields: string[]): Record<string, any> {
  const out: Record<string, any> = {};
  const list = Array.isArray(d) ? d : d && typeof d === "object" ? Object.values(d) : [];
  for (const r of list) {
    const k = fields.map((f) => r?.[f]).find((x) => x !== undefined && x !== null);
    if (k !== undefined) out[String(k)] = r;
  }
  return out;
}

export async function loadData() {
  await Promise.all([
    ...DATA_CALLS.map(([m, put]) => call(m).then(put, (e) => console.warn(m + ":", e))),
    readInterfaces(),
  ]);
}

// The fast start from offline data; false when it fell through.
export async function fastStart(token: string): Promise<boolean> {
  main.set({ backgroundStart: true, backgroundError: null, loading: true });
  env.navigate("/overview");
  try {
    await call("ReloadService");
    await waitForLocalProxy();
    await call("SetAccessToken", token);
    const account = parseAccount(await call("LoadOfflineData"));
    if (!account) throw new Error("no saved account");
    setAccount(account);
    main.set({ abilities: account.abilities ?? [] });
    await logLevel(account);
    await loadData();
    if (settings().activeOnStart !== false) await startCapture();
    await check();
    main.set({ appReady: true, loading: false });
  } catch (e) {
    console.warn("fast start:", e);
    main.set({ backgroundStart: false, loading: false });
    env.navigate("/start-service");
    return false;
  }
  void backgroundRefresh();
  return true;
}

// The background refresh that failed for want of the servers goes again by
// itself, with the server link's own growing wait (2 s times the attempt, at
// most 60 s): a program started offline would otherwise never connect once
// they are back, as the link reconnects only after it was up. A newer
// refresh (the notice's retry) or a stopped service ends the repeats.
export const REFRESH_RETRY_MS = 2000;
export const REFRESH_RETRY_MAX_MS = 60_000;
let refreshes = 0;

export async function backgroundRefresh(attempt = 1) {
  const mine = ++refreshes;
  try {
    const a = await fetchAccount();
    main.set({ abilities: a.abilities ?? [] });
    await connectIfNeeded();
    main.set({ backgroundStart: false, backgroundError: null });
  } catch (e) {
    main.set({ backgroundStart: false });
    if (isVersionOutdated(e)) {
      status("status.updateRequired");
      await call("CheckForUpdates").catch(() => {});
      return;
    }
    const s = status401(e);
    if (s === 401 || s === 403) {
      await signInFailure();
      return;
    }
    main.set({ backgroundError: e });
    await env.sleep(Math.min(REFRESH_RETRY_MAX_MS, REFRESH_RETRY_MS * attempt));
    if (refreshes === mine && main.get().backgroundError && main.get().serviceReady) await backgroundRefresh(attempt + 1);
  }
}

// The start page's entry: on the window's first run the fast start when
// the offline data is young enough, else the normal start.
export function startService(): Promise<void> {
  running ??= (async () => {
    try {
      await settingsReady;
      if (firstRun) {
        firstRun = false;
        try {
          const [token, installed] = await Promise.all([readToken(), call<boolean>("IsDriverInstalled")]);
          if (token && installed === true) {
            const savedAt = Number(await call("OfflineDataSavedAt", token)) || 0;
            const maxAge = Number(await call("OfflineDataMaxAgeMs")) || 0;
            if (savedAt > 0 && env.now() - savedAt < maxAge && (await fastStart(token))) return;
          }
        } catch (e) {
          console.warn("fast start check:", e);
        }
      }
      await normalStart();
    } finally {
      running = null;
    }
  })();
  return running;
}

// The start page's retry: the normal start again after a cancel or
// without an account, else only the application's initialisation.
export async function retry() {
  main.set({ error: false, errorDetail: null, cancelled: false });
  if (lastPhase === "init" && currentAccount()) {
    main.set({ loading: true });
    try {
      await initApplication(settings().activeOnStart !== false);
      if (main.get().appReady) env.navigate("/overview");
    } catch {
      // shown by the start page
    }
    return;
  }
  await startService();
}

const OPEN_PAGES = ["/start-service", "/auth", "/latency-overlay"];
export function isOpenRoute(route: string) {
  return OPEN_PAGES.includes(route) || route.startsWith("/admin");
}

// Every window's first load: take up what the service already runs.
export async function restore() {
  try {
    await restoreOnce();
  } finally {
    main.set({ restoring: false });
  }
}

async function restoreOnce() {
  await check().catch(() => {});
  const route = env.route();
  if (isOpenRoute(route)) return;
  const token = await readToken();
  if (!token) return;
  try {
    await fetchAccount();
  } catch {
    await clearSession();
    return;
  }
  main.set({ abilities: currentAccount()?.abilities ?? [] });
  await logLevel(currentAccount());
  if (!main.get().serviceReady) return;
  if (main.get().status === 1) {
    await loadData();
    main.set({ appReady: true });
  } else {
    await initApplication(settings().activeOnStart !== false).catch(() => {});
  }
}

// The saved identity follows the account for the next fast start.
export function keepOfflineIdentity(): () => void {
  return watchAccount((a) => {
    if (a?.user?.id !== undefined && a.user.id !== null && a.user.id !== "") {
      void call("SaveOfflineIdentity", JSON.stringify(a)).catch(() => {});
    }
  });
}

// Signing out: capture stopped, the session revoked, the service back in its
// pre-start state and the session forgotten, then the sign-in page.
export async function signOut() {
  await leave(async () => {
    if (main.get().captureRunning) await call("StopProxy").catch(() => {});
    await revokeSession().catch(() => {});
    await resetAndForget();
  });
}

// For tests.
export function resetStartup() {
  running = null;
  firstRun = true;
  lastPhase = "normal";
}
