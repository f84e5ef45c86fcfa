// Discovery internals shared with the tests: the TXT lookup chain and the
// parallel collection of its answers.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "adapter/router.h"
#include "localproxy/localproxy.h"

namespace velkor::localproxy {

// One name's API bases, or the error of its last step.
using TXTLookup = std::function<Result<std::vector<std::string>>(const runtime::Context& ctx, const std::string& name)>;

// Router first, then the public resolver directly (UDP, TCP when truncated),
// then the system resolver.
TXTLookup lookupTXTCDNs(std::shared_ptr<adapter::DNSRouter> router, const DiscoveryOptions& options);
// The public resolver alone.
Result<std::vector<std::string>> lookupTXTServer(const runtime::Context& ctx, const std::string& resolver,
                                                 const std::string& name);
Result<std::vector<std::string>> lookupTXTSystem(const std::string& name);

// The API bases of an answer: none for a missing answer or a failure code.
std::vector<std::string> txtAnswerEndpoints(const dns::message::Msg* answer);

// Whether a base read from an unauthenticated TXT answer may be used: https
// on a host at or below one of the discovery domains; in "dev" builds also
// http, and loopback hosts.
bool trustedTXTBase(const std::string& base, const std::vector<std::string>& domains, bool dev);

// The parallel discovery over the channel's TXT names.
Discovered channelEndpoints(const runtime::Context& ctx, const TXTLookup& lookup, const std::string& version,
                            const DiscoveryOptions& options);

// extra first, then discovered, normalised, empties and repeats dropped.
std::vector<std::string> upstreamCandidates(const std::vector<std::string>& extra,
                                            const std::vector<std::string>& discovered);
// "host" for port 443, else "host:port" (or the host alone without a port).
std::vector<std::string> endpointHostnames(const std::vector<std::string>& bases);

// GET base + "/" within the limit, redirects not followed: true for an
// answer below 500.
bool probeURL(const runtime::Context& ctx, const std::string& base, const DiscoveryOptions& options);

}  // namespace velkor::localproxy
