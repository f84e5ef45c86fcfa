// The support tickets popup: the own tickets, one ticket's messages with
// replies, reactions, typing and closing, and a new ticket.
import { Box, Button, Chip, Dialog, DialogContent, DialogTitle, List, ListItemButton, ListItemText, Stack, TextField, Typography } from "@mui/material";
import { useEffect, useRef, useState } from "react";
import { call } from "../runtime/bridge";
import { digits, t } from "../i18n";
import { Store, useStore } from "../stores/store";
import { act } from "./notify";
import { useEvent } from "./kit";

// ListMyTickets answers the own tickets with two unread counts.
export interface MyTickets {
  tickets: any[];
  unreadCount: number;
  unreadMessagesTotal: number;
}

export function myTickets(r: unknown): MyTickets {
  const o = r && typeof r === "object" && !Array.isArray(r) ? (r as Record<string, unknown>) : {};
  const tickets = Array.isArray(o.tickets) ? o.tickets.filter((t) => t && typeof t === "object" && (t as any).id) : [];
  return { tickets, unreadCount: Number(o.unreadCount) || 0, unreadMessagesTotal: Number(o.unreadMessagesTotal) || 0 };
}

// GetTicketWindow answers a ticket; its messages are left out when none.
export function ticketMessages(w: unknown): any[] {
  const m = w && typeof w === "object" ? (w as any).messages : null;
  return Array.isArray(m) ? m.filter((x) => x && typeof x === "object") : [];
}

export const tickets = new Store<{ open: boolean; ticket: string | null }>({ open: false, ticket: null });

function Thread({ id }: { id: string }) {
  const [msgs, setMsgs] = useState<any[]>([]);
  const [text, setText] = useState("");
  const [typing, setTyping] = useState(false);
  const typingSent = useRef(false);
  const load = () => call("GetTicketWindow", id, "", "", 50).then((w: any) => setMsgs(ticketMessages(w)), () => {});
  useEffect(() => {
    void load();
  }, [id]);
  useEvent("ticket-updated", (d) => String(d?.ticket_id ?? d?.id) === id && void load());
  useEvent("ticket-typing", (d) => String(d?.ticket_id) === id && setTyping(d?.typing === true));
  useEvent("ticket-receipts", (d) => String(d?.ticket_id) === id && void load());
  const type = (v: string) => {
    setText(v);
    const now = v.length > 0;
    if (now !== typingSent.current) {
      typingSent.current = now;
      void call("SetTicketTyping", id, now).catch(() => {});
    }
  };
  return (
    <Stack spacing={1} data-testid="ticket-thread">
      {msgs.map((m, i) => (
        <Box key={String(m.id ?? i)} sx={{ p: 1, borderRadius: 1, bgcolor: "action.hover" }}>
          <Typography variant="body2">{String(m.body ?? m.text ?? "")}</Typography>
          <Button size="small" onClick={() => void act("ReactTicketMessage", id, String(m.id), "👍")}>👍</Button>
        </Box>
      ))}
      {typing && <Typography variant="caption">{t("tickets.typing")}</Typography>}
      <TextField size="small" value={text} onChange={(e) => type(e.target.value)} slotProps={{ htmlInput: { "data-testid": "ticket-reply" } }} />
      <Stack direction="row" spacing={1}>
        <Button disabled={!text.trim()} onClick={async () => {
          const clientId = Math.random().toString(36).slice(2);
          if ((await act("ReplyTicket", id, text.trim(), "", clientId)) !== undefined) {
            type("");
            void load();
          }
        }}>{t("tickets.reply")}</Button>
        <Button color="error" onClick={() => void act("CloseTicket", id)}>{t("tickets.close")}</Button>
      </Stack>
    </Stack>
  );
}

export function TicketsDialog() {
  const s = useStore(tickets, (x) => x);
  const [mine, setMine] = useState<any[]>([]);
  const [subject, setSubject] = useState("");
  const [body, setBody] = useState("");
  useEffect(() => {
    if (!s.open) return;
    call("ListMyTickets").then((l) => setMine(myTickets(l).tickets), () => {});
  }, [s.open]);
  // The program polls the tickets at the pace of what is shown: a thread,
  // the list, or nothing.
  const view = !s.open ? "" : s.ticket ? "chat" : "list";
  useEffect(() => {
    if (!view) return;
    void call("SetHelpCenterView", view).catch(() => {});
    return () => void call("SetHelpCenterView", "closed").catch(() => {});
  }, [view]);
  useEvent("ticket-updated", () => s.open && call("ListMyTickets").then((l) => setMine(myTickets(l).tickets), () => {}));
  return (
    <Dialog open={s.open} onClose={() => tickets.set({ open: false, ticket: null })} fullWidth maxWidth="md">
      <DialogTitle>{t("tickets.title")}</DialogTitle>
      <DialogContent data-testid="tickets-popup">
        <Stack direction="row" spacing={2}>
          <List dense sx={{ width: 220 }}>
            {mine.map((tk) => (
              <ListItemButton key={String(tk.id)} selected={String(tk.id) === s.ticket} onClick={() => tickets.set({ ticket: String(tk.id) })}>
                <ListItemText primary={String(tk.subject ?? tk.id)} secondary={digits(String(tk.status ?? ""))} />
              </ListItemButton>
            ))}
            {!mine.length && <Chip size="small" label={t("tickets.none")} />}
          </List>
          <Box sx={{ flex: 1 }}>
            {s.ticket ? (
              <Thread id={s.ticket} />
            ) : (
              <Stack spacing={1}>
                <TextField size="small" label={t("tickets.subject")} value={subject} onChange={(e) => setSubject(e.target.value)} />
                <TextField multiline minRows={3} label={t("tickets.body")} value={body} onChange={(e) => setBody(e.target.value)} />
                <Button disabled={!subject.trim() || !body.trim()} onClick={async () => {
                  const r: any = await act("CreateTicket", "support", subject.trim(), body.trim(), null, null);
                  if (r !== undefined) {
                    setSubject("");
                    setBody("");
                    if (r?.id) tickets.set({ ticket: String(r.id) });
                  }
                }}>{t("tickets.create")}</Button>
              </Stack>
            )}
          </Box>
        </Stack>
      </DialogContent>
    </Dialog>
  );
}
