// Files in folders that other accounts share: the debug log in the temporary folder (as SYSTEM,
// C:\Windows\Temp, where every user may create files) and its archive, read and written as the
// program's own private files.
#include <gtest/gtest.h>

#include "app/Entry.h"
#include "support/DebugLog.h"
#include "support/Format.h"
#include "support/ResultRecords.h"
#include "support/SimFixture.h"
#include "support/ZipReader.h"

using namespace kestrel;
using nlohmann::json;

namespace {

constexpr const char* kSystemLog = "C:\\Windows\\Temp\\KestrelLog.txt";
constexpr const char* kSystemZip = "C:\\Windows\\\\KestrelLog.zip";
constexpr const char* kSecret = "C:\\Windows\\System32\\config\\SECURITY";

// A deployment agent's run: SYSTEM, its temporary folder the shared C:\Windows\Temp\, as Windows
// spells it for that account.
json SystemRun(const json& log) {
    json files = {{kSecret, {{"text", "SECRET-HIVE\r\n"}, {"owner", "system"}}}};
    if (!log.is_null()) files[kSystemLog] = log;
    return {{"windows", {{"account", "system"}, {"directories", {{"temp", "C:\\WINDOWS\\TEMP\\"}}}, {"files", files}}}};
}

std::string ArchivedLog(sim::SimMachine& m, const std::string& zipPath) {
    const auto zip = m.files().ReadWholeFile(zipPath);
    if (!zip) return "<no archive>";
    const test::ZipRead r = test::ReadOneEntryZip(*zip, kLogArchivePassword);
    return r.error.empty() ? r.data : "<" + r.error + ">";
}

}  // namespace

// A log that another account put there first is never written through, read, or archived: it is
// removed (its name only: a link's target and a hard link's other name stay as they were), and the
// run's archive says so. A log the system or an administrator left is the program's own.
TEST(PrivateFiles, LogFoundInTheSharedTemporaryFolder) {
    struct C {
        const char* name;
        json log;
        const char* found;  // "" : taken as the program's own
    } cases[] = {
        {"a symbolic link to a system file", {{"symlink", kSecret}, {"owner", "other"}}, "a link"},
        {"a link made by an administrator", {{"symlink", kSecret}, {"owner", "administrators"}}, "a link"},
        {"a hard link to a system file", {{"hardlink", kSecret}, {"owner", "system"}}, "a file with 2 names"},
        {"a file of another account", {{"text", "[12/9/2026 1:00:00 AM] : planted line\r\n"}, {"owner", "other"}},
         "owned by another account"},
        {"a file whose owner cannot be read", {{"text", "[12/9/2026 1:00:00 AM] : planted line\r\n"}, {"owner", "unknown"}},
         "owned by another account"},
        {"a killed SYSTEM run's log", {{"text", "[12/9/2026 1:00:00 AM] : killed run\r\n"}, {"owner", "system"}}, ""},
        {"a killed administrator run's log", {{"text", "[12/9/2026 1:00:00 AM] : killed run\r\n"}, {"owner", "administrators"}}, ""},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = test::MakeMachine(SystemRun(c.log));
        EXPECT_EQ(RunKestrel(m->platform(), PackageView(test::TemplateBlock(0x391A)), {"/S"}), 4);
        EXPECT_EQ(m->files().ReadWholeFile(kSecret), std::optional<std::string>("SECRET-HIVE\r\n")) << "nothing written through it";
        const std::string archived = ArchivedLog(*m, kSystemZip);
        EXPECT_EQ(archived.find("SECRET-HIVE"), std::string::npos) << archived;
        EXPECT_EQ(archived.find("planted line"), std::string::npos) << archived;
        EXPECT_NE(archived.find("EXIT_ERROR: 0x4"), std::string::npos) << archived;
        const std::string note = Fmt("] : The debug log C:\\WINDOWS\\TEMP\\KestrelLog.txt was found as %s, not this program's own: it "
                                     "was removed and a new log begun\r\n",
                                     c.found);
        if (*c.found)
            EXPECT_NE(archived.find(note), std::string::npos) << archived;
        else
            EXPECT_EQ(archived.find("was removed"), std::string::npos) << archived;
        EXPECT_TRUE(m->files().IsPrivate(kSystemZip)) << "only SYSTEM, administrators and the running account read the archive";
        EXPECT_FALSE(m->files().FileExists(kSystemLog));
    }
}

// A log that the archive step finds planted (between two appends) is not packed either.
TEST(PrivateFiles, ArchiveStepRefusesAPlantedLog) {
    auto m = test::MakeMachine(SystemRun({{"hardlink", kSecret}}));
    std::string refused;
    EXPECT_EQ(ArchiveLog(m->files(), m->clock(), kSystemLog, &refused), ArchiveResult::kLogRefused);
    EXPECT_EQ(refused, "The debug log C:\\Windows\\Temp\\KestrelLog.txt was found as a file with 2 names, not this program's own: it "
                       "was removed and a new log begun");
    EXPECT_FALSE(m->files().FileExists(kSystemZip));
    EXPECT_FALSE(m->files().FileExists(kSystemLog));
    EXPECT_EQ(m->files().ReadWholeFile(kSecret), std::optional<std::string>("SECRET-HIVE\r\n"));
}

// A log grown past what the archive takes is packed in part: its last part, from a whole line on,
// after a line that says how much there was. Nothing is dropped without a word.
TEST(PrivateFiles, OversizedLogIsArchivedInPart) {
    std::string big;
    for (int i = 0; big.size() <= kLogArchiveLimit + 1000; ++i) big += Fmt("[12/9/2026 1:00:00 AM] : line %07d\r\n", i);
    const std::string last = "[12/9/2026 1:00:00 AM] : the last line\r\n";
    big += last;
    auto m = test::MakeMachine();
    const std::string log = m->files().GetTempPath() + kDebugLogName;
    m->files().WriteWholeFile(log, big);
    ASSERT_EQ(ArchiveLog(m->files(), m->clock(), log), ArchiveResult::kArchived);
    const std::string archived = ArchivedLog(*m, LogArchivePath(log));
    const std::string head = Fmt("[12/10/2026 9:30:00 AM] : KestrelLog.txt held %zu bytes, more than the archive takes; only its "
                                 "last ",
                                 big.size());
    ASSERT_EQ(archived.rfind(head, 0), 0u) << archived.substr(0, 200);
    const size_t firstLine = archived.find("\r\n") + 2;
    const std::string tail = archived.substr(firstLine);
    EXPECT_EQ(archived.substr(head.size(), archived.find(' ', head.size()) - head.size()), std::to_string(tail.size()));
    EXPECT_LE(tail.size(), kLogArchiveLimit);
    EXPECT_GT(tail.size(), kLogArchiveLimit - 100);
    EXPECT_EQ(tail.rfind("[12/9/2026 1:00:00 AM] : line ", 0), 0u) << "it starts at a whole line";
    EXPECT_EQ(big.substr(big.size() - tail.size()), tail);
    EXPECT_FALSE(m->files().FileExists(log));

    // One that fits is packed whole, without the line.
    m->files().WriteWholeFile(log, last);
    ASSERT_EQ(ArchiveLog(m->files(), m->clock(), log), ArchiveResult::kArchived);
    EXPECT_EQ(ArchivedLog(*m, LogArchivePath(log)), last);
}
