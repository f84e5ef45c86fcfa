// The overview: connection, capture, start-up notices and the lazily
// loaded latency chart.
import { Alert, Box, Button, Card, CardContent, Chip, Stack, Typography } from "@mui/material";
import { Suspense, lazy } from "react";
import { digits, dir, t } from "../i18n";
import { main } from "../stores/main";
import { useStore } from "../stores/store";
import { backgroundRefresh, signOut as stopForSignOut, signInFailure } from "../startup/startup";
import { signOut } from "../account/client";
import { ProgressPanel, describe } from "./StartPage";
import { navigate } from "./router";

const LatencyChart = lazy(() => import("./LatencyChart"));

export function OverviewPage({ dark }: { dark: boolean }) {
  const s = useStore(main, (x) => x);
  const status = [t("overview.disconnected"), t("overview.connected"), t("overview.reconnecting")][s.status] ?? "";
  return (
    <Stack data-page="overview" spacing={2} sx={{ p: 3, flex: 1, overflow: "auto" }}>
      <Stack direction="row" spacing={2} sx={{ alignItems: "center" }}>
        <Typography variant="h5" sx={{ flex: 1 }}>
          {t("overview.title")}
        </Typography>
        <Chip data-testid="conn-status" color={s.status === 1 ? "success" : "default"} label={status} />
        <Button size="small" onClick={async () => {
          await stopForSignOut();
          await signOut().catch(() => {});
          await signInFailure();
          navigate("/auth");
        }}>
          {t("overview.signOut")}
        </Button>
      </Stack>
      {s.backgroundStart && <Alert data-testid="background-notice" severity="info">{t("overview.background")}</Alert>}
      {!!s.backgroundError && (
        <Alert severity="warning" action={<Button color="inherit" onClick={() => void backgroundRefresh()}>{t("start.retry")}</Button>}>
          {t("overview.backgroundFailed")}: {describe(s.backgroundError)}
        </Alert>
      )}
      {s.syncProblem && <Alert data-testid="sync-notice" severity="warning">{t("overview.sync")}</Alert>}
      <ProgressPanel />
      <Card>
        <CardContent>
          <Typography variant="overline">{t("overview.capture")}</Typography>
          <Typography data-testid="capture" variant="h6">
            {s.captureRunning ? t("overview.captureOn") : t("overview.captureOff")}
          </Typography>
        </CardContent>
      </Card>
      <Card>
        <CardContent>
          <Typography variant="overline">{t("overview.latency")}</Typography>
          <Box data-testid="entry-rtts" sx={{ display: "flex", flexWrap: "wrap", gap: 1, my: 1 }}>
            {Object.entries(s.entryRtts).map(([k, v]) => (
              <Chip key={k} size="small" label={digits(`${k.split("|")[0]} ${Math.round(v)} ms`)} />
            ))}
          </Box>
          {s.appReady && (
            <Suspense fallback={<Box sx={{ height: 260 }} />}>
              <LatencyChart values={s.entryRtts} dark={dark} rtl={dir() === "rtl"} />
            </Suspense>
          )}
        </CardContent>
      </Card>
    </Stack>
  );
}
