/*
 * Keeps a list of filters in step with the driver's table by asking the driver first and editing
 * `Filters` only after it has accepted. An added filter is converted, sent and then put at the
 * same position in the list, so an index means the same entry on both sides once a load or store
 * has matched the two. StoreTable and LoadTable copy the whole table one way or the other.
 */
#include "filterapi/driver/static_filters.h"

#include "common/exceptions/exceptions.h"

namespace velkor::filterapi::driver {

namespace exceptions = common::exceptions;

Result<std::unique_ptr<StaticFilters>> StaticFilters::NewStaticFilters(std::shared_ptr<FilterApi> api,
                                                                       bool filterCache, bool fragmentCache) {
  if (!api || !api->IsDriverLoaded()) return exceptions::New("packet filter driver is not available");
  if (Error e = api->SetPacketFilterCacheState(filterCache)) {
    return exceptions::New("failed to set packet filter cache state: ", e.Text());
  }
  if (Error e = api->SetPacketFragmentCacheState(fragmentCache)) {
    return exceptions::New("failed to set packet fragment cache state: ", e.Text());
  }
  return std::unique_ptr<StaticFilters>(new StaticFilters(std::move(api)));
}

bool StaticFilters::AddFilterFront(const Filter& f) {
  auto s = ToStaticFilter(f);
  // An Error is true when it holds a failure, so the list stays untouched if the conversion or the
  // driver refuses.
  if (!s || api_->AddStaticFilterFront(*s)) return false;
  Filters.insert(Filters.begin(), f);
  return true;
}

bool StaticFilters::AddFilterBack(const Filter& f) {
  auto s = ToStaticFilter(f);
  if (!s || api_->AddStaticFilterBack(*s)) return false;
  Filters.push_back(f);
  return true;
}

bool StaticFilters::InsertFilter(const Filter& f, uint32_t position) {
  // A position equal to the size is allowed and appends; RemoveFilter refuses it, since no entry
  // is there.
  if (position > Filters.size()) return false;
  auto s = ToStaticFilter(f);
  if (!s || api_->InsertStaticFilter(*s, position)) return false;
  Filters.insert(Filters.begin() + position, f);
  return true;
}

bool StaticFilters::RemoveFilter(uint32_t position) {
  if (position >= Filters.size()) return false;
  if (api_->RemoveStaticFilter(position)) return false;
  Filters.erase(Filters.begin() + position);
  return true;
}

void StaticFilters::RemoveFiltersIf(const std::function<bool(const Filter&)>& predicate) {
  for (uint32_t i = 0; i < Filters.size();) {
    // After a removal the next filter slides into place i, so i stays. If the driver refuses, i
    // moves on, which keeps the loop finite.
    if (predicate(Filters[i]) && RemoveFilter(i)) continue;
    i++;
  }
}

bool StaticFilters::Contains(const Filter& f) const {
  for (const auto& g : Filters) {
    if (g.Equal(&f)) return true;
  }
  return false;
}

Error StaticFilters::StoreTable() {
  StaticFilterTable t;
  // The whole list is converted before the driver is called, so a filter that fails leaves the
  // driver's table as it was.
  for (const auto& f : Filters) {
    auto s = ToStaticFilter(f);
    if (!s) return exceptions::New("failed to store filter table: a filter cannot be converted");
    t.StaticFilters.push_back(*s);
  }
  t.TableSize = uint32_t(t.StaticFilters.size());
  if (Error e = api_->SetPacketFilterTable(&t)) return exceptions::New("failed to store filter table: ", e.Text());
  return {};
}

Result<StaticFilterTable> StaticFilters::LoadTable() {
  auto [count, err] = api_->GetPacketFilterTableSize();
  if (err) return exceptions::New("failed to get packet filter table size: ", err.Text());
  StaticFilterTable t;
  if (count != 0) {
    auto got = api_->GetPacketFilterTable(count);
    if (!got.Ok()) return exceptions::New("failed to get the filter table: ", got.Err().Text());
    t = std::move(got).Value();
  }
  // Reached after the requests succeeded; a failure above leaves the old list in place.
  Filters.clear();
  for (const auto& s : t.StaticFilters) Filters.push_back(FromStaticFilter(s));
  return t;
}

void StaticFilters::Close() { (void)api_->ResetPacketFilterTable(); }

}  // namespace velkor::filterapi::driver
