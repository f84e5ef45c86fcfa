/*
 * Turns chart, diagram and monitoring records into JSON. A time point is converted by hand in both
 * directions: written as a UTC string in RFC 3339 form with up to nine fractional digits, and read
 * back with its zone offset folded into UTC. The other records only describe themselves: an
 * overload of JSONDescribe, picked by the record type, registers a name and the members with their
 * keys in the json::Record it is given. The functions share no state and need no order of calls;
 * the keys are the contract with whoever reads the JSON.
 */
#include "adapter/charts.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/exceptions/exceptions.h"

namespace velkor::adapter {

// Builds the text in three parts: date and time with the opening quote, a fraction if there is
// one, then Z with the closing quote. The quotes belong to the result because it is raw JSON.
// UnmarshalJSON reads back what this writes.
Result<std::string> TimePoint::MarshalJSON() const {
  auto since = time.time_since_epoch();
  // Rounds down, not toward zero, so the remainder below is never negative, even before 1970. A
  // time of -0.25 s gives -1 whole second and 750000000 ns, which prints as 23:59:59.75 on the
  // last day of 1969. Plain truncation would give 0 seconds and a negative fraction.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // tm_year counts from 1900, hence the sum. The format has exactly four digits for the year, so
  // 10000 or a negative year is refused instead of being written as text that breaks the pattern.
  // gmtime_r returns null when the year does not fit its field.
  if (gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 0) {
    return common::exceptions::New("TimePoint.MarshalJSON: year outside of range [0,9999]");
  }
  // With the year limited to four digits, the opening quote, date and time take 20 characters, so
  // the buffer has room to spare and n is the true length. The same buffer is used again for the
  // fraction once this part has been copied out.
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "\"%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  // A whole second gets no fraction at all, not even a dot.
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    // Zero padding to nine digits keeps the place value: 5000000 ns becomes ".005000000", and
    // after trimming ".005". The loop stops before it reaches the dot because nanos is not zero,
    // so at least one other digit is there.
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  // gmtime_r gave UTC, so the zone is Z even for a time that was read with another offset; the
  // offset itself is not kept.
  out += "Z\"";
  return out;
}

// Splits the text into six numbers and a tail, then reads the tail as an optional fraction
// followed by a zone. The member is assigned at the very end, so a text that is refused with an
// error leaves the old time in place.
Error TimePoint::UnmarshalJSON(std::string_view raw) {
  // A JSON null counts as success and leaves the time as it was; it does not reset it.
  if (raw == "null") return {};
  int y, mo, d, h, mi, s;
  // Holds the 40 characters that the scan below may store, plus the closing zero. Raising the
  // width in the format means raising this size too.
  char tail[48] = {};
  // sscanf needs a terminated string, which a string_view does not promise, so the text is copied
  // first. The copy also goes into the error messages.
  std::string text(raw);
  // Seven conversions are six numbers and a tail that is not empty. Text that ends right after the
  // seconds gives only six and is refused here.
  if (std::sscanf(text.c_str(), "\"%4d-%2d-%2dT%2d:%2d:%2d%40s", &y, &mo, &d, &h, &mi, &s, tail) != 7) {
    return common::exceptions::New("parsing time ", text, ": not RFC 3339");
  }
  std::string rest(tail);
  int64_t nanos = 0;
  size_t i = 0;
  if (i < rest.size() && rest[i] == '.') {
    int digits = 0;
    // Counts every digit but keeps the first nine, so finer digits are cut off and not rounded:
    // ".1234567899" gives 123456789 ns. The index still moves past the dropped digits, because the
    // zone starts where this loop ends.
    for (++i; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i, ++digits) {
      if (digits < 9) nanos = nanos * 10 + (rest[i] - '0');
    }
    // Scales a short fraction up to nanoseconds: ".5" is read as 5 with one digit, and eight more
    // factors of ten make it 500000000. With nine digits or more the loop does not run.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  // Seconds that the written clock is ahead of UTC; negative when it is behind.
  int64_t offset = 0;
  // Without a fraction i is still 0, so this is the whole tail. The closing quote is still part of
  // it, which is why the comparisons below include one.
  std::string zone = rest.substr(i);
  if (zone == "Z\"") {
    offset = 0;
  } else if (zone.size() == 7 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' && zone[6] == '"') {
    // A numeric zone with its quote is seven characters, as in +05:30", so the hours are at 1 and
    // 2 and the minutes at 4 and 5.
    int oh = std::stoi(zone.substr(1, 2)), om = std::stoi(zone.substr(4, 2));
    // The sign applies to hours and minutes together: +05:30 gives 19800 and -05:30 gives -19800.
    // Applying it to the hours alone would turn the second into -16200.
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    // A time without a zone ends here too; it is not taken as UTC or as local time.
    return common::exceptions::New("parsing time ", text, ": not RFC 3339");
  }
  // The calendar types turn the date into a count of days since 1970 without the C library, so the
  // time zone of the machine plays no part.
  std::chrono::sys_days days =
      std::chrono::year(y) / std::chrono::month(static_cast<unsigned>(mo)) / std::chrono::day(static_cast<unsigned>(d));
  // The offset is subtracted because a clock with a positive offset is ahead of UTC:
  // 12:00:00+05:30 becomes 06:30:00 UTC.
  auto secs = std::chrono::seconds(days.time_since_epoch()) + std::chrono::hours(h) + std::chrono::minutes(mi) +
              std::chrono::seconds(s) - std::chrono::seconds(offset);
  time =
      runtime::WallTime(std::chrono::duration_cast<std::chrono::nanoseconds>(secs) + std::chrono::nanoseconds(nanos));
  return {};
}

// In each entry the first text is the member's name in C++, the pointer selects the member and the
// last text is the JSON key. The compiler checks only the pointer: after renaming a member, the
// first text has to be changed by hand, while changing the key changes what readers of the JSON
// see.
void JSONDescribe(json::Record<OverviewLatencyStats>& r) {
  r.Name("adapter.OverviewLatencyStats");
  r.Field("Min", &OverviewLatencyStats::Min, "min");
  r.Field("Max", &OverviewLatencyStats::Max, "max");
  r.Field("Avg", &OverviewLatencyStats::Avg, "avg");
  r.Field("Jitter", &OverviewLatencyStats::Jitter, "jitter");
  r.Field("Loss", &OverviewLatencyStats::Loss, "loss");
}

// Jitter and loss have the same keys as in the latency stats, but each record is described on its
// own, so a key renamed in one place does not follow in the other.
void JSONDescribe(json::Record<OverviewQuality>& r) {
  r.Name("adapter.OverviewQuality");
  r.Field("Best", &OverviewQuality::Best, "best");
  r.Field("Latency", &OverviewQuality::Latency, "latency");
  r.Field("Jitter", &OverviewQuality::Jitter, "jitter");
  r.Field("Loss", &OverviewQuality::Loss, "loss");
  r.Field("Score", &OverviewQuality::Score, "score");
  r.Field("Download", &OverviewQuality::Download, "download");
  r.Field("Upload", &OverviewQuality::Upload, "upload");
}

// Points and Stats are handed over whole. Nothing here says how their contents are laid out, so a
// change inside them is not made in this function.
void JSONDescribe(json::Record<OverviewLatencySeries>& r) {
  r.Name("adapter.OverviewLatencySeries");
  r.Field("Name", &OverviewLatencySeries::Name, "name");
  r.Field("Points", &OverviewLatencySeries::Points, "points");
  r.Field("Stats", &OverviewLatencySeries::Stats, "stats");
}

void JSONDescribe(json::Record<OverviewLatencyChart>& r) {
  r.Name("adapter.OverviewLatencyChart");
  r.Field("Step", &OverviewLatencyChart::Step, "step");
  r.Field("End", &OverviewLatencyChart::End, "end");
  r.Field("YMax", &OverviewLatencyChart::YMax, "y_max");
  r.Field("Stats", &OverviewLatencyChart::Stats, "stats");
  r.Field("Series", &OverviewLatencyChart::Series, "series");
  // The latency charts have this key and the overview's traffic chart does not, so a reader can't
  // treat the two as one shape.
  r.Field("Pending", &OverviewLatencyChart::Pending, "pending");
}

// One series holds both directions under separate keys, where a latency series has a single list
// of points.
void JSONDescribe(json::Record<OverviewTrafficSeries>& r) {
  r.Name("adapter.OverviewTrafficSeries");
  r.Field("Name", &OverviewTrafficSeries::Name, "name");
  r.Field("Download", &OverviewTrafficSeries::Download, "download");
  r.Field("Upload", &OverviewTrafficSeries::Upload, "upload");
}

// Average, peak and live values come in pairs, one for each direction. Keep key and member in step
// when copying a line: with members of the same type, a swapped pair still compiles.
void JSONDescribe(json::Record<OverviewTrafficStats>& r) {
  r.Name("adapter.OverviewTrafficStats");
  r.Field("AvgDownload", &OverviewTrafficStats::AvgDownload, "avg_download");
  r.Field("PeakDownload", &OverviewTrafficStats::PeakDownload, "peak_download");
  r.Field("AvgUpload", &OverviewTrafficStats::AvgUpload, "avg_upload");
  r.Field("PeakUpload", &OverviewTrafficStats::PeakUpload, "peak_upload");
  r.Field("LiveDownload", &OverviewTrafficStats::LiveDownload, "live_download");
  r.Field("LiveUpload", &OverviewTrafficStats::LiveUpload, "live_upload");
}

void JSONDescribe(json::Record<OverviewTrafficChart>& r) {
  r.Name("adapter.OverviewTrafficChart");
  r.Field("Step", &OverviewTrafficChart::Step, "step");
  r.Field("End", &OverviewTrafficChart::End, "end");
  r.Field("YMax", &OverviewTrafficChart::YMax, "y_max");
  r.Field("Stats", &OverviewTrafficChart::Stats, "stats");
  r.Field("Series", &OverviewTrafficChart::Series, "series");
}

// Puts the range and the parts of the overview side by side in one object. The parts keep their
// own step, end and y_max, so the latency and traffic charts need not share an axis.
void JSONDescribe(json::Record<OverviewChart>& r) {
  r.Name("adapter.OverviewChart");
  r.Field("Range", &OverviewChart::Range, "range");
  r.Field("Quality", &OverviewChart::Quality, "quality");
  r.Field("Latency", &OverviewChart::Latency, "latency");
  r.Field("Traffic", &OverviewChart::Traffic, "traffic");
}

// The spelling path_key is also used by the latency series, diagram routes, leg quality and probe
// slots. Keep it the same in all of them if a reader is to match entries by it.
void JSONDescribe(json::Record<SeriesPath>& r) {
  r.Name("adapter.SeriesPath");
  r.Field("At", &SeriesPath::At, "at");
  r.Field("PathKey", &SeriesPath::PathKey, "path_key");
  r.Field("Network", &SeriesPath::Network, "network");
}

// Even with one member this is a record with a named key and not a bare number, so more members
// can be added without changing the shape.
void JSONDescribe(json::Record<LossWarning>& r) {
  r.Name("adapter.LossWarning");
  r.Field("Loss", &LossWarning::Loss, "loss");
}

void JSONDescribe(json::Record<TransportWarning>& r) {
  r.Name("adapter.TransportWarning");
  r.Field("Iface", &TransportWarning::Iface, "iface");
  r.Field("Lagging", &TransportWarning::Lagging, "lagging");
}

void JSONDescribe(json::Record<ProfileLatencySeries>& r) {
  r.Name("adapter.ProfileLatencySeries");
  r.Field("Key", &ProfileLatencySeries::Key, "key");
  r.Field("Label", &ProfileLatencySeries::Label, "label");
  r.Field("Iface", &ProfileLatencySeries::Iface, "iface");
  r.Field("Network", &ProfileLatencySeries::Network, "network");
  r.Field("PathKey", &ProfileLatencySeries::PathKey, "path_key");
  r.Field("Points", &ProfileLatencySeries::Points, "points");
  r.Field("Stats", &ProfileLatencySeries::Stats, "stats");
  // The part after the comma is an option and not part of the key. It asks for the key to be left
  // out when the list is empty, so a reader has to accept a series without paths.
  r.Field("Paths", &ProfileLatencySeries::Paths, "paths,omitempty");
}

void JSONDescribe(json::Record<ProfileLatencyChart>& r) {
  r.Name("adapter.ProfileLatencyChart");
  r.Field("Step", &ProfileLatencyChart::Step, "step");
  r.Field("End", &ProfileLatencyChart::End, "end");
  r.Field("YMax", &ProfileLatencyChart::YMax, "y_max");
  r.Field("Stats", &ProfileLatencyChart::Stats, "stats");
  r.Field("Series", &ProfileLatencyChart::Series, "series");
  r.Field("Unstable", &ProfileLatencyChart::Unstable, "unstable");
  r.Field("Pending", &ProfileLatencyChart::Pending, "pending");
  r.Field("Transport", &ProfileLatencyChart::Transport, "transport");
  // This key and the next may be absent. The fields above do not have the option, so a reader can
  // expect those keys even when their values are empty.
  r.Field("Quality", &ProfileLatencyChart::Quality, "quality,omitempty");
  r.Field("Actual", &ProfileLatencyChart::Actual, "actual,omitempty");
}

// Differs from the overview chart in one place: it lists interfaces where the overview has a
// quality entry.
void JSONDescribe(json::Record<ConnectionChart>& r) {
  r.Name("adapter.ConnectionChart");
  r.Field("Range", &ConnectionChart::Range, "range");
  r.Field("Interfaces", &ConnectionChart::Interfaces, "interfaces");
  r.Field("Latency", &ConnectionChart::Latency, "latency");
  r.Field("Traffic", &ConnectionChart::Traffic, "traffic");
}

// Abbreviations count as one word in the keys, so NodeID becomes node_id. A key derived letter by
// letter would not match.
void JSONDescribe(json::Record<DiagramHop>& r) {
  r.Name("adapter.DiagramHop");
  r.Field("Ip", &DiagramHop::Ip, "ip");
  r.Field("NodeID", &DiagramHop::NodeID, "node_id");
  r.Field("Latency", &DiagramHop::Latency, "latency");
}

// The keys min, avg and max are short here, while the route monitoring record spells them
// min_latency and so on. Loss is packet_loss here but plain loss in the estimate, so these objects
// are not interchangeable for a reader.
void JSONDescribe(json::Record<DiagramRoute>& r) {
  r.Name("adapter.DiagramRoute");
  r.Field("Iface", &DiagramRoute::Iface, "iface");
  r.Field("IfaceIndex", &DiagramRoute::IfaceIndex, "iface_index");
  r.Field("PathKey", &DiagramRoute::PathKey, "path_key");
  r.Field("Network", &DiagramRoute::Network, "network");
  r.Field("Hops", &DiagramRoute::Hops, "hops");
  r.Field("Latency", &DiagramRoute::Latency, "latency");
  r.Field("Min", &DiagramRoute::Min, "min");
  r.Field("Avg", &DiagramRoute::Avg, "avg");
  r.Field("Max", &DiagramRoute::Max, "max");
  r.Field("PacketLoss", &DiagramRoute::PacketLoss, "packet_loss");
  r.Field("Score", &DiagramRoute::Score, "score");
  r.Field("Planned", &DiagramRoute::Planned, "planned");
}

// The best entry, its figures and the note are separate keys; nothing here derives one from
// another or checks that they agree.
void JSONDescribe(json::Record<DiagramEstimate>& r) {
  r.Name("adapter.DiagramEstimate");
  r.Field("Best", &DiagramEstimate::Best, "best");
  r.Field("Ping", &DiagramEstimate::Ping, "ping");
  r.Field("Score", &DiagramEstimate::Score, "score");
  r.Field("Loss", &DiagramEstimate::Loss, "loss");
  r.Field("TcpOnly", &DiagramEstimate::TcpOnly, "tcp_only");
  r.Field("Note", &DiagramEstimate::Note, "note");
}

void JSONDescribe(json::Record<DiagramView>& r) {
  r.Name("adapter.DiagramView");
  r.Field("Routes", &DiagramView::Routes, "routes");
  r.Field("Estimate", &DiagramView::Estimate, "estimate");
}

// The start time is called started_at here and session_start in the profile chart. The two keys
// are registered separately, so changing one leaves the other alone.
void JSONDescribe(json::Record<DiagramSession>& r) {
  r.Name("adapter.DiagramSession");
  r.Field("Network", &DiagramSession::Network, "network");
  r.Field("IPVersion", &DiagramSession::IPVersion, "ip_version");
  r.Field("Server", &DiagramSession::Server, "server");
  r.Field("Ping", &DiagramSession::Ping, "ping");
  r.Field("Score", &DiagramSession::Score, "score");
  r.Field("Internets", &DiagramSession::Internets, "internets");
  r.Field("Connections", &DiagramSession::Connections, "connections");
  r.Field("StartedAt", &DiagramSession::StartedAt, "started_at");
}

void JSONDescribe(json::Record<DiagramInterface>& r) {
  r.Name("adapter.DiagramInterface");
  r.Field("Name", &DiagramInterface::Name, "name");
  r.Field("Index", &DiagramInterface::Index, "index");
  r.Field("View", &DiagramInterface::View, "view");
}

// The two node ids have their role in the key, as there is more than one in the same object.
void JSONDescribe(json::Record<DiagramPreview>& r) {
  r.Name("adapter.DiagramPreview");
  r.Field("Interfaces", &DiagramPreview::Interfaces, "interfaces");
  r.Field("Direct", &DiagramPreview::Direct, "direct");
  r.Field("Domestic", &DiagramPreview::Domestic, "domestic");
  r.Field("DomesticNodeID", &DiagramPreview::DomesticNodeID, "domestic_node_id");
  r.Field("RelayNodeID", &DiagramPreview::RelayNodeID, "relay_node_id");
  r.Field("Cities", &DiagramPreview::Cities, "cities");
}

void JSONDescribe(json::Record<DiagramBackups>& r) {
  r.Name("adapter.DiagramBackups");
  r.Field("Count", &DiagramBackups::Count, "count");
  r.Field("Ping", &DiagramBackups::Ping, "ping");
}

// None of these fields has the omitempty option, so show and idle are meant to be written when
// false as well, and a reader can tell false from missing.
void JSONDescribe(json::Record<ProfileDiagram>& r) {
  r.Name("adapter.ProfileDiagram");
  r.Field("Show", &ProfileDiagram::Show, "show");
  r.Field("Idle", &ProfileDiagram::Idle, "idle");
  r.Field("RouteCap", &ProfileDiagram::RouteCap, "route_cap");
  r.Field("PrimaryRelayID", &ProfileDiagram::PrimaryRelayID, "primary_relay_id");
  r.Field("TopConnectionID", &ProfileDiagram::TopConnectionID, "top_connection_id");
  r.Field("Session", &ProfileDiagram::Session, "session");
  r.Field("Interfaces", &ProfileDiagram::Interfaces, "interfaces");
  r.Field("Best", &ProfileDiagram::Best, "best");
  r.Field("Preview", &ProfileDiagram::Preview, "preview");
  r.Field("Backups", &ProfileDiagram::Backups, "backups");
}

// Carries a sum, the extremes and the counts, and no average; a reader that wants one has to work
// it out and handle a batch with an ok count of zero.
void JSONDescribe(json::Record<PingBatch>& r) {
  r.Name("adapter.PingBatch");
  r.Field("Sum", &PingBatch::Sum, "sum");
  r.Field("Min", &PingBatch::Min, "min");
  r.Field("Max", &PingBatch::Max, "max");
  r.Field("OK", &PingBatch::OK, "ok");
  r.Field("Lost", &PingBatch::Lost, "lost");
}

void JSONDescribe(json::Record<LegQuality>& r) {
  r.Name("adapter.LegQuality");
  r.Field("Iface", &LegQuality::Iface, "iface");
  r.Field("Network", &LegQuality::Network, "network");
  r.Field("PathKey", &LegQuality::PathKey, "path_key");
  r.Field("Backup", &LegQuality::Backup, "backup");
  r.Field("Received", &LegQuality::Received, "received");
  r.Field("Loss", &LegQuality::Loss, "loss");
  r.Field("First", &LegQuality::First, "first");
  r.Field("Lag", &LegQuality::Lag, "lag");
  r.Field("Queue", &LegQuality::Queue, "queue");
  r.Field("Ping", &LegQuality::Ping, "ping");
  r.Field("Probe", &LegQuality::Probe, "probe");
  // This key and the next differ by a single letter and are two separate values. The link record
  // has only the singular one.
  r.Field("Bursts", &LegQuality::Bursts, "bursts");
  r.Field("Burst", &LegQuality::Burst, "burst");
  r.Field("Stall", &LegQuality::Stall, "stall");
}

// rtt and ping are separate keys, so a reader must not take one for the other. The legs are nested
// and have their own loss, burst and ping beside those of the link.
void JSONDescribe(json::Record<LinkQuality>& r) {
  r.Name("adapter.LinkQuality");
  r.Field("At", &LinkQuality::At, "at");
  r.Field("RTT", &LinkQuality::RTT, "rtt");
  r.Field("Jitter", &LinkQuality::Jitter, "jitter");
  r.Field("Resends", &LinkQuality::Resends, "resends");
  r.Field("Loss", &LinkQuality::Loss, "loss");
  r.Field("Burst", &LinkQuality::Burst, "burst");
  r.Field("Ping", &LinkQuality::Ping, "ping");
  r.Field("Legs", &LinkQuality::Legs, "legs");
}

void JSONDescribe(json::Record<ProfileChart>& r) {
  r.Name("adapter.ProfileChart");
  r.Field("ProfileID", &ProfileChart::ProfileID, "profile_id");
  r.Field("Range", &ProfileChart::Range, "range");
  // Singular and plural are both present: this key and the interfaces key below are separate
  // members, so neither can stand in for the other.
  r.Field("Iface", &ProfileChart::Iface, "iface");
  r.Field("Interfaces", &ProfileChart::Interfaces, "interfaces");
  r.Field("Latency", &ProfileChart::Latency, "latency");
  r.Field("Traffic", &ProfileChart::Traffic, "traffic");
  r.Field("Diagram", &ProfileChart::Diagram, "diagram");
  r.Field("SessionStart", &ProfileChart::SessionStart, "session_start");
  r.Field("Link", &ProfileChart::Link, "link");
}

// Has the points and their step, end and y_max directly in this object, where the overview and
// profile records put them in a nested chart. Code written to read those charts won't find a
// series list here.
void JSONDescribe(json::Record<InterfacePing>& r) {
  r.Name("adapter.InterfacePing");
  r.Field("Now", &InterfacePing::Now, "now");
  r.Field("Stats", &InterfacePing::Stats, "stats");
  r.Field("Score", &InterfacePing::Score, "score");
  r.Field("Quality", &InterfacePing::Quality, "quality");
  r.Field("Points", &InterfacePing::Points, "points");
  r.Field("Step", &InterfacePing::Step, "step");
  r.Field("End", &InterfacePing::End, "end");
  r.Field("YMax", &InterfacePing::YMax, "y_max");
}

void JSONDescribe(json::Record<InterfaceTraffic>& r) {
  r.Name("adapter.InterfaceTraffic");
  r.Field("Download", &InterfaceTraffic::Download, "download");
  r.Field("Upload", &InterfaceTraffic::Upload, "upload");
  // Down and Up stand beside Download and Upload as members of their own. The names are close
  // enough to mix up, so check the member pointer as well as the key when editing.
  r.Field("Down", &InterfaceTraffic::Down, "down");
  r.Field("Up", &InterfaceTraffic::Up, "up");
  r.Field("YMax", &InterfaceTraffic::YMax, "y_max");
  r.Field("Step", &InterfaceTraffic::Step, "step");
  r.Field("End", &InterfaceTraffic::End, "end");
}

void JSONDescribe(json::Record<InterfaceServer>& r) {
  r.Name("adapter.InterfaceServer");
  r.Field("NodeID", &InterfaceServer::NodeID, "node_id");
  r.Field("Name", &InterfaceServer::Name, "name");
  r.Field("City", &InterfaceServer::City, "city");
  r.Field("Country", &InterfaceServer::Country, "country");
  r.Field("Network", &InterfaceServer::Network, "network");
  r.Field("Latency", &InterfaceServer::Latency, "latency");
  r.Field("Quality", &InterfaceServer::Quality, "quality");
  r.Field("Live", &InterfaceServer::Live, "live");
}

// Has points and an end but no step, unlike the ping and traffic records of an interface, so the
// spacing of the points can't be read from this object.
void JSONDescribe(json::Record<InterfaceGateway>& r) {
  r.Name("adapter.InterfaceGateway");
  r.Field("Address", &InterfaceGateway::Address, "address");
  r.Field("Now", &InterfaceGateway::Now, "now");
  r.Field("Avg", &InterfaceGateway::Avg, "avg");
  r.Field("Max", &InterfaceGateway::Max, "max");
  r.Field("Loss", &InterfaceGateway::Loss, "loss");
  r.Field("Points", &InterfaceGateway::Points, "points");
  r.Field("End", &InterfaceGateway::End, "end");
  r.Field("Quality", &InterfaceGateway::Quality, "quality");
}

void JSONDescribe(json::Record<NetworkInterfaceMonitor>& r) {
  r.Name("adapter.NetworkInterfaceMonitor");
  r.Field("Name", &NetworkInterfaceMonitor::Name, "name");
  r.Field("Kind", &NetworkInterfaceMonitor::Kind, "kind");
  // Names made of capitals become one lowercase word, as with isp here and asn below.
  r.Field("ISP", &NetworkInterfaceMonitor::ISP, "isp");
  r.Field("ASN", &NetworkInterfaceMonitor::ASN, "asn");
  r.Field("Status", &NetworkInterfaceMonitor::Status, "status");
  r.Field("Default", &NetworkInterfaceMonitor::Default, "default");
  r.Field("GameLegs", &NetworkInterfaceMonitor::GameLegs, "game_legs");
  r.Field("Ping", &NetworkInterfaceMonitor::Ping, "ping");
  r.Field("Traffic", &NetworkInterfaceMonitor::Traffic, "traffic");
  r.Field("Servers", &NetworkInterfaceMonitor::Servers, "servers");
  r.Field("Gateway", &NetworkInterfaceMonitor::Gateway, "gateway");
}

// These totals are written as they stand in the record. Nothing here recomputes them from the
// interface list, so the code that fills the record has to keep the two in agreement.
void JSONDescribe(json::Record<NetworkMonitorSummary>& r) {
  r.Name("adapter.NetworkMonitorSummary");
  r.Field("BestInterface", &NetworkMonitorSummary::BestInterface, "best_interface");
  r.Field("BestPing", &NetworkMonitorSummary::BestPing, "best_ping");
  r.Field("Score", &NetworkMonitorSummary::Score, "score");
  r.Field("Quality", &NetworkMonitorSummary::Quality, "quality");
  r.Field("Jitter", &NetworkMonitorSummary::Jitter, "jitter");
  r.Field("Loss", &NetworkMonitorSummary::Loss, "loss");
  r.Field("Download", &NetworkMonitorSummary::Download, "download");
  r.Field("Upload", &NetworkMonitorSummary::Upload, "upload");
  r.Field("Online", &NetworkMonitorSummary::Online, "online");
  r.Field("Total", &NetworkMonitorSummary::Total, "total");
  r.Field("GameLegs", &NetworkMonitorSummary::GameLegs, "game_legs");
}

void JSONDescribe(json::Record<NetworkMonitor>& r) {
  r.Name("adapter.NetworkMonitor");
  r.Field("Range", &NetworkMonitor::Range, "range");
  r.Field("Summary", &NetworkMonitor::Summary, "summary");
  r.Field("Interfaces", &NetworkMonitor::Interfaces, "interfaces");
}

// Only the link speed gets an underscore; MAC and MTU are abbreviations and stay whole.
void JSONDescribe(json::Record<InterfaceInfo>& r) {
  r.Name("adapter.InterfaceInfo");
  r.Field("Description", &InterfaceInfo::Description, "description");
  r.Field("Addresses", &InterfaceInfo::Addresses, "addresses");
  r.Field("MAC", &InterfaceInfo::MAC, "mac");
  r.Field("MTU", &InterfaceInfo::MTU, "mtu");
  r.Field("LinkSpeed", &InterfaceInfo::LinkSpeed, "link_speed");
}

void JSONDescribe(json::Record<InterfaceGameRoute>& r) {
  r.Name("adapter.InterfaceGameRoute");
  r.Field("Game", &InterfaceGameRoute::Game, "game");
  r.Field("Icon", &InterfaceGameRoute::Icon, "icon");
  r.Field("City", &InterfaceGameRoute::City, "city");
  r.Field("Country", &InterfaceGameRoute::Country, "country");
  r.Field("Via", &InterfaceGameRoute::Via, "via");
  r.Field("Network", &InterfaceGameRoute::Network, "network");
  r.Field("Ping", &InterfaceGameRoute::Ping, "ping");
  r.Field("Quality", &InterfaceGameRoute::Quality, "quality");
}

// The interface entry and the info entry are nested under their own keys, so fields of the same
// name in them can't collide with those of this record.
void JSONDescribe(json::Record<InterfaceMonitorDetail>& r) {
  r.Name("adapter.InterfaceMonitorDetail");
  r.Field("Range", &InterfaceMonitorDetail::Range, "range");
  r.Field("Interface", &InterfaceMonitorDetail::Interface, "interface");
  r.Field("Info", &InterfaceMonitorDetail::Info, "info");
  r.Field("Latency", &InterfaceMonitorDetail::Latency, "latency");
  r.Field("Traffic", &InterfaceMonitorDetail::Traffic, "traffic");
  r.Field("Uptime", &InterfaceMonitorDetail::Uptime, "uptime");
  r.Field("Timeouts", &InterfaceMonitorDetail::Timeouts, "timeouts");
  r.Field("Routes", &InterfaceMonitorDetail::Routes, "routes");
}

// The key in_use is shared with the city routes, the city servers and the location monitor, so a
// reader can test for use in the same way in each of them.
void JSONDescribe(json::Record<ServerCity>& r) {
  r.Name("adapter.ServerCity");
  r.Field("Key", &ServerCity::Key, "key");
  r.Field("City", &ServerCity::City, "city");
  r.Field("Country", &ServerCity::Country, "country");
  r.Field("Ping", &ServerCity::Ping, "ping");
  r.Field("Quality", &ServerCity::Quality, "quality");
  r.Field("Status", &ServerCity::Status, "status");
  r.Field("InUse", &ServerCity::InUse, "in_use");
  r.Field("Servers", &ServerCity::Servers, "servers");
}

void JSONDescribe(json::Record<ServerRegion>& r) {
  r.Name("adapter.ServerRegion");
  r.Field("Tag", &ServerRegion::Tag, "tag");
  r.Field("Name", &ServerRegion::Name, "name");
  r.Field("Ping", &ServerRegion::Ping, "ping");
  r.Field("Quality", &ServerRegion::Quality, "quality");
  r.Field("Cities", &ServerRegion::Cities, "cities");
  r.Field("Disabled", &ServerRegion::Disabled, "disabled");
}

// The singular and the plural key are separate members: one does not replace the other, and both
// are written.
void JSONDescribe(json::Record<ServerDirectory>& r) {
  r.Name("adapter.ServerDirectory");
  r.Field("Interface", &ServerDirectory::Interface, "interface");
  r.Field("Interfaces", &ServerDirectory::Interfaces, "interfaces");
  r.Field("Regions", &ServerDirectory::Regions, "regions");
}

void JSONDescribe(json::Record<CityConnection>& r) {
  r.Name("adapter.CityConnection");
  r.Field("Name", &CityConnection::Name, "name");
  r.Field("Ping", &CityConnection::Ping, "ping");
  r.Field("Quality", &CityConnection::Quality, "quality");
  r.Field("Network", &CityConnection::Network, "network");
  r.Field("Fastest", &CityConnection::Fastest, "fastest");
  r.Field("Status", &CityConnection::Status, "status");
}

// UDP and TCP are two keys of their own beside the loss and quality, not one network text as in
// the city connection.
void JSONDescribe(json::Record<CityRoute>& r) {
  r.Name("adapter.CityRoute");
  r.Field("Kind", &CityRoute::Kind, "kind");
  r.Field("Via", &CityRoute::Via, "via");
  r.Field("Ping", &CityRoute::Ping, "ping");
  r.Field("Loss", &CityRoute::Loss, "loss");
  r.Field("Quality", &CityRoute::Quality, "quality");
  r.Field("UDP", &CityRoute::UDP, "udp");
  r.Field("TCP", &CityRoute::TCP, "tcp");
  r.Field("Available", &CityRoute::Available, "available");
  r.Field("InUse", &CityRoute::InUse, "in_use");
}

void JSONDescribe(json::Record<CityServer>& r) {
  r.Name("adapter.CityServer");
  r.Field("Name", &CityServer::Name, "name");
  r.Field("Ping", &CityServer::Ping, "ping");
  r.Field("Status", &CityServer::Status, "status");
  r.Field("InUse", &CityServer::InUse, "in_use");
}

// Repeats key, city, country and status from the city list but has no ping, quality or in_use of
// its own. A view that switches from the list to the details has to find those in the nested
// entries.
void JSONDescribe(json::Record<ServerCityDetails>& r) {
  r.Name("adapter.ServerCityDetails");
  r.Field("Key", &ServerCityDetails::Key, "key");
  r.Field("City", &ServerCityDetails::City, "city");
  r.Field("Country", &ServerCityDetails::Country, "country");
  r.Field("Region", &ServerCityDetails::Region, "region");
  r.Field("Status", &ServerCityDetails::Status, "status");
  r.Field("Connections", &ServerCityDetails::Connections, "connections");
  r.Field("Routes", &ServerCityDetails::Routes, "routes");
  r.Field("Servers", &ServerCityDetails::Servers, "servers");
}

// The details are nested and not merged in, so the key appears here and again inside them. Nothing
// here checks that the two match.
void JSONDescribe(json::Record<LocationMonitor>& r) {
  r.Name("adapter.LocationMonitor");
  r.Field("Range", &LocationMonitor::Range, "range");
  r.Field("Key", &LocationMonitor::Key, "key");
  r.Field("Details", &LocationMonitor::Details, "details");
  r.Field("InUse", &LocationMonitor::InUse, "in_use");
  r.Field("Watching", &LocationMonitor::Watching, "watching");
  r.Field("Games", &LocationMonitor::Games, "games");
  r.Field("Latency", &LocationMonitor::Latency, "latency");
  r.Field("Traffic", &LocationMonitor::Traffic, "traffic");
}

void JSONDescribe(json::Record<RouteMonitoringData>& r) {
  r.Name("adapter.RouteMonitoringData");
  r.Field("RouteTag", &RouteMonitoringData::RouteTag, "route_tag");
  r.Field("Address", &RouteMonitoringData::Address, "address");
  r.Field("NodeRoutes", &RouteMonitoringData::NodeRoutes, "node_routes");
  r.Field("Connections", &RouteMonitoringData::Connections, "connections");
  r.Field("LastUpdate", &RouteMonitoringData::LastUpdate, "last_update");
  r.Field("IsActive", &RouteMonitoringData::IsActive, "is_active");
  r.Field("Status", &RouteMonitoringData::Status, "status");
  r.Field("Country", &RouteMonitoringData::Country, "country");
  r.Field("Region", &RouteMonitoringData::Region, "region");
  r.Field("Area", &RouteMonitoringData::Area, "area");
  r.Field("City", &RouteMonitoringData::City, "city");
  r.Field("Latitude", &RouteMonitoringData::Latitude, "latitude");
  r.Field("Longitude", &RouteMonitoringData::Longitude, "longitude");
  // Spelled NodeId in this record and NodeID in others, yet the JSON key is node_id in both. The
  // first text follows the spelling of the member.
  r.Field("NodeId", &RouteMonitoringData::NodeId, "node_id");
  r.Field("NodeName", &RouteMonitoringData::NodeName, "node_name");
  r.Field("AvgLatency", &RouteMonitoringData::AvgLatency, "avg_latency");
  r.Field("MinLatency", &RouteMonitoringData::MinLatency, "min_latency");
  r.Field("MaxLatency", &RouteMonitoringData::MaxLatency, "max_latency");
  r.Field("PacketLoss", &RouteMonitoringData::PacketLoss, "packet_loss");
  r.Field("Jitter", &RouteMonitoringData::Jitter, "jitter");
  r.Field("Score", &RouteMonitoringData::Score, "score");
}

// The total is a stored member and not the length of the list taken here, so whoever fills the
// record has to set both.
void JSONDescribe(json::Record<RouteMonitoringStatus>& r) {
  r.Name("adapter.RouteMonitoringStatus");
  r.Field("TotalRoutes", &RouteMonitoringStatus::TotalRoutes, "total_routes");
  r.Field("Routes", &RouteMonitoringStatus::Routes, "routes");
  r.Field("Timestamp", &RouteMonitoringStatus::Timestamp, "timestamp");
}

void JSONDescribe(json::Record<RouteProbeSlotMetric>& r) {
  r.Name("adapter.RouteProbeSlotMetric");
  r.Field("Slot", &RouteProbeSlotMetric::Slot, "slot");
  r.Field("PathKey", &RouteProbeSlotMetric::PathKey, "path_key");
  // Only the interface and the network may be left out. The measurements below have no such
  // option, so a latency or loss of zero is still written and can be told from a missing value.
  r.Field("Iface", &RouteProbeSlotMetric::Iface, "iface,omitempty");
  r.Field("Network", &RouteProbeSlotMetric::Network, "network,omitempty");
  r.Field("Latency", &RouteProbeSlotMetric::Latency, "latency");
  r.Field("PacketLoss", &RouteProbeSlotMetric::PacketLoss, "packet_loss");
  r.Field("Jitter", &RouteProbeSlotMetric::Jitter, "jitter");
  r.Field("Score", &RouteProbeSlotMetric::Score, "score");
}

// The slots hold the measurements for each path, while traffic and connections appear once for the
// whole event.
void JSONDescribe(json::Record<RouteProbeEvent>& r) {
  r.Name("adapter.RouteProbeEvent");
  r.Field("RouteTag", &RouteProbeEvent::RouteTag, "route_tag");
  r.Field("Slots", &RouteProbeEvent::Slots, "slots");
  r.Field("Upload", &RouteProbeEvent::Upload, "upload");
  r.Field("Download", &RouteProbeEvent::Download, "download");
  r.Field("Connections", &RouteProbeEvent::Connections, "connections");
  r.Field("Timestamp", &RouteProbeEvent::Timestamp, "timestamp");
}

void JSONDescribe(json::Record<PathPingRow>& r) {
  r.Name("adapter.PathPingRow");
  r.Field("Key", &PathPingRow::Key, "key");
  r.Field("Kind", &PathPingRow::Kind, "kind");
  // The one optional key in this record. The from and to fields have no such option, so an end
  // without a name or city still has its keys.
  r.Field("Iface", &PathPingRow::Iface, "iface,omitempty");
  r.Field("FromID", &PathPingRow::FromID, "from_id");
  r.Field("FromName", &PathPingRow::FromName, "from_name");
  r.Field("FromCountry", &PathPingRow::FromCountry, "from_country");
  r.Field("FromCity", &PathPingRow::FromCity, "from_city");
  r.Field("ToID", &PathPingRow::ToID, "to_id");
  r.Field("ToName", &PathPingRow::ToName, "to_name");
  r.Field("ToCountry", &PathPingRow::ToCountry, "to_country");
  r.Field("ToCity", &PathPingRow::ToCity, "to_city");
  r.Field("IPVersion", &PathPingRow::IPVersion, "ip_version");
  r.Field("AvgLatency", &PathPingRow::AvgLatency, "avg_latency");
  r.Field("MinLatency", &PathPingRow::MinLatency, "min_latency");
  r.Field("MaxLatency", &PathPingRow::MaxLatency, "max_latency");
  r.Field("PacketLoss", &PathPingRow::PacketLoss, "packet_loss");
  r.Field("TCP", &PathPingRow::TCP, "tcp");
  r.Field("UDP", &PathPingRow::UDP, "udp");
  r.Field("ICMP", &PathPingRow::ICMP, "icmp");
  r.Field("Source", &PathPingRow::Source, "source");
  // Written Ok here and OK in the ping records, but the key is ok in all of them.
  r.Field("Ok", &PathPingRow::Ok, "ok");
}

void JSONDescribe(json::Record<InternetPingPoint>& r) {
  r.Name("adapter.InternetPingPoint");
  r.Field("T", &InternetPingPoint::T, "t");
  r.Field("Latency", &InternetPingPoint::Latency, "latency");
  // Success has its own key, so a reader need not guess from the latency whether the ping failed.
  r.Field("OK", &InternetPingPoint::OK, "ok");
}

// Every key here is optional. A loss or a count of zero is left out just like one that was never
// set, so a reader has to take a missing number as zero and can't tell the two apart.
void JSONDescribe(json::Record<InterfaceLatency>& r) {
  r.Name("adapter.InterfaceLatency");
  r.Field("TargetIP", &InterfaceLatency::TargetIP, "target_ip,omitempty");
  r.Field("PacketLoss", &InterfaceLatency::PacketLoss, "packet_loss,omitempty");
  r.Field("TotalPings", &InterfaceLatency::TotalPings, "total_pings,omitempty");
  r.Field("FailedPings", &InterfaceLatency::FailedPings, "failed_pings,omitempty");
  r.Field("AvgLatency", &InterfaceLatency::AvgLatency, "avg_latency,omitempty");
  r.Field("MinLatency", &InterfaceLatency::MinLatency, "min_latency,omitempty");
  r.Field("MaxLatency", &InterfaceLatency::MaxLatency, "max_latency,omitempty");
  r.Field("Jitter", &InterfaceLatency::Jitter, "jitter,omitempty");
  r.Field("Score", &InterfaceLatency::Score, "score,omitempty");
  r.Field("Pings", &InterfaceLatency::Pings, "pings,omitempty");
}

// The interfaces and the best score lack the option and so are expected each time. For
// internet_down, a missing key has the meaning of false.
void JSONDescribe(json::Record<MultiInterfaceLatency>& r) {
  r.Name("adapter.MultiInterfaceLatency");
  r.Field("Interfaces", &MultiInterfaceLatency::Interfaces, "interfaces");
  r.Field("BestScore", &MultiInterfaceLatency::BestScore, "best_score");
  r.Field("PingTarget", &MultiInterfaceLatency::PingTarget, "ping_target,omitempty");
  r.Field("ChartSlots", &MultiInterfaceLatency::ChartSlots, "chart_slots,omitempty");
  r.Field("InternetDown", &MultiInterfaceLatency::InternetDown, "internet_down,omitempty");
}

}  // namespace velkor::adapter
