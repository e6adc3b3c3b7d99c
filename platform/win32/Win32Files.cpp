/*
 * Provides the Windows file operations: directory queries, plain whole-file reads and writes, and
 * private files that are checked before use. A private file is opened under its existing name
 * without following a reparse point. Its attributes, link count, size and owner are read into
 * FileFacts, and the caller's FileCheck decides whether it is used. A refused file is deleted
 * through that same handle, and a file the access-denied open could not reach is judged through a
 * weaker handle. New private files get a PrivateDescriptor and CREATE_NEW, so an existing name is
 * never taken over. A lock is an unshared delete-on-close file, held until UnlockFile closes it.
 */
#include "platform/win32/Win32Platform.h"
#include "platform/win32/Win32Security.h"

namespace kestrel::win32 {
namespace {

// Counts characters including the terminating null; an answer of this length or more did not fit.
constexpr DWORD kPathCapacity = 1024;

// A directory query's answer: empty when the call failed or the path did not fit.
std::string PathAnswer(const char* buf, DWORD n) { return (n == 0 || n >= kPathCapacity) ? std::string() : std::string(buf, n); }

// Each write is capped at 0x10000000 bytes to fit a DWORD, e.g. 600 MiB goes out as 256, 256 and
// 88 MiB. A write reporting 0 bytes counts as failure, so the loop cannot spin.
bool WriteAll(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = bytes.size() > 0x10000000u ? 0x10000000u : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

// An existing file, opened without following a reparse point (a folder too, so that it is seen
// as one); every sharing allowed, as the program's own writers share the log.
HANDLE OpenExisting(const std::string& path, DWORD access) {
    return ::CreateFileA(path.c_str(), access | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

FileFacts FactsOf(HANDLE h) {
    FileFacts f;
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(h, &info)) {
        f.reparsePoint = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        f.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        f.links = info.nNumberOfLinks;
        // The two 32-bit halves are joined: high 1, low 5 gives 4294967301 bytes.
        f.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    } else {
        // Nothing known: nothing to trust.
        f.links = 0;
    }
    // The owner is looked up even when the information query failed, so facts can carry an owner
    // together with 0 links.
    f.owner = OwnerOfHandle(h, SE_FILE_OBJECT);
    return f;
}

// Removes the name the handle was opened on (not a link's target), then closes the handle.
bool RemoveAndClose(HANDLE h, const std::string& path) {
    using SetFileInformationByHandleFn = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
    // Found in the already loaded kernel32 instead of imported, so the program still starts where
    // the function is missing and takes the name-based path below.
    const auto setInfo = ProcAddress<SetFileInformationByHandleFn>(::GetModuleHandleW(L"kernel32.dll"), "SetFileInformationByHandle");
    if (setInfo != nullptr) {
        // The delete disposition removes the file once its last handle closes; it needs DELETE
        // access, which every handle passed here was opened with. The handle is closed whether or
        // not the call worked.
        FILE_DISPOSITION_INFO dispose{TRUE};
        const bool ok = setInfo(h, FileDispositionInfo, &dispose, sizeof dispose) != FALSE;
        ::CloseHandle(h);
        return ok;
    }
    // Windows XP: by its name, which is the same object unless it was swapped meanwhile.
    ::CloseHandle(h);
    // DeleteFileA handles a file; when it fails, RemoveDirectoryA is tried for a folder.
    return ::DeleteFileA(path.c_str()) != 0 || ::RemoveDirectoryA(path.c_str()) != 0;
}

// An existing file that `open` could not open with the access it needs is judged on a handle
// that only reads its attributes and owner: refused, it is removed; taken, it is still unusable.
FileResult JudgeUnopenable(const std::string& path, const FileCheck& accept, FileFacts& facts) {
    // Asks for no data access at all, only attributes, owner and delete, which a restrictive DACL
    // may still grant.
    HANDLE h = OpenExisting(path, READ_CONTROL | FILE_READ_ATTRIBUTES | DELETE);
    if (h == INVALID_HANDLE_VALUE) return FileResult::kFailed;
    facts = FactsOf(h);
    // Even an accepted file gives kFailed, as it still cannot be opened with the access the caller
    // needs; facts keep what was seen.
    if (accept(facts)) {
        ::CloseHandle(h);
        return FileResult::kFailed;
    }
    return RemoveAndClose(h, path) ? FileResult::kRemoved : FileResult::kRefusedKept;
}

// Stops early at end of file and still returns true, so out can be shorter than count if the file
// shrank. For count 100000 it reads 65536, then 34464.
bool ReadAll(HANDLE h, uint64_t count, std::string& out) {
    out.clear();
    char buf[65536];
    while (out.size() < count) {
        const uint64_t left = count - out.size();
        DWORD got = 0;
        if (!::ReadFile(h, buf, left < sizeof buf ? static_cast<DWORD>(left) : static_cast<DWORD>(sizeof buf), &got, nullptr))
            return false;
        if (got == 0) break;
        out.append(buf, got);
    }
    return true;
}

}  // namespace

std::string Win32Files::GetTempPath() {
    char buf[kPathCapacity];
    return PathAnswer(buf, ::GetTempPathA(kPathCapacity, buf));
}

std::string Win32Files::GetSystemDirectory() {
    char buf[kPathCapacity];
    return PathAnswer(buf, ::GetSystemDirectoryA(buf, kPathCapacity));
}

std::string Win32Files::GetWindowsDirectory() {
    char buf[kPathCapacity];
    return PathAnswer(buf, ::GetWindowsDirectoryA(buf, kPathCapacity));
}

// A truncated module path returns exactly kPathCapacity, which PathAnswer's >= test also turns
// into an empty string.
std::string Win32Files::GetModuleFileName() {
    char buf[kPathCapacity];
    return PathAnswer(buf, ::GetModuleFileNameA(nullptr, buf, kPathCapacity));
}

std::string Win32Files::GetCurrentDirectory() {
    char buf[kPathCapacity];
    return PathAnswer(buf, ::GetCurrentDirectoryA(kPathCapacity, buf));
}

bool Win32Files::AppendToFile(const std::string& path, std::string_view bytes) {
    // FILE_APPEND_DATA: every write lands at the current end, whoever else has the file open.
    HANDLE h = ::CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = WriteAll(h, bytes);
    // CloseHandle comes first in the && so the handle is closed even after a failed write.
    return ::CloseHandle(h) && ok;
}

bool Win32Files::WriteWholeFile(const std::string& path, std::string_view bytes) {
    // CREATE_ALWAYS truncates an existing file and follows a link to its target, unlike
    // WritePrivateFile.
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = WriteAll(h, bytes);
    return ::CloseHandle(h) && ok;
}

// No size bound: reads until a read returns 0 bytes. Any read error gives nullopt, never the part
// read so far.
std::optional<std::string> Win32Files::ReadWholeFile(const std::string& path) {
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string data;
    char buf[65536];
    bool ok = true;
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) {
            ok = false;
            break;
        }
        if (got == 0) break;
        data.append(buf, got);
    }
    ::CloseHandle(h);
    if (!ok) return std::nullopt;
    return data;
}

bool Win32Files::DeleteFile(const std::string& path) { return ::DeleteFileA(path.c_str()) != 0; }

// A folder, or a path whose attributes cannot be read for any reason, counts as absent.
bool Win32Files::FileExists(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool Win32Files::CreateDirectory(const std::string& path) { return ::CreateDirectoryA(path.c_str(), nullptr) != 0; }

FileResult Win32Files::ReadFileBounded(const std::string& path, uint64_t limit, std::string& bytes, uint64_t& size) {
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? FileResult::kMissing : FileResult::kFailed;
    }
    LARGE_INTEGER li{};
    FileResult r = FileResult::kFailed;
    // size is set before the limit test, so a refused file still reports its length. With limit
    // 1000 and size 1500 the result is kTooLarge and bytes are not read; a negative size gives
    // kFailed.
    if (::GetFileSizeEx(h, &li) && li.QuadPart >= 0) {
        size = static_cast<uint64_t>(li.QuadPart);
        if (size > limit)
            r = FileResult::kTooLarge;
        else if (ReadAll(h, size, bytes))
            r = FileResult::kDone;
    }
    ::CloseHandle(h);
    return r;
}

FileResult Win32Files::AppendToPrivateFile(const std::string& path, std::string_view bytes, const FileCheck& accept,
                                           FileFacts& facts) {
    constexpr DWORD kAccess = FILE_APPEND_DATA | READ_CONTROL | FILE_READ_ATTRIBUTES | DELETE;
    HANDLE h = OpenExisting(path, kAccess);
    // Only a missing file takes the create path; ERROR_PATH_NOT_FOUND falls through to kFailed
    // below.
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
        // A new file, never through a name that appeared meanwhile: CREATE_NEW fails on any.
        PrivateDescriptor sd(false);
        // Without the private descriptor no file is created at all.
        if (sd.Attributes() == nullptr) return FileResult::kFailed;
        HANDLE created = ::CreateFileA(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, sd.Attributes(), CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
        if (created != INVALID_HANDLE_VALUE) {
            const bool ok = WriteAll(created, bytes);
            return ::CloseHandle(created) && ok ? FileResult::kDone : FileResult::kFailed;
        }
        // Another process made the name between the two opens; it is reopened and judged like any
        // existing file.
        if (::GetLastError() != ERROR_FILE_EXISTS) return FileResult::kFailed;
        h = OpenExisting(path, kAccess);
    }
    if (h == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_ACCESS_DENIED ? JudgeUnopenable(path, accept, facts) : FileResult::kFailed;
    facts = FactsOf(h);
    // A refused file is removed, or kept when removal fails, and nothing is written to it.
    if (!accept(facts)) return RemoveAndClose(h, path) ? FileResult::kRemoved : FileResult::kRefusedKept;
    const bool ok = WriteAll(h, bytes);
    return ::CloseHandle(h) && ok ? FileResult::kDone : FileResult::kFailed;
}

FileResult Win32Files::ReadPrivateFile(const std::string& path, uint64_t limit, const FileCheck& accept, FileFacts& facts,
                                       std::string& bytes) {
    // DELETE is asked for so that a refused file can be removed through this very handle.
    HANDLE h = OpenExisting(path, GENERIC_READ | READ_CONTROL | DELETE);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return FileResult::kMissing;
        return e == ERROR_ACCESS_DENIED ? JudgeUnopenable(path, accept, facts) : FileResult::kFailed;
    }
    facts = FactsOf(h);
    if (!accept(facts)) return RemoveAndClose(h, path) ? FileResult::kRemoved : FileResult::kRefusedKept;
    // The last `limit` bytes.
    const uint64_t take = facts.size > limit ? limit : facts.size;
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(facts.size - take);
    const bool ok = ::SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && ReadAll(h, take, bytes);
    ::CloseHandle(h);
    return ok ? FileResult::kDone : FileResult::kFailed;
}

bool Win32Files::WritePrivateFile(const std::string& path, std::string_view bytes) {
    // DeleteFile removes a link itself, never its target; whatever stays makes CREATE_NEW fail.
    ::DeleteFileA(path.c_str());
    PrivateDescriptor sd(false);
    if (sd.Attributes() == nullptr) return false;
    // Only readers may share the handle while it is being written.
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, sd.Attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = WriteAll(h, bytes);
    return ::CloseHandle(h) && ok;
}

FileLock Win32Files::LockFile(const std::string& path, bool& heldElsewhere) {
    heldElsewhere = false;
    PrivateDescriptor sd(false);
    // Share mode 0 makes any second open of the file fail with a sharing violation while this
    // handle lives. FILE_FLAG_DELETE_ON_CLOSE removes the file when it closes, and OPEN_ALWAYS
    // reuses a file left behind.
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | DELETE, 0, sd.Attributes(), OPEN_ALWAYS,
                             FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // 0 means no lock; heldElsewhere tells another holder apart from any other failure.
        heldElsewhere = ::GetLastError() == ERROR_SHARING_VIOLATION;
        return 0;
    }
    return HandleToPort(h);
}

void Win32Files::UnlockFile(FileLock lock) {
    // Closing the handle also deletes the lock file, through its delete-on-close flag; 0 is
    // ignored.
    if (lock != 0) ::CloseHandle(PortToHandle(lock));
}

}  // namespace kestrel::win32
