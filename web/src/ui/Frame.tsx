// The main window's own title bar: the window is frameless. Its buttons and
// the drag on the bar itself go to the program through the bridge's window
// controls; the maximised state is read again on every "WindowMaximised".
import { Box, Button, Dialog, DialogActions, DialogContent, DialogTitle, IconButton, Tooltip, Typography } from "@mui/material";
import { useEffect, useState, type MouseEvent } from "react";
import { on, windowControl, type WindowControl } from "../runtime/bridge";
import { t } from "../i18n";
import { saveSettings, settings } from "../settings/settings";

// Closing hides the window and the program stays in the tray: said once.
export const CLOSE_HINT = "close-keeps-running";

function Glyph({ d }: { d: string }) {
  return (
    <svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true">
      <path d={d} stroke="currentColor" strokeWidth="1.4" fill="none" />
    </svg>
  );
}

export function Frame() {
  const [max, setMax] = useState(false);
  const [asking, setAsking] = useState(false);
  useEffect(() => {
    const read = () => void windowControl("is-maximised").then((m) => setMax(m === true), () => {});
    read();
    return on("WindowMaximised", read);
  }, []);
  const close = async () => {
    setAsking(false);
    const seen = settings().dismissedHints ?? [];
    if (!seen.includes(CLOSE_HINT)) await saveSettings({ dismissedHints: [...seen, CLOSE_HINT] }).catch(() => {});
    void windowControl("close").catch(() => {});
  };
  const press = (control: WindowControl) => {
    if (control === "close" && !(settings().dismissedHints ?? []).includes(CLOSE_HINT)) setAsking(true);
    else void windowControl(control).catch(() => {});
  };
  const btn = (label: string, d: string, control: WindowControl, id: string) => (
    <Tooltip title={label}>
      <IconButton size="small" aria-label={label} data-testid={id} onClick={() => press(control)}>
        <Glyph d={d} />
      </IconButton>
    </Tooltip>
  );
  // A press on the bar (not on its buttons) moves the window.
  const drag = (e: MouseEvent) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest("button")) return;
    void windowControl("drag").catch(() => {});
  };
  return (
    <>
      <Box data-testid="title-bar" onMouseDown={drag}
        sx={{ display: "flex", alignItems: "center", px: 1.5, height: 36, userSelect: "none", borderBottom: 1, borderColor: "divider" }}>
        <Typography variant="subtitle2" sx={{ flex: 1, fontWeight: 700, color: "primary.main" }}>
          {t("app.name")}
        </Typography>
        <Box sx={{ display: "flex", direction: "ltr" }}>
          {btn(t("window.minimise"), "M2 7h10", "minimise", "win-min")}
          {btn(max ? t("window.restore") : t("window.maximise"), max ? "M3 5h6v6H3zM5 3h6v6" : "M2.5 2.5h9v9h-9z", "toggle-maximise", "win-max")}
          {btn(t("window.close"), "M3 3l8 8M11 3l-8 8", "close", "win-close")}
        </Box>
      </Box>
      <Dialog open={asking} onClose={() => setAsking(false)} data-testid="close-notice">
        <DialogTitle>{t("window.closeNotice.title")}</DialogTitle>
        <DialogContent><Typography>{t("window.closeNotice.text")}</Typography></DialogContent>
        <DialogActions>
          <Button onClick={() => setAsking(false)}>{t("window.closeNotice.cancel")}</Button>
          <Button variant="contained" data-testid="close-window" autoFocus onClick={() => void close()}>{t("window.closeNotice.ok")}</Button>
        </DialogActions>
      </Dialog>
    </>
  );
}
