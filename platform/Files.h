#pragma once
// Files and directories, shaped after the Win32 calls the program makes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Owner.h"

namespace kestrel {

// What one handle, opened without following a reparse point, shows of an existing file.
struct FileFacts {
    bool reparsePoint = false;  // a symbolic link, junction or other reparse point (not followed)
    bool directory = false;
    uint32_t links = 1;  // names (hard links) of the file
    uint64_t size = 0;
    OwnerKind owner = OwnerKind::kUnknown;
};

// Whether an existing file may be used, judged on the facts read on its handle.
using FileCheck = std::function<bool(const FileFacts&)>;

enum class FileResult : uint8_t {
    kDone,
    kMissing,      // no such file
    kRemoved,      // the file was refused and its name removed; nothing was written or read
    kRefusedKept,  // the file was refused and could not be removed
    kTooLarge,     // larger than the caller's bound; nothing was read
    kFailed,       // it could not be opened, written or read
};

using FileLock = uint64_t;  // 0: none

class IFiles {
public:
    virtual ~IFiles() = default;

    // GetTempPathA: the temporary directory, ending in a backslash; empty on failure.
    virtual std::string GetTempPath() = 0;
    // GetSystemDirectoryA / GetWindowsDirectoryA: without a trailing backslash.
    virtual std::string GetSystemDirectory() = 0;
    virtual std::string GetWindowsDirectory() = 0;
    // GetModuleFileNameA(NULL): the full path of the running executable.
    virtual std::string GetModuleFileName() = 0;
    // GetCurrentDirectoryA.
    virtual std::string GetCurrentDirectory() = 0;

    // Opens for appending (created if missing), writes the bytes, flushes, closes. False when the
    // file cannot be opened or written.
    virtual bool AppendToFile(const std::string& path, std::string_view bytes) = 0;
    // Creates or truncates, writes, closes.
    virtual bool WriteWholeFile(const std::string& path, std::string_view bytes) = 0;
    virtual std::optional<std::string> ReadWholeFile(const std::string& path) = 0;
    virtual bool DeleteFile(const std::string& path) = 0;
    virtual bool FileExists(const std::string& path) = 0;
    virtual bool CreateDirectory(const std::string& path) = 0;

    // Reads a file of at most `limit` bytes: its size is taken on the open handle before anything
    // is read. `size` is the file's size whenever it could be opened.
    virtual FileResult ReadFileBounded(const std::string& path, uint64_t limit, std::string& bytes, uint64_t& size) = 0;

    // Files kept private to SYSTEM, Administrators and the account running the program.
    //
    // Appends to such a file. A missing one is created with a DACL that lets only those in (a new
    // file: an existing name is never followed). An existing one is opened without following a
    // reparse point; `facts` are read on that handle and the bytes go through the same handle only
    // when `accept` takes them. A refused file loses its name (on that handle) and nothing is written.
    virtual FileResult AppendToPrivateFile(const std::string& path, std::string_view bytes, const FileCheck& accept,
                                           FileFacts& facts) = 0;
    // Reads the last `limit` bytes of such a file, with the same checks on one handle; `facts.size`
    // is its whole size.
    virtual FileResult ReadPrivateFile(const std::string& path, uint64_t limit, const FileCheck& accept, FileFacts& facts,
                                       std::string& bytes) = 0;
    // Replaces a file by a new one with that DACL: whatever bears the name (a file, a link) is
    // removed first, never followed. False when the new file cannot be created or written.
    virtual bool WritePrivateFile(const std::string& path, std::string_view bytes) = 0;

    // Opens (creating when missing) a file for this process alone, deleted when the lock is closed,
    // which Windows also does when the process ends. 0 when it cannot be taken; heldElsewhere when
    // another process holds it.
    virtual FileLock LockFile(const std::string& path, bool& heldElsewhere) = 0;
    virtual void UnlockFile(FileLock lock) = 0;
};

}  // namespace kestrel
