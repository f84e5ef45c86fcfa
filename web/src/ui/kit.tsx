// Small pieces every page uses: calls on mount, events, cards and tables.
import { Box, Card, CardContent, Stack, Table, TableBody, TableCell, TableHead, TableRow, Typography } from "@mui/material";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { on, type Method } from "../runtime/bridge";
import { act } from "./notify";
import { digits, t, withUnit } from "../i18n";

export function useEvent(name: string, fn: (d: any) => void) {
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => on(name, (d) => ref.current(d)), [name]);
}

// A bound call made on mount (and again by `reload`).
export function useCall<T = any>(method: Method | null, args: unknown[] = [], deps: unknown[] = []) {
  const [data, setData] = useState<T | undefined>(undefined);
  const key = JSON.stringify(args);
  const load = useCallback(async () => {
    if (!method) return;
    const v = await act<T>(method, ...args);
    if (v !== undefined) setData(v as T);
  }, [method, key, ...deps]); // eslint-disable-line
  useEffect(() => {
    void load();
  }, [load]);
  return { data, setData, reload: load };
}

// Whether the window is visible (hidden windows stop their watches).
export function useVisible(): boolean {
  const [v, setV] = useState(typeof document === "undefined" || document.visibilityState !== "hidden");
  useEffect(() => {
    const f = () => setV(document.visibilityState !== "hidden");
    document.addEventListener("visibilitychange", f);
    return () => document.removeEventListener("visibilitychange", f);
  }, []);
  return v;
}

export function Page({ id, title, children, actions }: { id: string; title: string; children?: ReactNode; actions?: ReactNode }) {
  return (
    <Stack data-page={id} spacing={2} sx={{ p: 3, flex: 1, overflow: "auto", minWidth: 0, minHeight: 0, "& > *": { flexShrink: 0 } }}>
      <Stack direction="row" spacing={1} sx={{ alignItems: "center" }}>
        <Typography variant="h5" sx={{ flex: 1 }} data-testid="page-title">
          {title}
        </Typography>
        {actions}
      </Stack>
      {children}
    </Stack>
  );
}

export function Panel({ title, children, testid }: { title?: string; children?: ReactNode; testid?: string }) {
  return (
    <Card data-testid={testid} variant="outlined">
      <CardContent>
        {title && (
          <Typography variant="overline" component="div">
            {title}
          </Typography>
        )}
        {children}
      </CardContent>
    </Card>
  );
}

export interface Column<R> {
  key: string;
  label: string;
  value?: (r: R) => ReactNode;
}

export function DataTable<R extends Record<string, any>>({ rows, columns, testid, onRow, empty }: { rows: R[]; columns: Column<R>[]; testid?: string; onRow?: (r: R) => void; empty?: string }) {
  if (!rows.length)
    return (
      <Typography data-testid={testid} color="text.secondary" variant="body2">
        {empty ?? t("common.empty")}
      </Typography>
    );
  return (
    <Box sx={{ overflowX: "auto" }}>
      <Table size="small" data-testid={testid}>
        <TableHead>
          <TableRow>
            {columns.map((c) => (
              <TableCell key={c.key}>{c.label}</TableCell>
            ))}
          </TableRow>
        </TableHead>
        <TableBody>
          {rows.map((r, i) => (
            <TableRow key={String(r.id ?? r.key ?? i)} hover={!!onRow} onClick={onRow ? () => onRow(r) : undefined} sx={{ cursor: onRow ? "pointer" : undefined }}>
              {columns.map((c) => (
                <TableCell key={c.key}>{c.value ? c.value(r) : cell(r[c.key])}</TableCell>
              ))}
            </TableRow>
          ))}
        </TableBody>
      </Table>
    </Box>
  );
}

function cell(v: unknown): ReactNode {
  if (v === undefined || v === null) return "";
  if (typeof v === "number") return digits(String(Math.round(v * 100) / 100));
  if (typeof v === "boolean") return v ? "✓" : "";
  if (typeof v === "object") return JSON.stringify(v);
  // A text is a name (a server's "de-fra-2"): its digits are part of it.
  return String(v);
}

// A list from a payload: a map gives its values; a single record (the
// bridge's one-element rule) named by one of `keys` gives itself.
export function list<T = any>(d: unknown, ...keys: string[]): T[] {
  if (Array.isArray(d)) return d as T[];
  if (d && typeof d === "object" && keys.some((k) => k in (d as object))) return [d as T];
  if (d && typeof d === "object") return Object.values(d) as T[];
  return [];
}

export function speed(bps: number): string {
  const v = Number(bps) || 0;
  if (v >= 1 << 20) return withUnit((v / (1 << 20)).toFixed(1), "MB/s");
  if (v >= 1024) return withUnit((v / 1024).toFixed(1), "KB/s");
  return withUnit(Math.round(v), "B/s");
}

export function bytes(n: number): string {
  const v = Number(n) || 0;
  if (v >= 1 << 30) return withUnit((v / (1 << 30)).toFixed(2), "GB");
  if (v >= 1 << 20) return withUnit((v / (1 << 20)).toFixed(1), "MB");
  if (v >= 1024) return withUnit((v / 1024).toFixed(1), "KB");
  return withUnit(Math.round(v), "B");
}
