// What the game's traffic gets now, read from the program's per-connection
// state: relayed through a relay that answers, relayed through one that
// answers nothing (the tunnel repairs or gives up), refused, direct, no game
// connection at all, or capture stopped. Capture on alone says nothing.
type Rec = Record<string, any>;

export type GameTraffic = "carried" | "reconnecting" | "refused" | "direct" | "idle" | "stopped";

// The relay issue of a flow the router sent direct before its profile was
// switched on: it stays direct until the game opens a new one.
export const OPENED_BEFORE_PROFILE = "opened_before_profile";

const ended = (c: Rec) => Number(c?.end ?? 0) > 0;
const issueOf = (c: Rec) => String(c?.relay_issue?.code ?? "");

// A relayed connection whose session answers nothing: the program lists it
// with no latency and all of it lost.
export function answersNothing(c: Rec): boolean {
  return !!c?.node_id && Number(c?.packet_loss ?? 0) >= 100 && !(Number(c?.avg_latency ?? 0) > 0);
}

// The flows that stay direct although a profile switched on since would
// carry them (of one profile when given).
export function openedBeforeProfile(connections: Rec[], profileId?: string): Rec[] {
  return (connections ?? []).filter((c) => !ended(c) && issueOf(c) === OPENED_BEFORE_PROFILE &&
    (profileId === undefined || String(c?.relay_issue?.detail ?? "") === profileId));
}

// The connections are the program's list, live and refused ones together;
// a game's are those of a profile, and the direct flows a profile now owns.
export function gameTraffic(connections: Rec[], captureRunning: boolean): GameTraffic {
  if (!captureRunning) return "stopped";
  let relayed = false, silent = false, refused = false, direct = false;
  for (const c of connections ?? []) {
    if (ended(c)) {
      if (issueOf(c) && c?.profile_id) refused = true;
      continue;
    }
    const issue = issueOf(c);
    if (issue === OPENED_BEFORE_PROFILE) {
      direct = true;
    } else if (issue && c?.profile_id) {
      refused = true;  // no relay could carry it: being refused now
    } else if (c?.profile_id) {
      if (!c.node_id) direct = true;
      else if (answersNothing(c)) silent = true;
      else relayed = true;
    }
  }
  if (relayed) return "carried";
  if (silent) return "reconnecting";
  if (refused) return "refused";
  return direct ? "direct" : "idle";
}
