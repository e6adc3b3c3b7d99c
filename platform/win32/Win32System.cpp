/*
 * Implements the system port: OS version queries, metrics, bitness and privilege checks, shutdown,
 * hidden child processes, the module's own file version, error texts and the thread's execution
 * state. Version records are copied between the program's wire layouts and the SDK types with
 * memcpy, and the static_asserts tie the two to equal sizes. RtlGetVersion, IsWow64Process and the
 * advapi32 SID calls are looked up at run time; when one is absent, the method returns nullopt or
 * false. A ProcessHandle holds the HANDLE's value, 0 for none, and is closed by CloseProcess.
 */
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/win32/Win32Libraries.h"
#include "platform/win32/Win32Platform.h"
#include "platform/win32/Win32Security.h"
#include "platform/wire/VersionInfo.h"

namespace kestrel::win32 {
namespace {

// Our records stand in for the SDK's ones (platform/wire/sdkcheck checks the layouts field by field).
static_assert(sizeof(wire::OSVERSIONINFOEXA) == sizeof(::OSVERSIONINFOEXA));
static_assert(sizeof(wire::RTL_OSVERSIONINFOEXW) == sizeof(::RTL_OSVERSIONINFOEXW));

using RtlGetVersionFn = LONG(WINAPI*)(::RTL_OSVERSIONINFOEXW*);
using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, BOOL*);
using AllocateAndInitializeSidFn = BOOL(WINAPI*)(PSID_IDENTIFIER_AUTHORITY, BYTE, DWORD, DWORD, DWORD, DWORD, DWORD,
                                                 DWORD, DWORD, DWORD, PSID*);
using CheckTokenMembershipFn = BOOL(WINAPI*)(HANDLE, PSID, BOOL*);
using FreeSidFn = PVOID(WINAPI*)(PSID);

}  // namespace

bool Win32System::GetVersionExA(wire::OSVERSIONINFOEXA& rec) {
    // The caller's size field decides which record Windows fills (148 or 156 bytes).
    const DWORD size = rec.dwOSVersionInfoSize;
    // Only the two sizes Windows knows pass; any other is refused before the call, with
    // ERROR_INVALID_PARAMETER as the last error.
    if (size != wire::kOsVersionInfoSize && size != wire::kOsVersionInfoExSize) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    ::OSVERSIONINFOEXA sdk{};
    sdk.dwOSVersionInfoSize = size;
    if (!::GetVersionExA(reinterpret_cast<::OSVERSIONINFOA*>(&sdk))) return false;
    // Copies back only size bytes, so with the 148-byte size the caller's extended fields stay as
    // they were.
    std::memcpy(&rec, &sdk, size);
    return true;
}

uint64_t Win32System::VerSetConditionMask(uint64_t mask, uint32_t typeBit, uint8_t condition) {
    return ::VerSetConditionMask(mask, typeBit, condition);
}

bool Win32System::VerifyVersionInfoA(const wire::OSVERSIONINFOEXA& rec, uint32_t typeMask, uint64_t conditionMask) {
    ::OSVERSIONINFOEXA sdk{};
    // The whole extended record is copied, the caller's size field included.
    std::memcpy(&sdk, &rec, sizeof sdk);
    return ::VerifyVersionInfoA(&sdk, typeMask, conditionMask) != 0;
}

std::optional<int32_t> Win32System::RtlGetVersion(wire::RTL_OSVERSIONINFOEXW& rec) {
    const auto fn = ProcAddress<RtlGetVersionFn>(::GetModuleHandleA("ntdll.dll"), "RtlGetVersion");
    if (fn == nullptr) return std::nullopt;
    ::RTL_OSVERSIONINFOEXW sdk{};
    // The caller's record, size field included, goes in, and whatever the function writes is
    // copied back.
    std::memcpy(&sdk, &rec, sizeof sdk);
    const LONG status = fn(&sdk);
    std::memcpy(&rec, &sdk, sizeof sdk);
    // The NTSTATUS, as a signed value; nullopt only when ntdll has no such export.
    return static_cast<int32_t>(status);
}

int32_t Win32System::GetSystemMetrics(int32_t index) { return ::GetSystemMetrics(index); }

std::optional<bool> Win32System::IsWow64Process() {
    const auto fn = ProcAddress<IsWow64ProcessFn>(::GetModuleHandleA("kernel32.dll"), "IsWow64Process");
    if (fn == nullptr) return std::nullopt;
    BOOL wow = FALSE;
    // A failed call also gives nullopt, so the caller can tell unknown from not WOW64.
    if (!fn(::GetCurrentProcess(), &wow)) return std::nullopt;
    return wow != FALSE;
}

