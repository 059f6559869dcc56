// A stand-in DLL for the DLL-planting test: built as winhttp.dll and put beside a copy of the
// updater. If the updater ever loads it, its DllMain leaves the file "planted-dll-loaded" in
// the DLL's own folder. It exports nothing; loading is all the test looks for.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[MAX_PATH + 32];
  DWORD length = GetModuleFileNameW(instance, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return TRUE;
  while (length > 0 && path[length - 1] != L'\\') --length;
  const wchar_t marker[] = L"planted-dll-loaded";
  for (wchar_t c : marker) path[length++] = c;
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return TRUE;
}
