/*
 * Keeps a simulated Windows file system in memory: files_ maps keys (lowercased,
 * backslash-normalised paths) to entries that hold the path as first written, the bytes, and link,
 * owner, privacy and lock attributes, while dirsSet_ holds the keys of folders. Most calls take
 * mutex_, pass the path through Resolve (drive for rooted paths, WOW64 redirection) and then Key,
 * and reach bytes through Target, which follows symbolic and hard links. The program-facing writes
 * check protected names, the parent folder and whether the path is a folder, and consult machine
 * faults last. With a state folder, plain files and folders are mirrored under files/<drive
 * letter>/ on the host and read back by the constructor.
 */
#include "sim/SimFiles.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace kestrel::sim {

// Turns slashes into backslashes and drops a backslash that follows another, except at the second
// character, so a UNC prefix survives: "C:/a//b" becomes "C:\a\b" and "//srv/x" becomes "\\srv\x".
std::string NormaliseWindowsPath(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '/') c = '\\';
        if (c == '\\' && !out.empty() && out.back() == '\\' && out.size() > 1) continue;
        out += c;
    }
    return out;
}

// Keys are the lookup form: normalised, trailing backslashes stripped down to a drive root, then
// lowercased, so "C:\Kestrel\" and "c:/KESTREL" share the key "c:\kestrel" while "C:\" stays
// "c:\".
std::string SimFiles::Key(const std::string& path) {
    std::string k = NormaliseWindowsPath(path);
    while (k.size() > 3 && k.back() == '\\') k.pop_back();
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return k;
}

// The parent of a drive root is the root itself ("c:\" gives "c:\"), so every walk up the
// ancestors stops on a size of 3 rather than on an empty result. "c:\a\b" gives "c:\a", "c:\a"
// gives "c:\", and a name with no backslash gives an empty parent.
std::string SimFiles::Parent(const std::string& key) {
    const size_t p = key.rfind('\\');
    if (p == std::string::npos) return {};
    if (p == 2 && key.size() > 1 && key[1] == ':') return key.substr(0, 3);
    return key.substr(0, p);
}

std::string SimFiles::Resolve(const std::string& pathIn, bool redirect) const {
    std::string path = pathIn;
    // A path starting with one separator takes the current directory's drive: "\x" with current
    // "C:\Kestrel" becomes "C:\x".
    const bool rooted = !path.empty() && (path[0] == '\\' || path[0] == '/');
    // A second separator marks a UNC path, which is left without a drive.
    const bool unc = path.size() > 1 && (path[1] == '\\' || path[1] == '/');
    if (rooted && !unc && dirs_.current.size() >= 2 && dirs_.current[1] == ':') path = dirs_.current.substr(0, 2) + path;
    if (dirs_.wow64Process && redirect) {
        // Yields the length of the folder's key when the path is that folder or lies inside it,
        // npos otherwise; that length then cuts the same prefix off the normalised path, which
        // lines up because Key changes only case and trailing backslashes.
        const auto under = [&](const std::string& folder) {
            const std::string k = Key(path), f = Key(folder);
            return k == f || k.rfind(f + "\\", 0) == 0 ? f.size() : std::string::npos;
        };
        // Sysnative is tested first and with else, so "C:\Windows\Sysnative\cmd.exe" becomes
        // "C:\Windows\System32\cmd.exe" and is not redirected a second time, while
        // "C:\Windows\System32\drivers\x.sys" becomes "C:\Windows\SysWOW64\drivers\x.sys".
        if (const size_t n = under(dirs_.windows + "\\Sysnative"); n != std::string::npos)
            path = NormaliseWindowsPath(dirs_.windows + "\\System32" + NormaliseWindowsPath(path).substr(n));
        else if (const size_t m = under(dirs_.windows + "\\System32"); m != std::string::npos)
            path = NormaliseWindowsPath(dirs_.windows + "\\SysWOW64" + NormaliseWindowsPath(path).substr(m));
    }
    return path;
}

SimFiles::SimFiles(SimDirectories dirs, std::optional<std::filesystem::path> stateDir)
    : dirs_(std::move(dirs)), state_(std::move(stateDir)) {
    // The machine's standard directories and every folder above them exist.
    std::vector<std::string> standard = {dirs_.temp, dirs_.system, dirs_.windows, Parent(Key(dirs_.module)), dirs_.current};
    // Only a 64-bit Windows has a SysWOW64 folder.
    if (dirs_.windows64) standard.push_back(dirs_.windows + "\\SysWOW64");
    for (const std::string& d : standard) {
        // Each standard folder and all its ancestors up to the drive root are marked as folders;
        // an empty directory setting yields an empty key and adds nothing.
        for (std::string k = Key(d); !k.empty(); k = Parent(k)) {
            dirsSet_.insert(k);
            // Needed because Parent of a root returns the root again, which would loop forever.
            if (k.size() <= 3) break;
        }
    }
    // Loaded after the standard folders, so saved files and folders from an earlier run are added
    // on top of them.
    if (state_) LoadState();
}

