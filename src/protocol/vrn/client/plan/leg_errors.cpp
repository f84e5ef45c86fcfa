/*
 * Sorts relay dial and leg errors by error code and by text. The classes overlap on purpose: the
 * hard class contains the local and the refused ones, so a caller that must tell them apart asks
 * for the narrower class as well. Resets and local closes are matched by separate checks of their
 * own.
 */
#include "protocol/vrn/client/plan/leg_errors.h"

#include <cerrno>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/exceptions/exceptions.h"
#include "data/records.h"

namespace velkor::protocol::vrn::client::plan {

namespace ex = common::exceptions;

namespace {

// Tests the codes one by one and stops at the first that matches anywhere in the error's chain.
bool hasErrno(const Error& err, std::initializer_list<int> codes) {
  for (int c : codes) {
    if (ex::Is(err, ex::Errno(c))) return true;
  }
  return false;
}

// The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
// 127 can be.
std::string lowered(const Error& err) {
  std::string t = err.Text();
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

// Compares as is, so the needles must be written in lower case to match lowered text.
bool containsAny(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool isLocalIfaceDialError(const Error& err) {
  if (!err) return false;
  if (hasErrno(err, {ENETUNREACH, EHOSTUNREACH, EHOSTDOWN, ENETDOWN, EADDRNOTAVAIL, ENODEV})) return true;
  return containsAny(lowered(err), {"network is unreachable", "no route to host", "host is down", "network down",
                                    "cannot assign requested address", "no such device",
                                    "the network location cannot be reached",
                                    "a socket operation was attempted to an unreachable"});
}

bool isRefusedRelayDialError(const Error& err) {
  if (!err) return false;
  if (hasErrno(err, {ECONNREFUSED})) return true;
  std::string t = lowered(err);
  if (containsAny(t, {"connection refused", "actively refused"})) return true;
  // Catches connectex texts where other words stand between, which the fixed phrases above would
  // miss.
  return t.find("connectex") != std::string::npos && t.find("refused") != std::string::npos;
}

bool isHardRelayDialError(const Error& err) {
  if (!err) return false;
  // Local failures count as hard here, so ENETUNREACH is in both classes.
  if (isLocalIfaceDialError(err)) return true;
  if (ex::IsTimeout(err) || hasErrno(err, {ETIMEDOUT})) return true;
  if (ex::Is(err, ex::ErrDeadlineExceeded())) return true;
  if (isRefusedRelayDialError(err)) return true;
  return containsAny(lowered(err), {"i/o timeout", "timed out"});
}

bool isRemoteResetRelayError(const Error& err) {
  if (!err) return false;
  if (hasErrno(err, {ECONNRESET, EPIPE})) return true;
  return containsAny(lowered(err), {"forcibly closed", "connection reset", "reset by peer", "broken pipe"});
}

bool isLocalClosedRelayError(const Error& err) {
  if (!err) return false;
  if (ex::Is(err, ex::ErrNetClosed())) return true;
  return containsAny(lowered(err), {"use of closed network connection", "use of closed file"});
}

}  // namespace velkor::protocol::vrn::client::plan
