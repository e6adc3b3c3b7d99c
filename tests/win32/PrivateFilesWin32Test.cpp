// Files in shared folders, the libraries the program loads, its COM security and the registry lists
// it edits, against the real calls. Wine keeps no owner or DACL of its own for files (every file is
// the Unix user's) and follows a Unix symbolic link as if it were the file: links and foreign owners
// are shown over the simulated machine (tests/unit/PrivateFilesTest.cpp); a hard link Wine shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/win32/Win32Libraries.h"
#include "platform/win32/Win32Platform.h"
#include "platform/win32/Win32Security.h"
#include "support/BootFlasher.h"
#include "support/DebugLog.h"

#include <objbase.h>

namespace kestrel::win32 {
namespace {

class Win32PrivateFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = files_.GetTempPath() + "KestrelPrivateTest" + std::to_string(::GetCurrentProcessId()) + "\\";
        files_.CreateDirectory(dir_);
    }
    void TearDown() override {
        for (const char* f : {"log.txt", "secret.txt", "name.txt", "big.txt", "lock"}) ::DeleteFileA((dir_ + f).c_str());
        ::RemoveDirectoryA(dir_.c_str());
    }
    std::string Read(const std::string& name) { return files_.ReadWholeFile(dir_ + name).value_or("<none>"); }
    Win32Files files_;
    std::string dir_;
};

TEST_F(Win32PrivateFilesTest, NewLogIsCreatedAndAppendedThroughItsHandle) {
    const std::string log = dir_ + "log.txt";
    FileFacts facts;
    EXPECT_EQ(files_.AppendToPrivateFile(log, "one\r\n", TrustedLogFile, facts), FileResult::kDone);
    EXPECT_EQ(files_.AppendToPrivateFile(log, "two\r\n", TrustedLogFile, facts), FileResult::kDone);
    EXPECT_EQ(Read("log.txt"), "one\r\ntwo\r\n");
    EXPECT_FALSE(facts.reparsePoint);
    EXPECT_FALSE(facts.directory);
    EXPECT_EQ(facts.links, 1u);
    EXPECT_EQ(facts.size, 5u);
    EXPECT_TRUE(TrustedOwner(facts.owner));
}

// A hard link to another file: removed by its own name, never written through or read.
TEST_F(Win32PrivateFilesTest, HardLinkedLogIsRemovedNotUsed) {
    ASSERT_TRUE(files_.WriteWholeFile(dir_ + "secret.txt", "SECRET\r\n"));
    const std::string log = dir_ + "log.txt";
    ASSERT_TRUE(::CreateHardLinkA(log.c_str(), (dir_ + "secret.txt").c_str(), nullptr));
    FileFacts facts;
    EXPECT_EQ(files_.AppendToPrivateFile(log, "line\r\n", TrustedLogFile, facts), FileResult::kRemoved);
    EXPECT_EQ(facts.links, 2u);
    EXPECT_FALSE(files_.FileExists(log));
    EXPECT_EQ(Read("secret.txt"), "SECRET\r\n");

    ASSERT_TRUE(::CreateHardLinkA(log.c_str(), (dir_ + "secret.txt").c_str(), nullptr));
    std::string bytes;
    EXPECT_EQ(files_.ReadPrivateFile(log, 1024, TrustedLogFile, facts, bytes), FileResult::kRemoved);
    EXPECT_EQ(bytes, "");
    EXPECT_FALSE(files_.FileExists(log));
    EXPECT_EQ(Read("secret.txt"), "SECRET\r\n");

    // The archive's write replaces the name, not the file behind it.
    ASSERT_TRUE(::CreateHardLinkA((dir_ + "name.txt").c_str(), (dir_ + "secret.txt").c_str(), nullptr));
    EXPECT_TRUE(files_.WritePrivateFile(dir_ + "name.txt", "archive"));
    EXPECT_EQ(Read("name.txt"), "archive");
    EXPECT_EQ(Read("secret.txt"), "SECRET\r\n");
}