// An empty key counts as present, so a name with no folder part passes every parent check.
bool SimFiles::DirExists(const std::string& key) const { return key.empty() || dirsSet_.count(key) != 0; }

std::optional<std::filesystem::path> SimFiles::HostPath(const std::string& pathIn) const { return HostPathResolved(Resolve(pathIn)); }

// Expects a path already through Resolve, so HostPath and the write paths redirect once only.
std::optional<std::filesystem::path> SimFiles::HostPathResolved(const std::string& path) const {
    if (!state_) return std::nullopt;
    const std::string p = NormaliseWindowsPath(path);
    // Only drive-letter paths map to the host; UNC and relative paths yield nullopt and are kept
    // in memory alone.
    if (p.size() < 3 || p[1] != ':') return std::nullopt;
    // The drive letter is uppercased and the remaining parts keep the spelling given:
    // "c:\Kestrel\log.txt" maps to <state>/files/C/Kestrel/log.txt.
    std::filesystem::path host = *state_ / "files" / std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(p[0]))));
    std::stringstream ss(p.substr(3));
    std::string part;
    while (std::getline(ss, part, '\\'))
        if (!part.empty()) host /= part;
    return host;
}

// Rewrites the whole host file from the entry's bytes, creating its folders first; filesystem and
// stream errors are not reported to the caller.
void SimFiles::Persist(const Entry& e) {
    const auto host = HostPathResolved(e.path);
    if (!host) return;
    std::error_code ec;
    std::filesystem::create_directories(host->parent_path(), ec);
    std::ofstream out(*host, std::ios::binary | std::ios::trunc);
    out.write(e.bytes.data(), static_cast<std::streamsize>(e.bytes.size()));
}

void SimFiles::LoadState() {
    const std::filesystem::path root = *state_ / "files";
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) return;
    // Rebuilds entries from the host tree, turning the first relative part into a drive:
    // files/C/Kestrel/log.txt gives "C:\Kestrel\log.txt\" before the trailing backslash is
    // trimmed.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec); it != std::filesystem::recursive_directory_iterator(); ++it) {
        const auto rel = std::filesystem::relative(it->path(), root, ec);
        std::string win;
        bool first = true;
        for (const auto& part : rel) {
            win += first ? part.string() + ":\\" : part.string() + "\\";
            first = false;
        }
        // Trimming stops at 3 so the drive folder itself stays "C:\".
        if (!win.empty() && win.back() == '\\' && win.size() > 3) win.pop_back();
        if (it->is_directory()) {
            // Folders are recorded even when empty, so a folder the program made survives to the
            // next run.
            dirsSet_.insert(Key(win));
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream buf;
            buf << in.rdbuf();
            // Only bytes are on disk, so a reloaded file takes Entry's defaults: the running user
            // as owner, not private, no links, not locked.
            files_[Key(win)] = Entry{win, buf.str()};
            for (std::string k = Parent(Key(win)); !k.empty(); k = Parent(k)) {
                dirsSet_.insert(k);
                if (k.size() <= 3) break;
            }
        }
    }
}

SimFiles::Entry* SimFiles::Target(const std::string& key, bool create) {
    std::string k = key;
    // Windows follows a chain of links up to a limit; so does this.
    for (int hops = 0; hops < 32; ++hops) {
        auto it = files_.find(k);
        if (it == files_.end()) {
            // Returns null when not creating, when the name itself is missing (k still equals
            // key), when the link target's folder is missing, or when the target is a folder.
            if (!create || k == key || !DirExists(Parent(k)) || dirsSet_.count(k)) return nullptr;
            // A target made through a link gets its key as its path, so its host file is spelled
            // in lowercase.
            return &files_.emplace(k, Entry{k, {}}).first->second;
        }
        if (!it->second.symlink.empty()) {
            k = it->second.symlink;
            continue;
        }
        // A hard link is followed one step only; when the other name is gone, this name's own
        // entry is used.
        if (!it->second.hardlink.empty()) {
            const auto other = files_.find(it->second.hardlink);
            if (other != files_.end()) return &other->second;
        }
        return &it->second;
    }
    // A chain longer than 32 links, a cycle among them, finds no entry.
    return nullptr;
}

