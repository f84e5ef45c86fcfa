// The reference page of bench/run frontend: Vite, React and the widget set
// drawing one line of text.
import { createRoot } from "react-dom/client";
import { CssBaseline, ThemeProvider, Typography, createTheme } from "@mui/material";

createRoot(document.getElementById("root")!).render(
  <ThemeProvider theme={createTheme()}>
    <CssBaseline />
    <Typography>Velkor</Typography>
  </ThemeProvider>,
);
