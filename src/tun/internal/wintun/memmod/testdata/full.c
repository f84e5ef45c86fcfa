// Test DLL: exports, an import from kernel32, a TLS callback and an entry
// point that records attach and detach. Built without a C runtime.
#include <windows.h>

static int attached;
static int tls_hits;
static int* self = &attached;  // an absolute address: relocated when moved

__declspec(dllexport) int Add(int a, int b) { return a + b; }
__declspec(dllexport) int Attached(void) { return *self; }
__declspec(dllexport) int TlsHits(void) { return tls_hits; }
__declspec(dllexport) DWORD RoundTripLastError(DWORD v) {
  SetLastError(v);
  return GetLastError();
}

static void NTAPI TlsCallback(PVOID h, DWORD reason, PVOID r) {
  if (reason == DLL_PROCESS_ATTACH) tls_hits++;
}
ULONG _tls_index = 0;
char _tls_start __attribute__((section(".tls"))) = 0;
char _tls_end __attribute__((section(".tls$ZZZ"))) = 0;
PIMAGE_TLS_CALLBACK __xl_a __attribute__((section(".CRT$XLA"))) = 0;
PIMAGE_TLS_CALLBACK __xl_b __attribute__((section(".CRT$XLB"))) = TlsCallback;
PIMAGE_TLS_CALLBACK __xl_z __attribute__((section(".CRT$XLZ"))) = 0;
const IMAGE_TLS_DIRECTORY _tls_used = {(ULONG_PTR)&_tls_start, (ULONG_PTR)&_tls_end, (ULONG_PTR)&_tls_index,
                                       (ULONG_PTR)(&__xl_a + 1), 0, 0};

BOOL WINAPI DllMain(HINSTANCE h, DWORD reason, LPVOID r) {
  if (reason == DLL_PROCESS_ATTACH) attached = 1;
  if (reason == DLL_PROCESS_DETACH) attached = 0;
  return TRUE;
}
