#include "adapter/views.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/exceptions/exceptions.h"

namespace velkor::adapter {

Result<std::string> TimePoint::MarshalJSON() const {
  auto since = time.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 0) {
    return common::exceptions::New("TimePoint.MarshalJSON: year outside of range [0,9999]");
  }
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "\"%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += "Z\"";
  return out;
}

Error TimePoint::UnmarshalJSON(std::string_view raw) {
  if (raw == "null") return {};
  int y, mo, d, h, mi, s;
  char tail[48] = {};
  std::string text(raw);
  if (std::sscanf(text.c_str(), "\"%4d-%2d-%2dT%2d:%2d:%2d%40s", &y, &mo, &d, &h, &mi, &s, tail) != 7) {
    return common::exceptions::New("parsing time ", text, ": not RFC 3339");
  }
  std::string rest(tail);
  int64_t nanos = 0;
  size_t i = 0;
  if (i < rest.size() && rest[i] == '.') {
    int digits = 0;
    for (++i; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i, ++digits) {
      if (digits < 9) nanos = nanos * 10 + (rest[i] - '0');
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int64_t offset = 0;
  std::string zone = rest.substr(i);
  if (zone == "Z\"") {
    offset = 0;
  } else if (zone.size() == 7 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' && zone[6] == '"') {
    int oh = std::stoi(zone.substr(1, 2)), om = std::stoi(zone.substr(4, 2));
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return common::exceptions::New("parsing time ", text, ": not RFC 3339");
  }
  std::chrono::sys_days days =
      std::chrono::year(y) / std::chrono::month(static_cast<unsigned>(mo)) / std::chrono::day(static_cast<unsigned>(d));
  auto secs = std::chrono::seconds(days.time_since_epoch()) + std::chrono::hours(h) + std::chrono::minutes(mi) +
              std::chrono::seconds(s) - std::chrono::seconds(offset);
  time =
      runtime::WallTime(std::chrono::duration_cast<std::chrono::nanoseconds>(secs) + std::chrono::nanoseconds(nanos));
  return {};
}

void JSONDescribe(json::Record<RelayIssue>& r) {
  r.Name("adapter.RelayIssue");
  r.Field("Code", &RelayIssue::Code, "code,omitempty");
  r.Field("Detail", &RelayIssue::Detail, "detail,omitempty");
}

void JSONDescribe(json::Record<OverviewLatencyStats>& r) {
  r.Name("adapter.OverviewLatencyStats");
  r.Field("Min", &OverviewLatencyStats::Min, "min");
  r.Field("Max", &OverviewLatencyStats::Max, "max");
  r.Field("Avg", &OverviewLatencyStats::Avg, "avg");
  r.Field("Jitter", &OverviewLatencyStats::Jitter, "jitter");
  r.Field("Loss", &OverviewLatencyStats::Loss, "loss");
}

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
  r.Field("Pending", &OverviewLatencyChart::Pending, "pending");
}

void JSONDescribe(json::Record<OverviewTrafficSeries>& r) {
  r.Name("adapter.OverviewTrafficSeries");
  r.Field("Name", &OverviewTrafficSeries::Name, "name");
  r.Field("Download", &OverviewTrafficSeries::Download, "download");
  r.Field("Upload", &OverviewTrafficSeries::Upload, "upload");
}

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

void JSONDescribe(json::Record<OverviewChart>& r) {
  r.Name("adapter.OverviewChart");
  r.Field("Range", &OverviewChart::Range, "range");
  r.Field("Quality", &OverviewChart::Quality, "quality");
  r.Field("Latency", &OverviewChart::Latency, "latency");
  r.Field("Traffic", &OverviewChart::Traffic, "traffic");
}

void JSONDescribe(json::Record<SeriesPath>& r) {
  r.Name("adapter.SeriesPath");
  r.Field("At", &SeriesPath::At, "at");
  r.Field("PathKey", &SeriesPath::PathKey, "path_key");
  r.Field("Network", &SeriesPath::Network, "network");
}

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
  r.Field("Quality", &ProfileLatencyChart::Quality, "quality,omitempty");
  r.Field("Actual", &ProfileLatencyChart::Actual, "actual,omitempty");
}

