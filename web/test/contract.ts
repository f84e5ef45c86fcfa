// The contract between the program and the front end (web/contract): its
// schemas, the program's own samples, and a checker for the schema subset
// the contract uses. The C++ side has the same checker in
// src/desktop/shell/contract_test.cpp.
import contractJson from "../contract/contract.json";
import samplesJson from "../contract/samples.json";

export type Schema = Record<string, any>;

export interface MethodContract {
  result: Schema | "none";
  args?: Schema[];
  argExamples?: unknown[][];
}

export const contract = contractJson as unknown as {
  $defs: Record<string, Schema>;
  methods: Record<string, MethodContract>;
  events: Record<string, { data: Schema }>;
};

// What the program's serialisers wrote: per method its answers (the JSON
// text, "" for no value), per event its payloads.
export const samples = samplesJson as unknown as {
  methods: Record<string, string[]>;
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
export function check(v: unknown, schema: Schema, path = "$"): string[] {
  if (schema.$ref) {
    const name = String(schema.$ref).replace("#/$defs/", "");
    const def = contract.$defs[name];
    if (!def) return [`${path}: unknown definition ${name}`];
    return check(v, def, path);
  }
  if (schema.anyOf) {
    const all = (schema.anyOf as Schema[]).map((s) => check(v, s, path));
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
      if (s) errs.push(...check(x, s, `${path}[${i}]`));
    });
  } else if (v && typeof v === "object") {
    const o = v as Record<string, unknown>;
    for (const k of schema.required ?? []) if (!(k in o)) errs.push(`${path}: ${k} is missing`);
    for (const [k, x] of Object.entries(o)) {
      const s = schema.properties?.[k];
      if (s) errs.push(...check(x, s, `${path}.${k}`));
      else if (schema.additionalProperties === false) errs.push(`${path}: ${k} is not expected`);
      else if (schema.additionalProperties && typeof schema.additionalProperties === "object")
        errs.push(...check(x, schema.additionalProperties, `${path}.${k}`));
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
