/*
 * Maps the serialised records of views.h to JSON, one overload per record. Each JSONDescribe gives
 * the type a name and then ties member pointers to JSON keys; the order of the Field calls is the
 * order of the keys in the output, and one table serves both encoding and decoding. A record that
 * holds a list of other records names just the list, and the elements go through their own
 * overload. A key without omitempty is written even at its zero value. A member added to a struct
 * reaches the JSON only once it has a Field call here.
 */
#include "adapter/views.h"

namespace velkor::adapter {

// Both keys are optional, so an issue with neither code nor detail comes out as {}, not as null or
// as two empty strings.
void JSONDescribe(json::Record<RelayIssue>& r) {
  r.Name("adapter.RelayIssue");
  r.Field("Code", &RelayIssue::Code, "code,omitempty");
  r.Field("Detail", &RelayIssue::Detail, "detail,omitempty");
}

// Element type of AppTraffic::Internets: {"Ethernet", 5} becomes
// {"name":"Ethernet","download_speed":5}. A speed of 0 is still written.
void JSONDescribe(json::Record<AppInternetSpeed>& r) {
  r.Name("adapter.AppInternetSpeed");
  r.Field("Name", &AppInternetSpeed::Name, "name");
  r.Field("DownloadSpeed", &AppInternetSpeed::DownloadSpeed, "download_speed");
}

// Three keys can be missing: history, rule_id and internets. The counters and flags have no
// omitempty, so an idle app still shows its zeros and false.
void JSONDescribe(json::Record<AppTraffic>& r) {
  r.Name("adapter.AppTraffic");
  r.Field("Path", &AppTraffic::Path, "path");
  r.Field("Name", &AppTraffic::Name, "name");
  r.Field("DownloadSpeed", &AppTraffic::DownloadSpeed, "download_speed");
  r.Field("Download", &AppTraffic::Download, "download");
  r.Field("Today", &AppTraffic::Today, "today");
  r.Field("Month", &AppTraffic::Month, "month");
  // With History {1, 2} the output has "history":[1,2] at this place; with an empty list, month is
  // followed directly by routed.
  r.Field("History", &AppTraffic::History, "history,omitempty");
  r.Field("Routed", &AppTraffic::Routed, "routed");
  r.Field("RuleID", &AppTraffic::RuleID, "rule_id,omitempty");
  r.Field("Limited", &AppTraffic::Limited, "limited");
  r.Field("Internets", &AppTraffic::Internets, "internets,omitempty");
}

// Uses the same keys as the matching members of AppTraffic, so both kinds of row read alike. Here
// too an empty history is dropped while today and month stay as 0.
void JSONDescribe(json::Record<InternetTraffic>& r) {
  r.Name("adapter.InternetTraffic");
  r.Field("Name", &InternetTraffic::Name, "name");
  r.Field("DownloadSpeed", &InternetTraffic::DownloadSpeed, "download_speed");
  r.Field("Today", &InternetTraffic::Today, "today");
  r.Field("Month", &InternetTraffic::Month, "month");
  r.Field("History", &InternetTraffic::History, "history,omitempty");
}

// Neither list has omitempty, so a snapshot with nothing to show carries "apps":[] and
// "internets":[] and a reader can loop over both without checking for the keys.
void JSONDescribe(json::Record<AppTrafficSnapshot>& r) {
  r.Name("adapter.AppTrafficSnapshot");
  r.Field("Gaming", &AppTrafficSnapshot::Gaming, "gaming");
  r.Field("Apps", &AppTrafficSnapshot::Apps, "apps");
  r.Field("Internets", &AppTrafficSnapshot::Internets, "internets");
}

// Peer is a member of the struct but has no Field call, so it is neither written nor filled on
// decoding; the JSON side sees the address through remote_ip and remote_port. None of the eighteen
// keys has omitempty, so a fresh record still gives them all, with 0, false or "".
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
  // The one optional key of this record. An ExpiresAt of 0 leaves it out, so readers must take a
  // missing expires_at as no expiry, while enabled and only_while_gaming are written even when
  // false.
  r.Field("ExpiresAt", &AppLimitRule::ExpiresAt, "expires_at,omitempty");
}

// The keys id, kind, path and enabled are spelled the same in the limit, route and tunnel rules;
// the target differs, being interface here and config_id in AppTunnelRule. A rename in one of the
// three breaks code that reads them alike.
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

// Active does not suppress the other keys: with active false, adapter, route and dns are still
// written with whatever the record holds.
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

// Upload comes before download here, the reverse of TrafficConnection. The order shapes the
// written text only, since JSON members are looked up by key.
void JSONDescribe(json::Record<InterfaceNetworkTraffic>& r) {
  r.Name("adapter.InterfaceNetworkTraffic");
  r.Field("Name", &InterfaceNetworkTraffic::Name, "name");
  r.Field("Upload", &InterfaceNetworkTraffic::Upload, "upload");
  r.Field("Download", &InterfaceNetworkTraffic::Download, "download");
  r.Field("UploadSpeed", &InterfaceNetworkTraffic::UploadSpeed, "upload_speed");
  r.Field("DownloadSpeed", &InterfaceNetworkTraffic::DownloadSpeed, "download_speed");
}

