#pragma once
// The simulated file system: Windows paths (case-insensitive, backslashes) kept in memory and, with
// a state folder, written through to <state>/files/<drive letter>/... so a later run sees them.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/Files.h"
#include "platform/Owner.h"
#include "sim/SimFaults.h"

namespace kestrel::sim {

// What a file of the machine description is besides its bytes (docs/sim-machine.md, windows.files).
struct SimFileAttributes {
    OwnerKind owner = OwnerKind::kRunningUser;
    // A symbolic link to this path (a reparse point): reads and writes by path go to the target.
    std::string symlink;
    // A second name of this file (a hard link): the same bytes, two names.
    std::string hardlink;
    // Another process holds it open without sharing (LockFile finds it taken).
    bool lockedElsewhere = false;
};

struct SimDirectories {
    std::string temp = "C:\\Users\\Operator\\AppData\\Local\\Temp\\";
    std::string system = "C:\\Windows\\system32";
    std::string windows = "C:\\Windows";
    std::string module = "C:\\Kestrel\\kestrel.exe";
    std::string current = "C:\\Kestrel";
    // A 64-bit Windows has <windows>\SysWOW64; a 32-bit process on it (WOW64) has its file
    // accesses under <windows>\System32 redirected there, as Windows does, and reaches the real
    // System32 as <windows>\Sysnative.
    bool windows64 = false;
    bool wow64Process = false;
};

class SimFiles : public IFiles {
public:
    SimFiles(SimDirectories dirs, std::optional<std::filesystem::path> stateDir);

    std::string GetTempPath() override { return dirs_.temp; }
    std::string GetSystemDirectory() override { return dirs_.system; }
    std::string GetWindowsDirectory() override { return dirs_.windows; }
    std::string GetModuleFileName() override { return dirs_.module; }
    std::string GetCurrentDirectory() override { return dirs_.current; }
    bool AppendToFile(const std::string& path, std::string_view bytes) override;
    bool WriteWholeFile(const std::string& path, std::string_view bytes) override;
    std::optional<std::string> ReadWholeFile(const std::string& path) override;
    bool DeleteFile(const std::string& path) override;
    bool FileExists(const std::string& path) override;
    bool CreateDirectory(const std::string& path) override;
    FileResult ReadFileBounded(const std::string& path, uint64_t limit, std::string& bytes, uint64_t& size) override;
    FileResult AppendToPrivateFile(const std::string& path, std::string_view bytes, const FileCheck& accept,
                                   FileFacts& facts) override;
    FileResult ReadPrivateFile(const std::string& path, uint64_t limit, const FileCheck& accept, FileFacts& facts,
                               std::string& bytes) override;
    bool WritePrivateFile(const std::string& path, std::string_view bytes) override;
    FileLock LockFile(const std::string& path, bool& heldElsewhere) override;
    void UnlockFile(FileLock lock) override;

    // A file that was there before the run, with its owner and links (the machine description's
    // windows.files).
    void AddFile(const std::string& path, std::string bytes, const SimFileAttributes& attributes);
    // Whether the file at this name was made private by the program (a DACL for SYSTEM,
    // Administrators and the running account), and what a handle on the name shows.
    bool IsPrivate(const std::string& path) const;
    // How often a file's bytes were read through its name (a whole read, or a bounded one that read).
    int WholeReads(const std::string& path) const;
    std::optional<FileFacts> Facts(const std::string& path) const;

    // The machine's faults: file calls that fail (kind file_write).
    void SetFaults(SimFaults* faults) { faults_ = faults; }
    // Copies a file as a 64-bit program would, without the WOW64 redirection (what a program the
    // machine describes does when it is started). False when the source is missing.
    bool CopyAsNativeProgram(const std::string& from, const std::string& to);
    // Files that refuse to be opened for writing (a full disk, a file held open elsewhere).
    void SetWriteProtected(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        protected_.insert(Key(path));
    }
    // Every file, by its path as first written.
    std::map<std::string, std::string> Snapshot() const;
    // Where a Windows path lives on the host, inside the state folder.
    std::optional<std::filesystem::path> HostPath(const std::string& path) const;

private:
    struct Entry {
        Entry() = default;
        Entry(std::string p, std::string b) : path(std::move(p)), bytes(std::move(b)) {}
        std::string path;
        std::string bytes;
        OwnerKind owner = OwnerKind::kRunningUser;
        bool privateAcl = false;
        std::string symlink;   // key of the target
        std::string hardlink;  // key of the other name, whose bytes this name shares
        bool lockedElsewhere = false;
    };
    static std::string Key(const std::string& path);
    // The entry whose bytes a path reaches (links followed, as CreateFile follows them); null when
    // there is none. create: a missing target of a link is created, as opening it for writing does.
    Entry* Target(const std::string& key, bool create);
    FileFacts FactsOf(const std::string& key) const;
    // Removes the name alone (a link, not its target); false when it is protected or a non-empty folder.
    bool RemoveName(const std::string& key);
    // A path rooted without a drive ("\\x") is on the current directory's drive, as on Windows; a
    // WOW64 process's System32 is SysWOW64.
    std::string Resolve(const std::string& path, bool redirect = true) const;
    // The host file of a path already resolved (no second redirection).
    std::optional<std::filesystem::path> HostPathResolved(const std::string& path) const;
    // A fault of the machine description refuses a change of this (resolved) path.
    // what: the operation, for the record of calls.
    bool Refused(const std::string& path, const char* what) {
        return faults_ != nullptr && faults_->Check(SimFaults::kFileWrite, SimFaults::Call{path, {}, what}).error != 0;
    }
    bool WriteLocked(const std::string& path, std::string_view bytes);
    static std::string Parent(const std::string& path);
    bool DirExists(const std::string& key) const;
    void Persist(const Entry& e);
    void LoadState();

    // The GUI thread and the flash thread both write the debug log.
    mutable std::mutex mutex_;
    SimDirectories dirs_;
    std::optional<std::filesystem::path> state_;
    std::map<std::string, Entry> files_;
    std::set<std::string> dirsSet_;
    std::set<std::string> protected_;
    std::map<FileLock, std::string> locks_;
    std::map<std::string, int> reads_;
    FileLock nextLock_ = 0x200;
    SimFaults* faults_ = nullptr;
};

// Normalises a Windows path: forward slashes become backslashes, doubled separators collapse.
std::string NormaliseWindowsPath(const std::string& path);

}  // namespace kestrel::sim
