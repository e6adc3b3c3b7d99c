// InstallBootFlasher over the simulated machine: which flasher each Windows gets, how its keys are
// patched, where it is written, what BootExecute holds afterwards, and the failure results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/BootFlasher.h"
#include "support/Utf16.h"
#include "support/SimFixture.h"

using namespace kestrel;
using nlohmann::json;

namespace {

using test::MultiSz;

// Path under HKLM as the code under test opens it; the machine descriptions below add the "HKLM\"
// prefix themselves.
const std::string kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";

// A stand-in flasher: its slot's name, then every key with the room the flasher reserves after it.
std::string StandIn(const std::string& name) {
    // The slot's name comes first, so a test can tell which slot was written by reading up to the
    // first '|'. Each "KEY=" is followed by filler of the width that key's value may take.
    return name + "|UPDATEBOOT=_|B_PREFORMAT=_|A_PREFORMAT=_|PROTOCOL=__|SSDREBOOT=_|_____FW=________|_FW_EXT=________|"
                  "DRIVECOUNT=____|VENDID1=" +
           std::string(40, '.') + "|FW1=________|SN1=" + std::string(20, '.') + "|";
}

// Holds the slot texts and the table built from them, runs InstallBootFlasher with fixed
// arguments, and collects each log line.
struct Install {
    // Indexed as the table is; an empty constructor argument fills every slot named in
    // kBootFlasherSlotNames with StandIn of its name.
    std::vector<std::string> programs;  // by flasher slot
    std::vector<ProgramBytes> table;
    std::vector<std::string> log;

