// The registry and system adapters against the real calls.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/win32/Win32Platform.h"

namespace kestrel::win32 {
namespace {

// Builds a REG_SZ value whose data is the string's bytes plus one terminating zero, so "kestrel
// adapter" (15 characters) becomes 16 bytes; the queries below compare against exactly this
// layout, terminator included.
RegValue Sz(const std::string& s) {
    RegValue v;
    v.type = REG_SZ_TYPE;
    v.data.assign(s.begin(), s.end());
    v.data.push_back(0);
    return v;
}

// Leaves HKLM\SOFTWARE\KestrelTest "Witness" behind: tests/checks/wine.sh reads it back with reg.exe.
TEST(Win32RegistryTest, CreateSetQueryDeleteUnderHklm) {
    Win32Registry reg;
    RegKey key = 0;
    // A result of 0 is success; the path is relative to HKLM, as the test's name says, and the
    // handle that comes back must be nonzero.
    ASSERT_EQ(reg.CreateKey("SOFTWARE\\KestrelTest", KEY_ALL_ACCESS_MASK, key), 0u);
    ASSERT_NE(key, 0u);
    ASSERT_EQ(reg.SetValue(key, "Witness", Sz("kestrel adapter")), 0u);
    RegValue dword;
    dword.type = REG_DWORD_TYPE;
    // Four bytes, the size a REG_DWORD holds; the later query with a limit of 4 must return them
    // unchanged.
    dword.data = {0x78, 0x56, 0x34, 0x12};
    ASSERT_EQ(reg.SetValue(key, "Number", dword), 0u);
    // The key is closed and then reopened with read access only, so the reads below go through a
    // fresh handle rather than the one that wrote.
    reg.CloseKey(key);

    ASSERT_EQ(reg.OpenKey("SOFTWARE\\KestrelTest", KEY_READ_ACCESS, key), 0u);
    RegValue v;
    // 256 is the caller's limit on the data; the 16-byte string fits, so it comes back whole with
    // its terminator.
    ASSERT_EQ(reg.QueryValue(key, "Witness", 256, v), 0u);
    EXPECT_EQ(v.type, REG_SZ_TYPE);
    EXPECT_EQ(v.data, Sz("kestrel adapter").data);
    // A limit of exactly 4 bytes is enough for the DWORD, so a limit equal to the data's size
    // counts as large enough.
    ASSERT_EQ(reg.QueryValue(key, "Number", 4, v), 0u);
    EXPECT_EQ(v.type, REG_DWORD_TYPE);
    EXPECT_EQ(v.data, dword.data);
    // A buffer one byte short answers ERROR_MORE_DATA; a zero-sized one as well.
    EXPECT_EQ(reg.QueryValue(key, "Witness", 15, v), 234u);
    EXPECT_EQ(reg.QueryValue(key, "Witness", 0, v), 234u);
    // A missing value answers 2, ERROR_FILE_NOT_FOUND, not ERROR_MORE_DATA, even though 64 bytes
    // would be room enough.
    EXPECT_EQ(reg.QueryValue(key, "Absent", 64, v), 2u);
    reg.CloseKey(key);

    // Deleting needs write access, so the key is opened again with the full mask instead of the
    // read mask.
    ASSERT_EQ(reg.OpenKey("SOFTWARE\\KestrelTest", KEY_ALL_ACCESS_MASK, key), 0u);
    EXPECT_EQ(reg.DeleteValue(key, "Number"), 0u);
    // The second delete of the same value reports 2, and the query after it agrees that the value
    // is gone.
    EXPECT_EQ(reg.DeleteValue(key, "Number"), 2u);
    EXPECT_EQ(reg.QueryValue(key, "Number", 4, v), 2u);
    reg.CloseKey(key);

    EXPECT_EQ(reg.OpenKey("SOFTWARE\\KestrelTest\\Absent", KEY_READ_ACCESS, key), 2u);
    // A failed open also resets the out handle to 0, although it still held the closed handle from
    // before.
    EXPECT_EQ(key, 0u);
}

// Zero-fills the record and sets only its size field, the field GetVersionExA uses to choose which
// layout to fill.
wire::OSVERSIONINFOEXA VersionEx(uint32_t size) {
    wire::OSVERSIONINFOEXA rec{};
    rec.dwOSVersionInfoSize = size;
    return rec;
}

TEST(Win32SystemTest, GetVersionExFillsTheRecordTheSizeAsksFor) {
    Win32System sys;
    auto basic = VersionEx(wire::kOsVersionInfoSize);
    basic.wServicePackMajor = 0xABCD;  // beyond the basic record: must stay untouched
    auto ext = VersionEx(wire::kOsVersionInfoExSize);
    ASSERT_TRUE(sys.GetVersionExA(basic));
    ASSERT_TRUE(sys.GetVersionExA(ext));
    // 2 is the NT platform id; any major version of 5 or above passes.
    EXPECT_EQ(basic.dwPlatformId, 2u);
    EXPECT_GE(basic.dwMajorVersion, 5u);
    EXPECT_EQ(basic.dwMajorVersion, ext.dwMajorVersion);
    EXPECT_EQ(basic.dwMinorVersion, ext.dwMinorVersion);
    EXPECT_EQ(basic.dwBuildNumber, ext.dwBuildNumber);
    EXPECT_EQ(std::strcmp(basic.szCSDVersion, ext.szCSDVersion), 0);
    EXPECT_EQ(basic.wServicePackMajor, 0xABCD);
    // Only the extended layout has a product type, so a nonzero one shows that the larger size was
    // honoured.
    EXPECT_NE(ext.wProductType, 0);
    auto wrong = VersionEx(100);
    // A size that matches neither layout is refused.
    EXPECT_FALSE(sys.GetVersionExA(wrong));
}

TEST(Win32SystemTest, VerifyVersionInfoAgreesWithGetVersionEx) {
    Win32System sys;
    auto ext = VersionEx(wire::kOsVersionInfoExSize);
    ASSERT_TRUE(sys.GetVersionExA(ext));
    struct Case {
        const char* name;
        uint32_t bit;
        void (*set)(wire::OSVERSIONINFOEXA&, uint32_t);
        uint32_t value;
    };
    // The SDK macros: in a file that includes <windows.h> the wire constants of the same names
    // are shadowed by them.
    const Case cases[] = {
        {"platform", VER_PLATFORMID, [](wire::OSVERSIONINFOEXA& r, uint32_t v) { r.dwPlatformId = v; }, ext.dwPlatformId},
        {"major", VER_MAJORVERSION, [](wire::OSVERSIONINFOEXA& r, uint32_t v) { r.dwMajorVersion = v; }, ext.dwMajorVersion},
        {"minor", VER_MINORVERSION, [](wire::OSVERSIONINFOEXA& r, uint32_t v) { r.dwMinorVersion = v; }, ext.dwMinorVersion},
        {"build", VER_BUILDNUMBER, [](wire::OSVERSIONINFOEXA& r, uint32_t v) { r.dwBuildNumber = v; }, ext.dwBuildNumber},
        {"sp major", VER_SERVICEPACKMAJOR,
         [](wire::OSVERSIONINFOEXA& r, uint32_t v) { r.wServicePackMajor = static_cast<uint16_t>(v); }, ext.wServicePackMajor},
        {"product type", VER_PRODUCT_TYPE,
         [](wire::OSVERSIONINFOEXA& r, uint32_t v) { r.wProductType = static_cast<uint8_t>(v); }, ext.wProductType},
    };
    // For each field, a mask built with VER_EQUAL must accept the system's own value and reject
    // that value plus one, while VER_GREATER must reject the equal value and accept a smaller one;
    // for example, with a major version of 10, 10 passes EQUAL, 11 fails it, and 9 passes GREATER.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each mask starts from 0, so only this field's condition is set in it.
        const uint64_t eq = sys.VerSetConditionMask(0, c.bit, VER_EQUAL);
        const uint64_t gt = sys.VerSetConditionMask(0, c.bit, VER_GREATER);
        EXPECT_NE(eq, 0u);
        auto rec = VersionEx(wire::kOsVersionInfoExSize);
        c.set(rec, c.value);
        EXPECT_TRUE(sys.VerifyVersionInfoA(rec, c.bit, eq));
        EXPECT_FALSE(sys.VerifyVersionInfoA(rec, c.bit, gt));
        c.set(rec, c.value + 1);
        EXPECT_FALSE(sys.VerifyVersionInfoA(rec, c.bit, eq));
        // Skipped at zero, because value - 1 would wrap around the unsigned type to a large number
        // instead of one below the system's.
        if (c.value > 0) {
            c.set(rec, c.value - 1);
            EXPECT_TRUE(sys.VerifyVersionInfoA(rec, c.bit, gt));
        }
    }
}

TEST(Win32SystemTest, RtlGetVersionIsFoundInNtdll) {
    Win32System sys;
    wire::RTL_OSVERSIONINFOEXW rtl{};
    rtl.dwOSVersionInfoSize = sizeof rtl;
    // An empty optional means the routine was not found; a present 0 is the NTSTATUS success code.
    const auto status = sys.RtlGetVersion(rtl);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    auto ext = VersionEx(wire::kOsVersionInfoExSize);
    ASSERT_TRUE(sys.GetVersionExA(ext));
    // RtlGetVersion is never shimmed below what GetVersionEx says.
    EXPECT_GE(rtl.dwMajorVersion * 100 + rtl.dwMinorVersion, ext.dwMajorVersion * 100 + ext.dwMinorVersion);
    EXPECT_EQ(rtl.dwPlatformId, 2u);
}

TEST(Win32SystemTest, ProcessAndTokenQueries) {
    Win32System sys;
    // Checked against the pointer width this test was built with.
    EXPECT_EQ(sys.Is64BitProcess(), sizeof(void*) == 8);
    const auto wow = sys.IsWow64Process();
    ASSERT_TRUE(wow.has_value());
    // A 64-bit process cannot be running under WOW64; for a 32-bit one either answer is valid, so
    // only its presence is checked.
    if (sys.Is64BitProcess()) {
        EXPECT_FALSE(*wow);
    }
    // The manifest asks for elevation, and Wine's user is an administrator.
    EXPECT_TRUE(sys.IsAdministratorMember());
    uint32_t lastError = 0xFFFFFFFF;
    EXPECT_TRUE(sys.EnableShutdownPrivilege(lastError));
    // lastError starts at a value the call must overwrite, which shows that the adapter reports
    // the last error even when it succeeds.
    EXPECT_NE(lastError, 0xFFFFFFFFu);
    // Compared with a direct call rather than a fixed number, since the metric depends on the
    // system.
    EXPECT_EQ(sys.GetSystemMetrics(SM_SERVERR2_INDEX), ::GetSystemMetrics(SM_SERVERR2));
}

TEST(Win32SystemTest, OwnFileVersionIsTheProjectVersion) {
    Win32System sys;
    EXPECT_EQ(sys.GetOwnFileVersion(), std::optional<std::string>(KESTREL_PROJECT_VERSION));
    EXPECT_EQ(std::string(KESTREL_PROJECT_VERSION), "1.0.0.1");
}

TEST(Win32SystemTest, ErrorMessageTextAndLastError) {
    Win32System sys;
    const std::string text = sys.ErrorMessageText(ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(text.empty());
    // The text must come back without the line break that system messages end with.
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
    ::SetLastError(ERROR_ACCESS_DENIED);
    // The last error is set directly and read back through the adapter; 5 is ERROR_ACCESS_DENIED.
    EXPECT_EQ(sys.GetLastError(), 5u);
}

// A program started by its full path with its window hidden, waited for with a bound; its exit code
// comes back. A path that names no program starts nothing.
TEST(Win32SystemTest, HiddenProcessIsStartedWaitedForAndClosed) {
    Win32System sys;
    char dir[MAX_PATH];
    ASSERT_GT(::GetSystemDirectoryA(dir, MAX_PATH), 0u);
    const std::string cmd = std::string(dir) + "\\cmd.exe";
    // The first argument names the program and the second is the whole command line, which repeats
    // the quoted path as its argument zero.
    const ProcessHandle p = sys.StartHiddenProcess(cmd, "\"" + cmd + "\" /c exit 7");
    ASSERT_NE(p, 0u) << sys.GetLastError();
    uint32_t code = 0;
    bool ended = false;
    // Polls in waits of 100 ms, at most 300 times (about 30 seconds), and stops as soon as the
    // process has ended.
    for (int i = 0; i < 300 && !ended; ++i) ended = sys.WaitForProcess(p, 100, code);
    EXPECT_TRUE(ended);
    EXPECT_EQ(code, 7u);
    sys.CloseProcess(p);
    // A missing executable gives handle 0 and leaves ERROR_FILE_NOT_FOUND as the last error.
    EXPECT_EQ(sys.StartHiddenProcess(std::string(dir) + "\\kestrel-no-such-program.exe", "x"), 0u);
    EXPECT_EQ(sys.GetLastError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST(Win32StorageTest, HandlesMapBothWaysAndInvalidStaysInvalid) {
    Win32Storage storage;
    // A device name that does not exist must map to kInvalidDevHandle, and an error must be
    // recorded.
    EXPECT_EQ(storage.CreateFileA("\\\\.\\KestrelNoSuchDevice", GENERIC_READ_ACCESS, FILE_SHARE_READ_MODE,
                                  OPEN_EXISTING_DISPOSITION, 0),
              kInvalidDevHandle);
    EXPECT_NE(storage.GetLastError(), 0u);
    char temp[MAX_PATH];
    ASSERT_GT(::GetTempPathA(MAX_PATH, temp), 0u);
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFile open a directory such as the temp path.
    const DevHandle h = storage.CreateFileA(temp, GENERIC_READ_ACCESS, FILE_SHARE_READ_MODE | FILE_SHARE_WRITE_MODE,
                                            OPEN_EXISTING_DISPOSITION, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(h, kInvalidDevHandle);
    EXPECT_TRUE(storage.CloseHandle(h));
    uint32_t returned = 77;
    // The call must fail on the invalid handle rather than pass it on as a usable one.
    EXPECT_FALSE(storage.DeviceIoControl(kInvalidDevHandle, 0x2D1400, nullptr, 0, nullptr, 0, returned));
}

}  // namespace
}  // namespace kestrel::win32
