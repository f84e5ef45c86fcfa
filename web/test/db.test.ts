import { beforeEach, describe, expect, it } from "vitest";
import { openDB } from "idb";
import { freshState } from "./fakes";
import { MAIN_DB, SESSION_MAX_AGE_MS, openMainDb, openSettingsDb, readToken, sessionIntervals, writeSessionInterval, writeToken, deleteToken } from "../src/db/db";

describe("local databases", () => {
  beforeEach(freshState);

  it("a new main database has every store and index", async () => {
    const db = await openMainDb();
    expect(db.version).toBe(8);
    expect([...db.objectStoreNames].sort()).toEqual(["appLimits", "appRoutes", "appTunnels", "sessionIntervals", "tokens"]);
    const tx = db.transaction(["tokens", "sessionIntervals", "appLimits"]);
    expect(tx.objectStore("tokens").keyPath).toBe("key");
    expect(tx.objectStore("appLimits").keyPath).toBe("id");
    expect([...tx.objectStore("sessionIntervals").indexNames].sort()).toEqual(["ended_at", "profile_id", "session_id"]);
    const settings = await openSettingsDb();
    expect(settings.version).toBe(1);
    expect([...settings.objectStoreNames]).toEqual(["settings"]);
  });

  it.each([1, 5, 7])("an upgrade from version %i keeps the token and sessions and adds what is missing", async (old) => {
    const db = await openDB(MAIN_DB, old, {
      upgrade(d) {
        d.createObjectStore("tokens", { keyPath: "key" });
        if (old >= 5) d.createObjectStore("sessionIntervals", { keyPath: "id" }).createIndex("profile_id", "profile_id");
        if (old >= 7) d.createObjectStore("appLimits", { keyPath: "id" });
      },
    });
    await db.put("tokens", { key: "vk.access_token", value: "tok" });
    if (old >= 5) await db.put("sessionIntervals", { id: "s:1", session_id: "s", profile_id: "p", started_at: 1, ended_at: Date.now() });
    if (old >= 7) await db.put("appLimits", { id: "l1" });
    db.close();

    expect(await readToken()).toBe("tok");
    const up = await openMainDb();
    expect(up.version).toBe(8);
    expect([...up.transaction("sessionIntervals").store.indexNames].sort()).toEqual(["ended_at", "profile_id", "session_id"]);
    if (old >= 5) expect(await sessionIntervals("p")).toHaveLength(1);
    if (old >= 7) expect(await up.get("appLimits", "l1")).toEqual({ id: "l1" });
    expect(await up.getAll("appTunnels")).toEqual([]);
  });

  it("the token is kept under its key and deleted", async () => {
    await writeToken("abc");
    expect(await readToken()).toBe("abc");
    expect(await (await openMainDb()).get("tokens", "vk.access_token")).toEqual({ key: "vk.access_token", value: "abc" });
    await deleteToken();
    expect(await readToken()).toBeNull();
  });

  it("writing a session interval deletes those that ended more than 30 days ago", async () => {
    const now = 1_800_000_000_000;
    await writeSessionInterval({ session_id: "old", profile_id: "p", started_at: 1, ended_at: now - SESSION_MAX_AGE_MS - 1 }, now);
    await writeSessionInterval({ session_id: "edge", profile_id: "p", started_at: 2, ended_at: now - SESSION_MAX_AGE_MS + 1 }, now);
    await writeSessionInterval({ session_id: "new", profile_id: "p", started_at: 3, ended_at: now }, now);
    const ids = (await sessionIntervals("p")).map((s) => s.id).sort();
    expect(ids).toEqual(["edge:2", "new:3"]);
  });
});
