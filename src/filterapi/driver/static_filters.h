// The program's list of static filters, kept in step with the driver's table:
// every list change follows the driver's acceptance of the same change. No
// lock: the packet filter service serialises its calls.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "common/exceptions/error.h"
#include "filterapi/driver/filter.h"
#include "filterapi/filterapi.h"

namespace velkor::filterapi::driver {

class StaticFilters {
 public:
  // Sets both driver caches; the driver's table is left as it is.
  static Result<std::unique_ptr<StaticFilters>> NewStaticFilters(std::shared_ptr<FilterApi> api, bool filterCache,
                                                                 bool fragmentCache);

  FilterApi& Api() { return *api_; }
  bool AddFilterFront(const Filter& f);
  bool AddFilterBack(const Filter& f);
  bool InsertFilter(const Filter& f, uint32_t position);
  bool RemoveFilter(uint32_t position);
  void RemoveFiltersIf(const std::function<bool(const Filter&)>& predicate);
  bool Contains(const Filter& f) const;
  // Replaces the driver's table by the list (the driver refuses an empty one).
  Error StoreTable();
  // Replaces the list by the driver's table; an empty table gives an empty list.
  Result<StaticFilterTable> LoadTable();
  // Empties the driver's table; the list stays.
  void Close();

  std::vector<Filter> Filters;

 private:
  explicit StaticFilters(std::shared_ptr<FilterApi> api) : api_(std::move(api)) {}
  std::shared_ptr<FilterApi> api_;
};

}  // namespace velkor::filterapi::driver