bool SimFiles::AppendToFile(const std::string& pathIn, std::string_view bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string path = Resolve(pathIn);
    const std::string k = Key(path);
    // Refused comes last, so a machine fault is consulted only for an append the other checks
    // would let through.
    if (protected_.count(k) || !DirExists(Parent(k)) || dirsSet_.count(k) || Refused(path, "append")) return false;
    Entry* e = Target(k, true);
    // A link whose target cannot be made fails, as opening it does.
    if (e == nullptr && files_.count(k)) return false;
    // No entry and no link: a new file is made under the path as given, keeping its spelling for
    // the host file and Snapshot.
    if (e == nullptr) e = &files_.emplace(k, Entry{NormaliseWindowsPath(path), {}}).first->second;
    // Checked again on the final entry, so a protected file cannot be reached by appending through
    // a link to it.
    if (protected_.count(Key(e->path))) return false;
    e->bytes.append(bytes.data(), bytes.size());
    // Only the new bytes go to the host file: rewriting it per line made a long log quadratic.
    if (const auto host = HostPathResolved(e->path)) {
        std::error_code ec;
        std::filesystem::create_directories(host->parent_path(), ec);
        std::ofstream out(*host, std::ios::binary | std::ios::app);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    return true;
}

bool SimFiles::WriteWholeFile(const std::string& pathIn, std::string_view bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    return WriteLocked(Resolve(pathIn), bytes);
}

// Assumes mutex_ is held and the path is resolved; CopyAsNativeProgram calls it with the lock
// already taken, which std::mutex could not take twice.
bool SimFiles::WriteLocked(const std::string& path, std::string_view bytes) {
    const std::string k = Key(path);
    if (protected_.count(k) || !DirExists(Parent(k)) || dirsSet_.count(k) || Refused(path, "write")) return false;
    Entry* e = Target(k, true);
    if (e == nullptr && files_.count(k)) return false;
    // operator[] makes an Entry with an empty path, which the next line fills.
    if (e == nullptr) e = &files_[k];
    if (e->path.empty()) e->path = NormaliseWindowsPath(path);
    if (protected_.count(Key(e->path))) return false;
    e->bytes.assign(bytes.data(), bytes.size());
    // A whole write replaces the host file, unlike the appends, which add only the new bytes.
    Persist(*e);
    return true;
}

// Folders and links that reach no entry give nullopt; the read is counted under the name used, not
// under a link's target.
std::optional<std::string> SimFiles::ReadWholeFile(const std::string& pathIn) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string k = Key(Resolve(pathIn));
    const Entry* e = Target(k, false);
    if (e == nullptr) return std::nullopt;
    ++reads_[k];
    return e->bytes;
}

// size is set even when the file exceeds limit, so the caller learns how large it is; a size equal
// to limit is still read, and only a read that returns bytes is counted.
FileResult SimFiles::ReadFileBounded(const std::string& pathIn, uint64_t limit, std::string& bytes, uint64_t& size) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Entry* e = Target(Key(Resolve(pathIn)), false);
    if (e == nullptr) return FileResult::kMissing;
    size = e->bytes.size();
    if (size > limit) return FileResult::kTooLarge;
    ++reads_[Key(Resolve(pathIn))];
    bytes = e->bytes;
    return FileResult::kDone;
}

FileFacts SimFiles::FactsOf(const std::string& key) const {
    FileFacts f;
    // Every folder reports the system as owner.
    if (dirsSet_.count(key)) {
        f.directory = true;
        f.owner = OwnerKind::kSystem;
        return f;
    }
    const auto it = files_.find(key);
    if (it == files_.end()) return f;
    const Entry& e = it->second;
    f.owner = e.owner;
    // A symbolic link reports only that it is a reparse point and its owner, with no size or link
    // count.
    if (!e.symlink.empty()) {
        f.reparsePoint = true;
        return f;
    }
    const Entry* data = &e;
    // A name with a hard link starts at 2 links and takes its size from the other name's bytes; a
    // plain file named by one link gets one more than FileFacts' default from the scan below.
    if (!e.hardlink.empty()) {
        f.links = 2;
        if (const auto other = files_.find(e.hardlink); other != files_.end()) data = &other->second;
    }
    for (const auto& [k, other] : files_)
        if (other.hardlink == key) ++f.links;
    f.size = data->bytes.size();
    return f;
}

