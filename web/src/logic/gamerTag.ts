// The gamer tag change: SetGamerTag answers the accepted name and an error
// record (null on success). A refused name resolves too, so the error
// record decides.
import { act, notify } from "../ui/notify";
import { known, t } from "../i18n";

export interface GamerTagError {
  code: string;
  message: string;
  unlocks_at?: string;
}

export function gamerTagResult(r: unknown): { name: string; error: GamerTagError | null } {
  const [name, err] = Array.isArray(r) ? r : [undefined, null];
  const error = err && typeof err === "object" ? (err as GamerTagError) : null;
  return { name: typeof name === "string" ? name : "", error: error && (error.code || error.message) ? error : null };
}

// True when the name was taken; a refusal is shown as a message.
export async function setGamerTag(tag: string): Promise<boolean> {
  const r = await act("SetGamerTag", tag);
  if (r === undefined) return false;
  const { error } = gamerTagResult(r);
  if (!error) return true;
  notify(known("server." + error.code) ? t("server." + error.code) : error.message || error.code);
  return false;
}
