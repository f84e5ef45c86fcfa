// Apps and games: the catalogue by category with search, favourites, the
// alphabet rail and titles found on this machine first.
import { Box, Button, Chip, Dialog, DialogActions, DialogContent, DialogTitle, IconButton, Stack, Switch, TextField, Typography } from "@mui/material";
import { useEffect, useMemo, useRef, useState } from "react";
import { call } from "../runtime/bridge";
import { t } from "../i18n";
import { main, storeStates } from "../stores/main";
import { useStore } from "../stores/store";
import { settings, saveSettings, watchSettings } from "../settings/settings";
import { setTitleActive } from "../stores/titles";
import { ALL, NONE, filters, gatherCategories, initials, sections, showRail, toggleFavourite } from "../logic/catalogue";
import { Page } from "../ui/kit";
import { act, messageFor, notify } from "../ui/notify";
import { recName, titleName } from "../ui/DefaultLayout";
import { navigate } from "../ui/router";

function useWidth(ref: React.RefObject<HTMLElement | null>) {
  const [w, setW] = useState(1000);
  useEffect(() => {
    if (!ref.current || typeof ResizeObserver === "undefined") return;
    const o = new ResizeObserver((e) => setW(e[0].contentRect.width));
    o.observe(ref.current);
    return () => o.disconnect();
  }, [ref]);
  return w;
}

export default function TitlesPage() {
  const titles = useStore(main, (s) => s.titles);
  const states = useStore(main, (s) => s.titleStates);
  const [found, setFound] = useState<Set<string>>(new Set());
  const [filter, setFilter] = useState(ALL);
  const [search, setSearch] = useState("");
  const [favs, setFavs] = useState(settings().favoriteTitleIds);
  const [request, setRequest] = useState(false);
  const [requestName, setRequestName] = useState("");
  const box = useRef<HTMLDivElement>(null);
  const width = useWidth(box);
  useEffect(() => watchSettings((s) => setFavs(s.favoriteTitleIds)), []);
  useEffect(() => {
    call<any[]>("DetectedTitles").then((d) => setFound(new Set((Array.isArray(d) ? d : []).map((x) => String(x.title_id)))), () => {});
    call("GetTitleStates").then((d) => storeStates("titleStates", d), () => {});
  }, []);
  const all = useMemo(() => Object.values(titles) as any[], [titles]);
  const cats = useMemo(() => gatherCategories(all), [all]);
  const secs = sections(all, { filter, search, width, favourites: favs, found, name: titleName });
  const rail = showRail(secs, titleName) ? initials(secs, titleName) : [];
  const noMatch = search.trim() !== "" && secs.every((sec) => !sec.titles.length);
  return (
    <Page id="titles" title={t("nav.titles")} actions={<Button data-testid="request-title" onClick={() => setRequest(true)}>{t("titles.request")}</Button>}>
      <TextField size="small" placeholder={t("titles.search")} value={search} onChange={(e) => setSearch(e.target.value)} slotProps={{ htmlInput: { "data-testid": "title-search" } }} />
      <Stack direction="row" spacing={1} sx={{ flexWrap: "wrap" }} data-testid="filters">
        {filters(all, cats).map((f) => (
          <Chip key={f} label={f === ALL ? t("titles.all") : f === NONE ? t("titles.none") : (cats.find((c) => c.slug === f) ? recName(cats.find((c) => c.slug === f), f) : f)} color={f === filter ? "primary" : "default"} onClick={() => setFilter(f)} />
        ))}
      </Stack>
      {noMatch && <Typography color="text.secondary" data-testid="no-match">{t("common.noMatch")}</Typography>}
      <Box ref={box} sx={{ display: "flex", gap: 2 }}>
        <Box sx={{ flex: 1, display: "flex", gap: 2, flexWrap: secs.length > 1 ? "nowrap" : "wrap" }}>
          {secs.map((sec) => (
            <Stack key={sec.key} spacing={1} sx={{ flex: 1, minWidth: 0 }} data-testid={"section-" + sec.key}>
              {sec.key !== "results" && <Typography variant="overline">{t("titles.section." + sec.key)}</Typography>}
              {sec.titles.map((ti) => {
                const id = String(ti.id);
                const active = states[id]?.active === true;
                return (
                  <Stack key={id} direction="row" spacing={1} sx={{ alignItems: "center" }} data-testid={"row-" + id} data-initial={titleName(ti).charAt(0).toUpperCase()}>
                    <IconButton size="small" aria-label={t("titles.favourite")} onClick={() => {
                      const next = toggleFavourite(favs, id);
                      if (next === favs) notify(t("titles.maxFavourites"));
                      else void saveSettings({ favoriteTitleIds: next });
                    }}>{favs.includes(id) ? "★" : "☆"}</IconButton>
                    <Typography sx={{ flex: 1, cursor: "pointer" }} onClick={() => navigate("/title/" + id)}>{titleName(ti)}</Typography>
                    {found.has(id) && <Chip size="small" label={t("titles.found")} />}
                    <Switch size="small" checked={active} onChange={async (_, v) => {
                      const e = await setTitleActive(id, v);
                      if (e) notify(messageFor(e));
                    }} slotProps={{ input: { "data-testid": "active-" + id } as any }} />
                  </Stack>
                );
              })}
            </Stack>
          ))}
        </Box>
        {rail.length > 0 && (
          <Stack data-testid="alphabet-rail" sx={{ position: "sticky", top: 0 }}>
            {rail.map((c) => (
              <Button key={c} size="small" sx={{ minWidth: 24, p: 0 }} onClick={() => box.current?.querySelector(`[data-initial="${c}"]`)?.scrollIntoView()}>{c}</Button>
            ))}
          </Stack>
        )}
      </Box>
      <Dialog open={request} onClose={() => setRequest(false)}>
        <DialogTitle>{t("titles.request")}</DialogTitle>
        <DialogContent>
          <TextField autoFocus fullWidth value={requestName} onChange={(e) => setRequestName(e.target.value)} slotProps={{ htmlInput: { "data-testid": "request-name" } }} />
        </DialogContent>
        <DialogActions>
          <Button data-testid="request-send" disabled={!requestName.trim()} onClick={async () => {
            if ((await act("CreateTicket", "title_request", requestName.trim(), requestName.trim(), null, null)) !== undefined) {
              setRequest(false);
              setRequestName("");
            }
          }}>{t("frame.send")}</Button>
        </DialogActions>
      </Dialog>
    </Page>
  );
}
