// The listener hands the system the address of a heap-held handler as the
// callback context. That handler must stay where it is for as long as the
// registration is live: a failed unregister keeps it, and a listener dropped
// while still registered leaves it behind rather than free it under a
// system thread that may still call it.
#include "common/winpowrprof/winpowrprof.h"

#include "common/winerror/winerror.h"

namespace velkor::common::winpowrprof {

namespace {

using Handler = std::function<void(int)>;

uint32_t Callback(void* context, uint32_t type, void* setting) {
  int code;
  switch (type) {
    case kPbtApmSuspend: code = kEventSuspend; break;
    case kPbtApmResumeSuspend: code = kEventResumeSuspend; break;
    case kPbtApmResumeAutomatic: code = kEventResumeAutomatic; break;
    default: return 0;
  }
  (*static_cast<const Handler*>(context))(code);
  return 0;
}

class PowerEventListener final : public EventListener {
 public:
  PowerEventListener(Handler handler, PowerCalls calls)
      : handler_(std::move(handler)), calls_(calls) {}

  ~PowerEventListener() override {
    if (handle_ == nullptr) return;
    if (Close()) (void)pinner_.release();  // still registered: never free what the system may call
  }

  Error Start() override {
    if (handle_ != nullptr) return {};
    pinner_ = std::make_unique<Handler>(handler_);
    DeviceNotifySubscribeParameters recipient{Callback, pinner_.get()};
    if (uint32_t code = calls_.register_fn(kDeviceNotifyCallback, &recipient, &handle_)) {
      handle_ = nullptr;
      pinner_.reset();
      return winerror::WinError(code);
    }
    return {};
  }

  Error Close() override {
    if (handle_ == nullptr) return {};
    if (uint32_t code = calls_.unregister_fn(handle_)) {
      // The registration is still live: keep the handler pinned and the handle.
      return winerror::WinError(code);
    }
    handle_ = nullptr;
    pinner_.reset();
    return {};
  }

 private:
  Handler handler_;
  PowerCalls calls_;
  std::unique_ptr<Handler> pinner_;  // the context the system holds while registered
  void* handle_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<EventListener>> NewEventListener(Handler handler, PowerCalls calls) {
  if (!calls.register_fn || !calls.unregister_fn) return winerror::WinError(winerror::kErrorNotFound);
  return std::unique_ptr<EventListener>(std::make_unique<PowerEventListener>(std::move(handler), calls));
}

}  // namespace velkor::common::winpowrprof
