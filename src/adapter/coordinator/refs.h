// The shared-record handles the coordinator's roles pass around: a record of
// the coordination schema is read-only once stored, so a caller may keep it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/fwd.h"

namespace velkor::adapter {

template <class T>
using Ref = std::shared_ptr<const T>;
template <class T>
using RefList = std::vector<Ref<T>>;
template <class T>
using RefMap = std::map<std::string, Ref<T>>;

}  // namespace velkor::adapter
