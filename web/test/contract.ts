// The contract between the program and the front end (web/contract): the
// shapes of its answers and events, what it reads of each call's arguments
// (calls.json, written from its method table), the program's own samples,
// and a checker for the schema subset the contract uses. The C++ side has
// the same checker in src/desktop/shell/contract_test.cpp.
import callsJson from "../contract/calls.json";
import contractJson from "../contract/contract.json";
import samplesJson from "../contract/samples.json";

export type Schema = Record<string, any>;

export interface MethodContract {
  result: Schema | "none";
  argExamples?: unknown[][];
}

export const contract = contractJson as unknown as {
  $defs: Record<string, Schema>;
  methods: Record<string, MethodContract>;
  events: Record<string, { data: Schema }>;
};

// Per bound method: its parameters and what the program reads of each
// argument.
export const calls = callsJson as unknown as {
  methods: Record<string, { params: string[]; args: Schema[] }>;
  $defs: Record<string, Schema>;
};

// What the program's serialisers wrote: per method its answers (the JSON
// text, "" for no value), the calls the program's test had refused (their
// error) or did not make (why), per event its payloads.
export const samples = samplesJson as unknown as {
  methods: Record<string, string[]>;
  refused: Record<string, string>;
  notCalled: Record<string, string>;
  events: Record<string, string[]>;
};

export function sampleValues(kind: "methods" | "events", name: string): unknown[] {
  return (samples[kind][name] ?? []).map((text) => (text === "" ? undefined : JSON.parse(text)));
}

function typeOf(v: unknown): string {
  if (v === null) return "null";
  if (Array.isArray(v)) return "array";
  if (typeof v === "number") return Number.isInteger(v) ? "integer" : "number";
  return typeof v;
}

// The problems of a value against a schema, each with its path; none means
// the value fits.
export function check(v: unknown, schema: Schema, path = "$", defs: Record<string, Schema> = contract.$defs): string[] {
  if (schema.$ref) {
    const name = String(schema.$ref).replace("#/$defs/", "");
    const def = defs[name];
    if (!def) return [`${path}: unknown definition ${name}`];
    return check(v, def, path, defs);
  }
  if (schema.anyOf) {
    const all = (schema.anyOf as Schema[]).map((s) => check(v, s, path, defs));
    return all.some((p) => p.length === 0) ? [] : all.flat();
  }
  const errs: string[] = [];
  if (schema.type) {
    const types: string[] = Array.isArray(schema.type) ? schema.type : [schema.type];
    const t = typeOf(v);
    if (!types.includes(t) && !(t === "integer" && types.includes("number"))) return [`${path}: ${t}, not ${types.join(" or ")}`];
  }
  if (schema.enum && !(schema.enum as unknown[]).some((e) => e === v)) errs.push(`${path}: ${JSON.stringify(v)} is not one of ${JSON.stringify(schema.enum)}`);
  if (Array.isArray(v)) {
    if (schema.minItems !== undefined && v.length < schema.minItems) errs.push(`${path}: ${v.length} items, at least ${schema.minItems}`);
    if (schema.maxItems !== undefined && v.length > schema.maxItems) errs.push(`${path}: ${v.length} items, at most ${schema.maxItems}`);
    v.forEach((x, i) => {
      const s = schema.prefixItems?.[i] ?? schema.items;
      if (s) errs.push(...check(x, s, `${path}[${i}]`, defs));
    });
  } else if (v && typeof v === "object") {
    const o = v as Record<string, unknown>;
    for (const k of schema.required ?? []) if (!(k in o)) errs.push(`${path}: ${k} is missing`);
    for (const [k, x] of Object.entries(o)) {
      const s = schema.properties?.[k];
      if (s) errs.push(...check(x, s, `${path}.${k}`, defs));
      else if (schema.additionalProperties === false) errs.push(`${path}: ${k} is not expected`);
      else if (schema.additionalProperties && typeof schema.additionalProperties === "object")
        errs.push(...check(x, schema.additionalProperties, `${path}.${k}`, defs));
    }
  }
  return errs;
}

// A method's answer as the front end receives it: undefined or null for
// "none" (the bridge gives no value).
export function checkResult(method: string, v: unknown): string[] {
  const m = contract.methods[method];
  if (!m) return [`${method}: not in the contract`];
  if (m.result === "none") return v === undefined || v === null ? [] : [`${method}: answers ${JSON.stringify(v)}, expected no value`];
  return check(v, m.result, method);
}

// A call's arguments as they go over the bridge (JSON: undefined is null)
// against what the program reads; none means it reads them all.
export function checkArgs(method: string, args: unknown[]): string[] {
  const m = calls.methods[method];
  if (!m) return [`${method}: not a bound method`];
  const sent = JSON.parse(JSON.stringify(args)) as unknown[];
  if (sent.length !== m.params.length) return [`${method}: ${sent.length} arguments, the program takes ${m.params.length} (${m.params.join(", ")})`];
  return sent.flatMap((a, i) => check(a, m.args[i], `${method}(${m.params[i]})`, calls.$defs));
}

// Every call a page made through the tests' stand-in that the program would
// not read as sent; test/setup.ts fails the test that made one.
export const sentProblems: string[] = [];
