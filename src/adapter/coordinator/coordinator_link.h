// The link with the coordination server as the tunnel, the router and the
// shell's connection controls meet it: connecting, the endpoints and token,
// the transport mode, the status and the session's credentials.
#pragma once

#include <string>
#include <vector>

#include "adapter/coordinator/refs.h"
#include "adapter/inbound.h"
#include "adapter/views.h"
#include "common/exceptions/error.h"

namespace velkor::adapter {

class CoordinatorLink {
 public:
  virtual ~CoordinatorLink() = default;
  virtual Error Connect() = 0;
  virtual void CancelConnect() = 0;
  virtual void Disconnect() = 0;
  virtual bool IsConnecting() = 0;
  virtual ConnectionStatus Status() = 0;
  virtual std::vector<std::string> Endpoints() = 0;
  virtual void AppendDiscoveredEndpoints(std::vector<std::string> endpoints) = 0;
  virtual void SetToken(std::string token) = 0;
  virtual void SetSyncTransportMode(SyncTransportMode mode) = 0;
  virtual void SetHTTPPolling(bool on) = 0;
  virtual Ref<data::CredentialsPayload> GetCredentials() = 0;
  // After a failed Connect: the link tries again with its growing waits, as
  // after a lost connection.
  virtual void Reconnect() = 0;
};

}  // namespace velkor::adapter