TEST_F(Win32PrivateFilesTest, ReadsAreBoundedOnTheHandle) {
    std::string text;
    for (int i = 0; i < 100; ++i) text += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(files_.WriteWholeFile(dir_ + "big.txt", text));
    FileFacts facts;
    std::string bytes;
    EXPECT_EQ(files_.ReadPrivateFile(dir_ + "big.txt", 10, TrustedLogFile, facts, bytes), FileResult::kDone);
    EXPECT_EQ(facts.size, 100u);
    EXPECT_EQ(bytes, text.substr(90));

    uint64_t size = 0;
    bytes.clear();
    EXPECT_EQ(files_.ReadFileBounded(dir_ + "big.txt", 99, bytes, size), FileResult::kTooLarge);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(bytes, "");
    EXPECT_EQ(files_.ReadFileBounded(dir_ + "big.txt", 100, bytes, size), FileResult::kDone);
    EXPECT_EQ(bytes, text);
    EXPECT_EQ(files_.ReadFileBounded(dir_ + "absent.txt", 100, bytes, size), FileResult::kMissing);
    EXPECT_EQ(files_.ReadPrivateFile(dir_ + "absent.txt", 100, TrustedLogFile, facts, bytes), FileResult::kMissing);
}

TEST_F(Win32PrivateFilesTest, LockIsHeldByOneHandleAndGoesWithIt) {
    const std::string path = dir_ + "lock";
    bool held = true;
    const FileLock first = files_.LockFile(path, held);
    ASSERT_NE(first, 0u);
    EXPECT_FALSE(held);
    const FileLock second = files_.LockFile(path, held);
    EXPECT_EQ(second, 0u);
    EXPECT_TRUE(held);
    files_.UnlockFile(first);
    EXPECT_FALSE(files_.FileExists(path)) << "deleted when its handle closes";
    const FileLock third = files_.LockFile(path, held);
    EXPECT_NE(third, 0u);
    files_.UnlockFile(third);
}

// The private descriptor: a protected DACL for SYSTEM, Administrators and this account only.
TEST(Win32SecurityTest, PrivateDescriptorLetsOnlyThreeAccountsIn) {
    PrivateDescriptor files(false), mutex(true);
    ASSERT_NE(files.Attributes(), nullptr);
    ASSERT_NE(mutex.Attributes(), nullptr);
    EXPECT_EQ(files.Sddl().rfind(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;S-1-", 0), 0u);
    EXPECT_EQ(mutex.Sddl().rfind(L"O:S-1-", 0), 0u);
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(files.Attributes()->lpSecurityDescriptor, &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    ASSERT_NE(dacl, nullptr);
    EXPECT_EQ(dacl->AceCount, 3);
}

// COM may be called into by SYSTEM and administrators only, never by everyone (a NULL descriptor).
// Wine's CoInitializeSecurity takes any descriptor without using it: what is shown is the one the
// adapter hands it.
TEST(Win32SecurityTest, ComAccessIsForSystemAndAdministratorsOnly) {
    ComAccessDescriptor d;
    ASSERT_TRUE(BuildComAccessDescriptor(d));
    EXPECT_TRUE(::IsValidSecurityDescriptor(&d.sd));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(&d.sd, &control, &revision));
    EXPECT_EQ(control & SE_SELF_RELATIVE, 0) << "absolute, as CoInitializeSecurity requires";
    PSID owner = nullptr, group = nullptr;
    BOOL defaulted = FALSE;
    ASSERT_TRUE(::GetSecurityDescriptorOwner(&d.sd, &owner, &defaulted));
    ASSERT_TRUE(::GetSecurityDescriptorGroup(&d.sd, &group, &defaulted));
    EXPECT_EQ(ClassifyOwner(owner), OwnerKind::kAdministrators);
    EXPECT_EQ(ClassifyOwner(group), OwnerKind::kAdministrators);
    PACL dacl = nullptr;
    BOOL present = FALSE;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(&d.sd, &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    ASSERT_NE(dacl, nullptr) << "a NULL DACL would let everyone in";
    ASSERT_EQ(dacl->AceCount, 2);
    OwnerKind seen[2] = {};
    for (DWORD i = 0; i < 2; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, &ace));
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(allowed->Mask, static_cast<DWORD>(COM_RIGHTS_EXECUTE | COM_RIGHTS_EXECUTE_LOCAL));
        seen[i] = ClassifyOwner(const_cast<DWORD*>(&allowed->SidStart));
    }
    EXPECT_EQ(seen[0], OwnerKind::kSystem);
    EXPECT_EQ(seen[1], OwnerKind::kAdministrators);
}

TEST(Win32SecurityTest, TheTestAccountIsNotLocalSystem) {
    Win32System system;
    EXPECT_FALSE(system.IsLocalSystem());
}

TEST(Win32LibrariesTest, LibrariesComeFromTheSystemDirectoryOnly) {
    const HMODULE cfgmgr = LoadSystemLibrary("cfgmgr32.dll");
    ASSERT_NE(cfgmgr, nullptr);
    char path[MAX_PATH] = {}, system[MAX_PATH] = {};
    ASSERT_GT(::GetModuleFileNameA(cfgmgr, path, MAX_PATH), 0u);
    const UINT n = ::GetSystemDirectoryA(system, MAX_PATH);
    EXPECT_EQ(::CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, path, static_cast<int>(n), system, static_cast<int>(n)), CSTR_EQUAL)
        << path;
    ::FreeLibrary(cfgmgr);
    // A name with a path is refused, whatever it names.
    for (const char* name : {"..\\cfgmgr32.dll", "C:\\Windows\\System32\\cfgmgr32.dll", "sub/cfgmgr32.dll", ""})
        EXPECT_EQ(LoadSystemLibrary(name), nullptr) << name;
    // The common controls and dialogs are bound, not imported.
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS};
    EXPECT_TRUE(lib::InitCommonControlsEx(&icc));
}

