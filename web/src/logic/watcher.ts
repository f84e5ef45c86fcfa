// This window's watcher name for the views it asks the service to send.
import { randomId } from "./bandwidth";

export const WATCHER = randomId();

// A profile's chart watch is one per profile, whichever window asked: a
// window that shows it asks again this often, as another window that
// stopped showing it may have ended it.
export const REWATCH_MS = 5_000;
