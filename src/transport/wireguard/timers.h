// The protocol's timers as named events: callers say what happened, and
// only timers.cpp arms or stops a timer. Expiries are posted to the
// device's control task, which runs them (WireGuardDevice::RunTimers).
#pragma once

#include "transport/wireguard/peer.h"

namespace velkor::transport::wireguard {

// Creates the peer's timers on the device's clock (once).
void InitTimers(Peer& peer, const std::weak_ptr<WireGuardDevice>& device);
void StopTimers(Peer& peer);

void OnHandshakeInitiated(Peer& peer);
void OnHandshakeComplete(Peer& peer);
void OnSessionDerived(Peer& peer);
void OnDataSent(Peer& peer);
void OnDataReceived(Peer& peer);
void OnAnyAuthenticatedPacketSent(Peer& peer);
void OnAnyAuthenticatedPacketReceived(Peer& peer);
void OnAnyAuthenticatedPacketTraversal(Peer& peer);

bool TimerPending(Peer& peer, TimerKind kind);

}  // namespace velkor::transport::wireguard
