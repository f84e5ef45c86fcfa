/*
 * Turns a Windows error code into an Error value and finds the code again later. WinError wraps
 * the number in a private class, and WinErrorCode looks for that class in an error's chain, so the
 * code survives added context. The text is chosen from the code on request; nothing but the number
 * is stored.
 */
#include "common/winerror/winerror.h"

#include <memory>
#include <string>

#include "common/exceptions/exceptions.h"

namespace velkor::common::winerror {

namespace {

class WinErrorImpl final : public exceptions::ErrorImpl, public exceptions::SysError {
 public:
  explicit WinErrorImpl(uint32_t code) : code_(code) {}
  std::string Text() const override {
    switch (code_) {
      case kErrorFileNotFound: return "the system cannot find the file specified";
      case kErrorAccessDenied: return "access is denied";
      case kErrorInvalidHandle: return "the handle is invalid";
      case kErrorInvalidData: return "the data is invalid";
      case kErrorHandleEOF: return "reached the end of the file";
      case kErrorBadExeFormat: return "%1 is not a valid win32 application";
      case kErrorNoMoreItems: return "no more data is available";
      case kErrorDLLInitFailed: return "a dynamic link library (dll) initialization routine failed";
      case kErrorNotEnoughMemory: return "not enough memory resources are available to process this command";
      case kErrorModNotFound: return "the specified module could not be found";
      case kErrorInvalidAddress: return "attempt to access invalid address";
      case kErrorGenFailure: return "a device attached to the system is not functioning";
      case kErrorNotSupported: return "the request is not supported";
      case kErrorInvalidParameter: return "the parameter is incorrect";
      case kErrorBufferOverflow: return "the file name is too long";
      case kErrorProcNotFound: return "the specified procedure could not be found";
      case kErrorInsufficientBuffer: return "the data area passed to a system call is too small";
      case kErrorIoPending: return "overlapped i/o operation is in progress";
      case kErrorNotFound: return "element not found";
      case kErrorNetworkUnreachable: return "the network location cannot be reached";
      case kErrorProtocolUnreachable: return "the remote network is not reachable by the transport";
      case kErrorObjectAlreadyExists: return "the object already exists";
      // Codes without a text stay recognisable by number: 4242 reads "winapi error #4242". Code 0
      // has no case either and reads "winapi error #0".
      default: return "winapi error #" + std::to_string(code_);
    }
  }
  bool Is(const exceptions::ErrorImpl& target) const override {
    // The class must match as well as the number, so another kind of system error with the value
    // 22 does not equal WinError(22).
    auto* other = dynamic_cast<const WinErrorImpl*>(&target);
    return other != nullptr && other->code_ == code_;
  }
  // A code above INT_MAX comes out negative here; WinCode keeps the unsigned value.
  int Code() const override { return static_cast<int>(code_); }
  uint32_t WinCode() const { return code_; }

 private:
  uint32_t code_;
};

}  // namespace

Error WinError(uint32_t code) { return Error(std::make_shared<const WinErrorImpl>(code)); }

uint32_t WinErrorCode(const Error& err) {
  const auto* e = exceptions::Cast<WinErrorImpl>(err);
  // 0 means no Windows error was found, but an error built with code 0 gives the same answer.
  return e ? e->WinCode() : 0;
}

}  // namespace velkor::common::winerror
