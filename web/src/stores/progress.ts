// Optimisation progress: which records replace the shown one, and the
// shown percentage.
export interface OptimizeProgress {
  total_tests?: number;
  completed_tests?: number;
  is_complete?: boolean;
  progress?: number;
  phase?: "probe" | "verify" | "done" | string;
  probe_total?: number;
  probe_completed?: number;
  verify_total?: number;
  verify_completed?: number;
  interfaces?: { name?: string; done?: boolean; is_complete?: boolean; [k: string]: unknown }[];
}

export const LATE_AFTER_COMPLETE_MS = 10_000;
export const CLEAR_COMPLETE_MS = 900;

export class ProgressTracker {
  shown: OptimizeProgress | null = null;
  private completeAt = -Infinity;
  private clearTimer: ReturnType<typeof setTimeout> | null = null;
  constructor(
    private readonly now: () => number = () => Date.now(),
    private readonly onChange: (p: OptimizeProgress | null) => void = () => {},
  ) {}

  // Takes a record; false when it was ignored.
  update(p: OptimizeProgress | null | undefined): boolean {
    if (!p || typeof p !== "object") return false;
    const t = this.now();
    // A stale incomplete record right after a complete one.
    if (!p.is_complete && (p.probe_completed ?? 0) >= 1 && t - this.completeAt < LATE_AFTER_COMPLETE_MS) return false;
    if (this.clearTimer) {
      clearTimeout(this.clearTimer);
      this.clearTimer = null;
    }
    this.shown = p;
    if (p.is_complete) {
      this.completeAt = t;
      this.clearTimer = setTimeout(() => {
        this.shown = null;
        this.clearTimer = null;
        this.onChange(null);
      }, CLEAR_COMPLETE_MS);
    }
    this.onChange(p);
    return true;
  }

  clear() {
    if (this.clearTimer) clearTimeout(this.clearTimer);
    this.clearTimer = null;
    this.shown = null;
    this.completeAt = -Infinity;
    this.onChange(null);
  }
}

// Half for measured probes, half for verifications, each at least 1 once
// started; at most 99 until complete.
export function percent(p: OptimizeProgress | null): number {
  if (!p) return 0;
  if (p.is_complete) return 100;
  const half = (done = 0, total = 0) => {
    if (total <= 0) return 0;
    const v = Math.floor((Math.min(done, total) / total) * 50);
    return done > 0 ? Math.max(1, v) : 0;
  };
  return Math.min(99, half(p.probe_completed, p.probe_total) + half(p.verify_completed, p.verify_total));
}

export function choosingBest(p: OptimizeProgress | null): boolean {
  if (!p) return false;
  const both =
    (p.probe_total ?? 0) > 0 && (p.probe_completed ?? 0) >= (p.probe_total ?? 0) &&
    (p.verify_total ?? 0) > 0 && (p.verify_completed ?? 0) >= (p.verify_total ?? 0);
  const rows = p.interfaces ?? [];
  const allRows = rows.length > 0 && rows.every((r) => r.done === true || r.is_complete === true);
  return both || allRows;
}
