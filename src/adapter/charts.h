// Chart, diagram, monitor and server-directory records of the front end's
// views, built by the coordinator for its watch operations ("1m", "5m", "15m",
// "60m" ranges) and pushed as events. A chart has a step (milliseconds
// between points) and an end (Unix milliseconds of its last point, a multiple
// of the step); its point lists hold one value per step ending at the end.
// Conventions as in views.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "runtime/clock.h"

namespace velkor::adapter {

// A point in time, written as RFC 3339 text in UTC with the fraction of a
// second when it has one ("2026-12-15T10:38:31.25Z").
struct TimePoint {
  // Value-initialised, so a TimePoint that was never set still holds a defined value and two unset
  // ones compare equal.
  runtime::WallTime time{};
  // A TimePoint is one JSON string and not an object with keys, so it has this pair of methods
  // where the structs below have a JSONDescribe overload. The Result carries either the text or an
  // error, so check it before using the text.
  Result<std::string> MarshalJSON() const;
  // Takes a view that does not own its text: the caller's buffer has to stay alive for the length
  // of the call.
  Error UnmarshalJSON(std::string_view raw);
  // Compares the whole stored time, so two points within the same second but with different
  // fractions are not equal.
  bool operator==(const TimePoint&) const = default;
};

// Overview page

struct OverviewLatencyStats {
  // Every figure starts at 0, so a block that was never filled looks the same as one that measured
  // zeros. Min and Max are whole numbers while Avg keeps its fraction: samples 10 and 11 have an
  // average of 10.5.
  int32_t Min = 0;
  int32_t Max = 0;
  float Avg = 0;
  float Jitter = 0;
  float Loss = 0;
};
// Declared in the namespace of the struct because argument-dependent lookup also searches the
// namespace of a template argument. A json::Record<OverviewLatencyStats> therefore leads an
// unqualified call to this overload, and moving it to another namespace would break that. The same
// holds for the overloads below.
void JSONDescribe(json::Record<OverviewLatencyStats>& r);
struct OverviewQuality {
  std::string Best;
  int32_t Latency = 0;
  float Jitter = 0;
  float Loss = 0;
  int32_t Score = 0;
  int64_t Download = 0;
  int64_t Upload = 0;
};
void JSONDescribe(json::Record<OverviewQuality>& r);
struct OverviewLatencySeries {
  std::string Name;
  // The series has no times of its own; they come from Step and End of the chart that holds it.
  // With Step 5000, End 1700000000000 and three points, the values belong to 1699999990000,
  // 1699999995000 and 1700000000000.
  std::vector<int32_t> Points;
  OverviewLatencyStats Stats;
};
void JSONDescribe(json::Record<OverviewLatencySeries>& r);
struct OverviewLatencyChart {
  // Zero in a chart that was not filled, so test it before dividing a time span by it.
  int64_t Step = 0;
  int64_t End = 0;
  int32_t YMax = 0;
  OverviewLatencyStats Stats;
  std::vector<OverviewLatencySeries> Series;
  int32_t Pending = 0;
};
void JSONDescribe(json::Record<OverviewLatencyChart>& r);
struct OverviewTrafficSeries {
  std::string Name;
  // Download and Upload are parallel lists. Both end at the chart's End, so pair their values
  // counting from the back: the last of each belongs to the same moment.
  std::vector<int64_t> Download;
  std::vector<int64_t> Upload;
};
void JSONDescribe(json::Record<OverviewTrafficSeries>& r);
struct OverviewTrafficStats {
  // Traffic figures are 64-bit, since an int32_t stops at 2147483647. Copying them into the 32-bit
  // fields of the latency structs would cut them.
  int64_t AvgDownload = 0;
  int64_t PeakDownload = 0;
  int64_t AvgUpload = 0;
  int64_t PeakUpload = 0;
  int64_t LiveDownload = 0;
  int64_t LiveUpload = 0;
};
void JSONDescribe(json::Record<OverviewTrafficStats>& r);
struct OverviewTrafficChart {
  int64_t Step = 0;
  int64_t End = 0;
  // 64-bit like the traffic points it is compared with, where the YMax of a latency chart is
  // 32-bit.
  int64_t YMax = 0;
  OverviewTrafficStats Stats;
  std::vector<OverviewTrafficSeries> Series;
};
void JSONDescribe(json::Record<OverviewTrafficChart>& r);
struct OverviewChart {
  std::string Range;
  OverviewQuality Quality;
  // Latency and Traffic each carry a Step and an End. Go through the time of a point to match one
  // chart with the other; the same index need not mean the same moment.
  OverviewLatencyChart Latency;
  OverviewTrafficChart Traffic;
};
void JSONDescribe(json::Record<OverviewChart>& r);

// Connection and profile charts

struct SeriesPath {
  int64_t At = 0;
  std::string PathKey;
  std::string Network;
};
void JSONDescribe(json::Record<SeriesPath>& r);
struct LossWarning {
  // The single figure has a struct of its own so that a chart can hold it by pointer and tell "no
  // warning" from a warning with Loss 0.
  float Loss = 0;
};
void JSONDescribe(json::Record<LossWarning>& r);
struct TransportWarning {
  std::string Iface;
  std::string Lagging;
};
void JSONDescribe(json::Record<TransportWarning>& r);
struct ProfileLatencySeries {
  std::string Key;
  std::string Label;
  std::string Iface;
  std::string Network;
  std::string PathKey;
  std::vector<int32_t> Points;
  OverviewLatencyStats Stats;
  // Entries are records and not values per step, so their number need not match Points. Do not
  // pair the two lists by index.
  std::vector<SeriesPath> Paths;
};
void JSONDescribe(json::Record<ProfileLatencySeries>& r);
struct ProfileLatencyChart {
  int64_t Step = 0;
  int64_t End = 0;
  int32_t YMax = 0;
  OverviewLatencyStats Stats;
  std::vector<ProfileLatencySeries> Series;
  // Null when there is no warning, so test it before reading Loss. It is independent of Transport:
  // either, both or neither may be set.
  std::shared_ptr<LossWarning> Unstable;
  int32_t Pending = 0;
  std::shared_ptr<TransportWarning> Transport;
  std::vector<int32_t> Quality;
  // Held outside Series, so a loop over Series does not visit it, and null when absent. Copying
  // the chart copies the Series vector but shares this object, as it does the two warnings: a
  // change made through one copy shows in the other.
  std::shared_ptr<ProfileLatencySeries> Actual;
};
void JSONDescribe(json::Record<ProfileLatencyChart>& r);
struct ConnectionChart {
  std::string Range;
  std::vector<std::string> Interfaces;
  // Held by pointer and may be null, while Traffic is a plain member and is there in every record,
  // if only with Step 0 and no series.
  std::shared_ptr<ProfileLatencyChart> Latency;
  OverviewTrafficChart Traffic;
};
void JSONDescribe(json::Record<ConnectionChart>& r);

// Route diagram of a profile

struct DiagramHop {
  std::string Ip;
  std::string NodeID;
  int32_t Latency = 0;
};
void JSONDescribe(json::Record<DiagramHop>& r);
struct DiagramRoute {
  std::string Iface;
  int64_t IfaceIndex = 0;
  std::string PathKey;
  std::string Network;
  // A vector, so the order of the hops is kept. It may be empty, so test it before taking the
  // first or last hop.
  std::vector<DiagramHop> Hops;
  int32_t Latency = 0;
  int32_t Min = 0;
  float Avg = 0;
  int32_t Max = 0;
  float PacketLoss = 0;
  int32_t Score = 0;
  bool Planned = false;
};
void JSONDescribe(json::Record<DiagramRoute>& r);
struct DiagramEstimate {
  int64_t Best = 0;
  int32_t Ping = 0;
  int32_t Score = 0;
  float Loss = 0;
  bool TcpOnly = false;
  std::string Note;
};
void JSONDescribe(json::Record<DiagramEstimate>& r);
struct DiagramView {
  std::vector<DiagramRoute> Routes;
  DiagramEstimate Estimate;
};
void JSONDescribe(json::Record<DiagramView>& r);
struct DiagramSession {
  std::string Network;
  int64_t IPVersion = 0;
  std::string Server;
  int32_t Ping = 0;
  int32_t Score = 0;
  std::vector<std::string> Internets;
  int64_t Connections = 0;
  int64_t StartedAt = 0;
};
void JSONDescribe(json::Record<DiagramSession>& r);
struct DiagramInterface {
  std::string Name;
  int64_t Index = 0;
  // The same type as Best in ProfileDiagram, so code that handles one view can handle the other.
  DiagramView View;
};
void JSONDescribe(json::Record<DiagramInterface>& r);
struct DiagramPreview {
  std::vector<std::string> Interfaces;
  bool Direct = false;
  bool Domestic = false;
  std::string DomesticNodeID;
  std::string RelayNodeID;
  // A number here, where Cities in ServerRegion is a list of records.
  int64_t Cities = 0;
};
void JSONDescribe(json::Record<DiagramPreview>& r);
struct DiagramBackups {
  int64_t Count = 0;
  int32_t Ping = 0;
};
void JSONDescribe(json::Record<DiagramBackups>& r);
struct ProfileDiagram {
  bool Show = false;
  bool Idle = false;
  int64_t RouteCap = 0;
  std::string PrimaryRelayID;
  std::string TopConnectionID;
  // Session and Preview are pointers, so either can be absent; a reader has to test each before
  // use. Best and Backups are plain members and hold zeros and empty lists until filled.
  std::shared_ptr<DiagramSession> Session;
  std::vector<DiagramInterface> Interfaces;
  DiagramView Best;
  std::shared_ptr<DiagramPreview> Preview;
  DiagramBackups Backups;
};
void JSONDescribe(json::Record<ProfileDiagram>& r);

// Link quality of a relay session

struct PingBatch {
  float Sum = 0;
  // Starts at 0 and not at a high value, so folding samples in with a plain minimum would never
  // leave 0: min(0, 25) is 0. The first sample has to be assigned.
  float Min = 0;
  float Max = 0;
  uint32_t OK = 0;
  // Unsigned, so a difference of two counts wraps and does not turn negative: 1 - 2 gives
  // 4294967295.
  uint32_t Lost = 0;
};
void JSONDescribe(json::Record<PingBatch>& r);
struct LegQuality {
  std::string Iface;
  std::string Network;
  std::string PathKey;
  bool Backup = false;
  uint32_t Received = 0;
  float Loss = 0;
  float First = 0;
  int32_t Lag = 0;
  int32_t Queue = 0;
  // One whole number for the leg, while Ping in LinkQuality is a PingBatch. The batch of a leg is
  // Probe.
  int32_t Ping = 0;
  PingBatch Probe;
  // Easily confused with the next field: Bursts is a whole number and Burst a float.
  uint32_t Bursts = 0;
  float Burst = 0;
  int32_t Stall = 0;
};
void JSONDescribe(json::Record<LegQuality>& r);
struct LinkQuality {
  int64_t At = 0;
  int32_t RTT = 0;
  int32_t Jitter = 0;
  float Resends = 0;
  float Loss = 0;
  float Burst = 0;
  PingBatch Ping;
  std::vector<LegQuality> Legs;
};
void JSONDescribe(json::Record<LinkQuality>& r);
struct ProfileChart {
  std::string ProfileID;
  std::string Range;
  std::string Iface;
  std::vector<std::string> Interfaces;
  ProfileLatencyChart Latency;
  OverviewTrafficChart Traffic;
  ProfileDiagram Diagram;
  int64_t SessionStart = 0;
  // Null when the chart has no link figures. As a shared pointer it is also shared between copies
  // of the chart, so build a new LinkQuality to update one copy alone.
  std::shared_ptr<LinkQuality> Link;
};
void JSONDescribe(json::Record<ProfileChart>& r);

// Network monitor

struct InterfacePing {
  int32_t Now = 0;
  OverviewLatencyStats Stats;
  int32_t Score = 0;
  std::string Quality;
  std::vector<int32_t> Points;
  // Unlike an OverviewLatencySeries, this record brings its own Step, End and YMax, so Points can
  // be placed in time without an enclosing chart.
  int64_t Step = 0;
  int64_t End = 0;
  int32_t YMax = 0;
};
void JSONDescribe(json::Record<InterfacePing>& r);
struct InterfaceTraffic {
  int64_t Download = 0;
  int64_t Upload = 0;
  // The point lists have other names than the single figures Download and Upload above. In
  // OverviewTrafficSeries those two names are the lists.
  std::vector<int64_t> Down;
  std::vector<int64_t> Up;
  int64_t YMax = 0;
  int64_t Step = 0;
  int64_t End = 0;
};
void JSONDescribe(json::Record<InterfaceTraffic>& r);
struct InterfaceServer {
  std::string NodeID;
  std::string Name;
  std::string City;
  std::string Country;
  std::string Network;
  int32_t Latency = 0;
  std::string Quality;
  bool Live = false;
};
void JSONDescribe(json::Record<InterfaceServer>& r);
struct InterfaceGateway {
  std::string Address;
  // The gateway figures are floats, so a value below one survives: 0.4 stored in an int32_t would
  // become 0.
  float Now = 0;
  float Avg = 0;
  float Max = 0;
  float Loss = 0;
  std::vector<float> Points;
  // Gives the time of the last point. The record has no Step, so the times of the earlier points
  // do not follow from it alone.
  int64_t End = 0;
  std::string Quality;
};
void JSONDescribe(json::Record<InterfaceGateway>& r);
struct NetworkInterfaceMonitor {
  std::string Name;
  std::string Kind;
  std::string ISP;
  // AS numbers use the full 32 bits. 4200000000 fits here but would turn negative in an int32_t.
  uint32_t ASN = 0;
  std::string Status;
  bool Default = false;
  int64_t GameLegs = 0;
  InterfacePing Ping;
  InterfaceTraffic Traffic;
  std::vector<InterfaceServer> Servers;
  InterfaceGateway Gateway;
};
void JSONDescribe(json::Record<NetworkInterfaceMonitor>& r);
struct NetworkMonitorSummary {
  std::string BestInterface;
  int32_t BestPing = 0;
  int32_t Score = 0;
  std::string Quality;
  float Jitter = 0;
  float Loss = 0;
  int64_t Download = 0;
  int64_t Upload = 0;
  int64_t Online = 0;
  int64_t Total = 0;
  int64_t GameLegs = 0;
};
void JSONDescribe(json::Record<NetworkMonitorSummary>& r);
struct NetworkMonitor {
  std::string Range;
  NetworkMonitorSummary Summary;
  std::vector<NetworkInterfaceMonitor> Interfaces;
};
void JSONDescribe(json::Record<NetworkMonitor>& r);
struct InterfaceInfo {
  std::string Description;
  std::vector<std::string> Addresses;
  std::string MAC;
  int64_t MTU = 0;
  uint64_t LinkSpeed = 0;
};
void JSONDescribe(json::Record<InterfaceInfo>& r);
struct InterfaceGameRoute {
  std::string Game;
  std::string Icon;
  std::string City;
  std::string Country;
  std::vector<std::string> Via;
  std::string Network;
  int32_t Ping = 0;
  std::string Quality;
};
void JSONDescribe(json::Record<InterfaceGameRoute>& r);
struct InterfaceMonitorDetail {
  std::string Range;
  // Brings its own Ping and Traffic point lists with their own Step and End, apart from the two
  // charts below. Do not mix the points of one with the step of the other.
  NetworkInterfaceMonitor Interface;
  InterfaceInfo Info;
  OverviewLatencyChart Latency;
  OverviewTrafficChart Traffic;
  float Uptime = 0;
  int64_t Timeouts = 0;
  std::vector<InterfaceGameRoute> Routes;
};
void JSONDescribe(json::Record<InterfaceMonitorDetail>& r);

// Server directory

struct ServerCity {
  std::string Key;
  std::string City;
  std::string Country;
  int32_t Ping = 0;
  std::string Quality;
  std::string Status;
  bool InUse = false;
  // A number of servers, while Servers in ServerCityDetails is the list of records.
  int64_t Servers = 0;
};
void JSONDescribe(json::Record<ServerCity>& r);
struct ServerRegion {
  std::string Tag;
  std::string Name;
  int32_t Ping = 0;
  std::string Quality;
  std::vector<ServerCity> Cities;
  bool Disabled = false;
};
void JSONDescribe(json::Record<ServerRegion>& r);
struct ServerDirectory {
  std::string Interface;
  std::vector<std::string> Interfaces;
  std::vector<ServerRegion> Regions;
};
void JSONDescribe(json::Record<ServerDirectory>& r);
struct CityConnection {
  std::string Name;
  int32_t Ping = 0;
  std::string Quality;
  std::string Network;
  bool Fastest = false;
  std::string Status;
};
void JSONDescribe(json::Record<CityConnection>& r);
struct CityRoute {
  std::string Kind;
  std::vector<std::string> Via;
  int32_t Ping = 0;
  float Loss = 0;
  std::string Quality;
  bool UDP = false;
  bool TCP = false;
  bool Available = false;
  bool InUse = false;
};
void JSONDescribe(json::Record<CityRoute>& r);
struct CityServer {
  std::string Name;
  int32_t Ping = 0;
  std::string Status;
  bool InUse = false;
};
void JSONDescribe(json::Record<CityServer>& r);
struct ServerCityDetails {
  std::string Key;
  std::string City;
  std::string Country;
  std::string Region;
  std::string Status;
  std::vector<CityConnection> Connections;
  std::vector<CityRoute> Routes;
  std::vector<CityServer> Servers;
};
void JSONDescribe(json::Record<ServerCityDetails>& r);

// Location monitor

struct LocationMonitor {
  std::string Range;
  // Kept beside Details, which has a Key too, so the location is still named when Details is null.
  std::string Key;
  std::shared_ptr<ServerCityDetails> Details;
  bool InUse = false;
  bool Watching = false;
  std::vector<std::string> Games;
  OverviewLatencyChart Latency;
  OverviewTrafficChart Traffic;
};
void JSONDescribe(json::Record<LocationMonitor>& r);

// Route monitoring and path pings

struct RouteMonitoringData {
  std::string RouteTag;
  std::string Address;
  int64_t NodeRoutes = 0;
  int64_t Connections = 0;
  TimePoint LastUpdate;
  bool IsActive = false;
  std::string Status;
  std::string Country;
  std::string Region;
  std::string Area;
  std::string City;
  // Latitude 0 with longitude 0 is a real place, so the default pair cannot be told from a set one
  // by its value.
  double Latitude = 0;
  double Longitude = 0;
  // Spelled NodeId here, while DiagramHop and InterfaceServer have NodeID.
  std::string NodeId;
  std::string NodeName;
  float AvgLatency = 0;
  int32_t MinLatency = 0;
  int32_t MaxLatency = 0;
  float PacketLoss = 0;
  float Jitter = 0;
  int32_t Score = 0;
};
void JSONDescribe(json::Record<RouteMonitoringData>& r);
struct RouteMonitoringStatus {
  // Stored apart from Routes, and nothing in the struct ties it to Routes.size(). Whoever changes
  // the list has to set this as well.
  int64_t TotalRoutes = 0;
  std::vector<RouteMonitoringData> Routes;
  TimePoint Timestamp;
};
void JSONDescribe(json::Record<RouteMonitoringStatus>& r);
struct RouteProbeSlotMetric {
  // Part of the metric itself; the type does not tie it to the position of the entry in
  // RouteProbeEvent::Slots.
  int64_t Slot = 0;
  std::string PathKey;
  std::string Iface;
  std::string Network;
  float Latency = 0;
  float PacketLoss = 0;
  float Jitter = 0;
  int32_t Score = 0;
};
void JSONDescribe(json::Record<RouteProbeSlotMetric>& r);
struct RouteProbeEvent {
  std::string RouteTag;
  std::vector<RouteProbeSlotMetric> Slots;
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Connections = 0;
  TimePoint Timestamp;
};
void JSONDescribe(json::Record<RouteProbeEvent>& r);
struct PathPingRow {
  std::string Key;
  std::string Kind;
  std::string Iface;
  std::string FromID;
  std::string FromName;
  std::string FromCountry;
  std::string FromCity;
  std::string ToID;
  std::string ToName;
  std::string ToCountry;
  std::string ToCity;
  uint32_t IPVersion = 0;
  float AvgLatency = 0;
  int32_t MinLatency = 0;
  int32_t MaxLatency = 0;
  float PacketLoss = 0;
  bool TCP = false;
  bool UDP = false;
  bool ICMP = false;
  std::string Source;
  bool Ok = false;
};
void JSONDescribe(json::Record<PathPingRow>& r);

// The "latency" event: the internet ping figures of every verified interface.
struct InternetPingPoint {
  int64_t T = 0;  // Unix ms
  uint32_t Latency = 0;
  bool OK = false;
};
void JSONDescribe(json::Record<InternetPingPoint>& r);
struct InterfaceLatency {
  std::string TargetIP;
  float PacketLoss = 0;
  int32_t TotalPings = 0;
  int32_t FailedPings = 0;
  float AvgLatency = 0;
  int32_t MinLatency = 0;
  int32_t MaxLatency = 0;
  float Jitter = 0;
  int32_t Score = 0;
  // Each point brings its own time, so the list needs no Step or End and may have uneven gaps.
  std::vector<InternetPingPoint> Pings;
};
void JSONDescribe(json::Record<InterfaceLatency>& r);
struct MultiInterfaceLatency {
  // An ordered map, so iteration follows the key text and not the order of insertion. Look up with
  // find: operator[] would add an empty InterfaceLatency for an unknown key.
  std::map<std::string, InterfaceLatency> Interfaces;
  int32_t BestScore = 0;
  std::string PingTarget;
  // A second map with its own keys. Nothing in the type makes them match those of Interfaces, so a
  // key found in one may be missing in the other.
  std::map<std::string, std::vector<InternetPingPoint>> ChartSlots;
  std::vector<std::string> InternetDown;
};
void JSONDescribe(json::Record<MultiInterfaceLatency>& r);

}  // namespace velkor::adapter