bool SimFiles::RemoveName(const std::string& key) {
    if (protected_.count(key)) return false;
    // A folder is removed only when no file or folder has it as parent; a drive root is its own
    // parent, so it is never removed.
    if (dirsSet_.count(key)) {
        for (const auto& [k, e] : files_)
            if (Parent(k) == key) return false;
        for (const std::string& d : dirsSet_)
            if (Parent(d) == key) return false;
        dirsSet_.erase(key);
        return true;
    }
    const auto it = files_.find(key);
    // A name that is not there counts as removed.
    if (it == files_.end()) return true;
    // Only plain names have host files, since link names are never persisted.
    if (it->second.symlink.empty() && it->second.hardlink.empty())
        if (const auto host = HostPathResolved(it->second.path)) {
            std::error_code ec;
            std::filesystem::remove(*host, ec);
        }
    files_.erase(it);
    return true;
}

FileResult SimFiles::AppendToPrivateFile(const std::string& pathIn, std::string_view bytes, const FileCheck& accept,
                                         FileFacts& facts) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string path = Resolve(pathIn);
    const std::string k = Key(path);
    // A folder is not refused here; an existing folder name goes to accept, and a rejected one is
    // removed when empty.
    if (protected_.count(k) || !DirExists(Parent(k)) || Refused(path, "append")) return FileResult::kFailed;
    auto it = files_.find(k);
    // A new name becomes a private file without calling accept, and facts keep whatever the caller
    // passed in.
    if (it == files_.end() && !dirsSet_.count(k)) {
        Entry e{NormaliseWindowsPath(path), {}};
        e.privateAcl = true;
        it = files_.emplace(k, std::move(e)).first;
    } else {
        facts = FactsOf(k);
        // A rejected name is removed rather than written; kRefusedKept means the removal was
        // refused too.
        if (!accept(facts)) return RemoveName(k) ? FileResult::kRemoved : FileResult::kRefusedKept;
    }
    // An accepted name is written itself, as a handle on it writes (a hard link's bytes are shared).
    Entry* e = Target(k, false);
    // A symbolic link whose target is missing takes the bytes on its own entry, since Target
    // creates nothing here.
    if (e == nullptr) e = &it->second;
    e->bytes.append(bytes.data(), bytes.size());
    // Only the new bytes are appended to the host file, as in AppendToFile.
    if (const auto host = HostPathResolved(e->path)) {
        std::error_code ec;
        std::filesystem::create_directories(host->parent_path(), ec);
        std::ofstream out(*host, std::ios::binary | std::ios::app);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    return FileResult::kDone;
}

FileResult SimFiles::ReadPrivateFile(const std::string& pathIn, uint64_t limit, const FileCheck& accept, FileFacts& facts,
                                     std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string k = Key(Resolve(pathIn));
    // A name that is neither file nor folder is missing without calling accept.
    if (!files_.count(k) && !dirsSet_.count(k)) return FileResult::kMissing;
    facts = FactsOf(k);
    if (!accept(facts)) return RemoveName(k) ? FileResult::kRemoved : FileResult::kRefusedKept;
    const Entry* e = Target(k, false);
    // A folder, or a link that reaches no entry, fails after being accepted.
    if (e == nullptr) return FileResult::kFailed;
    // The read keeps the last limit bytes: 10 bytes with a limit of 4 give bytes 6 to 9. These
    // reads are not counted in reads_.
    const size_t take = e->bytes.size() > limit ? static_cast<size_t>(limit) : e->bytes.size();
    bytes = e->bytes.substr(e->bytes.size() - take);
    return FileResult::kDone;
}

bool SimFiles::WritePrivateFile(const std::string& pathIn, std::string_view bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string path = Resolve(pathIn);
    const std::string k = Key(path);
    if (protected_.count(k) || !DirExists(Parent(k)) || dirsSet_.count(k) || Refused(path, "replace")) return false;
    // The name is removed first, so an existing link is replaced by a private file rather than
    // written through, and a plain file's host copy is deleted before being written again; a
    // missing name counts as removed.
    if (!RemoveName(k)) return false;
    Entry e{NormaliseWindowsPath(path), std::string(bytes)};
    e.privateAcl = true;
    Persist(files_.emplace(k, std::move(e)).first->second);
    return true;
}

FileLock SimFiles::LockFile(const std::string& pathIn, bool& heldElsewhere) {
    std::lock_guard<std::mutex> lock(mutex_);
    heldElsewhere = false;
    const std::string path = Resolve(pathIn);
    const std::string k = Key(path);
    const auto it = files_.find(k);
    // Taken when the description marks the file locked elsewhere, or when any open handle in
    // locks_ is already on this key.
    bool held = it != files_.end() && it->second.lockedElsewhere;
    for (const auto& [h, key] : locks_) held = held || key == k;
    if (held) {
        heldElsewhere = true;
        return 0;
    }
    // 0 with heldElsewhere false means the lock could not be made for another reason; no machine
    // fault is consulted here.
    if (protected_.count(k) || !DirExists(Parent(k)) || dirsSet_.count(k)) return 0;
    // A missing file is created empty in memory only, not on the host.
    if (it == files_.end()) files_.emplace(k, Entry{NormaliseWindowsPath(path), {}});
    // Handles count up from 0x200, leaving 0 free to mean failure.
    const FileLock h = nextLock_++;
    locks_[h] = k;
    return h;
}

