/*
 * Builds debug log lines stamped with the local time and appends them through the private-file
 * append of IFiles, with TrustedLogFile as its trust check. When the append reports that an
 * untrusted file was removed, AppendLogLine writes a note from LogRemovalNote, worded by
 * RefusalReason, ahead of the original line in one second append. DebugLogPath joins the temporary
 * directory and the log name.
 */
#include "support/DebugLog.h"

#include "support/Format.h"

namespace kestrel {

std::string LogTimeStamp(IClock& clock) {
    const LocalTime t = clock.GetLocalTime();
    std::string stamp = clock.FormatShortDate(t);
    // The time is left out only when all four fields are zero, so 00:00:00.001 still shows it.
    if (t.hour != 0 || t.minute != 0 || t.second != 0 || t.milliseconds != 0) {
        stamp += ' ';
        stamp += clock.FormatLongTime(t);
    }
    return stamp;
}

bool TrustedLogFile(const FileFacts& facts) {
    return !facts.reparsePoint && !facts.directory && facts.links == 1 && TrustedOwner(facts.owner);
}

// Checked in the same order as TrustedLogFile, and the first match wins: a link that is also a
// folder is reported as a link.
std::string RefusalReason(const FileFacts& facts) {
    if (facts.reparsePoint) return "a link";
    if (facts.directory) return "a folder";
    if (facts.links != 1) return Fmt("a file with %u names", facts.links);
    return "owned by another account";
}

std::string LogRemovalNote(const std::string& path, const FileFacts& facts, bool removed) {
    return Fmt("The debug log %s was found as %s, not this program's own: %s", path.c_str(), RefusalReason(facts).c_str(),
               removed ? "it was removed and a new log begun" : "it could not be removed and was neither read nor written");
}

bool AppendLogLine(IFiles& files, IClock& clock, const std::string& logFile, std::string_view text, bool addNewline,
                   std::string* removalNote) {
    if (logFile.empty()) return false;
    std::string line;
    line.reserve(text.size() + 40);
    std::string prefix = "[";
    prefix.append(LogTimeStamp(clock)).append("] : ");
    line += prefix;
    // The file is a Windows text file: every line end is CR LF, also those inside a text, as a
    // text-mode write would have written it.
    for (const char c : text) {
        // Each LF gets a CR before it: "a\nb" is written as "a\r\nb".
        if (c == '\n') line += '\r';
        line += c;
    }
    if (addNewline) line += "\r\n";
    FileFacts facts;
    const FileResult r = files.AppendToPrivateFile(logFile, line, TrustedLogFile, facts);
    if (r == FileResult::kDone) return true;
    // Any result other than done or removed drops the line.
    if (r != FileResult::kRemoved) return false;
    // Whatever stood there is gone: the new log says so first.
    const std::string note = LogRemovalNote(logFile, facts);
    if (removalNote != nullptr) *removalNote = note;
    // The note and the line share one time stamp and go in a single append, note first.
    std::string both = prefix;
    both.append(note).append("\r\n").append(line);
    FileFacts again;
    // Only one retry: if this append is not done either, the line is lost and false is returned.
    return files.AppendToPrivateFile(logFile, both, TrustedLogFile, again) == FileResult::kDone;
}

std::string DebugLogPath(IFiles& files) {
    return files.GetTempPath() + kDebugLogName;
}

}  // namespace kestrel
