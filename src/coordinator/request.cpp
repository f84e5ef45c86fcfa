/*
 * Builds the envelopes the coordinator sends and turns what comes back into a Result or an Error.
 * Fetch, Request and Send go through Build, then hand the envelope to the link handler, differing
 * in whether it carries a handle id and how long they wait. CheckSession fills its own envelope
 * and decodes the credentials from the answer. NormalizeClientVersion is pure text work and
 * touches neither link nor clock.
 */
#include "coordinator/request.h"

#include <algorithm>
#include <cctype>

#include "common/exceptions/exceptions.h"
#include "data/records.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;

Error Requests::Build(data::CMSMessage* out, data::ClientMessage type, const google::protobuf::Message* payload,
                      bool answered) {
  // A null payload skips this step and leaves the field empty, which is not an error.
  if (payload && !data::SetPayload(out, *payload)) {
    return ex::New("marshal ", payload->GetDescriptor()->full_name());
  }
  out->set_type(type);
  out->set_timestamp(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Wall().time_since_epoch()).count());
  // The answer comes back with this id, so one-way messages leave it empty.
  if (answered) out->set_handle_id(GenerateRequestID());
  return {};
}

Result<Answer> Requests::Fetch(data::ClientMessage type, const google::protobuf::Message* payload) {
  data::CMSMessage m;
  if (auto err = Build(&m, type, payload, true)) return err;
  return handler_->SendRequestNoHandler(m, kRequestTimeout);
}

Error Requests::Request(data::ClientMessage type, const google::protobuf::Message& payload) {
  data::CMSMessage m;
  if (auto err = Build(&m, type, &payload, true)) return err;
  auto r = handler_->SendRequest(m, kRequestTimeout);
  return r.Ok() ? Error() : r.Err();
}

Error Requests::Send(data::ClientMessage type, const google::protobuf::Message& payload) {
  data::CMSMessage m;
  if (auto err = Build(&m, type, &payload, false)) return err;
  // A zero wait goes with the missing handle id: no answer is expected, and a null one still
  // counts as success.
  auto r = handler_->SendRequest(m, runtime::Duration::zero());
  return r.Ok() ? Error() : r.Err();
}

Result<std::shared_ptr<const data::CredentialsPayload>> CheckSession(Requests& requests, const SessionInfo& info) {
  data::SessionPayload session;
  session.set_device_hash(info.device_hash);
  session.set_os("windows");
  session.set_arch("amd64");
  session.set_app_version(info.core_version);
  session.set_client_version(info.client_version.empty() ? info.core_version : info.client_version);
  data::CMSMessage m;
  m.set_type(data::UPDATE_SESSION);
  if (!data::SetPayload(&m, session)) return ex::New("marshal session payload");
  m.set_timestamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                      requests.Clock().Wall().time_since_epoch())
                      .count());
  m.set_handle_id(GenerateRequestID());
  auto r = requests.Link().SendRequest(m, kSessionTimeout);
  if (!r.Ok()) return r.Err();
  // This must come before the dereference below: a send can succeed with a null answer, such as
  // HTTP 204, but a session can't open without credentials.
  if (!*r) return ex::New("check session: no answer");
  if (!(*r)->success()) return HandleError(r->get());
  auto credentials = std::make_shared<data::CredentialsPayload>();
  if (!credentials->ParseFromString((*r)->payload())) {
    return ex::Cause(ex::New("cannot parse invalid wire-format data"), "unmarshal credentials");
  }
  return std::shared_ptr<const data::CredentialsPayload>(std::move(credentials));
}

std::string NormalizeClientVersion(std::string_view text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // One letter goes at most, and only after the blanks: " v1.4.2 " becomes "v1.4.2", then "1.4.2".
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  std::string lower(text);
  // The lowered copy serves the comparison only, so the returned text keeps its case. The unsigned
  // char parameter matters, as tolower is undefined for negative values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (text.empty() || lower == "unknown") return "0.0.0-dev";
  return std::string(text);
}

}  // namespace velkor::coordinator
