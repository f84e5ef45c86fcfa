// Records the coordinator hands to the desktop shell (results of its bound
// methods and event values, written as JSON) and takes back from the front
// end, plus the internal records through which the tunnel reports legs and
// failures. Fields are in their JSON order; keys marked omitempty are left
// out when empty; a missing reference is written as null. Times are Unix
// milliseconds unless the field is a TimePoint (RFC 3339 text), latencies
// milliseconds, loss a percentage, traffic bytes and bytes per second.
// The chart and directory records are in charts.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/charts.h"
#include "adapter/inbound.h"
#include "common/netip/addr.h"
#include "json/json.h"
#include "runtime/clock.h"

namespace velkor::adapter {

void JSONDescribe(json::Record<RelayIssue>& r);

// Server-link transport: 2 is HTTP polling only, anything else the WebSocket link.
using SyncTransportMode = int64_t;

// Application and traffic view

struct AppInternetSpeed {
  std::string Name;
  int64_t DownloadSpeed = 0;
};
void JSONDescribe(json::Record<AppInternetSpeed>& r);
struct AppTraffic {
  std::string Path;
  std::string Name;
  int64_t DownloadSpeed = 0;
  int64_t Download = 0;
  int64_t Today = 0;
  int64_t Month = 0;
  std::vector<int64_t> History;
  bool Routed = false;
  std::string RuleID;
  bool Limited = false;
  std::vector<AppInternetSpeed> Internets;
};
void JSONDescribe(json::Record<AppTraffic>& r);
struct InternetTraffic {
  std::string Name;
  int64_t DownloadSpeed = 0;
  int64_t Today = 0;
  int64_t Month = 0;
  std::vector<int64_t> History;
};
void JSONDescribe(json::Record<InternetTraffic>& r);
struct AppTrafficSnapshot {
  bool Gaming = false;
  std::vector<AppTraffic> Apps;
  std::vector<InternetTraffic> Internets;
};
void JSONDescribe(json::Record<AppTrafficSnapshot>& r);
struct TrafficConnection {
  std::string Network;
  uint16_t LocalPort = 0;
  std::string RemoteIP;
  uint16_t RemotePort = 0;
  std::string CountryCode;
  std::string Host;
  std::string Process;
  std::string Name;
  int64_t Download = 0;
  int64_t Upload = 0;
  int64_t DownloadSpeed = 0;
  int64_t UploadSpeed = 0;
  bool Routed = false;
  int64_t Start = 0;
  std::string ProfileID;
  std::string TitleID;
  std::string Rule;
  std::string NodeID;
  common::netip::AddrPort Peer;
};
void JSONDescribe(json::Record<TrafficConnection>& r);
struct AppLimitRule {
  std::string ID;
  std::string Kind;
  std::string Path;
  int64_t Download = 0;
  bool OnlyWhileGaming = false;
  bool Enabled = false;
  int64_t ExpiresAt = 0;
};
void JSONDescribe(json::Record<AppLimitRule>& r);
struct AppRouteRule {
  std::string ID;
  std::string Kind;
  std::string Path;
  std::string Interface;
  bool Enabled = false;
};
void JSONDescribe(json::Record<AppRouteRule>& r);
struct AppTunnelRule {
  std::string ID;
  std::string Kind;
  std::string Path;
  std::string ConfigID;
  bool Enabled = false;
};
void JSONDescribe(json::Record<AppTunnelRule>& r);
struct DetectedTitle {
  std::string TitleID;
  std::string Program;
};
void JSONDescribe(json::Record<DetectedTitle>& r);
struct TrafficTakeover {
  bool Active = false;
  std::string Adapter;
  bool Route = false;
  bool DNS = false;
};
void JSONDescribe(json::Record<TrafficTakeover>& r);
struct LoadBalanceShare {
  std::string Name;
  uint32_t Weight = 0;
  bool Manual = false;
  double Percent = 0;
  int64_t SpeedBytes = 0;
};
void JSONDescribe(json::Record<LoadBalanceShare>& r);
struct InterfaceNetworkTraffic {
  std::string Name;
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t UploadSpeed = 0;
  int64_t DownloadSpeed = 0;
};
void JSONDescribe(json::Record<InterfaceNetworkTraffic>& r);
struct NetworkTraffic {
  std::vector<InterfaceNetworkTraffic> Interfaces;
};
void JSONDescribe(json::Record<NetworkTraffic>& r);
struct DefaultInterfaceFallback {
  bool Active = false;
  std::string Wanted;
  std::string Using;
};
void JSONDescribe(json::Record<DefaultInterfaceFallback>& r);

// Connections view and events

struct ConnectionLeg {
  DiagramRoute Route;
  bool Backup = false;
};
void JSONDescribe(json::Record<ConnectionLeg>& r);
struct ConnectionDetails {
  std::string Mode;
  std::vector<ConnectionLeg> Legs;
};
void JSONDescribe(json::Record<ConnectionDetails>& r);
struct ConnectionLogLine {
  int64_t At = 0;
  std::string Level;
  std::string Text;
};
void JSONDescribe(json::Record<ConnectionLogLine>& r);
struct ConnectionRejected {
  std::string ProfileID;
  std::string TitleID;
  std::string Code;
  std::string Selection;
  std::string Network;
};
void JSONDescribe(json::Record<ConnectionRejected>& r);
struct RelayPathEvent {
  std::string ID;
  std::string Kind;
  std::string RouteTag;
  std::string ConnUUID;
  std::string ProfileID;
  std::string Destination;
  std::string Entry;
  std::string Iface;
  bool IsTCP = false;
  TimePoint Timestamp;
};
void JSONDescribe(json::Record<RelayPathEvent>& r);
struct RelayLeg {
  std::string Iface;
  std::string Network;
  std::string PathKey;
  bool Backup = false;
};  // internal: never serialised
struct RouteTransportLeg {
  std::string PathKey;
  std::string Network;
};  // internal: never serialised
struct FailedRelayReport {
  std::string RelayID;
  std::string RelayAddr;
  std::string Kind;
  std::string Trigger;
  std::string Network;
  bool EchoAnswered = false;
  int64_t PathsChecked = 0;
  int64_t EdgePathsChecked = 0;
};  // internal: never serialised
struct LiveStatsSession {
  json::RawMessage Session;
  json::RawMessage Interval;
};
void JSONDescribe(json::Record<LiveStatsSession>& r);
struct LiveStats {
  bool Enabled = false;
  std::vector<LiveStatsSession> Sessions;
};
void JSONDescribe(json::Record<LiveStats>& r);
struct StatsRatingRequest {
  std::string SessionID;
  std::string TitleID;
  std::string ProfileID;
  int64_t DurationMs = 0;
};
void JSONDescribe(json::Record<StatsRatingRequest>& r);

// Dead servers

struct DeadServerRecord {
  std::string Kind;
  std::string Key;
  std::string Server;
  std::string ServerName;
  std::string Relay;
  std::string RelayName;
  std::string Network;
  int64_t Since = 0;
  int64_t Until = 0;
  int64_t LastAlive = 0;
  int64_t Paths = 0;
  std::string Reason;
};
void JSONDescribe(json::Record<DeadServerRecord>& r);

// Rule drafts and profile overrides

struct DraftCapture {
  std::string ID;
  std::string Rule;
  std::string Carry;
  std::string NodeGroupID;
  std::string NodeID;
};
void JSONDescribe(json::Record<DraftCapture>& r);
struct DraftPreviewRow {
  TrafficConnection Connection;
  std::string Verdict;
  int64_t RuleIndex = 0;
  std::string Already;
};
void JSONDescribe(json::Record<DraftPreviewRow>& r);
struct DraftPreview {
  std::string Error;
  std::vector<DraftPreviewRow> Rows;
};
void JSONDescribe(json::Record<DraftPreview>& r);
struct ProfileOverride {
  std::string ProfileID;
  std::string Rule;
  uint32_t Flags = 0;
  std::string RouteAction;
  std::vector<std::string> NodeGroupIDs;
  uint32_t Order = 0;
};
void JSONDescribe(json::Record<ProfileOverride>& r);

// Dedicated WireGuard tunnels

struct WireGuardConfigSummary {
  std::string ID;
  std::string Name;
  std::string IP;
  uint16_t Port = 0;
  std::string Country;
  std::string City;
  std::optional<std::vector<std::string>> Addresses;  // null when the saved text does not parse
  std::optional<std::vector<std::string>> Profiles;   // null when no profile selects it
};
void JSONDescribe(json::Record<WireGuardConfigSummary>& r);
struct ProfileWireGuard {
  bool Enabled = false;
  std::string Selected;
  std::vector<WireGuardConfigSummary> Configs;
};
void JSONDescribe(json::Record<ProfileWireGuard>& r);
struct WireGuardStatus {
  std::string ConfigID;
  std::string State;
  std::string Relay;
  bool Direct = false;
  std::string Owner;
  std::string Session;
  int64_t Ping = 0;
  int64_t Handshake = 0;
  std::string Error;
};
void JSONDescribe(json::Record<WireGuardStatus>& r);

// Data sync

struct SyncState {
  std::string Step;
  std::string Error;
  int64_t Try = 0;
  bool Retrying = false;
  bool Failed = false;
  bool Done = false;
};
void JSONDescribe(json::Record<SyncState>& r);

}  // namespace velkor::adapter
