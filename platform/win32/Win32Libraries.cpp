#include "platform/win32/Win32Libraries.h"

#include <cstring>
#include <string>

namespace kestrel::win32 {
namespace {

HMODULE Kernel32() { return ::GetModuleHandleW(L"kernel32.dll"); }

// The common controls. With the search flags the side-by-side redirection of the manifest still
// applies (it comes before any search) and gives version 6 from the WinSxS store. Without them, a
// full path would bypass that redirection and give the system directory's version 5; the bare name
// is then resolved by the manifest's redirection to WinSxS, before the search that starts in the
// executable's folder.
HMODULE CommonControls() {
    static const HMODULE module = SystemSearchFlagsAvailable() ? ::LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)
                                                               : ::LoadLibraryW(L"comctl32.dll");
    return module;
}

HMODULE CommonDialogs() {
    static const HMODULE module = LoadSystemLibrary("comdlg32.dll");
    return module;
}

template <class Fn>
Fn Bound(HMODULE module, const char* name) {
    Fn fn = ProcAddress<Fn>(module, name);
    if (fn == nullptr) ::SetLastError(ERROR_PROC_NOT_FOUND);
    return fn;
}

}  // namespace

void HardenDllSearch() {
    using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
    using SetDllDirectoryWFn = BOOL(WINAPI*)(LPCWSTR);
    using SetSearchPathModeFn = BOOL(WINAPI*)(DWORD);
    const HMODULE kernel = Kernel32();
    if (const auto setSafe = ProcAddress<SetSearchPathModeFn>(kernel, "SetSearchPathMode"))
        setSafe(BASE_SEARCH_PATH_ENABLE_SAFE_SEARCHMODE | BASE_SEARCH_PATH_PERMANENT);
    if (const auto setDefault = ProcAddress<SetDefaultDllDirectoriesFn>(kernel, "SetDefaultDllDirectories"))
        if (setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32)) return;
    if (const auto setDir = ProcAddress<SetDllDirectoryWFn>(kernel, "SetDllDirectoryW")) setDir(L"");
}

bool SystemSearchFlagsAvailable() {
    static const bool available = ProcAddress<FARPROC>(Kernel32(), "AddDllDirectory") != nullptr;
    return available;
}

HMODULE LoadSystemLibrary(const char* name) {
    if (name == nullptr || *name == '\0' || std::strpbrk(name, "\\/:") != nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (SystemSearchFlagsAvailable()) return ::LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    char dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryA(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return nullptr;
    // A full path; its own dependencies are then looked for in its folder first.
    const std::string path = std::string(dir, n) + "\\" + name;
    return ::LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

namespace lib {

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* icc) {
    const auto fn = Bound<BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*)>(CommonControls(), "InitCommonControlsEx");
    return fn != nullptr ? fn(icc) : FALSE;
}

BOOL SetWindowSubclass(HWND hwnd, SUBCLASSPROC proc, UINT_PTR id, DWORD_PTR data) {
    const auto fn = Bound<BOOL(WINAPI*)(HWND, SUBCLASSPROC, UINT_PTR, DWORD_PTR)>(CommonControls(), "SetWindowSubclass");
    return fn != nullptr ? fn(hwnd, proc, id, data) : FALSE;
}

BOOL RemoveWindowSubclass(HWND hwnd, SUBCLASSPROC proc, UINT_PTR id) {
    const auto fn = Bound<BOOL(WINAPI*)(HWND, SUBCLASSPROC, UINT_PTR)>(CommonControls(), "RemoveWindowSubclass");
    return fn != nullptr ? fn(hwnd, proc, id) : FALSE;
}

LRESULT DefSubclassProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    const auto fn = Bound<LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM)>(CommonControls(), "DefSubclassProc");
    // Only a subclassed window gets here, so the library is there; the window's own default is the fallback.
    return fn != nullptr ? fn(hwnd, msg, wp, lp) : ::DefWindowProcW(hwnd, msg, wp, lp);
}

BOOL GetOpenFileNameW(OPENFILENAMEW* ofn) {
    const auto fn = Bound<BOOL(WINAPI*)(OPENFILENAMEW*)>(CommonDialogs(), "GetOpenFileNameW");
    return fn != nullptr ? fn(ofn) : FALSE;
}

}  // namespace lib
}  // namespace kestrel::win32
