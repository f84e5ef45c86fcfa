// A field that takes one value or a list of values. Three states: never
// given (written as null), given as an empty list, given with values.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "json/json.h"

namespace velkor::json::badoption {

template <class T>
class Listable {
 public:
  Listable() = default;
  Listable(std::vector<T> values) : list_(std::move(values)) {}  // NOLINT: a list reads as one
  Listable(std::initializer_list<T> values) : list_(std::vector<T>(values)) {}

  const std::vector<T>& Values() const {
    static const std::vector<T> kEmpty;
    return list_ ? *list_ : kEmpty;
  }
  bool IsSet() const { return list_.has_value(); }
  bool Empty() const { return !list_ || list_->empty(); }
  size_t size() const { return Values().size(); }

  // One element (object keys T does not know are errors), else a list;
  // both errors joined when neither reads. Null leaves the list as it was.
  // A single value equal to T's zero value still makes a one-element list:
  // dropping it would turn a condition such as network_type "wifi" into no
  // condition at all.
  Error UnmarshalJSONContext(const Context& ctx, std::string_view raw) {
    if (IsNull(raw)) return {};
    T one{};
    Error first = UnmarshalContextDisallowUnknownFields(ctx, raw, &one);
    if (!first) {
      list_ = std::vector<T>{std::move(one)};
      return {};
    }
    std::vector<T> many;
    Error second = UnmarshalContextDisallowUnknownFields(ctx, raw, &many);
    if (!second) {
      list_ = std::move(many);
      return {};
    }
    return common::exceptions::Errors(first, second);
  }

  // One element alone, else an array; null when never given.
  Result<std::string> MarshalJSONContext(const Context& ctx) const {
    if (list_ && list_->size() == 1) return Marshal(list_->front());
    if (!list_) return std::string("null");
    return MarshalContext(ctx, *list_);
  }

  bool operator==(const Listable&) const = default;

 private:
  static bool IsNull(std::string_view raw) {
    while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t' || raw.front() == '\n' || raw.front() == '\r')) {
      raw.remove_prefix(1);
    }
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r')) {
      raw.remove_suffix(1);
    }
    return raw == "null";
  }

  std::optional<std::vector<T>> list_;
};

}  // namespace velkor::json::badoption