void JSONDescribe(json::Record<ConnectionChart>& r) {
  r.Name("adapter.ConnectionChart");
  r.Field("Range", &ConnectionChart::Range, "range");
  r.Field("Interfaces", &ConnectionChart::Interfaces, "interfaces");
  r.Field("Latency", &ConnectionChart::Latency, "latency");
  r.Field("Traffic", &ConnectionChart::Traffic, "traffic");
}

void JSONDescribe(json::Record<DiagramHop>& r) {
  r.Name("adapter.DiagramHop");
  r.Field("Ip", &DiagramHop::Ip, "ip");
  r.Field("NodeID", &DiagramHop::NodeID, "node_id");
  r.Field("Latency", &DiagramHop::Latency, "latency");
}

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
  r.Field("Bursts", &LegQuality::Bursts, "bursts");
  r.Field("Burst", &LegQuality::Burst, "burst");
  r.Field("Stall", &LegQuality::Stall, "stall");
}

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
  r.Field("Iface", &ProfileChart::Iface, "iface");
  r.Field("Interfaces", &ProfileChart::Interfaces, "interfaces");
  r.Field("Latency", &ProfileChart::Latency, "latency");
  r.Field("Traffic", &ProfileChart::Traffic, "traffic");
  r.Field("Diagram", &ProfileChart::Diagram, "diagram");
  r.Field("SessionStart", &ProfileChart::SessionStart, "session_start");
  r.Field("Link", &ProfileChart::Link, "link");
}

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
  r.Field("NodeId", &RouteMonitoringData::NodeId, "node_id");
  r.Field("NodeName", &RouteMonitoringData::NodeName, "node_name");
  r.Field("AvgLatency", &RouteMonitoringData::AvgLatency, "avg_latency");
  r.Field("MinLatency", &RouteMonitoringData::MinLatency, "min_latency");
  r.Field("MaxLatency", &RouteMonitoringData::MaxLatency, "max_latency");
  r.Field("PacketLoss", &RouteMonitoringData::PacketLoss, "packet_loss");
  r.Field("Jitter", &RouteMonitoringData::Jitter, "jitter");
  r.Field("Score", &RouteMonitoringData::Score, "score");
}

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
  r.Field("Iface", &RouteProbeSlotMetric::Iface, "iface,omitempty");
  r.Field("Network", &RouteProbeSlotMetric::Network, "network,omitempty");
  r.Field("Latency", &RouteProbeSlotMetric::Latency, "latency");
  r.Field("PacketLoss", &RouteProbeSlotMetric::PacketLoss, "packet_loss");
  r.Field("Jitter", &RouteProbeSlotMetric::Jitter, "jitter");
  r.Field("Score", &RouteProbeSlotMetric::Score, "score");
}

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
  r.Field("Ok", &PathPingRow::Ok, "ok");
}

void JSONDescribe(json::Record<AppInternetSpeed>& r) {
  r.Name("adapter.AppInternetSpeed");
  r.Field("Name", &AppInternetSpeed::Name, "name");
  r.Field("DownloadSpeed", &AppInternetSpeed::DownloadSpeed, "download_speed");
}

void JSONDescribe(json::Record<AppTraffic>& r) {
  r.Name("adapter.AppTraffic");
  r.Field("Path", &AppTraffic::Path, "path");
  r.Field("Name", &AppTraffic::Name, "name");
  r.Field("DownloadSpeed", &AppTraffic::DownloadSpeed, "download_speed");
  r.Field("Download", &AppTraffic::Download, "download");
  r.Field("Today", &AppTraffic::Today, "today");
  r.Field("Month", &AppTraffic::Month, "month");
  r.Field("History", &AppTraffic::History, "history,omitempty");
  r.Field("Routed", &AppTraffic::Routed, "routed");
  r.Field("RuleID", &AppTraffic::RuleID, "rule_id,omitempty");
  r.Field("Limited", &AppTraffic::Limited, "limited");
  r.Field("Internets", &AppTraffic::Internets, "internets,omitempty");
}

