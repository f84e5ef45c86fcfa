// This window's watcher name for the views it asks the service to send.
import { randomId } from "./bandwidth";

export const WATCHER = randomId();