bool Win32System::IsAdministratorMember() {
    // advapi32 is loaded only for this call and freed once loaded. A missing export means false.
    HMODULE advapi = LoadSystemLibrary("advapi32.dll");
    if (advapi == nullptr) return false;
    const auto allocateSid = ProcAddress<AllocateAndInitializeSidFn>(advapi, "AllocateAndInitializeSid");
    const auto checkMembership = ProcAddress<CheckTokenMembershipFn>(advapi, "CheckTokenMembership");
    const auto freeSid = ProcAddress<FreeSidFn>(advapi, "FreeSid");
    bool member = false;
    if (allocateSid != nullptr && checkMembership != nullptr && freeSid != nullptr) {
        SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
        PSID admins = nullptr;
        // Builds the BUILTIN Administrators SID from its two subauthorities.
        if (allocateSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins)) {
            BOOL isMember = FALSE;
            // With a null token, CheckTokenMembership checks the calling thread's own token.
            // Membership counts only when the call succeeds and reports it.
            member = checkMembership(nullptr, admins, &isMember) && isMember;
            freeSid(admins);
        }
    }
    ::FreeLibrary(advapi);
    return member;
}

bool Win32System::EnableShutdownPrivilege(uint32_t& lastErrorAfterAdjust) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
    TOKEN_PRIVILEGES privileges{};
    ::LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &privileges.Privileges[0].Luid);
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    ::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
    // AdjustTokenPrivileges can succeed without granting the privilege, so the last error read
    // right after it goes to the caller, who must check it. True here means only that the token
    // was opened.
    lastErrorAfterAdjust = ::GetLastError();
    ::CloseHandle(token);
    return true;
}

bool Win32System::ExitWindowsEx(uint32_t flags, uint32_t reason) { return ::ExitWindowsEx(flags, reason) != 0; }

ProcessHandle Win32System::StartHiddenProcess(const std::string& application, const std::string& commandLine) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    // STARTF_USESHOWWINDOW makes wShowWindow apply, so a windowed child starts hidden;
    // CREATE_NO_WINDOW gives a console child no console.
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION info{};
    // CreateProcessA may write into the command line: it gets a copy of its own.
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    if (!::CreateProcessA(application.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                          &info))
        return 0;
    ::CloseHandle(info.hThread);
    // The thread handle is already closed; the caller owns the process handle and passes it to
    // CloseProcess.
    return static_cast<ProcessHandle>(reinterpret_cast<uintptr_t>(info.hProcess));
}

bool Win32System::WaitForProcess(ProcessHandle process, uint32_t timeoutMs, uint32_t& exitCode) {
    const HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(process));
    // False for a null handle, a timeout or a failed wait; exitCode is then left untouched.
    if (h == nullptr || ::WaitForSingleObject(h, timeoutMs) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    if (!::GetExitCodeProcess(h, &code)) return false;
    exitCode = code;
    return true;
}

void Win32System::CloseProcess(ProcessHandle process) {
    if (process != 0) ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(process)));
}

bool Win32System::IsLocalSystem() { return RunsAsLocalSystem(); }

std::optional<std::string> Win32System::GetOwnFileVersion() {
    // The resource of the running module itself, read in place (no VERSION.dll).
    const HRSRC found = ::FindResourceW(nullptr, MAKEINTRESOURCEW(VS_VERSION_INFO), MAKEINTRESOURCEW(16) /* RT_VERSION */);
    if (found == nullptr) return std::nullopt;
    const HGLOBAL loaded = ::LoadResource(nullptr, found);
    const DWORD size = ::SizeofResource(nullptr, found);
    const void* bytes = loaded != nullptr ? ::LockResource(loaded) : nullptr;
    if (bytes == nullptr || size == 0) return std::nullopt;
    // The raw resource is parsed in place; a block the parser rejects gives nullopt.
    const auto info = wire::ParseFixedFileInfo(std::span<const uint8_t>(static_cast<const uint8_t*>(bytes), size));
    if (!info) return std::nullopt;
    return std::to_string(HIWORD(info->dwFileVersionMS)) + '.' + std::to_string(LOWORD(info->dwFileVersionMS)) + '.' +
           std::to_string(HIWORD(info->dwFileVersionLS)) + '.' + std::to_string(LOWORD(info->dwFileVersionLS));
}

std::string Win32System::ErrorMessageText(uint32_t code) {
    char buf[1024];
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                                     sizeof buf, nullptr);
    // A failed FormatMessageA returns 0, giving empty text, and a count that fills the whole
    // buffer is also treated as empty. Trailing CR, LF and spaces are then trimmed.
    std::string text(buf, n < sizeof buf ? n : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

uint32_t Win32System::SetThreadExecutionState(uint32_t flags) {
    // Returns the previous execution state, or 0 when the call fails.
    return static_cast<uint32_t>(::SetThreadExecutionState(static_cast<EXECUTION_STATE>(flags)));
}

}  // namespace kestrel::win32
