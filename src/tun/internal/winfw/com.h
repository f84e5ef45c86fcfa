// The slice of COM automation the firewall rule code calls: per-thread
// initialisation, objects made from a ProgID, interfaces asked by IID, and
// late-bound IDispatch properties and methods called by name (names match
// case-insensitively, as IDispatch does). Linux has no COM: the objects
// behind the ProgIDs are our own in-memory ones (firewall_store.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/exceptions/error.h"

namespace velkor::tun::internal::winfw {

using HRESULT = int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOINTERFACE = int32_t(0x80004002);
inline constexpr HRESULT E_INVALIDARG = int32_t(0x80070057);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = int32_t(0x80040154);
inline constexpr HRESULT CO_E_NOTINITIALIZED = int32_t(0x800401F0);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = int32_t(0x80020003);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = int32_t(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = int32_t(0x80020006);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = int32_t(0x8002000E);

// An error carrying an HRESULT; its text is the system's message for it.
Error ComError(HRESULT hr);
HRESULT ComErrorCode(const Error& err);

inline constexpr std::string_view IID_IDispatch = "{00020400-0000-0000-C000-000000000046}";
inline constexpr std::string_view IID_IEnumVARIANT = "{00020404-0000-0000-C000-000000000046}";

class IUnknown;
class IDispatch;
using Variant = std::variant<std::monostate, std::string, int32_t, bool, std::shared_ptr<IDispatch>,
                             std::shared_ptr<IUnknown>>;

class IUnknown : public std::enable_shared_from_this<IUnknown> {
 public:
  virtual ~IUnknown() = default;
  // E_NOINTERFACE when the object has no such interface.
  virtual Result<std::shared_ptr<IUnknown>> QueryInterface(std::string_view iid);
};

class IDispatch : public IUnknown {
 public:
  Result<std::shared_ptr<IUnknown>> QueryInterface(std::string_view iid) override;
  virtual Result<Variant> GetProperty(std::string_view name) = 0;
  virtual Error PutProperty(std::string_view name, const Variant& value) = 0;
  virtual Result<Variant> CallMethod(std::string_view name, const std::vector<Variant>& args) = 0;
};

class IEnumVARIANT : public IUnknown {
 public:
  Result<std::shared_ptr<IUnknown>> QueryInterface(std::string_view iid) override;
  // The next element, or an empty variant at the end.
  virtual Result<Variant> Next() = 0;
};

// CoInitializeEx(nullptr, 0): S_OK the first time on a thread, S_FALSE when
// the thread is already initialised (the count goes up either way).
HRESULT CoInitializeEx();
void CoUninitialize();
bool CoInitialized();

// CoCreateInstance by ProgID; REGDB_E_CLASSNOTREG for an unknown one and
// CO_E_NOTINITIALIZED on a thread without COM.
Result<std::shared_ptr<IUnknown>> CreateObject(std::string_view progid);

}  // namespace velkor::tun::internal::winfw
