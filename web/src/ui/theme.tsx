// The material theme, right to left for Persian through an Emotion cache
// with the RTL plugin.
import { useMemo, type ReactNode } from "react";
import createCache from "@emotion/cache";
import { CacheProvider } from "@emotion/react";
import { prefixer } from "stylis";
import rtlPlugin from "stylis-plugin-rtl";
import { CssBaseline, ThemeProvider, createTheme, useTheme } from "@mui/material";
import { language, t } from "../i18n";

const ltrCache = createCache({ key: "vk" });
const rtlCache = createCache({ key: "vkrtl", stylisPlugins: [prefixer, rtlPlugin] });

export function AppTheme({ dark, rtl, children }: { dark: boolean; rtl: boolean; children: ReactNode }) {
  const lang = language();
  const theme = useMemo(
    () =>
      createTheme({
        direction: rtl ? "rtl" : "ltr",
        palette: {
          mode: dark ? "dark" : "light",
          primary: { main: "#2bb58a" },
          ...(dark ? { background: { default: "#0d1117", paper: "#151b23" } } : {}),
        },
        typography: { fontFamily: rtl ? "Vazirmatn, Tahoma, sans-serif" : "Inter, Roboto, 'DejaVu Sans', sans-serif" },
        shape: { borderRadius: 10 },
        // The widgets' own hidden labels (screen readers, titles) in the
        // window's language; a star count is read with its digits setting.
        components: {
          MuiRating: { defaultProps: { getLabelText: (n: number) => t(n === 1 ? "rating.star" : "rating.stars", { n: n || 0 }), emptyLabelText: t("rating.empty") } },
          MuiAlert: { defaultProps: { closeText: t("common.close") } },
        },
      }),
    [dark, rtl, lang],
  );
  return (
    <CacheProvider value={rtl ? rtlCache : ltrCache}>
      <ThemeProvider theme={theme}>
        <CssBaseline />
        {children}
      </ThemeProvider>
    </CacheProvider>
  );
}

export function useDark(): boolean {
  return useTheme().palette.mode === "dark";
}
