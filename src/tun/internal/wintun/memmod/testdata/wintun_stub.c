// A stand-in Wintun for the binding's loader path: three functions by the
// library's names.
#include <windows.h>

__declspec(dllexport) DWORD WintunGetRunningDriverVersion(void) { return 0x000E0001; }
__declspec(dllexport) void WintunGetAdapterLUID(void* adapter, unsigned long long* luid) {
  *luid = (unsigned long long)adapter * 2;
}
__declspec(dllexport) void* WintunCreateAdapter(const WCHAR* name, const WCHAR* type, const GUID* guid) {
  SetLastError(ERROR_ACCESS_DENIED);
  return 0;
}
BOOL WINAPI DllMain(HINSTANCE h, DWORD reason, LPVOID r) { return TRUE; }
