// A piece of the front end whose code is loaded on demand. When its chunk
// cannot be loaded (a file missing after an update, the program's server
// not answering for a moment), the nearest boundary shows why with a retry
// instead of the whole window going blank. React keeps a failed lazy import
// for good, so a retry makes a new one for every load that failed.
import { Alert, Box, Button } from "@mui/material";
import { Component, createElement, lazy, type ComponentType, type ErrorInfo, type ReactNode } from "react";
import { t } from "../i18n";

const failed = new Set<() => void>();

// A load that fails is tried again after these pauses before the boundary
// shows it: the browser drops every request in flight when the machine's
// network changes, as it does when the program starts its capture adapter.
export const loadRetry = { pauses: [500, 1500, 3000] };

async function withRetries<T>(load: () => Promise<T>): Promise<T> {
  for (let i = 0; ; i++) {
    try {
      return await load();
    } catch (e) {
      if (i >= loadRetry.pauses.length) throw e;
      await new Promise((r) => setTimeout(r, loadRetry.pauses[i]));
    }
  }
}

export function lazyPage<T extends ComponentType<any>>(load: () => Promise<{ default: T }>): T {
  const make = () =>
    lazy(() =>
      withRetries(load).catch((e) => {
        failed.add(renew);
        throw e;
      }),
    );
  let current = make();
  function renew() {
    current = make();
  }
  return function LazyPage(props: any) {
    return createElement(current, props);
  } as T;
}

// Every load that failed is made anew; the next render imports again.
export function retryFailedLoads() {
  const list = [...failed];
  failed.clear();
  for (const renew of list) renew();
}

interface Props {
  children: ReactNode;
  // The route: another one clears the error.
  resetKey?: string;
}

export class PageBoundary extends Component<Props, { error: unknown }> {
  state = { error: null as unknown };

  static getDerivedStateFromError(error: unknown) {
    return { error: error ?? new Error("failed") };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.warn("page failed to load:", error, info.componentStack);
  }

  componentDidUpdate(prev: Props) {
    if (this.state.error && prev.resetKey !== this.props.resetKey) {
      retryFailedLoads();
      this.setState({ error: null });
    }
  }

  retry = () => {
    retryFailedLoads();
    this.setState({ error: null });
  };

  render() {
    if (!this.state.error) return this.props.children;
    return (
      <Box sx={{ p: 3 }} data-testid="page-failed">
        <Alert severity="error" action={<Button color="inherit" data-testid="page-retry" onClick={this.retry}>{t("start.retry")}</Button>}>
          {t("page.failed")}
        </Alert>
      </Box>
    );
  }
}