void JSONDescribe(json::Record<InternetTraffic>& r) {
  r.Name("adapter.InternetTraffic");
  r.Field("Name", &InternetTraffic::Name, "name");
  r.Field("DownloadSpeed", &InternetTraffic::DownloadSpeed, "download_speed");
  r.Field("Today", &InternetTraffic::Today, "today");
  r.Field("Month", &InternetTraffic::Month, "month");
  r.Field("History", &InternetTraffic::History, "history,omitempty");
}

void JSONDescribe(json::Record<AppTrafficSnapshot>& r) {
  r.Name("adapter.AppTrafficSnapshot");
  r.Field("Gaming", &AppTrafficSnapshot::Gaming, "gaming");
  r.Field("Apps", &AppTrafficSnapshot::Apps, "apps");
  r.Field("Internets", &AppTrafficSnapshot::Internets, "internets");
}

void JSONDescribe(json::Record<TrafficConnection>& r) {
  r.Name("adapter.TrafficConnection");
  r.Field("Network", &TrafficConnection::Network, "network");
  r.Field("LocalPort", &TrafficConnection::LocalPort, "local_port");
  r.Field("RemoteIP", &TrafficConnection::RemoteIP, "remote_ip");
  r.Field("RemotePort", &TrafficConnection::RemotePort, "remote_port");
  r.Field("CountryCode", &TrafficConnection::CountryCode, "country_code");
  r.Field("Host", &TrafficConnection::Host, "host");
  r.Field("Process", &TrafficConnection::Process, "process");
  r.Field("Name", &TrafficConnection::Name, "name");
  r.Field("Download", &TrafficConnection::Download, "download");
  r.Field("Upload", &TrafficConnection::Upload, "upload");
  r.Field("DownloadSpeed", &TrafficConnection::DownloadSpeed, "download_speed");
  r.Field("UploadSpeed", &TrafficConnection::UploadSpeed, "upload_speed");
  r.Field("Routed", &TrafficConnection::Routed, "routed");
  r.Field("Start", &TrafficConnection::Start, "start");
  r.Field("ProfileID", &TrafficConnection::ProfileID, "profile_id");
  r.Field("TitleID", &TrafficConnection::TitleID, "title_id");
  r.Field("Rule", &TrafficConnection::Rule, "rule");
  r.Field("NodeID", &TrafficConnection::NodeID, "node_id");
}

void JSONDescribe(json::Record<AppLimitRule>& r) {
  r.Name("adapter.AppLimitRule");
  r.Field("ID", &AppLimitRule::ID, "id");
  r.Field("Kind", &AppLimitRule::Kind, "kind");
  r.Field("Path", &AppLimitRule::Path, "path");
  r.Field("Download", &AppLimitRule::Download, "download");
  r.Field("OnlyWhileGaming", &AppLimitRule::OnlyWhileGaming, "only_while_gaming");
  r.Field("Enabled", &AppLimitRule::Enabled, "enabled");
  r.Field("ExpiresAt", &AppLimitRule::ExpiresAt, "expires_at,omitempty");
}

void JSONDescribe(json::Record<AppRouteRule>& r) {
  r.Name("adapter.AppRouteRule");
  r.Field("ID", &AppRouteRule::ID, "id");
  r.Field("Kind", &AppRouteRule::Kind, "kind");
  r.Field("Path", &AppRouteRule::Path, "path");
  r.Field("Interface", &AppRouteRule::Interface, "interface");
  r.Field("Enabled", &AppRouteRule::Enabled, "enabled");
}

