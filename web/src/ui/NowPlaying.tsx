// The carried game in words where the player looks: its ping and the
// relay's city.
import { Typography } from "@mui/material";
import { msText, t } from "../i18n";
import { playingNow } from "../logic/playing";
import { main } from "../stores/main";
import { monitor } from "../stores/windowMonitor";
import { useStore } from "../stores/store";
import { cityName, titleName } from "./DefaultLayout";

export function NowPlaying({ profileId }: { profileId?: string }) {
  const conns = useStore(monitor, (m) => m.carried);
  const profiles = useStore(main, (s) => s.profiles);
  const titles = useStore(main, (s) => s.titles);
  const nodes = useStore(main, (s) => s.nodes);
  const p = playingNow(conns, profiles, profileId);
  if (!p) return null;
  const node = nodes[p.nodeId];
  const parts = [
    ...(profileId ? [] : [`${t("play.now")}: ${titleName(titles[p.titleId] ?? { id: p.titleId })}`]),
    p.silent ? t("play.noAnswer") : p.ping > 0 ? `${t("play.ping")} ${msText(p.ping)}` : t("play.waiting"),
    `${t("play.relay")} ${node ? cityName(node) : p.nodeId}`,
  ];
  // The title's and the city's names are shown as they are; the figures are
  // already in the digit setting.
  return <Typography variant="h6" data-testid="now-playing">{parts.join(" · ")}</Typography>;
}
