// The handler an inbound gives to what it owns (its listener, its NAT table),
// holding the inbound weakly so that the inbound is not kept alive by them.
#pragma once

#include <memory>
#include <utility>

#include "adapter/adapter.h"

namespace velkor::adapter::inbound {

template <typename T>
class WeakConnectionHandler : public ConnectionHandlerEx {
 public:
  explicit WeakConnectionHandler(std::weak_ptr<T> inbound) : inbound_(std::move(inbound)) {}
  void NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<Conn> conn, InboundContext metadata,
                       CloseHandler on_close) override {
    if (auto in = inbound_.lock()) {
      in->NewConnectionEx(ctx, std::move(conn), std::move(metadata), std::move(on_close));
    } else {
      (void)conn->Close();
    }
  }

 protected:
  const std::weak_ptr<T> inbound_;
};

}  // namespace velkor::adapter::inbound
