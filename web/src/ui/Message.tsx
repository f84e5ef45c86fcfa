// The short message of a failed call, 2 s.
import { Snackbar } from "@mui/material";
import { useEffect, useState } from "react";
import { MESSAGE_MS, notice } from "./notify";
import { useStore } from "../stores/store";

export default function Message() {
  const n = useStore(notice, (s) => s);
  const [open, setOpen] = useState(false);
  useEffect(() => setOpen(n.seq > 0), [n.seq]);
  return <Snackbar key={n.seq} open={open} autoHideDuration={MESSAGE_MS} onClose={() => setOpen(false)} message={n.text} data-testid="message" />;
}
