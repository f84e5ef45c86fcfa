// The statistics schema's helpers (proto/data/stats.proto): raw DEFLATE and
// varints for the trace streams, adapter and relay ids, texts that stay
// valid UTF-8 and the schema's descriptor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace data {
class StatsLatency;
class StatsReportPayload;
class StatsGameSession;
class StatsInterruption;
class StatsRouteQuality;
class StatsInternetQuality;
class StatsRating;
class StatsEdgeQuality;
class StatsConnectionTrace;
class StatsSessionInterval;

// Raw DEFLATE (no header) at level 9; empty in, empty out.
std::string Deflate(std::string_view raw);

void AppendVarint(std::string* out, uint64_t v);
uint64_t ZigZag(int64_t v);

// First 4 bytes of the SHA-256 of the interface name, 8 lowercase hex digits.
std::string AdapterID(std::string_view interface_name);
// A relay route key without its "-ipv4-udp" (and the like) suffix.
std::string RelayNodeID(std::string_view route_key);
// Every run of bytes that is not valid UTF-8 becomes one "?".
std::string ValidUTF8(std::string_view text);
// A rating's comment: valid UTF-8, trimmed, at most 500 code points.
std::string RatingComment(std::string_view text);

// The gzip form of the statistics schema's file descriptor.
std::string StatsDescriptorGzip();

}  // namespace data
