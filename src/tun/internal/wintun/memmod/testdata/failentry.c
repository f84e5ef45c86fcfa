// Test DLL whose entry point refuses to attach.
#include <windows.h>

__declspec(dllexport) int Never(void) { return 1; }

BOOL WINAPI DllMain(HINSTANCE h, DWORD reason, LPVOID r) { return FALSE; }
