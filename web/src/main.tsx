// The front end's start: settings and stores first, then the window's
// page.
import { displayName } from "./logic/catalogue";
import { createRoot } from "react-dom/client";
import { App } from "./ui/App";
import { navigate } from "./ui/router";
import { configureAccount } from "./account/client";
import { language, setLanguage } from "./i18n";
import { followTheme, loadSettings, pushSettings, settings, watchSettings } from "./settings/settings";
import { on } from "./runtime/bridge";
import { loadNetworkSettings, pushNetworkSettings } from "./settings/network";
import { loadRules, pushAllRules, startExpirySweep } from "./stores/appRules";
import { main, readInterfaces } from "./stores/main";
import { wireEvents } from "./stores/main";
import { startMonitor } from "./stores/monitor";
import { monitor } from "./stores/windowMonitor";
import { check, keepOfflineIdentity, restore, signInFailure } from "./startup/startup";
import { jumpLabels, scheduleJumpList, takeJumpTarget } from "./jumplist";

const route = () => location.hash.replace(/^#/, "") || "/";
if (!location.hash) location.hash = "#/start-service";
const admin = route().startsWith("/admin");

configureAccount({ hooks: { onInvalid: (status) => status === 403 && navigate("/auth") } });

function applyLanguage() {
  const s = settings();
  setLanguage(admin ? "en" : s.language, s.latinNumbers);
}

function jumpList() {
  const s = settings();
  const titles = main.get().titles;
  const name = (id: string) => {
    const ti = titles[id] ?? { id };
    return displayName(ti, language() === "fa", s.englishTitleNames === true);
  };
  const recent = Object.values(main.get().titleStates)
    .filter((st: any) => st?.visited_at)
    .sort((a: any, b: any) => b.visited_at - a.visited_at)
    .map((st: any) => String(st.title_id ?? st.titleId));
  scheduleJumpList({
    labels: jumpLabels(),
    color: "#2bb58a",
    favourites: s.favoriteTitleIds.map((id) => ({ id, name: name(id), icon: titles[id]?.icon_url })),
    recent: recent.map((id) => ({ id, name: name(id), icon: titles[id]?.icon_url })),
  });
}

async function boot() {
  createRoot(document.getElementById("root")!).render(<App />);
  const jump = () => void takeJumpTarget(main.get().appReady, navigate);
  wireEvents({
    check: () => void check().catch(() => {}),
    serviceStarted: () => {
      void pushAllRules();
      void pushNetworkSettings();
      void pushSettings();
    },
    accountInvalid: () => void signInFailure(),
    jumpListOpen: jump,
  });
  on("app-theme-changed", followTheme);
  try {
    await loadSettings();
  } catch (e) {
    console.warn("settings:", e);
  }
  applyLanguage();
  watchSettings(applyLanguage);
  await loadNetworkSettings().catch(() => {});
  if (!admin && route() !== "/latency-overlay") {
    void loadRules().catch(() => {});
    startExpirySweep();
    keepOfflineIdentity();
  }
  startMonitor(monitor);
  let wasReady = false;
  main.subscribe(() => {
    const ready = main.get().appReady;
    if (ready && !wasReady) {
      performance.mark("velkor-app-ready");
      jump();
    }
    wasReady = ready;
  });
  main.subscribe(jumpList);
  watchSettings(jumpList);
  void readInterfaces();
  await restore().catch((e) => console.warn("restore:", e));
}

void boot();
