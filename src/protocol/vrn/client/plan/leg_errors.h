// Classes of relay dial and leg errors. Each looks at the error's kind first
// (errno codes, time-outs, the closed-connection sentinel anywhere in its
// chain) and then at lower-cased texts, which is how wrapped and foreign
// errors (another platform's wording included) are recognised. All are false
// for no error.
#pragma once

#include "common/exceptions/error.h"

namespace velkor::protocol::vrn::client::plan {

// The interface or its route failed: no point flipping the transport.
bool isLocalIfaceDialError(const Error& err);
bool isRefusedRelayDialError(const Error& err);
// The relay itself did not take the dial: refused, timed out, or unreachable.
bool isHardRelayDialError(const Error& err);
bool isRemoteResetRelayError(const Error& err);
bool isLocalClosedRelayError(const Error& err);

}  // namespace velkor::protocol::vrn::client::plan
