// The web view's two local databases.
import { openDB, type IDBPDatabase, type IDBPTransaction } from "idb";

export const SETTINGS_DB = "velkor-settings";
export const SETTINGS_DB_VERSION = 1;
export const SETTINGS_STORE = "settings";
export const APP_SETTINGS_KEY = "app-settings";
export const NETWORK_SETTINGS_KEY = "network-adapter-settings";

export const MAIN_DB = "velkorDatabase";
export const MAIN_DB_VERSION = 8;
export const TOKEN_KEY = "vk.access_token";
export const SESSION_MAX_AGE_MS = 30 * 24 * 3600 * 1000;

let settingsDb: Promise<IDBPDatabase> | null = null;
let mainDb: Promise<IDBPDatabase> | null = null;

export function openSettingsDb(): Promise<IDBPDatabase> {
  settingsDb ??= openDB(SETTINGS_DB, SETTINGS_DB_VERSION, {
    upgrade(db) {
      if (!db.objectStoreNames.contains(SETTINGS_STORE)) db.createObjectStore(SETTINGS_STORE);
    },
  });
  return settingsDb;
}

// Every store and index is made when missing, so a database of any older
// version keeps its records and gains what it lacks.
function upgradeMain(db: IDBPDatabase, tx: IDBPTransaction<unknown, string[], "versionchange">) {
  if (!db.objectStoreNames.contains("tokens")) db.createObjectStore("tokens", { keyPath: "key" });
  const sessions = db.objectStoreNames.contains("sessionIntervals")
    ? tx.objectStore("sessionIntervals")
    : db.createObjectStore("sessionIntervals", { keyPath: "id" });
  for (const index of ["profile_id", "session_id", "ended_at"]) {
    if (!sessions.indexNames.contains(index)) sessions.createIndex(index, index);
  }
  for (const store of ["appLimits", "appRoutes", "appTunnels"]) {
    if (!db.objectStoreNames.contains(store)) db.createObjectStore(store, { keyPath: "id" });
  }
}

export function openMainDb(): Promise<IDBPDatabase> {
  mainDb ??= openDB(MAIN_DB, MAIN_DB_VERSION, {
    upgrade: (db, _old, _new, tx) => upgradeMain(db, tx as any),
  });
  return mainDb;
}

// For tests: forget the open connections.
export async function closeDbs() {
  for (const p of [settingsDb, mainDb]) if (p) (await p).close();
  settingsDb = mainDb = null;
}

export async function readSetting<T>(key: string): Promise<T | undefined> {
  return (await openSettingsDb()).get(SETTINGS_STORE, key);
}

export async function writeSetting(key: string, value: unknown) {
  await (await openSettingsDb()).put(SETTINGS_STORE, value, key);
}

export async function readToken(): Promise<string | null> {
  const row = await (await openMainDb()).get("tokens", TOKEN_KEY);
  return row?.value ?? null;
}

export async function writeToken(value: string) {
  await (await openMainDb()).put("tokens", { key: TOKEN_KEY, value });
}

export async function deleteToken() {
  await (await openMainDb()).delete("tokens", TOKEN_KEY);
}

export interface SessionInterval {
  id?: string;
  session_id: string;
  profile_id: string;
  started_at: number; // ms
  ended_at: number; // ms
}

// Writes one interval and deletes those that ended more than 30 days ago.
export async function writeSessionInterval(s: SessionInterval, now = Date.now()) {
  const db = await openMainDb();
  const tx = db.transaction("sessionIntervals", "readwrite");
  await tx.store.put({ ...s, id: `${s.session_id}:${s.started_at}` });
  let cursor = await tx.store.index("ended_at").openCursor(IDBKeyRange.upperBound(now - SESSION_MAX_AGE_MS, true));
  while (cursor) {
    await cursor.delete();
    cursor = await cursor.continue();
  }
  await tx.done;
}

export async function sessionIntervals(profileId: string): Promise<SessionInterval[]> {
  return (await openMainDb()).getAllFromIndex("sessionIntervals", "profile_id", profileId);
}