void JSONDescribe(json::Record<AppTunnelRule>& r) {
  r.Name("adapter.AppTunnelRule");
  r.Field("ID", &AppTunnelRule::ID, "id");
  r.Field("Kind", &AppTunnelRule::Kind, "kind");
  r.Field("Path", &AppTunnelRule::Path, "path");
  r.Field("ConfigID", &AppTunnelRule::ConfigID, "config_id");
  r.Field("Enabled", &AppTunnelRule::Enabled, "enabled");
}

void JSONDescribe(json::Record<DetectedTitle>& r) {
  r.Name("adapter.DetectedTitle");
  r.Field("TitleID", &DetectedTitle::TitleID, "title_id");
  r.Field("Program", &DetectedTitle::Program, "program");
}

void JSONDescribe(json::Record<TrafficTakeover>& r) {
  r.Name("adapter.TrafficTakeover");
  r.Field("Active", &TrafficTakeover::Active, "active");
  r.Field("Adapter", &TrafficTakeover::Adapter, "adapter");
  r.Field("Route", &TrafficTakeover::Route, "route");
  r.Field("DNS", &TrafficTakeover::DNS, "dns");
}

void JSONDescribe(json::Record<LoadBalanceShare>& r) {
  r.Name("adapter.LoadBalanceShare");
  r.Field("Name", &LoadBalanceShare::Name, "name");
  r.Field("Weight", &LoadBalanceShare::Weight, "weight");
  r.Field("Manual", &LoadBalanceShare::Manual, "manual");
  r.Field("Percent", &LoadBalanceShare::Percent, "percent");
  r.Field("SpeedBytes", &LoadBalanceShare::SpeedBytes, "speed_bytes");
}

void JSONDescribe(json::Record<InterfaceNetworkTraffic>& r) {
  r.Name("adapter.InterfaceNetworkTraffic");
  r.Field("Name", &InterfaceNetworkTraffic::Name, "name");
  r.Field("Upload", &InterfaceNetworkTraffic::Upload, "upload");
  r.Field("Download", &InterfaceNetworkTraffic::Download, "download");
  r.Field("UploadSpeed", &InterfaceNetworkTraffic::UploadSpeed, "upload_speed");
  r.Field("DownloadSpeed", &InterfaceNetworkTraffic::DownloadSpeed, "download_speed");
}

void JSONDescribe(json::Record<NetworkTraffic>& r) {
  r.Name("adapter.NetworkTraffic");
  r.Field("Interfaces", &NetworkTraffic::Interfaces, "interfaces");
}

void JSONDescribe(json::Record<DefaultInterfaceFallback>& r) {
  r.Name("adapter.DefaultInterfaceFallback");
  r.Field("Active", &DefaultInterfaceFallback::Active, "active");
  r.Field("Wanted", &DefaultInterfaceFallback::Wanted, "wanted");
  r.Field("Using", &DefaultInterfaceFallback::Using, "using");
}

void JSONDescribe(json::Record<ConnectionLeg>& r) {
  r.Name("adapter.ConnectionLeg");
  r.Field("Route", &ConnectionLeg::Route, "route");
  r.Field("Backup", &ConnectionLeg::Backup, "backup");
}

void JSONDescribe(json::Record<ConnectionDetails>& r) {
  r.Name("adapter.ConnectionDetails");
  r.Field("Mode", &ConnectionDetails::Mode, "mode");
  r.Field("Legs", &ConnectionDetails::Legs, "legs");
}

void JSONDescribe(json::Record<ConnectionLogLine>& r) {
  r.Name("adapter.ConnectionLogLine");
  r.Field("At", &ConnectionLogLine::At, "at");
  r.Field("Level", &ConnectionLogLine::Level, "level");
  r.Field("Text", &ConnectionLogLine::Text, "text");
}

