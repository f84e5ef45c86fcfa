import { describe, expect, it } from "vitest";
import { ChartHistory, bridgeGaps, bucketTimes } from "../src/logic/charts";
import { playingNow } from "../src/logic/playing";
import { OPENED_BEFORE_PROFILE, gameTraffic, openedBeforeProfile } from "../src/logic/traffic";
import { filterEntryRtts, seenEntryRtts, shownEntryRtts } from "../src/stores/probes";

const chart = (end: number, series: { key: string; points: number[] }[]) => ({ step: 500, end, series });

describe("chart times and history", () => {
  it("dates each bucket back from the last one; nothing without a step or end", () => {
    expect(bucketTimes({ step: 500, end: 10_000 }, 3)).toEqual([9_000, 9_500, 10_000]);
    expect(bucketTimes({ end: 10_000 }, 3)).toEqual([]);
    expect(bucketTimes({ step: 500 }, 3)).toEqual([]);
    expect(bucketTimes(null, 3)).toEqual([]);
  });

  it("keeps a line the payload left out, moved with the chart's end, until it leaves the range", () => {
    const h = new ChartHistory();
    h.merge(chart(10_000, [{ key: "a", points: [-1, 14, 15, 13] }, { key: "b", points: [20, 21, 22, 23] }]));
    // The game stopped: the program lists "b" only.
    const later = h.merge(chart(11_000, [{ key: "b", points: [22, 23, 24, 25] }]))!;
    expect(later.series.map((s: any) => [s.key, s.points])).toEqual([
      ["b", [22, 23, 24, 25]],
      ["a", [15, 13, -1, -1]],
    ]);
    // Then nothing at all: both stay, still moving.
    const empty = h.merge(chart(11_500, []))!;
    expect(empty.series.map((s: any) => [s.key, s.points])).toEqual([
      ["a", [13, -1, -1, -1]],
      ["b", [23, 24, 25, -1]],
    ]);
    // Out of the window: gone.
    expect(h.merge(chart(13_500, []))!.series).toEqual([]);
  });

  it.each([
    ["every other bucket runs on", [12, null, 14, null, 13], [12, 12, 14, 14, 13]],
    ["a longer gap stays a gap", [12, null, null, 14], [12, null, null, 14]],
    ["the ends stay open", [null, 12, 13, null], [null, 12, 13, null]],
  ])("one-bucket holes: %s", (_, data, want) => {
    expect(bridgeGaps(data as (number | null)[])).toEqual(want);
  });

  it("starts over when the range (its bucket) changes, and passes records without dates through", () => {
    const h = new ChartHistory();
    h.merge(chart(10_000, [{ key: "a", points: [1, 2] }]));
    expect(h.merge({ step: 5000, end: 10_000, series: [] })!.series).toEqual([]);
    const bare = { series: [{ key: "x", points: [1] }] };
    expect(h.merge(bare)).toBe(bare);
    expect(h.merge(null)).toBeNull();
  });
});

describe("entry latencies shown", () => {
  it("shows measured values under the kept floor, the kept ones win, 500 ms and more never", () => {
    const event = { "vkr0|r-nl|ipv4|udp": 12, "vkr0|r-nl|ipv4|tcp": 24, "vkr0|r-de|ipv4|udp": 500, "vkr0|r-fr|ipv4|udp": 0, bad: "x" };
    const kept = filterEntryRtts(event as any);
    expect(kept).toEqual({ "vkr0|r-nl|ipv4|tcp": 24 });
    const seen = seenEntryRtts(event as any);
    expect(seen).toEqual({ "vkr0|r-nl|ipv4|udp": 12, "vkr0|r-nl|ipv4|tcp": 24 });
    expect(shownEntryRtts({ ...kept, "vkr0|r-nl|ipv4|tcp": 26 }, seen)).toEqual({ "vkr0|r-nl|ipv4|udp": 12, "vkr0|r-nl|ipv4|tcp": 26 });
  });
});

describe("the game being played", () => {
  const profiles = { p1: { id: "p1", flags: 8 }, p2: { id: "p2", flags: 8 }, web: { id: "web", flags: 0 } };
  const conns = [
    { id: "c1", profile_id: "p1", title_id: "t1", node_id: "r-nl", avg_latency: 14.4, download_speed: 500, upload_speed: 100 },
    { id: "c2", profile_id: "p2", title_id: "t2", node_id: "r-de", avg_latency: 0, download_speed: 90, upload_speed: 0 },
    { id: "c3", profile_id: "web", title_id: "t3", node_id: "r-fr", avg_latency: 5, download_speed: 9000, upload_speed: 0 },
    // The program lists a session that answers nothing with no latency and all lost.
    { id: "c4", profile_id: "p4", title_id: "t4", node_id: "r-nl", avg_latency: 0, packet_loss: 100, download_speed: 0, upload_speed: 40 },
  ];

  it.each([
    ["the busiest game", undefined, { titleId: "t1", ping: 14, nodeId: "r-nl", silent: false }],
    ["one profile's, not measured yet", "p2", { titleId: "t2", ping: 0, nodeId: "r-de", silent: false }],
    ["a relay that answers nothing", "p4", { titleId: "t4", ping: 0, nodeId: "r-nl", silent: true }],
    ["a profile without game packets", "web", null],
    ["a profile without connections", "p9", null],
  ])("%s", (_, pid, want) => {
    expect(playingNow(conns, { ...profiles, p4: { id: "p4", flags: 8 } }, pid)).toEqual(want);
  });
});

describe("what the game's traffic gets", () => {
  const relayed = { id: "r", profile_id: "p1", title_id: "t1", node_id: "r-nl", avg_latency: 12, packet_loss: 0 };
  const silent = { ...relayed, id: "s", avg_latency: 0, packet_loss: 100 };
  const fresh = { ...relayed, id: "f", avg_latency: 0, packet_loss: 0 };
  const refused = { id: "x", profile_id: "p1", title_id: "t1", node_id: "", relay_issue: { code: "no_relay_available" }, end: 5 };
  const direct = { id: "d", profile_id: "p1", title_id: "t1", node_id: "" };
  const before = { id: "b", node_id: "", relay_issue: { code: OPENED_BEFORE_PROFILE, detail: "p1" } };
  const browser = { id: "w", node_id: "" };
  it.each([
    ["capture off, whatever runs", [relayed], false, "stopped"],
    ["no game at all", [browser], true, "idle"],
    ["nothing", [], true, "idle"],
    ["a relay that answers", [relayed], true, "carried"],
    ["a session not measured yet", [fresh], true, "carried"],
    ["a relay that answers nothing", [silent], true, "reconnecting"],
    ["refused", [refused], true, "refused"],
    ["being refused (listed before it ends)", [{ ...refused, end: 0 }], true, "refused"],
    ["refused, then carried by another relay", [refused, relayed], true, "carried"],
    ["refused while the old session still repairs", [silent, refused], true, "reconnecting"],
    ["a profile's connection sent direct", [direct], true, "direct"],
    ["opened before its profile was switched on", [before, browser], true, "direct"],
  ])("%s", (_n, conns, capture, want) => {
    expect(gameTraffic(conns as any[], capture as boolean)).toBe(want);
  });
  it("names the direct flows a profile switched on since would carry", () => {
    expect(openedBeforeProfile([before, browser, { ...before, id: "e", end: 9 }], "p1").map((c) => c.id)).toEqual(["b"]);
    expect(openedBeforeProfile([before], "p2")).toEqual([]);
  });
});
