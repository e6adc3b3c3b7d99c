/*
 * Picks the boot-time flasher for the running Windows from a slot table by the top byte of the OS
 * version code, patches the run's parameters into a copy of its bytes, writes it as <system
 * directory>\<base name>.exe and adds it to the Session Manager's BootExecute value. BootExecute
 * is read and written as UTF-16LE REG_MULTI_SZ: MultiSzStrings decodes it into UTF-8 strings,
 * MergeBootExecute or the filter in UnregisterBootFlasher edits the list, and MultiSzData encodes
 * it back. Entries are matched on their upper-cased program name, so install replaces and
 * unregister removes an earlier entry of the same base name while keeping all others.
 */
#include "support/BootFlasher.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "support/Format.h"
#include "support/Utf16.h"

namespace kestrel {
namespace {

// Windows' ERROR_FILE_NOT_FOUND: a query that answers it means BootExecute does not exist, which
// install treats as an empty list and unregister as nothing to remove.
constexpr uint32_t ERROR_FILE_NOT_FOUND_CODE = 2;
// A BootExecute list is a few lines; one this large is not read, and so not rewritten either. The list
// goes through the W calls: other programs' entries keep every character (the A calls would turn
// those outside the ANSI code page into '?' and write them back so).
constexpr size_t kBootExecuteCapacity = 65536;

// Converts through unsigned char, since std::toupper on a negative char is undefined; it works
// byte by byte, so the length never changes, and FlasherBaseName relies on that to use an index
// from the upper-cased copy in the original.
std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// The program an entry runs: its text up to the first blank.
std::string EntryProgram(const std::string& entry) { return Upper(entry.substr(0, entry.find(' '))); }

}  // namespace

// Indexed by BootFlasherSlot, so the order must match the enum; in this file it only names the
// chosen slot in log lines.
const char* const kBootFlasherSlotNames[kBootFlasherSlots] = {"EXE_XP_X86",   "EXE_2003_X86", "EXE_2003_X64", "EXE_2008_X86",
                                                              "EXE_2008_X64", "EXE_WIN7_X86", "EXE_WIN7_X64"};
// Package slot for each flasher slot, e.g. BOOT_2003_X86 (1) maps to package slot 2 and
// BOOT_WIN7_X64 (6) to 9.
const size_t kBootFlasherPackageSlot[kBootFlasherSlots] = {0, 2, 3, 6, 7, 8, 9};

BootFlasherSlot ChooseBootFlasherSlot(uint32_t osVersionCode, bool windows64) {
    // Only the top byte counts: 0x0A000000 gives 0x0A and, with windows64 true, BOOT_2008_X64.
    // 0x07 picks the XP x86 slot whatever the bitness, and every byte not listed falls to the Win7
    // pair.
    switch (osVersionCode >> 24) {
    case 0x07: return BOOT_XP_X86;
    case 0x08:
    case 0x09: return windows64 ? BOOT_2003_X64 : BOOT_2003_X86;
    case 0x0A:
    case 0x0C:
    case 0x0D: return windows64 ? BOOT_2008_X64 : BOOT_2008_X86;
    default: return windows64 ? BOOT_WIN7_X64 : BOOT_WIN7_X86;
    }
}

size_t ChooseCopyProgramSlot(uint32_t osVersionCode) {
    // Same top byte, but mapped differently from ChooseBootFlasherSlot: 0x0E has its own slot
    // here, and every other unlisted value goes to 12.
    switch (osVersionCode >> 24) {
    case 0x0E: return 10;  // EXE_COPYFILE_WIN7
    case 0x07: return 13;  // EXE_COPYFILE_XP
    case 0x08:
    case 0x09: return 11;  // EXE_COPYFILE_2K3
    default: return 12;    // EXE_COPYFILE_2K8
    }
}

// Works on a copy, so the caller's slot bytes are left as they are. Each key is searched from the
// start, so only its first occurrence is patched; exactly value.size() bytes are overwritten, with
// no terminator, and the bytes after them keep what the flasher held.
std::vector<uint8_t> PatchBootFlasher(std::span<const uint8_t> slot, const BootFlasherParameters& p, const LogSink& log) {
    std::vector<uint8_t> bytes(slot.begin(), slot.end());
    // Flags become the single characters '1' or '0', protocol its decimal text (3 gives "3"), and
    // DRIVECOUNT is always "0001".
    const std::pair<const char*, std::string> values[] = {
        {"UPDATEBOOT=", p.bBootcode ? "1" : "0"},
        {"B_PREFORMAT=", p.bBeforePreformat ? "1" : "0"},
        {"A_PREFORMAT=", p.bPreformat ? "1" : "0"},
        {"PROTOCOL=", Fmt("%d", p.protocol)},
        {"SSDREBOOT=", p.bReBoot ? "1" : "0"},
        {"_____FW=", p.newFw},
        {"_FW_EXT=", p.fwExt},
        {"DRIVECOUNT=", "0001"},
        {"VENDID1=", p.model},
        {"FW1=", p.fwRev},
        {"SN1=", p.serial},
    };
    for (const auto& [key, value] : values) {
        const size_t keyLen = std::strlen(key);
        size_t at = bytes.size();
        // The keyLen <= size test comes first so the unsigned size - keyLen cannot wrap when the
        // flasher is shorter than the key: a 10-byte flasher and the 11-byte key "DRIVECOUNT="
        // skip the loop.
        for (size_t i = 0; keyLen <= bytes.size() && i <= bytes.size() - keyLen; ++i) {
            if (std::memcmp(bytes.data() + i, key, keyLen) == 0) {
                at = i;
                break;
            }
        }
        // at still equal to size marks not found, since a match can start no later than size -
        // keyLen.
        if (at == bytes.size()) {
            if (log) log(Fmt("InstallBootFlasher : key [%s] not in the flasher, skipped", key));
            continue;
        }
        const size_t valueAt = at + keyLen;
        // The room left cannot underflow, since valueAt <= size: key "SN1=" at 96 in a 112-byte
        // flasher leaves 12 bytes, so a 13-character serial is skipped and a 12-character one
        // fills up to the end.
        if (value.size() > bytes.size() - valueAt) {
            // The flasher reserves the room after each key; a value longer than what is left of the
            // slot would be written past its end.
            if (log) log(Fmt("InstallBootFlasher : value of [%s] (%zu characters) does not fit the flasher, skipped", key, value.size()));
            continue;
        }
        std::memcpy(bytes.data() + valueAt, value.data(), value.size());
    }
    return bytes;
}

std::vector<std::string> MultiSzStrings(const RegValue& value) {
    std::vector<std::string> out;
    if (value.type != REG_MULTI_SZ_TYPE && value.type != REG_SZ_TYPE && value.type != REG_EXPAND_SZ_TYPE) return out;
    // UTF-16LE code units; an odd last byte belongs to none.
    std::u16string units(value.data.size() / 2, u'\0');
    // Each code unit is a little-endian byte pair: 0x41 0x00 gives u'A'.
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(value.data[2 * i] | (value.data[2 * i + 1] << 8));
    size_t i = 0;
    // Each string ends at the next zero or at the end of the data, so data without a final zero
    // still yields its last string.
    while (i < units.size()) {
        size_t end = units.find(u'\0', i);
        if (end == std::u16string::npos) end = units.size();
        if (end == i) break;  // the empty string ends the list
        out.push_back(Utf16ToUtf8(std::u16string_view(units).substr(i, end - i)));
        if (value.type != REG_MULTI_SZ_TYPE) break;
        i = end + 1;
    }
    return out;
}

std::vector<uint8_t> MultiSzData(const std::vector<std::string>& strings) {
    std::u16string units;
    for (const std::string& s : strings) {
        // strnlen cuts each string at its first NUL, so "ab\0cd" is stored as "ab"; a string that
        // converts to nothing is skipped.
        const std::u16string u = Utf8ToUtf16(std::string_view(s.c_str(), strnlen(s.c_str(), s.size())));
        if (u.empty()) continue;
        units += u;
        units += u'\0';
    }
    // Example: {"a", ""} gives the units a,0,0 and 6 bytes; {} gives 0,0 and 4 bytes.
    units += u'\0';
    if (units.size() == 1) units += u'\0';  // an empty list is still two zeros
    std::vector<uint8_t> out;
    out.reserve(units.size() * 2);
    for (const char16_t c : units) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

// With baseName "flash", ["autocheck autochk *", "FLASH old.bin"] becomes ["autocheck autochk *",
// "flash new.bin"]: matching is on the upper-cased program name, and empty entries are dropped as
// well.
std::vector<std::string> MergeBootExecute(const std::vector<std::string>& existing, const std::string& baseName,
                                          const std::string& imageFile) {
    const std::string ours = Upper(baseName);
    std::vector<std::string> out;
    bool autocheck = false;
    for (const std::string& e : existing) {
        if (e.empty() || EntryProgram(e) == ours) continue;
        // Compares the whole entry, case-insensitively, so "AUTOCHECK autochk *" counts, but
        // "autocheck autochk /p *" does not, and the standard entry is then put first as well.
        if (Upper(e) == Upper(kAutocheckEntry)) autocheck = true;
        out.push_back(e);
    }
    if (!autocheck) out.insert(out.begin(), kAutocheckEntry);
    out.push_back(baseName + " " + imageFile);
    return out;
}

namespace {

// The flasher's base name: the name before ".EXE", whatever its case.
std::string FlasherBaseName(const std::string& flasherName) {
    // dot indexes the original name because Upper keeps the length: "Tool.Exe" gives "Tool"; the
    // first ".EXE" anywhere counts, so "a.exe.bak" gives "a".
    if (const size_t dot = Upper(flasherName).find(".EXE"); dot != std::string::npos) return flasherName.substr(0, dot);
    return flasherName;
}

}  // namespace

bool UnregisterBootFlasher(const Platform& platform, const std::string& flasherName, const LogSink& log) {
    const std::string ours = Upper(FlasherBaseName(flasherName));
    IRegistry& reg = *platform.registry;
    RegKey key = 0;
    // Full access is asked for because the value is written back; a failed open leaves no key to
    // close.
    if (const uint32_t rc = reg.OpenKey(kSessionManagerKey, KEY_ALL_ACCESS_MASK, key); rc != 0) {
        if (log) log(Fmt("UnregisterBootFlasher : RegOpenKeyEx Session Manager failed (%u)", rc));
        return false;
    }
    RegValue old;
    const uint32_t q = reg.QueryValueW(key, kBootExecuteValue, kBootExecuteCapacity, old);
    // A missing value counts as success, since there is nothing to remove; any other query failure
    // leaves ok false and the list unwritten.
    bool ok = q == ERROR_FILE_NOT_FOUND_CODE;
    if (q == 0) {
        std::vector<std::string> kept;
        for (const std::string& e : MultiSzStrings(old))
            if (EntryProgram(e) != ours) kept.push_back(e);
        RegValue value;
        value.type = REG_MULTI_SZ_TYPE;
        value.data = MultiSzData(kept);
        // Written back even when nothing matched; a REG_SZ or REG_EXPAND_SZ value comes back as
        // REG_MULTI_SZ.
        ok = reg.SetValueW(key, kBootExecuteValue, value) == 0;
    }
    reg.CloseKey(key);
    if (log) log(ok ? std::string("UnregisterBootFlasher : our BootExecute entry is removed") : "UnregisterBootFlasher : BootExecute not changed");
    return ok;
}

uint32_t InstallBootFlasher(const Platform& platform, OSInfo& os, const ProgramBytes* slots, const std::string& flasherName,
                            bool bReBoot, bool bPreformat, bool bBeforePreformat, bool bBootcode, int32_t protocol,
                            const std::string& fwExt, const std::string& newFw, const std::string& serial,
                            const std::string& fwRev, const std::string& model, const std::string& imageFile,
                            const LogSink& log) {
    if (flasherName.empty() || slots == nullptr) return BOOT_INSTALLED;

    const std::string baseName = FlasherBaseName(flasherName);
    const std::string path = platform.files->GetSystemDirectory() + "\\" + baseName + ".exe";

    const uint32_t osCode = os.GetOsVersionCode();
    const bool windows64 = os.Is64BitWindows();
    const BootFlasherSlot choice = ChooseBootFlasherSlot(osCode, windows64);
    // slots is indexed by the chosen enum value, so it must hold kBootFlasherSlots entries in enum
    // order.
    const ProgramBytes& slot = slots[choice];
    if (log)
        log(Fmt("InstallBootFlasher : OS %Xh, %s Windows: %s, %zu bytes -> %s", osCode, windows64 ? "64-bit" : "32-bit",
                kBootFlasherSlotNames[choice], slot.size, path.c_str()));
    if (slot.data == nullptr || slot.size == 0) {
        // An empty file registered to run at the next start would flash nothing while the user is
        // told the update is scheduled.
        if (log) log(Fmt("InstallBootFlasher : the package holds no %s flasher", kBootFlasherSlotNames[choice]));
        return BOOT_FLASHER_NOT_WRITTEN;
    }

    BootFlasherParameters p;
    p.bReBoot = bReBoot;
    p.bPreformat = bPreformat;
    p.bBeforePreformat = bBeforePreformat;
    p.bBootcode = bBootcode;
    p.protocol = protocol;
    p.fwExt = fwExt;
    p.newFw = newFw;
    p.serial = serial;
    p.fwRev = fwRev;
    p.model = model;
    // The file is written before BootExecute is touched, so the list never gains an entry whose
    // program could not be written.
    const std::vector<uint8_t> flasher = PatchBootFlasher(std::span<const uint8_t>(slot.data, slot.size), p, log);
    if (!platform.files->WriteWholeFile(path, std::string_view(reinterpret_cast<const char*>(flasher.data()), flasher.size()))) {
        if (log) log(Fmt("InstallBootFlasher : %s cannot be written", path.c_str()));
        return BOOT_FLASHER_NOT_WRITTEN;
    }

    IRegistry& reg = *platform.registry;
    RegKey key = 0;
    // From here on, a failure leaves the written flasher file in place but unregistered.
    if (const uint32_t rc = reg.OpenKey(kSessionManagerKey, KEY_ALL_ACCESS_MASK, key); rc != 0) {
        if (log) log(Fmt("InstallBootFlasher : RegOpenKeyEx Session Manager failed (%u)", rc));
        return BOOT_KEY_NOT_OPENED;
    }
    RegValue old;
    const uint32_t q = reg.QueryValueW(key, kBootExecuteValue, kBootExecuteCapacity, old);
    if (q != 0 && q != ERROR_FILE_NOT_FOUND_CODE) {
        // The entries of other programs cannot be read, so they could not be kept: leave the list alone.
        if (log) log(Fmt("InstallBootFlasher : BootExecute cannot be read (%u), not changed", q));
        reg.CloseKey(key);
        return BOOT_EXECUTE_NOT_SET;
    }
    // A missing value gives an empty list, which MergeBootExecute turns into the autocheck entry
    // followed by ours.
    const std::vector<std::string> before = q == 0 ? MultiSzStrings(old) : std::vector<std::string>{};
    const std::vector<std::string> after = MergeBootExecute(before, baseName, imageFile);
    RegValue value;
    value.type = REG_MULTI_SZ_TYPE;
    value.data = MultiSzData(after);
    const uint32_t s = reg.SetValueW(key, kBootExecuteValue, value);
    // The key is closed before the result is checked, so the failure path and the success path
    // both release it.
    reg.CloseKey(key);
    if (s != 0) {
        if (log) log(Fmt("InstallBootFlasher : RegSetValueEx BootExecute failed (%u)", s));
        return BOOT_EXECUTE_NOT_SET;
    }
    if (log) {
        std::string list;
        // Joins the entries with " | " for the log only; no separator goes before the first.
        for (const std::string& e : after) list += (list.empty() ? "" : " | ") + e;
        log(Fmt("InstallBootFlasher : BootExecute = %s", list.c_str()));
    }
    return BOOT_INSTALLED;
}

}  // namespace kestrel
