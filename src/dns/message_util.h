// Small DNS helpers shared by the client, the router and the local
// transports: fixed answers, the addresses of an answer, the reply packed
// for an application, log texts and the rcode as an error value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/buf/buffer.h"
#include "common/exceptions/error.h"
#include "common/netip/addr.h"
#include "dns/message/message.h"

namespace velkor::dns {

using common::netip::Addr;
using message::Msg;

// An rcode as an error: its text is the mnemonic ("NXDOMAIN"), empty for a
// code without one.
Error RcodeError(int rcode);
// The rcode an error carries, when it is (or wraps) an RcodeError.
std::optional<int> RcodeOf(const Error& err);

// "response rejected": an answer refused by the caller's address check.
const Error& ErrResponseRejected();

// A, AAAA and the hints of HTTPS records of the answer section, in order; a
// hint that does not parse gives the invalid address.
std::vector<Addr> MessageToAddresses(const Msg& message);

// The answer of the local transports: the addresses of the question's
// family as A or AAAA records of the question's name (class IN).
Msg FixedResponse(uint16_t id, const message::Question& question, const std::vector<Addr>& addresses,
                  uint32_t ttl);

// Packs response for the application that asked request: truncated to 512
// bytes, or to the request's EDNS size when larger, but never above
// max_size (itself at least 512). The data starts after `headroom` bytes,
// with as much room again behind it.
Result<common::buf::BufferPtr> TruncateDNSMessage(const Msg& request, const Msg& response, size_t headroom,
                                                  size_t max_size = 65535);

// A record's or question's text form on one line, single blanks between the
// fields (";name\tIN\tA" becomes "name IN A").
std::string FormatQuestion(std::string_view text);

// The smallest non-zero TTL over every record but OPT, 0 when none.
uint32_t MinimalTTL(const Msg& message);
// Sets every record but OPT to ttl.
void SetTTL(Msg& message, uint32_t ttl);

// The name with one trailing dot removed.
std::string_view TrimDot(std::string_view name);

}  // namespace velkor::dns
