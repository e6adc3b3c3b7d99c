#pragma once
// The libraries the program loads itself. An elevated program usually starts from a Downloads
// folder, and Windows looks for a library loaded by bare name in the executable's folder first: a
// DLL planted there would run with the program's rights. The executable therefore imports only
// KnownDLLs (which Windows always takes from its own directory, with their dependencies), its entry
// first makes the system directory the only place a later load by name is searched, and every
// library it loads itself comes from the system directory.
#include "platform/win32/Win32Api.h"

#include <commctrl.h>
#include <commdlg.h>

namespace kestrel::win32 {

// The first thing every entry point does: SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32),
// bound at run time. Where it is missing (Windows 7 without KB2533623, older systems) the current
// directory at least leaves the search (SetDllDirectoryW(L"")) and SearchPath takes its safe mode.
void HardenDllSearch();
// Whether the loader takes the LOAD_LIBRARY_SEARCH_* flags (the system has AddDllDirectory).
bool SystemSearchFlagsAvailable();
// A library of the system directory, by its bare file name, never from anywhere else (with the
// search flags, or by its full path and LOAD_WITH_ALTERED_SEARCH_PATH); null when it does not load
// or the name holds a path.
HMODULE LoadSystemLibrary(const char* name);

// The common controls (its version 6 comes from the side-by-side store, as the manifest asks) and
// the common dialogs, bound at run time so that neither is a static import. Each fails as its
// Windows function does when the library or the entry point is missing.
namespace lib {
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* icc);
BOOL SetWindowSubclass(HWND hwnd, SUBCLASSPROC proc, UINT_PTR id, DWORD_PTR data);
BOOL RemoveWindowSubclass(HWND hwnd, SUBCLASSPROC proc, UINT_PTR id);
LRESULT DefSubclassProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
BOOL GetOpenFileNameW(OPENFILENAMEW* ofn);
}  // namespace lib

}  // namespace kestrel::win32