// An unknown handle is ignored.
void SimFiles::UnlockFile(FileLock lockHandle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = locks_.find(lockHandle);
    if (it == locks_.end()) return;
    // Deleted when its handle closes.
    RemoveName(it->second);
    // The handle is dropped even when RemoveName refuses, such as for a protected name, which then
    // stays.
    locks_.erase(it);
}

// Seeds a file without protection, fault or parent checks: its ancestors become folders and any
// entry under the same key is replaced.
void SimFiles::AddFile(const std::string& pathIn, std::string bytes, const SimFileAttributes& a) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string path = Resolve(pathIn);
    const std::string k = Key(path);
    Entry e{NormaliseWindowsPath(path), std::move(bytes)};
    e.owner = a.owner;
    e.lockedElsewhere = a.lockedElsewhere;
    // Link targets are stored as keys, resolved the same way as the name itself.
    if (!a.symlink.empty()) e.symlink = Key(Resolve(a.symlink));
    if (!a.hardlink.empty()) e.hardlink = Key(Resolve(a.hardlink));
    for (std::string d = Parent(k); !d.empty(); d = Parent(d)) {
        dirsSet_.insert(d);
        if (d.size() <= 3) break;
    }
    const bool plain = e.symlink.empty() && e.hardlink.empty();
    auto& slot = files_[k] = std::move(e);
    // Only plain files are persisted; link names live in memory for this run.
    if (plain) Persist(slot);
}

// Counts only reads made by ReadWholeFile and ReadFileBounded; 0 when the name was never read.
int SimFiles::WholeReads(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = reads_.find(Key(Resolve(path)));
    return it == reads_.end() ? 0 : it->second;
}

// Set only by WritePrivateFile and by AppendToPrivateFile when it creates the name.
bool SimFiles::IsPrivate(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = files_.find(Key(Resolve(path)));
    return it != files_.end() && it->second.privateAcl;
}

std::optional<FileFacts> SimFiles::Facts(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string k = Key(Resolve(path));
    if (!files_.count(k) && !dirsSet_.count(k)) return std::nullopt;
    return FactsOf(k);
}

// Deletes file names only, never folders, and only the name: a link's target keeps its bytes.
bool SimFiles::DeleteFile(const std::string& pathIn) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string path = Resolve(pathIn);
    const auto it = files_.find(Key(path));
    if (it == files_.end() || protected_.count(it->first) || Refused(path, "delete")) return false;
    // The host file removed is the one at the name's own path.
    if (const auto host = HostPathResolved(it->second.path)) {
        std::error_code ec;
        std::filesystem::remove(*host, ec);
    }
    files_.erase(it);
    return true;
}

// Folders report false; a link name counts even when its target is missing.
bool SimFiles::FileExists(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_.count(Key(Resolve(path))) != 0;
}

// Makes one level only: the parent must already exist, and an existing file or folder of that name
// fails.
bool SimFiles::CreateDirectory(const std::string& pathIn) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string path = Resolve(pathIn);
    const std::string k = Key(path);
    if (dirsSet_.count(k) || files_.count(k) || !DirExists(Parent(k)) || Refused(path, "make folder")) return false;
    dirsSet_.insert(k);
    if (const auto host = HostPathResolved(path)) {
        std::error_code ec;
        std::filesystem::create_directories(*host, ec);
    }
    return true;
}

bool SimFiles::CopyAsNativeProgram(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both ends skip WOW64 redirection but still take the current drive for rooted paths; the
    // source is read from the name's own entry, without following links.
    const auto it = files_.find(Key(Resolve(from, false)));
    if (it == files_.end()) return false;
    // The bytes are copied out first because the destination may be that same entry, whose bytes
    // the write replaces.
    const std::string bytes = it->second.bytes;
    return WriteLocked(Resolve(to, false), bytes);
}

// Keyed by each entry's path as first written; link names appear with their own bytes, and targets
// made through a link appear under their lowercase key.
std::map<std::string, std::string> SimFiles::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, std::string> out;
    for (const auto& [k, e] : files_) out[e.path] = e.bytes;
    return out;
}

}  // namespace kestrel::sim
