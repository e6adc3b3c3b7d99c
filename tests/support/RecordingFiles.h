/*
 * Implements IFiles by forwarding each call to an inner IFiles and, on the side, appending to
 * `written` the bytes of every successful append to the one watched path. Because deletes and
 * whole-file writes are passed on without touching `written`, the copy keeps the full sequence of
 * appended bytes even when the real file is removed and begun again.
 */
#pragma once
// Files that pass every call on and keep a copy of all bytes ever appended to one path: the whole
// debug log of a run, although the archive steps delete the text file twice on the way.
#include <string>

#include "platform/Files.h"

namespace kestrel::test {

class RecordingFiles : public IFiles {
public:
    // The watched path is compared byte for byte with each call's path, so it must be spelt
    // exactly as the code under test spells it.
    RecordingFiles(IFiles& inner, std::string watched) : inner_(inner), watched_(std::move(watched)) {}
    // Grows only; nothing here clears it, so a test reads it after the run.
    std::string written;

    std::string GetTempPath() override { return inner_.GetTempPath(); }
    std::string GetSystemDirectory() override { return inner_.GetSystemDirectory(); }
    std::string GetWindowsDirectory() override { return inner_.GetWindowsDirectory(); }
    std::string GetModuleFileName() override { return inner_.GetModuleFileName(); }
    std::string GetCurrentDirectory() override { return inner_.GetCurrentDirectory(); }
    // Bytes are copied only after the inner append reports success, so a failed append leaves no
    // trace in `written`.
    bool AppendToFile(const std::string& path, std::string_view bytes) override {
        const bool ok = inner_.AppendToFile(path, bytes);
        if (ok && path == watched_) written.append(bytes.data(), bytes.size());
        return ok;
    }
    // A whole-file write to the watched path is not recorded: `written` holds appended bytes only.
    bool WriteWholeFile(const std::string& path, std::string_view bytes) override { return inner_.WriteWholeFile(path, bytes); }
    std::optional<std::string> ReadWholeFile(const std::string& path) override { return inner_.ReadWholeFile(path); }
    // Deleting the watched file leaves `written` as it is; this is what lets the copy outlive the
    // delete steps.
    bool DeleteFile(const std::string& path) override { return inner_.DeleteFile(path); }
    bool FileExists(const std::string& path) override { return inner_.FileExists(path); }
    bool CreateDirectory(const std::string& path) override { return inner_.CreateDirectory(path); }
    FileResult ReadFileBounded(const std::string& path, uint64_t limit, std::string& bytes, uint64_t& size) override {
        return inner_.ReadFileBounded(path, limit, bytes, size);
    }
    FileResult AppendToPrivateFile(const std::string& path, std::string_view bytes, const FileCheck& accept,
                                   FileFacts& facts) override {
        const FileResult r = inner_.AppendToPrivateFile(path, bytes, accept, facts);
        // Only kDone counts; any other result, such as a refused file, adds nothing.
        if (r == FileResult::kDone && path == watched_) written.append(bytes.data(), bytes.size());
        return r;
    }
    FileResult ReadPrivateFile(const std::string& path, uint64_t limit, const FileCheck& accept, FileFacts& facts,
                               std::string& bytes) override {
        return inner_.ReadPrivateFile(path, limit, accept, facts, bytes);
    }
    // Private whole-file writes are passed on unrecorded, like WriteWholeFile.
    bool WritePrivateFile(const std::string& path, std::string_view bytes) override { return inner_.WritePrivateFile(path, bytes); }
    FileLock LockFile(const std::string& path, bool& heldElsewhere) override { return inner_.LockFile(path, heldElsewhere); }
    void UnlockFile(FileLock lock) override { inner_.UnlockFile(lock); }

private:
    IFiles& inner_;
    std::string watched_;
};

}  // namespace kestrel::test
