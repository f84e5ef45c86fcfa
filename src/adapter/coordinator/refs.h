// Shared read-only records of the coordinator contract: what a getter hands
// out is never changed in place, so a caller may keep it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velkor::adapter {

template <class T>
using Ref = std::shared_ptr<const T>;
template <class T>
using RefList = std::vector<Ref<T>>;
template <class T>
using RefMap = std::map<std::string, Ref<T>>;

}  // namespace velkor::adapter
