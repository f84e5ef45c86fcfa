// The admin tools window's frame: English, left to right, its own
// navigation.
import "../i18n/pages";
import { Box, Button, Stack } from "@mui/material";
import type { ReactNode } from "react";
import { ADMIN_ROUTES } from "./routes";
import { navigate, useRoute } from "./router";

export default function AdminLayout({ children }: { children: ReactNode }) {
  const route = useRoute();
  return (
    <Box sx={{ flex: 1, display: "flex", flexDirection: "column", minHeight: 0 }} data-layout="admin">
      <Stack direction="row" spacing={0.5} sx={{ px: 1, py: 0.5, borderBottom: 1, borderColor: "divider", flexWrap: "wrap" }}>
        {ADMIN_ROUTES.map((r) => (
          <Button key={r} size="small" variant={route === r ? "contained" : "text"} onClick={() => navigate(r)}>{r.slice(7)}</Button>
        ))}
      </Stack>
      {children}
    </Box>
  );
}
