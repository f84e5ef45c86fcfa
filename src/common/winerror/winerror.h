// Windows system error codes, as the host-service layers return them so that
// callers keep testing the codes they know. Cast<SysError> gives the code.
#pragma once

#include <cstdint>

#include "common/exceptions/error.h"

namespace velkor::common::winerror {

inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidData = 13;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorHandleEOF = 38;
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorBufferOverflow = 111;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorModNotFound = 126;
inline constexpr uint32_t kErrorProcNotFound = 127;
inline constexpr uint32_t kErrorBadExeFormat = 193;
inline constexpr uint32_t kErrorNoMoreItems = 259;
inline constexpr uint32_t kErrorInvalidAddress = 487;
inline constexpr uint32_t kErrorIoPending = 997;
inline constexpr uint32_t kErrorDLLInitFailed = 1114;
inline constexpr uint32_t kErrorNotFound = 1168;
inline constexpr uint32_t kErrorNetworkUnreachable = 1231;
inline constexpr uint32_t kErrorProtocolUnreachable = 1233;
inline constexpr uint32_t kErrorObjectAlreadyExists = 5010;

// An error carrying code; two of them are Is-equal when their codes are.
Error WinError(uint32_t code);
// The code of the first Windows error in err's chain, or 0.
uint32_t WinErrorCode(const Error& err);

}  // namespace velkor::common::winerror
