// A field that takes one value or a list of values. Three states: never
// given (written as null), given as an empty list, given with values.
#pragma once

#include <string_view>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "json/json.h"

namespace velkor::json::badoption {

template <class T>
class Listable {
 public:
  Listable() = default;
  Listable(std::vector<T> values) : values_(std::move(values)), set_(true) {}  // NOLINT: a list reads as one
  Listable(std::initializer_list<T> values) : values_(values), set_(true) {}

  const std::vector<T>& Values() const { return values_; }
  bool IsSet() const { return set_; }
  bool Empty() const { return values_.empty(); }
  size_t size() const { return values_.size(); }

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
      values_.clear();
      values_.push_back(std::move(one));
      set_ = true;
      return {};
    }
    std::vector<T> many;
    Error second = UnmarshalContextDisallowUnknownFields(ctx, raw, &many);
    if (!second) {
      values_ = std::move(many);
      set_ = true;
      return {};
    }
    return common::exceptions::Errors(first, second);
  }

  // One element alone, else an array; null when never given.
  Result<std::string> MarshalJSONContext(const Context& ctx) const {
    if (values_.size() == 1) return Marshal(values_.front());
    if (!set_) return std::string("null");
    return MarshalContext(ctx, values_);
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

  std::vector<T> values_;
  bool set_ = false;  // given at all, even as an empty list
};

}  // namespace velkor::json::badoption