void JSONDescribe(json::Record<ConnectionRejected>& r) {
  r.Name("adapter.ConnectionRejected");
  r.Field("ProfileID", &ConnectionRejected::ProfileID, "profile_id");
  r.Field("TitleID", &ConnectionRejected::TitleID, "title_id");
  r.Field("Code", &ConnectionRejected::Code, "code");
  r.Field("Selection", &ConnectionRejected::Selection, "selection,omitempty");
  r.Field("Network", &ConnectionRejected::Network, "network");
}

void JSONDescribe(json::Record<RelayPathEvent>& r) {
  r.Name("adapter.RelayPathEvent");
  r.Field("ID", &RelayPathEvent::ID, "id");
  r.Field("Kind", &RelayPathEvent::Kind, "kind");
  r.Field("RouteTag", &RelayPathEvent::RouteTag, "route_tag,omitempty");
  r.Field("ConnUUID", &RelayPathEvent::ConnUUID, "conn_uuid,omitempty");
  r.Field("ProfileID", &RelayPathEvent::ProfileID, "profile_id,omitempty");
  r.Field("Destination", &RelayPathEvent::Destination, "destination,omitempty");
  r.Field("Entry", &RelayPathEvent::Entry, "entry,omitempty");
  r.Field("Iface", &RelayPathEvent::Iface, "iface,omitempty");
  r.Field("IsTCP", &RelayPathEvent::IsTCP, "is_tcp");
  r.Field("Timestamp", &RelayPathEvent::Timestamp, "timestamp");
}

void JSONDescribe(json::Record<LiveStatsSession>& r) {
  r.Name("adapter.LiveStatsSession");
  r.Field("Session", &LiveStatsSession::Session, "session");
  r.Field("Interval", &LiveStatsSession::Interval, "interval");
}

void JSONDescribe(json::Record<LiveStats>& r) {
  r.Name("adapter.LiveStats");
  r.Field("Enabled", &LiveStats::Enabled, "enabled");
  r.Field("Sessions", &LiveStats::Sessions, "sessions");
}

void JSONDescribe(json::Record<StatsRatingRequest>& r) {
  r.Name("adapter.StatsRatingRequest");
  r.Field("SessionID", &StatsRatingRequest::SessionID, "session_id");
  r.Field("TitleID", &StatsRatingRequest::TitleID, "title_id");
  r.Field("ProfileID", &StatsRatingRequest::ProfileID, "profile_id");
  r.Field("DurationMs", &StatsRatingRequest::DurationMs, "duration_ms");
}

void JSONDescribe(json::Record<DeadServerRecord>& r) {
  r.Name("adapter.DeadServerRecord");
  r.Field("Kind", &DeadServerRecord::Kind, "kind");
  r.Field("Key", &DeadServerRecord::Key, "key");
  r.Field("Server", &DeadServerRecord::Server, "server");
  r.Field("ServerName", &DeadServerRecord::ServerName, "server_name,omitempty");
  r.Field("Relay", &DeadServerRecord::Relay, "relay,omitempty");
  r.Field("RelayName", &DeadServerRecord::RelayName, "relay_name,omitempty");
  r.Field("Network", &DeadServerRecord::Network, "network,omitempty");
  r.Field("Since", &DeadServerRecord::Since, "since");
  r.Field("Until", &DeadServerRecord::Until, "until");
  r.Field("LastAlive", &DeadServerRecord::LastAlive, "last_alive,omitempty");
  r.Field("Paths", &DeadServerRecord::Paths, "paths");
  r.Field("Reason", &DeadServerRecord::Reason, "reason");
}

void JSONDescribe(json::Record<DraftCapture>& r) {
  r.Name("adapter.DraftCapture");
  r.Field("ID", &DraftCapture::ID, "id");
  r.Field("Rule", &DraftCapture::Rule, "rule");
  r.Field("Carry", &DraftCapture::Carry, "carry");
  r.Field("NodeGroupID", &DraftCapture::NodeGroupID, "node_group_id");
  r.Field("NodeID", &DraftCapture::NodeID, "node_id");
}