// BootExecute goes through the W calls: another program's entries keep every character, also
// those outside the ANSI code page and a lone surrogate, which the A calls turn into '?'.
TEST(Win32RegistryTest, BootExecuteListKeepsEveryCharacter) {
    const std::wstring entries[] = {L"autocheck autochk *", L"\u78C1\u789F\u6AA2\u67E5 /x", L"Gr\u00FC\u00DFe-\u20AC.exe",
                                    std::wstring(L"x") + wchar_t(0xD800)};
    std::wstring list;
    for (const std::wstring& e : entries) list += e + L'\0';
    list += L'\0';
    HKEY raw = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KestrelTest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &raw, nullptr), 0);
    ASSERT_EQ(::RegSetValueExW(raw, L"BootList", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(list.data()),
                               static_cast<DWORD>(list.size() * sizeof(wchar_t))),
              0);

    Win32Registry reg;
    RegKey key = 0;
    ASSERT_EQ(reg.OpenKey("SOFTWARE\\KestrelTest", KEY_ALL_ACCESS_MASK, key), 0u);
    RegValue before;
    ASSERT_EQ(reg.QueryValueW(key, "BootList", 65536, before), 0u);
    const std::vector<std::string> merged = MergeBootExecute(MultiSzStrings(before), "NtMFlash", "FW.bin");
    RegValue after;
    after.type = REG_MULTI_SZ_TYPE;
    after.data = MultiSzData(merged);
    ASSERT_EQ(reg.SetValueW(key, "BootList", after), 0u);
    // Why: the A call reads the same list with '?' for what the code page lacks.
    RegValue ansi;
    ASSERT_EQ(reg.QueryValue(key, "BootList", 65536, ansi), 0u);
    EXPECT_NE(std::find(ansi.data.begin(), ansi.data.end(), '?'), ansi.data.end());
    reg.CloseKey(key);

    std::wstring expected = list.substr(0, list.size() - 1) + L"NtMFlash FW.bin" + L'\0' + L'\0';
    std::vector<wchar_t> back(4096);
    DWORD size = static_cast<DWORD>(back.size() * sizeof(wchar_t)), type = 0;
    ASSERT_EQ(::RegQueryValueExW(raw, L"BootList", nullptr, &type, reinterpret_cast<BYTE*>(back.data()), &size), 0);
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    EXPECT_EQ(std::wstring(back.data(), size / sizeof(wchar_t)), expected);
    ::RegDeleteValueW(raw, L"BootList");
    ::RegCloseKey(raw);
}

}  // namespace
}  // namespace kestrel::win32
