// A small observable store: state replaced by patches, watchers called
// after each, and a React hook over it.
import { useSyncExternalStore } from "react";

export class Store<S extends object> {
  private state: S;
  private watchers = new Set<() => void>();
  constructor(private readonly initial: S) {
    this.state = initial;
  }
  get(): S {
    return this.state;
  }
  set(patch: Partial<S> | ((s: S) => Partial<S>)) {
    const p = typeof patch === "function" ? patch(this.state) : patch;
    this.state = { ...this.state, ...p };
    for (const fn of [...this.watchers]) fn();
  }
  reset() {
    this.state = this.initial;
    for (const fn of [...this.watchers]) fn();
  }
  subscribe = (fn: () => void) => {
    this.watchers.add(fn);
    return () => {
      this.watchers.delete(fn);
    };
  };
}

export function useStore<S extends object, T>(store: Store<S>, pick: (s: S) => T): T {
  return useSyncExternalStore(store.subscribe, () => pick(store.get()));
}
