// Short messages for call failures outside the start-up: shown for 2 s,
// translated where a translation exists; the state is left as it was.
import { Store } from "../stores/store";
import { call, type Method } from "../runtime/bridge";
import { known, t } from "../i18n";
import { describeError, describedText, errorText } from "../startup/errors";

export const MESSAGE_MS = 2000;
export const notice = new Store<{ text: string; seq: number }>({ text: "", seq: 0 });

export function messageFor(e: unknown): string {
  const raw = errorText(e);
  if (known("server." + raw)) return t("server." + raw);
  if (known(raw)) return t(raw);
  const d = describeError(e, known);
  if (d.key === "error.other") return raw;
  return describedText(d);
}

export function notify(text: string) {
  notice.set((s) => ({ text, seq: s.seq + 1 }));
}

// A bound call whose failure becomes a short message; it answers
// undefined then.
export async function act<T = any>(method: Method, ...args: unknown[]): Promise<T | undefined> {
  try {
    return await call<T>(method, ...args);
  } catch (e) {
    notify(messageFor(e));
    return undefined;
  }
}