// Wraps the list in an object, so no interfaces gives {"interfaces":[]} and not a bare array.
void JSONDescribe(json::Record<NetworkTraffic>& r) {
  r.Name("adapter.NetworkTraffic");
  r.Field("Interfaces", &NetworkTraffic::Interfaces, "interfaces");
}

// All three keys are present even when there is no fallback, so a reader has to test active and
// not the presence of wanted or using.
void JSONDescribe(json::Record<DefaultInterfaceFallback>& r) {
  r.Name("adapter.DefaultInterfaceFallback");
  r.Field("Active", &DefaultInterfaceFallback::Active, "active");
  r.Field("Wanted", &DefaultInterfaceFallback::Wanted, "wanted");
  r.Field("Using", &DefaultInterfaceFallback::Using, "using");
}

// Route is a DiagramRoute and nests under its own key beside backup; its members are not merged
// into the leg.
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
  // An integer, so it goes out as a JSON number, unlike RelayPathEvent::Timestamp, which is
  // written as text.
  r.Field("At", &ConnectionLogLine::At, "at");
  r.Field("Level", &ConnectionLogLine::Level, "level");
  r.Field("Text", &ConnectionLogLine::Text, "text");
}

// Only selection is optional. A tcp rejection with code no_route and no selection gives
// {"profile_id":"p","title_id":"t","code":"no_route","network":"tcp"}.
void JSONDescribe(json::Record<ConnectionRejected>& r) {
  r.Name("adapter.ConnectionRejected");
  r.Field("ProfileID", &ConnectionRejected::ProfileID, "profile_id");
  r.Field("TitleID", &ConnectionRejected::TitleID, "title_id");
  r.Field("Code", &ConnectionRejected::Code, "code");
  r.Field("Selection", &ConnectionRejected::Selection, "selection,omitempty");
  r.Field("Network", &ConnectionRejected::Network, "network");
}

// The keys id, kind, is_tcp and timestamp are in each event; the six texts between kind and is_tcp
// appear only when set. A false is_tcp is written out, so it cannot be confused with an unknown
// one.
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
  // Written as text in UTC: 1765795111250 milliseconds after the epoch becomes
  // "2025-12-15T10:38:31.25Z".
  r.Field("Timestamp", &RelayPathEvent::Timestamp, "timestamp");
}

// Both members hold JSON that is already encoded and are embedded as values, not as quoted
// strings. One left empty is written as null, so a default session gives
// {"session":null,"interval":null}.
void JSONDescribe(json::Record<LiveStatsSession>& r) {
  r.Name("adapter.LiveStatsSession");
  r.Field("Session", &LiveStatsSession::Session, "session");
  r.Field("Interval", &LiveStatsSession::Interval, "interval");
}

// An empty sessions list can occur with the feature on or off; enabled is the key that tells the
// two apart.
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
  // The key carries the unit: a session of 90 seconds goes out as 90000.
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
  // Here 0 counts as empty and drops the key, whereas since and until are written as 0. An entry
  // without relay, names, network or last sign of life keeps just kind, key, server, since, until,
  // paths and reason.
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

// The connection nests under its own key and goes through the TrafficConnection overload, so Peer
// is absent from preview rows too.
void JSONDescribe(json::Record<DraftPreviewRow>& r) {
  r.Name("adapter.DraftPreviewRow");
  r.Field("Connection", &DraftPreviewRow::Connection, "connection");
  r.Field("Verdict", &DraftPreviewRow::Verdict, "verdict");
  r.Field("RuleIndex", &DraftPreviewRow::RuleIndex, "rule_index");
  r.Field("Already", &DraftPreviewRow::Already, "already");
}

// The error key is written even when empty, so a reader must compare its text with "" and not look
// for the key.
void JSONDescribe(json::Record<DraftPreview>& r) {
  r.Name("adapter.DraftPreview");
  r.Field("Error", &DraftPreview::Error, "error");
  r.Field("Rows", &DraftPreview::Rows, "rows");
}

// This record is also read from JSON, so a key renamed here would no longer fill its member from
// text that uses the old key. Flags and Order are uint32_t: negative numbers and values above
// 4294967295 do not fit.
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
  // Addresses and Profiles are optional lists, so null and [] are different answers. With
  // omitempty the null would vanish from the output, and readers that test for it would break.
  r.Field("Addresses", &WireGuardConfigSummary::Addresses, "addresses");
  r.Field("Profiles", &WireGuardConfigSummary::Profiles, "profiles");
}

// Enabled and Selected are independent: with enabled false, the selected text still goes out as it
// stands.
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

// Retrying, Failed and Done are separate flags and all three are written each time. Nothing here
// stops two from being true at once, so the code that fills the record has to keep them
// consistent.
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
