// Errors of the stack. They already carry the host's errno form, so the
// "translate to the host's network error" step of callers is the identity.
#pragma once

#include "common/exceptions/error.h"

namespace velkor::tun::stack {

const Error& ErrNoRoute();            // EHOSTUNREACH: no route for the destination
const Error& ErrNetworkUnreachable();  // ENETUNREACH: the NIC or protocol is missing
const Error& ErrAborted();             // ECONNABORTED: the link or the stack is closed
const Error& ErrMessageTooLong();      // EMSGSIZE: larger than the link allows
const Error& ErrBadLocalAddress();     // EADDRNOTAVAIL: source not ours and no spoofing
const Error& ErrDuplicateNICID();      // EEXIST
const Error& ErrUnknownNICID();        // ENODEV
const Error& ErrInvalidArgument();     // EINVAL
const Error& ErrUnknownProtocol();     // EPROTONOSUPPORT

}  // namespace velkor::tun::stack
