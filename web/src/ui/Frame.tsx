// The main window's own title bar: the window is frameless.
import { Box, IconButton, Tooltip, Typography } from "@mui/material";
import { useEffect, useState } from "react";
import { call, on } from "../runtime/bridge";
import { t } from "../i18n";

function Glyph({ d }: { d: string }) {
  return (
    <svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true">
      <path d={d} stroke="currentColor" strokeWidth="1.4" fill="none" />
    </svg>
  );
}

export function Frame() {
  const [max, setMax] = useState(false);
  useEffect(() => on("WindowMaximised", (m) => setMax(m === true)), []);
  const btn = (label: string, d: string, method: string, id: string) => (
    <Tooltip title={label}>
      <IconButton size="small" aria-label={label} data-testid={id} onClick={() => void call(method).catch(() => {})}>
        <Glyph d={d} />
      </IconButton>
    </Tooltip>
  );
  return (
    <Box sx={{ display: "flex", alignItems: "center", px: 1.5, height: 36, WebkitAppRegion: "drag", borderBottom: 1, borderColor: "divider" }}>
      <Typography variant="subtitle2" sx={{ flex: 1, fontWeight: 700, color: "primary.main" }}>
        {t("app.name")}
      </Typography>
      <Box sx={{ WebkitAppRegion: "no-drag", display: "flex", direction: "ltr" }}>
        {btn(t("window.minimise"), "M2 7h10", "WindowMinimise", "win-min")}
        {btn(max ? t("window.restore") : t("window.maximise"), max ? "M3 5h6v6H3zM5 3h6v6" : "M2.5 2.5h9v9h-9z", "WindowToggleMaximise", "win-max")}
        {btn(t("window.close"), "M3 3l8 8M11 3l-8 8", "WindowHide", "win-close")}
      </Box>
    </Box>
  );
}
