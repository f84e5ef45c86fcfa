// The description of a failure shown on the start page and in messages.
import { HttpError } from "../account/client";
import { language, t } from "../i18n";

export interface Described {
  key: string; // translation key
  code?: string;
  text?: string; // a server message without a translation
}

const STATUS_CODES: Record<number, [string, string]> = {
  400: ["error.requestFailed", "0x00011"],
  401: ["error.requestFailed", "0x00021"],
  403: ["error.requestFailed", "0x00041"],
  404: ["error.requestFailed", "0x00044"],
  500: ["error.internal", "0x00069"],
  501: ["error.notImplemented", "0x00079"],
  502: ["error.notSent", "0x00070"],
  503: ["error.unavailable", ""],
  504: ["error.unavailable", ""],
  521: ["error.serverDown", ""],
};

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

export function describeError(e: unknown, known: (key: string) => boolean = () => false): Described {
  const status = e instanceof HttpError ? e.status : Number((e as any)?.status) || 0;
  const code = e instanceof HttpError ? e.code : String((e as any)?.code ?? "");
  const text = errorText(e);
  const lower = text.toLowerCase();
  if (/time ?out|timed out|deadline exceeded/.test(lower) || status === 504) return { key: "error.slow" };
  if (lower.includes("local auth proxy") || lower.includes("local proxy")) return { key: "error.localProxy" };
  // The program's refusal of packet-filter capture without adapters to
  // attach to (its capture start's own text): not a network failure.
  if (lower.includes("packet filter capture:")) return { key: "error.captureRefused" };
  if (/refused|reset|host not found|no such host|no response|failed to fetch|network ?error|unreachable/.test(lower) ||
      (!status && !code)) {
    return { key: "error.unreachable" };
  }
  if (code && known("server." + code)) return { key: "server." + code, code };
  if (status && STATUS_CODES[status]) {
    const [key, c] = STATUS_CODES[status];
    return { key, code: c || undefined };
  }
  return { key: "error.other", text };
}

// The description as the window shows it. A server text without a
// translation stays as the server wrote it, set apart in right-to-left
// text so that its own direction and punctuation keep their order.
export function describedText(d: Described): string {
  const text = d.text && language() === "fa" ? `\u2068${d.text}\u2069` : d.text ?? "";
  return t(d.key, { code: d.code ?? "", text });
}
