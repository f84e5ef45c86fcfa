// This window's monitoring store, shared by its pages.
import { newMonitor } from "./monitor";

export const monitor = newMonitor();
