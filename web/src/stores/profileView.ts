// Profile views: a profile's own state read through its title's state for
// the groups it does not set.
export const GROUPS: Record<string, string[]> = {
  location: ["mode", "regions", "countries", "cities", "node_id"],
  internet: ["default_interface", "network_interfaces"],
  routes: ["tcp_connections", "udp_connections", "route_connections"],
  domestic: ["allow_local_routes"],
  fallback: ["relay_transport_fallback"],
  transport: ["preferred_transport"],
};

type State = Record<string, any>;

export function groupOf(field: string): string | undefined {
  return Object.keys(GROUPS).find((g) => GROUPS[g].includes(field));
}

// Whether a state sets a group: location by `mode`, internet by
// `default_interface`, routes by any of its fields, the others by theirs.
export function setsGroup(state: State | undefined, group: string): boolean {
  if (!state) return false;
  const has = (f: string) => state[f] !== undefined && state[f] !== null;
  if (group === "location") return has("mode");
  if (group === "internet") return has("default_interface");
  return GROUPS[group].some(has);
}

export function profileView(own: State | undefined, title: State | undefined, globalMode: unknown): State {
  const view: State = { ...(own ?? {}) };
  for (const group of Object.keys(GROUPS)) {
    if (setsGroup(own, group)) continue;
    for (const f of GROUPS[group]) {
      if (f in view) delete view[f];
      if (title && title[f] !== undefined) view[f] = title[f];
    }
    if (group === "location" && view.mode === undefined) view.mode = globalMode;
  }
  return view;
}

// Writing a field of a group the profile does not set first copies the
// title's group (not for routes).
export function writeField(own: State, title: State | undefined, globalMode: unknown, field: string, value: unknown): State {
  const out: State = { ...own };
  const group = groupOf(field);
  if (group && group !== "routes" && !setsGroup(own, group)) {
    for (const f of GROUPS[group]) if (title && title[f] !== undefined) out[f] = title[f];
    if (group === "location" && out.mode === undefined) out.mode = globalMode;
    if (group === "internet" && out.default_interface === undefined) out.default_interface = "";
  }
  out[field] = value;
  return out;
}

// Moves the chosen groups the profile sets into the title.
export function liftToTitle(own: State, title: State, groups: string[]): { own: State; title: State } {
  const o = { ...own };
  const t = { ...title };
  for (const g of groups) {
    if (!setsGroup(own, g)) continue;
    for (const f of GROUPS[g]) {
      if (own[f] !== undefined) t[f] = own[f];
      delete o[f];
    }
  }
  return { own: o, title: t };
}

export function followTitle(own: State, groups: string[]): State {
  const o = { ...own };
  for (const g of groups) for (const f of GROUPS[g]) delete o[f];
  return o;
}

// Profiles flagged so start active once the program makes their state.
export const PROFILE_DEFAULT_ENABLED = 16384;

// A profile's activation: its state's flag (the program leaves a false one
// out), or without a state yet the one the program will make.
export function profileActive(state: State | undefined, profile: State | undefined): boolean {
  return state ? state.active === true : (Number(profile?.flags ?? 0) & PROFILE_DEFAULT_ENABLED) !== 0;
}
