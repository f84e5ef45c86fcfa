// The server link: the token, the transport, connecting and the first sync.
#include "data/records.h"
#include "desktop/shell/table.h"
#include "log/level.h"

namespace velkor::desktop::shell::table {

// Controls the link to the server: token, transport and polling are set by separate calls, and
// Connect, which takes no arguments, then uses the link as it stands. Apart from SetLogLevel, the
// handlers need a coordinator. Without one, settings are dropped silently, Connect and SyncData
// are rejected with kNotReady, and status questions answer as if not connected.
std::vector<Entry> LinkMethods() {
  return {
      Method("SetAccessToken", {"token"},
             [](Shell& s, std::string token) {
               // A token sent before the coordinator exists is lost without an error, so it must
               // be sent again before connecting.
               C_OR(None());
               c->ServerLink().SetToken(token);
               return None();
             }),
      Method("SetSyncTransportMode", {"mode"},
             [](Shell& s, int64_t mode) {
               C_OR(None());
               c->ServerLink().SetSyncTransportMode(mode);
               return None();
             }),
      Method("SetHTTPPolling", {"enabled"},
             [](Shell& s, bool on) {
               C_OR(None());
               c->ServerLink().SetHTTPPolling(on);
               return None();
             }),
      Method("SetLogLevel", {"level"},
             [](Shell& s, std::string name) {
               // An unknown level name, a missing service or a missing log factory leaves the
               // level as it was, and the call still succeeds.
               auto level = log::ParseLevel(name);
               auto f = s.service() ? s.service()->logFactory() : nullptr;
               if (level.Ok() && f) f->SetLevel(level.Value());
               return None();
             }),
      Method("Connect",
             [](Shell& s) {
               C_OR(Fail(kNotReady));
               return Fail(c->ServerLink().Connect());
             }),
      Method("Disconnect",
             [](Shell& s) {
               C_OR(None());
               c->ServerLink().Disconnect();
               return None();
             }),
      Method("CancelConnect",
             [](Shell& s) {
               C_OR(None());
               c->ServerLink().CancelConnect();
               return None();
             }),
      Method("Status",
             [](Shell& s) {
               // The number 0 is written as raw JSON. IsConnected counts only a status value of 1,
               // so both methods agree that nothing is connected here.
               C_OR(Raw("0"));
               return Val(c->ServerLink().Status());
             }),
      Method("IsConnected",
             [](Shell& s) {
               C_OR(Val(false));
               return Val(c->ServerLink().Status().value == 1);
             }),
      Method("IsConnecting",
             [](Shell& s) {
               C_OR(Val(false));
               return Val(c->ServerLink().IsConnecting());
             }),
      Method("Credentials",
             [](Shell& s) {
               C_OR(Val(data::CredentialsPayload()));
               auto cred = c->ServerLink().GetCredentials();
               // Missing credentials and a missing coordinator both give a default payload, so the
               // page always gets an object and never null.
               return cred ? Val(*cred) : Val(data::CredentialsPayload());
             }),
      Method("SyncData",
             [](Shell& s) {
               C_OR(Fail(kNotReady));
               return Fail(c->Messages().SyncData(false));
             }),
  };
}

}  // namespace velkor::desktop::shell::table