    explicit Install(std::vector<std::string> p = {}) : programs(std::move(p)) {
        if (programs.empty())
            for (const char* n : kBootFlasherSlotNames) programs.push_back(StandIn(n));
        // Each table entry points into a string of `programs`, so the table is valid only while
        // this Install lives and those strings are not changed.
        for (const std::string& s : programs) table.push_back({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    }
    // The values the patch test expects come from these fixed arguments: for example 16 becomes
    // "PROTOCOL=16" and "KS6A26130000123" becomes "SN1=".
    uint32_t Run(sim::SimMachine& m, const std::string& flasherName = "NtMFlash.exe") {
        OSInfo os(m.platform());
        return InstallBootFlasher(m.platform(), os, table.data(), flasherName, true, false, true, false, 16, "KV31502",
                                  "KS2.00A", "KS6A26130000123", "KS6R0100", "KESTREL KS600 512GB", "FW.bin",
                                  [this](std::string_view l) { log.emplace_back(l); });
    }
    // Substring match over every collected line, so a test need only name the distinctive part of
    // a message.
    bool Logged(const std::string& part) const {
        for (const std::string& l : log)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

// Compares each snapshot path after NormaliseWindowsPath, so the caller's spelling must match the
// normalised form; nullopt means no such file.
std::optional<std::string> FileAt(sim::SimMachine& m, const std::string& path) {
    const auto all = m.files().Snapshot();
    for (const auto& [p, bytes] : all)
        if (sim::NormaliseWindowsPath(p) == path) return bytes;
    return std::nullopt;
}

// An absent value gives an empty vector, which no expected list equals; a present value must also
// have the multi-string type.
std::vector<uint8_t> BootExecute(sim::SimMachine& m) {
    const auto v = m.registry().Get(kSessionManager, "BootExecute");
    if (!v) return {};
    EXPECT_EQ(v->type, REG_MULTI_SZ_TYPE);
    return v->data;
}

}  // namespace

// The flasher slot for each Windows, for a 32-bit process, a 32-bit process under WOW64 and a
// 64-bit process; a WOW64 process's System32 is SysWOW64, so its flasher lands there.
TEST(InstallBootFlasher, ChoosesTheSlotByOsCodeAndWindowsWidth) {
    // topByte is the top byte of OSInfo's version code, checked first so that a wrong machine
    // description fails before the install is judged.
    struct Os {
        const char* name;
        json windows;
        uint32_t topByte;
        const char* x86;
        const char* x64;
    };
    const Os systems[] = {
        {"XP", {{"version", {{"major", 5}, {"minor", 1}, {"build", 2600}}}}, 0x07, "EXE_XP_X86", "EXE_XP_X86"},
        {"2003", {{"version", {{"major", 5}, {"minor", 2}, {"build", 3790}, {"product_type", 3}}}}, 0x08, "EXE_2003_X86", "EXE_2003_X64"},
        {"2003 R2", {{"version", {{"major", 5}, {"minor", 2}, {"build", 3790}, {"product_type", 3}}}, {"server_r2", 1}}, 0x09,
         "EXE_2003_X86", "EXE_2003_X64"},
        {"Vista", {{"version", {{"major", 6}, {"minor", 0}, {"build", 6002}}}}, 0x0A, "EXE_2008_X86", "EXE_2008_X64"},
        {"2008", {{"version", {{"major", 6}, {"minor", 0}, {"build", 6002}, {"product_type", 3}}}}, 0x0C, "EXE_2008_X86",
         "EXE_2008_X64"},
        {"2008 R2", {{"version", {{"major", 6}, {"minor", 1}, {"build", 7601}, {"product_type", 3}}}}, 0x0D, "EXE_2008_X86",
         "EXE_2008_X64"},
        {"7", {{"version", {{"major", 6}, {"minor", 1}, {"build", 7601}}}}, 0x0E, "EXE_WIN7_X86", "EXE_WIN7_X64"},
        {"8", {{"version", {{"major", 6}, {"minor", 2}, {"build", 9200}}}}, 0x10, "EXE_WIN7_X86", "EXE_WIN7_X64"},
        {"10", json::object(), 0x14, "EXE_WIN7_X86", "EXE_WIN7_X64"},
    };
    struct Width {
        const char* name;
        bool process64;
        bool wow64;
        const char* flasherPath;
    };
    const Width widths[] = {
        {"32-bit", false, false, "C:\\Windows\\system32\\NtMFlash.exe"},
        {"WOW64", false, true, "C:\\Windows\\SysWOW64\\NtMFlash.exe"},
        {"64-bit", true, false, "C:\\Windows\\system32\\NtMFlash.exe"},
    };
    for (const Os& os : systems) {
        for (const Width& w : widths) {
            SCOPED_TRACE(std::string("Windows ") + os.name + ", " + w.name);
            json win = os.windows;
            // A Windows older than 8.1 reports its own version to the version search.
            if (win.contains("version")) win["reported_version"] = win["version"];
            win["process_64bit"] = w.process64;
            win["wow64"] = w.wow64;
            auto m = test::MakeMachine({{"windows", win}});
            OSInfo info(m->platform());
            // ASSERT, not EXPECT: judging the slot against a misdescribed Windows would only add
            // confusing failures.
            ASSERT_EQ(info.GetOsVersionCode() >> 24, os.topByte);
            Install in;
            EXPECT_EQ(in.Run(*m), BOOT_INSTALLED);
            const auto flasher = FileAt(*m, w.flasherPath);
            ASSERT_TRUE(flasher);
            // A 64-bit process and a 32-bit process under WOW64 both take the x64 slot; only the
            // folder differs, as widths[] gives it.
            const std::string want = (w.process64 || w.wow64) ? os.x64 : os.x86;
            EXPECT_EQ(flasher->substr(0, flasher->find('|')), want);
            // The length check shows the whole slot was written, not just its first bytes.
            EXPECT_EQ(flasher->size(), StandIn(want).size()) << "the slot's full length";
        }
    }
}

TEST(InstallBootFlasher, PatchesTheFirstOccurrenceOfEachKeyInsideTheSlot) {
    struct Case {
        const char* name;
        std::string slot;
        std::string patched;
        const char* logged;
    };
    // A slot named "S" that holds every key with its full room.
    const std::string all = StandIn("S");
    const Case cases[] = {
        {"every key", all,
         "S|UPDATEBOOT=0|B_PREFORMAT=1|A_PREFORMAT=0|PROTOCOL=16|SSDREBOOT=1|_____FW=KS2.00A_|_FW_EXT=KV31502_|DRIVECOUNT=0001|"
         "VENDID1=KESTREL KS600 512GB.....................|FW1=KS6R0100|SN1=KS6A26130000123.....|",
         nullptr},
        {"a key twice", "PROTOCOL=__|PROTOCOL=__|", "PROTOCOL=16|PROTOCOL=__|", nullptr},
        {"a value longer than the rest of the slot", "SN1=....|", "SN1=....|", "[SN1=] (15 characters) does not fit"},
        {"a missing key", "nothing to patch here", "nothing to patch here", "key [UPDATEBOOT=] not in the flasher"},
        {"a value at the very end", "SSDREBOOT=", "SSDREBOOT=", "[SSDREBOOT=] (1 characters) does not fit"},
        {"a key cut by the end", "XYZ_____F", "XYZ_____F", "key [_____FW=] not in the flasher"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = test::MakeMachine();
        // The same text in every slot, so the outcome does not depend on which slot the default
        // machine picks.
        Install in({c.slot, c.slot, c.slot, c.slot, c.slot, c.slot, c.slot});
        // Patch problems are only logged: the install still reports BOOT_INSTALLED.
        EXPECT_EQ(in.Run(*m), BOOT_INSTALLED);
        EXPECT_EQ(FileAt(*m, "C:\\Windows\\system32\\NtMFlash.exe"), c.patched);
        if (c.logged) {
            EXPECT_TRUE(in.Logged(c.logged));
        }
    }
}

TEST(InstallBootFlasher, KeepsOtherBootExecuteEntriesAndAddsOursOnce) {
    struct Case {
        const char* name;
        // nullptr describes a machine with no BootExecute value at all.
        json before;  // null: no value
        std::vector<uint8_t> after;
    };
    const Case cases[] = {
        {"the Windows default", json::array({"autocheck autochk *"}), MultiSz({"autocheck autochk *", "NtMFlash FW.bin"})},
        {"other programs' entries and an earlier entry of ours",
         json::array({"autocheck autochk *", "sdnclean64.exe", "NtMFlash OLD.bin", "vendor-check /q"}),
         MultiSz({"autocheck autochk *", "sdnclean64.exe", "vendor-check /q", "NtMFlash FW.bin"})},
        {"ours twice, in another case", json::array({"ntmflash fw.bin", "autocheck autochk *", "NTMFLASH FW.bin"}),
         MultiSz({"autocheck autochk *", "NtMFlash FW.bin"})},
        {"without autocheck", json::array({"other.exe"}), MultiSz({"autocheck autochk *", "other.exe", "NtMFlash FW.bin"})},
        {"no value", nullptr, MultiSz({"autocheck autochk *", "NtMFlash FW.bin"})},
        {"a plain string", "autocheck autochk /p \\??\\C:", MultiSz({"autocheck autochk *", "autocheck autochk /p \\??\\C:", "NtMFlash FW.bin"})},
        {"a list whose last string lacks its zeros", {{"type", "REG_MULTI_SZ"}, {"hex", "6f7468657200782e657865"}},
         MultiSz({"autocheck autochk *", "other", "x.exe", "NtMFlash FW.bin"})},
        {"a list with an empty string inside: what follows it is not part of the list",
         {{"type", "REG_MULTI_SZ"}, {"hex", "61000062000000"}}, MultiSz({"autocheck autochk *", "a", "NtMFlash FW.bin"})},
        // Read and written through the W calls: the ANSI ones would turn every character outside
        // the code page into '?' and write the damaged entries back.
        {"entries outside the ANSI code page",
         json::array({"autocheck autochk *", "磁碟檢查 /x", "Grüße-€.exe", "проверка *"}),
         MultiSz({"autocheck autochk *", "磁碟檢查 /x", "Grüße-€.exe", "проверка *", "NtMFlash FW.bin"})},
        {"an entry holding a lone surrogate, as the registry allows", {{"type", "REG_MULTI_SZ"}, {"hex", "78eda0800000"}},
         MultiSz({"autocheck autochk *", "x\xED\xA0\x80", "NtMFlash FW.bin"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json keys = {{"HKLM\\" + kSessionManager, {{"BootExecute", c.before}}}};
        auto m = test::MakeMachine({{"windows", {{"registry", keys}}}});
        Install in;
        EXPECT_EQ(in.Run(*m), BOOT_INSTALLED);
        EXPECT_EQ(BootExecute(*m), c.after);
        // A second installation changes nothing.
        EXPECT_EQ(in.Run(*m), BOOT_INSTALLED);
        EXPECT_EQ(BootExecute(*m), c.after);
    }
    // The key is opened with all access, as the installation asks for.
    auto m = test::MakeMachine();
    Install().Run(*m);
    ASSERT_FALSE(m->registry().Requests().empty());
    // The last key opened is Session Manager with KEY_ALL_ACCESS_MASK, and no handle is left open
    // afterwards.
    EXPECT_EQ(m->registry().Requests().back(), std::make_pair(kSessionManager, KEY_ALL_ACCESS_MASK));
    EXPECT_EQ(m->registry().OpenHandles(), 0u);
}

TEST(InstallBootFlasher, FailureResults) {
    struct Case {
        const char* name;
        json windows;
        bool protectFlasher;
        bool emptySlot;
        uint32_t result;
        bool flasherWritten;
    };
    // Fault descriptions for the Session Manager key: one fails the open, the other fails the
    // value write, each with the error given.
    const json denyOpen = {{"registry_faults", {{"HKLM\\" + kSessionManager, {{"open_error", 5}}}}}};
    const json denySet = {{"registry_faults", {{"HKLM\\" + kSessionManager, {{"set_error", 5}}}}}};
    const Case cases[] = {
        {"flasher file cannot be created", json::object(), true, false, BOOT_FLASHER_NOT_WRITTEN, false},
        {"Session Manager key does not open", denyOpen, false, false, BOOT_KEY_NOT_OPENED, true},
        {"BootExecute cannot be set", denySet, false, false, BOOT_EXECUTE_NOT_SET, true},
        {"no flasher for this Windows in the package", json::object(), false, true, BOOT_FLASHER_NOT_WRITTEN, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = test::MakeMachine({{"windows", c.windows}});
        if (c.protectFlasher) m->files().SetWriteProtected("C:\\Windows\\system32\\NtMFlash.exe");
        Install in;
        // Empties the BOOT_WIN7_X64 entry; this case expects that to leave nothing to write for
        // the default machine.
        if (c.emptySlot) in.table[BOOT_WIN7_X64] = {nullptr, 0};
        EXPECT_EQ(in.Run(*m), c.result);
        EXPECT_EQ(FileAt(*m, "C:\\Windows\\system32\\NtMFlash.exe").has_value(), c.flasherWritten);
        // In every failure case the default list stays as it was, so no partial list is ever
        // written.
        EXPECT_EQ(BootExecute(*m), MultiSz({"autocheck autochk *"})) << "BootExecute is left as it was";
        EXPECT_EQ(m->registry().OpenHandles(), 0u);
    }
    // A list too large to read cannot be kept, so it is not replaced either.
    {
        // A single entry large enough that BootExecute cannot be read; the install must then leave
        // the value as it stands and return BOOT_EXECUTE_NOT_SET.
        const std::string huge(70000, 'x');
        auto big = test::MakeMachine({{"windows", {{"registry", {{"HKLM\\" + kSessionManager, {{"BootExecute", json::array({huge})}}}}}}}});
        Install in;
        EXPECT_EQ(in.Run(*big), BOOT_EXECUTE_NOT_SET);
        const std::vector<uint8_t> kept = BootExecute(*big);
        EXPECT_EQ(kept.size(), huge.size() + 2);
        EXPECT_TRUE(in.Logged("BootExecute cannot be read (234), not changed"));
    }
    // Nothing to install: no flasher name, or no slot table.
    auto m = test::MakeMachine();
    Install in;
    // An empty flasher name means nothing to install; it reports success and writes neither the
    // file nor BootExecute.
    EXPECT_EQ(in.Run(*m, ""), BOOT_INSTALLED);
    OSInfo os(m->platform());
    // A null slot table also means nothing to install, likewise with success; the next two checks
    // confirm neither the file nor the list was touched.
    EXPECT_EQ(InstallBootFlasher(m->platform(), os, nullptr, "NtMFlash.exe", false, false, false, false, 1, "", "", "", "", "",
                                 "FW.bin", nullptr),
              BOOT_INSTALLED);
    EXPECT_FALSE(FileAt(*m, "C:\\Windows\\system32\\NtMFlash.exe"));
    EXPECT_EQ(BootExecute(*m), MultiSz({"autocheck autochk *"}));
}

// The texts of registry lists travel between UTF-16 and the program's UTF-8 without loss, also
// those with characters beyond the first plane or a lone surrogate.
TEST(RegistryText, Utf16AndUtf8RoundTrip) {
    // Includes "", a character beyond the first plane, and lone high and low surrogates placed
    // before and after other text.
    const std::u16string texts[] = {u"", u"autocheck autochk *", u"磁碟檢查", u"Grüße €", u"\U0001F4BE disk",
                                    std::u16string(1, char16_t(0xD800)) + u"x", u"x" + std::u16string(1, char16_t(0xDFFF))};
    for (const std::u16string& t : texts) EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(t)), t);
    EXPECT_EQ(Utf16ToUtf8(u"Grüße"), "Grüße");
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xED\xA0\x80");
    // Bytes that start no sequence read as U+FFFD, each.
    EXPECT_EQ(Utf8ToUtf16("a\xFF\xC3"), u"a\uFFFD\uFFFD");
    EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD") << "an overlong form is no character";
    // The list data: UTF-16LE strings, each with its zero, and the closing zero.
    EXPECT_EQ(MultiSzData({"a", "", "é"}), (std::vector<uint8_t>{'a', 0, 0, 0, 0xE9, 0, 0, 0, 0, 0}));
    // An empty list is two zero units, which is four zero bytes.
    EXPECT_EQ(MultiSzData({}), (std::vector<uint8_t>{0, 0, 0, 0}));
    RegValue v;
    v.type = REG_MULTI_SZ_TYPE;
    // Reading stops at the first empty string, which ends the list here, and an odd trailing byte
    // could not form a code unit anyway.
    v.data = {'a', 0, 0, 0, 0xE9, 0, 0, 0, 0, 0, 'z'};  // an odd last byte belongs to no string
    EXPECT_EQ(MultiSzStrings(v), (std::vector<std::string>{"a", "é"}));
    // The last string has no zero unit of its own, yet it is still returned once the data ends.
    v.data = {'a', 0, 0xE9, 0, 0, 0, 'b', 0};
    EXPECT_EQ(MultiSzStrings(v), (std::vector<std::string>{"aé", "b"}));
}
