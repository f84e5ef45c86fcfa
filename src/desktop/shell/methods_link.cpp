// The server link: the token, the transport, connecting and the first sync.
#include "desktop/shell/table.h"

#include "data/records.h"
#include "log/level.h"

namespace velkor::desktop::shell::table {

std::vector<Entry> LinkMethods() {
  return {
      {"SetAccessToken", {"token"},
       [](Shell& s, const Args& a) {
         std::string token = a.S(0);
         C_OR(None());
         c->SetToken(token);
         return None();
       }},
      {"SetSyncTransportMode", {"mode"},
       [](Shell& s, const Args& a) {
         int64_t mode = a.I(0);
         C_OR(None());
         c->SetSyncTransportMode(mode);
         return None();
       }},
      {"SetHTTPPolling", {"enabled"},
       [](Shell& s, const Args& a) {
         bool on = a.B(0);
         C_OR(None());
         c->SetHTTPPolling(on);
         return None();
       }},
      {"SetLogLevel", {"level"},
       [](Shell& s, const Args& a) {
         auto level = log::ParseLevel(a.S(0));
         auto f = s.service() ? s.service()->logFactory() : nullptr;
         if (level.Ok() && f) f->SetLevel(level.Value());
         return None();
       }},
      {"Connect", {}, [](Shell& s, const Args&) {
         C_OR(Fail(kNotReady));
         return Fail(c->Connect());
       }},
      {"Disconnect", {}, [](Shell& s, const Args&) {
         C_OR(None());
         c->Disconnect();
         return None();
       }},
      {"CancelConnect", {}, [](Shell& s, const Args&) {
         C_OR(None());
         c->CancelConnect();
         return None();
       }},
      {"Status", {}, [](Shell& s, const Args&) {
         C_OR(Raw("0"));
         return Val(c->Status());
       }},
      {"IsConnected", {}, [](Shell& s, const Args&) {
         C_OR(Val(false));
         return Val(c->Status().value == 1);
       }},
      {"IsConnecting", {}, [](Shell& s, const Args&) {
         C_OR(Val(false));
         return Val(c->IsConnecting());
       }},
      {"Credentials", {}, [](Shell& s, const Args&) {
         C_OR(Val(data::CredentialsPayload()));
         auto cred = c->GetCredentials();
         return cred ? Val(*cred) : Val(data::CredentialsPayload());
       }},
      {"SyncData", {}, [](Shell& s, const Args&) {
         C_OR(Fail(kNotReady));
         return Fail(c->SyncData(false));
       }},
  };
}

}  // namespace velkor::desktop::shell::table
