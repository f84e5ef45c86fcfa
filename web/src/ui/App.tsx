// The shell of every window: layout by route, theme and direction, the
// sign-in guard and the pages.
import { Box, Typography } from "@mui/material";
import { useEffect, useState } from "react";
import { AppTheme } from "./theme";
import { Frame } from "./Frame";
import { StartPage } from "./StartPage";
import { SignInPage } from "./SignInPage";
import { OverviewPage } from "./OverviewPage";
import { navigate, useRoute } from "./router";
import { dir, t, watchLanguage } from "../i18n";
import { settings, watchSettings } from "../settings/settings";
import { isOpenRoute } from "../startup/startup";
import { currentAccount, watchAccount } from "../account/client";
import { on } from "../runtime/bridge";
import { main } from "../stores/main";
import { useStore } from "../stores/store";

function useSystemDark() {
  const media = typeof matchMedia === "function" ? matchMedia("(prefers-color-scheme: dark)") : null;
  const [dark, setDark] = useState(media ? media.matches : true);
  useEffect(() => on("theme", (d) => setDark(d === "dark" || d === true)), []);
  return dark;
}

function useRerender(sub: (fn: () => void) => () => void) {
  const [, set] = useState(0);
  useEffect(() => sub(() => set((n) => n + 1)), [sub]);
}

export function App() {
  const route = useRoute();
  const systemDark = useSystemDark();
  useRerender(watchLanguage);
  useRerender(watchSettings as any);
  useRerender(watchAccount as any);
  const theme = settings().theme;
  const dark = theme === "system" ? systemDark : theme === "dark";
  const overlay = route === "/latency-overlay";
  const admin = route.startsWith("/admin");
  const signedIn = !!currentAccount();
  // A start-up or the first load's restore may still bring the account.
  const pending = useStore(main, (s) => s.restoring || s.loading || s.backgroundStart);

  useEffect(() => {
    if (!isOpenRoute(route) && !signedIn && !pending) navigate("/auth");
  }, [route, signedIn, pending]);

  let page;
  if (route === "/start-service" || route === "/") page = <StartPage />;
  else if (route === "/auth") page = <SignInPage />;
  else if (route === "/overview") page = <OverviewPage dark={dark} />;
  else page = <Typography sx={{ p: 4 }} data-page="missing">{t("page.missing")}</Typography>;

  return (
    <AppTheme dark={dark} rtl={!admin && dir() === "rtl"}>
      <Box dir={admin ? "ltr" : dir()} sx={{ height: "100vh", display: "flex", flexDirection: "column", bgcolor: overlay ? "transparent" : "background.default", color: "text.primary" }}>
        {!overlay && !admin && <Frame />}
        <Box sx={{ flex: 1, display: "flex", flexDirection: "column", minHeight: 0 }}>{page}</Box>
      </Box>
    </AppTheme>
  );
}