void JSONDescribe(json::Record<DraftPreviewRow>& r) {
  r.Name("adapter.DraftPreviewRow");
  r.Field("Connection", &DraftPreviewRow::Connection, "connection");
  r.Field("Verdict", &DraftPreviewRow::Verdict, "verdict");
  r.Field("RuleIndex", &DraftPreviewRow::RuleIndex, "rule_index");
  r.Field("Already", &DraftPreviewRow::Already, "already");
}

void JSONDescribe(json::Record<DraftPreview>& r) {
  r.Name("adapter.DraftPreview");
  r.Field("Error", &DraftPreview::Error, "error");
  r.Field("Rows", &DraftPreview::Rows, "rows");
}

void JSONDescribe(json::Record<ProfileOverride>& r) {
  r.Name("adapter.ProfileOverride");
  r.Field("ProfileID", &ProfileOverride::ProfileID, "profile_id");
  r.Field("Rule", &ProfileOverride::Rule, "rule");
  r.Field("Flags", &ProfileOverride::Flags, "flags");
  r.Field("RouteAction", &ProfileOverride::RouteAction, "route_action");
  r.Field("NodeGroupIDs", &ProfileOverride::NodeGroupIDs, "node_group_ids");
  r.Field("Order", &ProfileOverride::Order, "order");
}

void JSONDescribe(json::Record<WireGuardConfigSummary>& r) {
  r.Name("adapter.WireGuardConfigSummary");
  r.Field("ID", &WireGuardConfigSummary::ID, "id");
  r.Field("Name", &WireGuardConfigSummary::Name, "name");
  r.Field("IP", &WireGuardConfigSummary::IP, "ip");
  r.Field("Port", &WireGuardConfigSummary::Port, "port");
  r.Field("Country", &WireGuardConfigSummary::Country, "country");
  r.Field("City", &WireGuardConfigSummary::City, "city");
  r.Field("Addresses", &WireGuardConfigSummary::Addresses, "addresses");
  r.Field("Profiles", &WireGuardConfigSummary::Profiles, "profiles");
}

void JSONDescribe(json::Record<ProfileWireGuard>& r) {
  r.Name("adapter.ProfileWireGuard");
  r.Field("Enabled", &ProfileWireGuard::Enabled, "enabled");
  r.Field("Selected", &ProfileWireGuard::Selected, "selected");
  r.Field("Configs", &ProfileWireGuard::Configs, "configs");
}

void JSONDescribe(json::Record<WireGuardStatus>& r) {
  r.Name("adapter.WireGuardStatus");
  r.Field("ConfigID", &WireGuardStatus::ConfigID, "config_id");
  r.Field("State", &WireGuardStatus::State, "state");
  r.Field("Relay", &WireGuardStatus::Relay, "relay");
  r.Field("Direct", &WireGuardStatus::Direct, "direct");
  r.Field("Owner", &WireGuardStatus::Owner, "owner");
  r.Field("Session", &WireGuardStatus::Session, "session");
  r.Field("Ping", &WireGuardStatus::Ping, "ping");
  r.Field("Handshake", &WireGuardStatus::Handshake, "handshake");
  r.Field("Error", &WireGuardStatus::Error, "error");
}

void JSONDescribe(json::Record<SyncState>& r) {
  r.Name("adapter.SyncState");
  r.Field("Step", &SyncState::Step, "step");
  r.Field("Error", &SyncState::Error, "error");
  r.Field("Try", &SyncState::Try, "try");
  r.Field("Retrying", &SyncState::Retrying, "retrying");
  r.Field("Failed", &SyncState::Failed, "failed");
  r.Field("Done", &SyncState::Done, "done");
}
}  // namespace velkor::adapter
