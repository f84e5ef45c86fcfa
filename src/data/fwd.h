// Names of the coordination schema's records for headers that only hold
// references to them. The records themselves are generated from
// proto/data/coordinator.proto into namespace ::data; velkor::data is that
// namespace. Sources that read or build records include "data/records.h".
#pragma once

namespace data {

#define VELKOR_DATA_MESSAGES(X)                                                                        \
  X(CMSMessage) X(SMCMessage) X(ErrorPayload) X(HeartbeatPayload) X(CheckUpdate) X(SessionPayload)     \
  X(CredentialsPayload) X(UpdatePayload) X(UserData) X(ClientInfo) X(ClientSettings)                   \
  X(InterfaceRouteSettings) X(NodesDataPayload) X(Node) X(RegionsDataPayload) X(Region)                \
  X(NodeGroupsDataPayload) X(NodeGroup) X(NodeFilter) X(GeoZone) X(GeoipOverridesDataPayload)         \
  X(GeoipOverride) X(ServerVersionDataPayload) X(ServerVersion) X(TitlesDataPayload) X(Title)          \
  X(TitleCategory) X(ChangelogEntry) X(ProfilesDataPayload) X(Profile) X(ProfileState) X(TitleState)   \
  X(RoutesPayload) X(Route) X(OptimizeRequest) X(Optimize) X(OptimizeInterfaceProgress) X(RelayRoute)  \
  X(NodeRoute) X(Hop) X(ConnectionStats) X(PingPoint) X(RoutePingSeries) X(Latency)                  \
  X(Ticket) X(TicketsDataPayload) X(TicketReceiptsPayload) X(TicketTypingUpdate) X(TicketChangesPayload)

#define VELKOR_DATA_DECLARE(name) class name;
VELKOR_DATA_MESSAGES(VELKOR_DATA_DECLARE)
#undef VELKOR_DATA_DECLARE

enum ClientMessage : int;
enum ServerMessage : int;
enum UpdateType : int;
enum OptimizeSelection : int;
enum OptimizeAccuracy : int;
enum OptimizeProtocol : int;
enum OptimizeIP : int;
enum PreferredTransport : int;
enum NodeFlag : int;
enum NodeMode : int;
enum TitleFlag : int;
enum ProfileFlag : int;
enum RoutingMode : int;
enum IPVersion : int;
enum HopStatus : int;
enum TestType : int;

// The engine's contract names the address-family choice by this name.
using OptimizeIPVersion = OptimizeIP;

}  // namespace data

namespace velkor {
namespace data = ::data;
}  // namespace velkor
