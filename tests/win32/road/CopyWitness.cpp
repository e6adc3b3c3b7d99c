// A stand-in copy program for the boot-time Wine check: were the road to start it, it would leave
// its command line in the Windows temporary folder, so the check sees whether a start happened (a
// 64-bit process must start none).
#include <windows.h>

#include <cstring>

int main() {
    char dir[MAX_PATH];
    const UINT n = ::GetWindowsDirectoryA(dir, MAX_PATH);
    if (n == 0 || n + 40 >= MAX_PATH) return 1;
    char path[MAX_PATH];
    std::strcpy(path, dir);
    std::strcat(path, "\\Temp\\kestrel-copy-witness.txt");
    const HANDLE h = ::CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    const char* line = ::GetCommandLineA();
    DWORD written = 0;
    ::WriteFile(h, line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
    ::CloseHandle(h);
    return 0;
}
