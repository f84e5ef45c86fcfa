// The shell of every window: layout by route, theme and direction, the
// sign-in guard, the admin gate and the pages.
import { Box, Typography } from "@mui/material";
import { Suspense, useEffect, useState } from "react";
import { PageBoundary, lazyPage } from "./PageBoundary";
import { AppTheme } from "./theme";
import { Frame } from "./Frame";
import { StartPage } from "./StartPage";
import { SignInPage } from "./SignInPage";
import { navigate, useRoute } from "./router";
import { matchRoute } from "./routes";
import { notice } from "./notify";
import { dir, t, watchLanguage } from "../i18n";
import { settings, watchSettings } from "../settings/settings";
import { isOpenRoute } from "../startup/startup";
import { currentAccount, watchAccount } from "../account/client";
import { call, on } from "../runtime/bridge";
import { main } from "../stores/main";
import { useStore } from "../stores/store";

const DefaultLayout = lazyPage(() => import("./DefaultLayout"));
const AdminLayout = lazyPage(() => import("./AdminLayout"));
const Message = lazyPage(() => import("./Message"));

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

// Admin pages only while the admin tools are enabled; otherwise the
// overview.
function useAdminGate(isAdmin: boolean): boolean {
  const [enabled, setEnabled] = useState<boolean | null>(null);
  useEffect(() => {
    if (!isAdmin || enabled !== null) return;
    call<boolean>("AdminToolsEnabled").then((v) => setEnabled(v === true), () => setEnabled(false));
  }, [isAdmin, enabled]);
  useEffect(() => {
    if (isAdmin && enabled === false) navigate("/overview");
  }, [isAdmin, enabled]);
  return isAdmin && enabled === true;
}

// Loaded with the first message.
function Messages() {
  const seq = useStore(notice, (s) => s.seq);
  return seq > 0 ? <Suspense fallback={null}><Message /></Suspense> : null;
}

export function App() {
  const route = useRoute();
  const systemDark = useSystemDark();
  useRerender(watchLanguage);
  useRerender(watchSettings as any);
  useRerender(watchAccount as any);
  const theme = settings().theme;
  const dark = theme === "system" ? systemDark : theme === "dark";
  const m = matchRoute(route);
  const admin = m.layout === "admin";
  const adminOk = useAdminGate(admin);
  const signedIn = !!currentAccount();
  // A start-up or the first load's restore may still bring the account.
  const pending = useStore(main, (s) => s.restoring || s.loading || s.backgroundStart);

  useEffect(() => {
    if (!isOpenRoute(route) && !signedIn && !pending) navigate("/auth");
  }, [route, signedIn, pending]);

  const missing = <Typography sx={{ p: 4 }} data-page="missing">{t("page.missing")}</Typography>;
  // A page that cannot load leaves the frame and the navigation in place.
  const path = route.split("?")[0];
  const content = m.Page ? <PageBoundary resetKey={path}><Suspense fallback={null}><m.Page {...m.props} /></Suspense></PageBoundary> : missing;
  let body;
  if (m.layout === "start") body = <StartPage />;
  else if (m.layout === "guest") body = <SignInPage />;
  else if (m.layout === "overlay") body = content;
  else if (admin) body = adminOk ? <AdminLayout>{content}</AdminLayout> : null;
  else body = <DefaultLayout>{content}</DefaultLayout>;

  return (
    <AppTheme dark={dark} rtl={!admin && dir() === "rtl"}>
      <Box dir={admin ? "ltr" : dir()} sx={{ height: "100vh", display: "flex", flexDirection: "column", bgcolor: m.layout === "overlay" ? "transparent" : "background.default", color: "text.primary" }}>
        {m.layout !== "overlay" && !admin && <Frame />}
        <Box sx={{ flex: 1, display: "flex", flexDirection: "column", minHeight: 0 }}>
          <PageBoundary resetKey={path}><Suspense fallback={null}>{body}</Suspense></PageBoundary>
        </Box>
        <Messages />
      </Box>
    </AppTheme>
  );
}
