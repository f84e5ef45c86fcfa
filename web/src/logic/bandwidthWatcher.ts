// One traffic watcher name per window, made at load.
import { randomId } from "./bandwidth";

const name = "apps-" + randomId();
export function bandwidthWatcher(): string {
  return name;
}
