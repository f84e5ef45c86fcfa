// The start page: status, progress, the driver dialog, errors with retry
// and the cancel button.
import { Alert, Box, Button, CircularProgress, Dialog, DialogActions, DialogContent, DialogTitle, LinearProgress, Stack, Typography } from "@mui/material";
import { useEffect, useState } from "react";
import { call } from "../runtime/bridge";
import { digits, known, t } from "../i18n";
import { main } from "../stores/main";
import { useStore } from "../stores/store";
import { choosingBest, percent } from "../stores/progress";
import { cancelStartup, installDriver, retry, retryDriver, startService } from "../startup/startup";
import { describeError, describedText } from "../startup/errors";

export function describe(e: unknown): string {
  if (e === "client_version_outdated") return t("status.updateRequired");
  return describedText(describeError(e, known));
}

export function ProgressPanel() {
  const p = useStore(main, (s) => s.progress);
  if (!p) return null;
  const v = percent(p);
  return (
    <Box data-testid="progress" sx={{ width: 320 }}>
      <LinearProgress variant="determinate" value={v} />
      <Typography variant="caption" color="text.secondary">
        {choosingBest(p) ? t("progress.choosing") : t("progress.label", { p: v })}
      </Typography>
    </Box>
  );
}

export function StartPage() {
  const s = useStore(main, (x) => x);
  const [version, setVersion] = useState("");
  useEffect(() => {
    call<string>("GetVersion").then((v) => setVersion(String(v)), () => {});
    if (!main.get().appReady && !main.get().loading) void startService();
  }, []);
  return (
    <Stack data-page="start" spacing={3} sx={{ flex: 1, p: 4, alignItems: "center", justifyContent: "center" }}>
      <Typography variant="h3" sx={{ fontWeight: 800, color: "primary.main" }}>
        {t("app.name")}
      </Typography>
      {s.loading && <CircularProgress data-testid="spinner" />}
      {!(s.error && s.errorDetail === "client_version_outdated") && (
        <Typography data-testid="status" variant="body1">
          {t(s.statusMessage)}
        </Typography>
      )}
      <ProgressPanel />
      {s.error && (
        <Alert data-testid="error" severity="error" action={<Button data-testid="retry" color="inherit" onClick={() => void retry()}>{t("start.retry")}</Button>}>
          {describe(s.errorDetail)}
        </Alert>
      )}
      {s.cancelled && !s.loading && (
        <Button data-testid="retry" variant="contained" onClick={() => void retry()}>
          {t("start.retry")}
        </Button>
      )}
      {s.loading && !s.cancelled && (
        <Button data-testid="cancel" variant="outlined" onClick={() => void cancelStartup()}>
          {t("start.cancel")}
        </Button>
      )}
      {version && (
        <Typography variant="caption" color="text.secondary" data-testid="version">
          {t("start.version", { v: "\u2068" + digits(version) + "\u2069" /* isolated, so it reads left to right in Persian */ })}
        </Typography>
      )}
      <Dialog open={s.driverDialog} data-testid="driver-dialog">
        <DialogTitle>{t("driver.title")}</DialogTitle>
        <DialogContent>
          <Typography>{t("driver.notice")}</Typography>
        </DialogContent>
        <DialogActions>
          <Button data-testid="install-driver" variant="contained" onClick={() => void installDriver()}>
            {t("driver.install")}
          </Button>
        </DialogActions>
      </Dialog>
      <Dialog open={!!s.driverError} data-testid="driver-error">
        <DialogTitle>{t("driver.failed")}</DialogTitle>
        <DialogContent>
          <Typography>{s.driverError}</Typography>
        </DialogContent>
        <DialogActions>
          <Button data-testid="driver-retry" onClick={() => void retryDriver()}>
            {t("driver.retry")}
          </Button>
        </DialogActions>
      </Dialog>
    </Stack>
  );
}
