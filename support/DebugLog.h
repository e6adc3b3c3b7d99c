#pragma once
// The debug log: one plain-text file, opened, appended to and closed again for every line, so the
// main window, the device object and the flash thread can share it without a lock.
#include <string>
#include <string_view>

#include "platform/Platform.h"

namespace kestrel {

constexpr const char* kDebugLogName = "KestrelLog.txt";

// The local date and time in the user's short-date and long-time format; only the date at midnight.
std::string LogTimeStamp(IClock& clock);

// "[<time stamp>] : <text>" plus, when addNewline, a line end. The text is written as it stands,
// except that every LF in it is written CR LF (as every line end of the log is). A file that cannot
// be opened drops the line. True when the line was written.
//
// The log lives in the temporary folder, which as SYSTEM is C:\Windows\Temp, where every user may
// create files. It is written as a private file (platform/Files.h): created with a DACL for SYSTEM,
// Administrators and the running account, and an existing one is used only when TrustedLogFile takes
// it. One that is not (a link, a file with a second name, one owned by another account) is removed,
// and the new log begins with a line that says so; removalNote, when given, receives that text.
bool AppendLogLine(IFiles& files, IClock& clock, const std::string& logFile, std::string_view text, bool addNewline,
                   std::string* removalNote = nullptr);

// A log or archive file the program may use: a plain file with one name, owned by SYSTEM, the
// Administrators group or the running account.
bool TrustedLogFile(const FileFacts& facts);
// Why a file was not taken, for the log: "a link", "a folder", "a file with 2 names", "owned by
// another account".
std::string RefusalReason(const FileFacts& facts);
// The line that tells of a refused log: removed (a new log begun), or kept because it could not be.
std::string LogRemovalNote(const std::string& path, const FileFacts& facts, bool removed = true);

// The temporary directory followed by the log's name, as every writer builds it for itself.
std::string DebugLogPath(IFiles& files);

}  // namespace kestrel
