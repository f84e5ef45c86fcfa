// Wrapper chains: a layer exposes the value it wraps, and Cast finds a
// capability on a value or anywhere down its chain; the outermost layer that
// has it wins. Upstream pointers are borrowed: a layer keeps what it wraps
// alive for as long as the layer itself lives.
#pragma once

#include <initializer_list>
#include <memory>
#include <type_traits>

#include "common/object.h"

namespace velkor::common {

// The object this layer wraps.
class WithUpstream {
 public:
  virtual ~WithUpstream() = default;
  virtual Object* Upstream() const = 0;
};

// The stream a layer (such as a TLS connection) runs over, for layers that
// expose it this way rather than through Upstream.
class WithUpstreamNetConn {
 public:
  virtual ~WithUpstreamNetConn() = default;
  virtual Object* NetConn() const = 0;
};

namespace detail {
template <class T, class U>
T* DynamicAs(U* v) {
  if constexpr (std::is_base_of_v<T, U>) {
    return v;
  } else {
    return dynamic_cast<T*>(v);
  }
}
}  // namespace detail

// The value itself when it is a T, else the first T down its chain (through
// Upstream, then NetConn), else nullptr. The chain's depth is bounded by the
// number of layers, which never loop.
template <class T, class U>
T* Cast(U* value) {
  Object* cur = nullptr;
  if (value == nullptr) return nullptr;
  if (T* t = detail::DynamicAs<T>(value)) return t;
  if (auto* w = dynamic_cast<WithUpstream*>(value)) {
    cur = w->Upstream();
  } else if (auto* n = dynamic_cast<WithUpstreamNetConn*>(value)) {
    cur = n->NetConn();
  } else {
    return nullptr;
  }
  while (cur != nullptr) {
    if (T* t = dynamic_cast<T*>(cur)) return t;
    if (auto* w = dynamic_cast<WithUpstream*>(cur)) {
      cur = w->Upstream();
    } else if (auto* n = dynamic_cast<WithUpstreamNetConn*>(cur)) {
      cur = n->NetConn();
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

template <class T, class U>
T* Cast(const std::shared_ptr<U>& value) {
  return Cast<T>(value.get());
}

// Closes one value: a Closer is closed; a value that cannot be closed but
// wraps another has its upstream closed; anything else is left alone.
template <class U>
Error CloseOne(U* value) {
  if (value == nullptr) return Error();
  if (auto* c = detail::DynamicAs<Closer>(value)) return c->Close();
  if (auto* w = dynamic_cast<WithUpstream*>(value)) return CloseOne(w->Upstream());
  return Error();
}

// Closes each value in order, skipping absent ones; returns the last error
// met (an earlier one is overwritten), or none.
template <class... U>
Error Close(U*... values) {
  Error last;
  auto one = [&last](auto* v) {
    if (v == nullptr) return;
    Error e = CloseOne(v);
    if (e) last = e;
  };
  (one(values), ...);
  return last;
}

template <class... U>
Error Close(const std::shared_ptr<U>&... values) {
  return Close(values.get()...);
}

}  // namespace velkor::common
