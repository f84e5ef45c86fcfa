// The sign-in page: an e-mail address or phone number, then a password or
// a one-time code for an existing account, or a code and a new password.
import { Alert, Button, Paper, Stack, TextField, Typography } from "@mui/material";
import { useEffect, useState } from "react";
import { t } from "../i18n";
import { checkEntry, entryValue, register, requestOtp, signIn } from "../account/client";
import { sessionLeft } from "../startup/startup";
import { describe } from "./StartPage";
import { navigate } from "./router";

type Step = "entry" | "password" | "otp" | "register";
export const RESEND_COOLDOWN_S = 60;

export function SignInPage() {
  const [step, setStep] = useState<Step>("entry");
  const [entry, setEntry] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [otp, setOtp] = useState("");
  const [otpID, setOtpID] = useState("");
  const [cooldown, setCooldown] = useState(0);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (cooldown <= 0) return;
    const timer = setTimeout(() => setCooldown((c) => c - 1), 1000);
    return () => clearTimeout(timer);
  }, [cooldown]);

  const run = async (fn: () => Promise<void>) => {
    setBusy(true);
    setError("");
    try {
      // After a sign-out's reset: its end would undo this sign-in.
      await sessionLeft();
      await fn();
    } catch (e) {
      setError(describe(e));
    } finally {
      setBusy(false);
    }
  };
  const sendOtp = () =>
    run(async () => {
      const r = await requestOtp(entryValue(entry));
      setOtpID(r?.otpID ?? "");
      setCooldown(RESEND_COOLDOWN_S);
    });
  const done = async (pass: { password?: string; otp?: string; otpID?: string }) => {
    await signIn(entryValue(entry), pass);
    navigate("/start-service");
  };
  const validPassword = password.length >= 6 && password.length <= 32;

  return (
    <Stack data-page="auth" sx={{ flex: 1, p: 4, alignItems: "center", justifyContent: "center" }}>
      <Paper sx={{ p: 4, width: 380 }}>
        <Stack spacing={2} component="form" onSubmit={(e) => e.preventDefault()}>
          <Typography variant="h5">{t("auth.title")}</Typography>
          {error && <Alert data-testid="auth-error" severity="error">{error}</Alert>}
          {step === "entry" && (
            <>
              <TextField autoFocus label={t("auth.entry")} value={entry} onChange={(e) => setEntry(e.target.value)} slotProps={{ htmlInput: { "data-testid": "entry" } }} />
              <Button data-testid="continue" variant="contained" type="submit" disabled={busy || !entry.trim()}
                onClick={() => run(async () => {
                  const r = await checkEntry(entryValue(entry));
                  if (r?.exists) setStep("password");
                  else {
                    setStep("register");
                    const o = await requestOtp(entryValue(entry));
                    setOtpID(o?.otpID ?? "");
                    setCooldown(RESEND_COOLDOWN_S);
                  }
                })}>
                {t("auth.continue")}
              </Button>
            </>
          )}
          {step === "password" && (
            <>
              <TextField autoFocus type="password" label={t("auth.password")} helperText={t("auth.passwordRule")} value={password}
                onChange={(e) => setPassword(e.target.value)} slotProps={{ htmlInput: { "data-testid": "password", maxLength: 32 } }} />
              <Button data-testid="sign-in" variant="contained" type="submit" disabled={busy || !validPassword} onClick={() => run(() => done({ password }))}>
                {t("auth.signIn")}
              </Button>
              <Button data-testid="use-otp" onClick={() => { setStep("otp"); void sendOtp(); }}>{t("auth.useOtp")}</Button>
            </>
          )}
          {(step === "otp" || step === "register") && (
            <>
              {step === "register" && <Typography variant="body2">{t("auth.newAccount")}</Typography>}
              <TextField autoFocus label={t("auth.otp")} value={otp} onChange={(e) => setOtp(e.target.value)} slotProps={{ htmlInput: { "data-testid": "otp", inputMode: "numeric" } }} />
              <Button data-testid="resend" size="small" disabled={busy || cooldown > 0} onClick={() => void sendOtp()}>
                {cooldown > 0 ? t("auth.resend", { s: cooldown }) : t("auth.sendOtp")}
              </Button>
            </>
          )}
          {step === "otp" && (
            <Button data-testid="sign-in" variant="contained" type="submit" disabled={busy || !otp} onClick={() => run(() => done({ otp, otpID }))}>
              {t("auth.signIn")}
            </Button>
          )}
          {step === "register" && (
            <>
              <TextField type="password" label={t("auth.password")} helperText={t("auth.passwordRule")} value={password}
                onChange={(e) => setPassword(e.target.value)} slotProps={{ htmlInput: { "data-testid": "password", maxLength: 32 } }} />
              <TextField type="password" label={t("auth.confirm")} value={confirm} error={!!confirm && confirm !== password}
                helperText={confirm && confirm !== password ? t("auth.mismatch") : " "}
                onChange={(e) => setConfirm(e.target.value)} slotProps={{ htmlInput: { "data-testid": "confirm", maxLength: 32 } }} />
              <Button data-testid="register" variant="contained" type="submit" disabled={busy || !otp || !validPassword || confirm !== password}
                onClick={() => run(async () => {
                  await register(entryValue(entry), otp, otpID, password, confirm);
                  await done({ password });
                })}>
                {t("auth.register")}
              </Button>
            </>
          )}
          {step !== "entry" && <Button onClick={() => { setStep("entry"); setError(""); }}>{t("auth.back")}</Button>}
        </Stack>
      </Paper>
    </Stack>
  );
}
