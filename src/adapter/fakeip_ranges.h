// The fake-IP store of the DNS transport manager as the capture paths ask
// it, per packet or per connection: found once it exists, until then asked
// for again at most once a second.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "adapter/router.h"
#include "runtime/clock.h"

namespace velkor::adapter {

class FakeIPRanges {
 public:
  FakeIPRanges(std::weak_ptr<DNSTransportManager> manager, runtime::Clock& clock)
      : manager_(std::move(manager)), clock_(clock) {}
  // Whether the address lies in the store's ranges; false while there is none.
  bool Contains(const common::netip::Addr& a);

 private:
  std::weak_ptr<DNSTransportManager> manager_;
  runtime::Clock& clock_;
  std::mutex mu_;
  runtime::MonoTime nextTry_{};
  std::shared_ptr<FakeIPStore> store_;  // set once, before found_
  std::atomic<bool> found_{false};
};

}  // namespace velkor::adapter
