// Hash routes: the part after "#".
import { useSyncExternalStore } from "react";

function read() {
  const h = location.hash.replace(/^#/, "");
  return h.startsWith("/") ? h : "/" + h;
}

function subscribe(fn: () => void) {
  window.addEventListener("hashchange", fn);
  return () => window.removeEventListener("hashchange", fn);
}

export function useRoute(): string {
  return useSyncExternalStore(subscribe, read);
}

export function navigate(route: string) {
  if (read() !== route) location.hash = "#" + route;
}
