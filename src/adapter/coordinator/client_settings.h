// The client settings the front end edits.
#pragma once

#include <string_view>

#include "adapter/coordinator/refs.h"
#include "common/exceptions/error.h"
#include "data/fwd.h"

namespace velkor::adapter {

class ClientSettingsStore {
 public:
  virtual ~ClientSettingsStore() = default;
  virtual Ref<data::ClientSettings> GetClientSettings() = 0;
  virtual void SetClientSettings(Ref<data::ClientSettings> settings) = 0;
  // The front end's settings, parsed and as the JSON text it sent: an
  // emptied list clears the stored one, which only the text tells.
  virtual Error ApplyClientSettings(Ref<data::ClientSettings> settings, std::string_view json) = 0;
};

}  // namespace velkor::adapter
