/*
 * Each accessor builds its error from an errno constant on the first call and returns a reference
 * to that same object from then on. Function-local statics are initialised once even when threads
 * race, and they do not depend on the order in which other files' statics are built.
 */
#include "tun/stack/errors.h"

#include <cerrno>

namespace velkor::tun::stack {

namespace ex = common::exceptions;

const Error& ErrNoRoute() {
  static const Error e = ex::Errno(EHOSTUNREACH);
  return e;
}
const Error& ErrNetworkUnreachable() {
  static const Error e = ex::Errno(ENETUNREACH);
  return e;
}
const Error& ErrAborted() {
  static const Error e = ex::Errno(ECONNABORTED);
  return e;
}
const Error& ErrMessageTooLong() {
  static const Error e = ex::Errno(EMSGSIZE);
  return e;
}
const Error& ErrBadLocalAddress() {
  static const Error e = ex::Errno(EADDRNOTAVAIL);
  return e;
}
const Error& ErrDuplicateNICID() {
  static const Error e = ex::Errno(EEXIST);
  return e;
}
const Error& ErrUnknownNICID() {
  static const Error e = ex::Errno(ENODEV);
  return e;
}
const Error& ErrInvalidArgument() {
  static const Error e = ex::Errno(EINVAL);
  return e;
}
const Error& ErrUnknownProtocol() {
  static const Error e = ex::Errno(EPROTONOSUPPORT);
  return e;
}

}  // namespace velkor::tun::stack
