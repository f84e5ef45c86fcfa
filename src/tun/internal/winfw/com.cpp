/*
 * Implements the error values, default interface lookup and per-thread initialisation count of the
 * small COM layer. Failures travel as Error objects wrapping an HRESULT, which ComErrorCode reads
 * back. CreateObject works only on a thread that has called CoInitializeEx, and then leaves the
 * ProgID lookup to the class table.
 */
#include "tun/internal/winfw/com.h"

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>

#include "common/exceptions/exceptions.h"

namespace velkor::tun::internal::winfw {

namespace {

class ComErrorImpl final : public common::exceptions::ErrorImpl {
 public:
  explicit ComErrorImpl(HRESULT hr) : hr_(hr) {}
  std::string Text() const override {
    switch (hr_) {
      case S_FALSE: return "Incorrect function.";
      case E_NOINTERFACE: return "No such interface supported";
      case E_INVALIDARG: return "The parameter is incorrect.";
      case REGDB_E_CLASSNOTREG: return "Class not registered";
      case CO_E_NOTINITIALIZED: return "CoInitialize has not been called.";
      case DISP_E_MEMBERNOTFOUND: return "Member not found.";
      case DISP_E_TYPEMISMATCH: return "Type mismatch.";
      case DISP_E_UNKNOWNNAME: return "Unknown name.";
      case DISP_E_BADPARAMCOUNT: return "Invalid number of parameters.";
      default: {
        char b[32];
        // The cast prints the negative failure codes as eight unsigned hex digits.
        std::snprintf(b, sizeof b, "HRESULT 0x%08x", uint32_t(hr_));
        return b;
      }
    }
  }
  HRESULT hr_;
};

thread_local int tInit = 0;

}  // namespace

Error ComError(HRESULT hr) { return Error(std::make_shared<ComErrorImpl>(hr)); }

// S_OK also comes back for an error that holds no HRESULT, so it does not prove success.
HRESULT ComErrorCode(const Error& err) {
  const auto* e = common::exceptions::Cast<ComErrorImpl>(err);
  return e ? e->hr_ : S_OK;
}

Result<std::shared_ptr<IUnknown>> IUnknown::QueryInterface(std::string_view) { return ComError(E_NOINTERFACE); }

Result<std::shared_ptr<IUnknown>> IDispatch::QueryInterface(std::string_view iid) {
  // shared_from_this needs the object to be owned by a shared_ptr already.
  if (iid == IID_IDispatch) return shared_from_this();
  return ComError(E_NOINTERFACE);
}

Result<std::shared_ptr<IUnknown>> IEnumVARIANT::QueryInterface(std::string_view iid) {
  if (iid == IID_IEnumVARIANT) return shared_from_this();
  return ComError(E_NOINTERFACE);
}

// Calls nest: a second one returns S_FALSE and raises the count to 2, so two CoUninitialize calls
// are needed to end it.
HRESULT CoInitializeEx() { return tInit++ == 0 ? S_OK : S_FALSE; }
void CoUninitialize() {
  if (tInit > 0) tInit--;
}
bool CoInitialized() { return tInit > 0; }

// The class table lives with the objects (firewall_store.cpp).
Result<std::shared_ptr<IUnknown>> CreateRegisteredObject(std::string_view progid);

Result<std::shared_ptr<IUnknown>> CreateObject(std::string_view progid) {
  // Checked before the lookup, so an unknown ProgID on an uninitialised thread reports
  // CO_E_NOTINITIALIZED.
  if (!CoInitialized()) return ComError(CO_E_NOTINITIALIZED);
  return CreateRegisteredObject(progid);
}

}  // namespace velkor::tun::internal::winfw
