// Result registry keys, the result log and the version file over the simulated machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/SimMachine.h"
#include "support/ResultRecords.h"

using namespace kestrel;
using namespace kestrel::sim;

namespace {

// A registry that refuses to create the keys it is told to, and passes everything else on.
class RefusingRegistry : public IRegistry {
public:
    // Wraps another registry: only CreateKey is changed, and every other call is passed straight
    // through to the wrapped one.
    explicit RefusingRegistry(IRegistry& inner) : inner_(inner) {}
    // Paths to refuse, matched exactly: the same key spelled differently is not refused.
    std::set<std::string> refuse;
    // Returned by CreateKey for a refused path; the expected logs show it as the failed create's
    // result.
    uint32_t code = 5;

    // A refused path returns the code without calling the wrapped registry, so the key is never
    // made there and no handle is opened.
    uint32_t CreateKey(const std::string& path, uint32_t access, RegKey& key) override {
        if (refuse.count(path)) return code;
        return inner_.CreateKey(path, access, key);
    }
    uint32_t OpenKey(const std::string& path, uint32_t access, RegKey& key) override { return inner_.OpenKey(path, access, key); }
    uint32_t QueryValue(RegKey key, const std::string& name, size_t capacity, RegValue& value) override {
        return inner_.QueryValue(key, name, capacity, value);
    }
    uint32_t SetValue(RegKey key, const std::string& name, const RegValue& value) override {
        return inner_.SetValue(key, name, value);
    }
    uint32_t QueryValueW(RegKey key, const std::string& name, size_t capacity, RegValue& value) override {
        return inner_.QueryValueW(key, name, capacity, value);
    }
    uint32_t SetValueW(RegKey key, const std::string& name, const RegValue& value) override {
        return inner_.SetValueW(key, name, value);
    }
    uint32_t DeleteValue(RegKey key, const std::string& name) override { return inner_.DeleteValue(key, name); }
    void CloseKey(RegKey key) override { inner_.CloseKey(key); }

private:
    IRegistry& inner_;
};

// Each test gets a fresh registry and line list. Tests that loop over cases must clear or replace
// them between cases.
struct RecordsFixture : ::testing::Test {
    SimRegistry reg{std::nullopt};
    std::vector<std::string> lines;
    // Collects each logged text in order, so tests can compare the whole sequence of lines
    // exactly.
    LogSink log = [this](std::string_view t) { lines.emplace_back(t); };
};

// The stored bytes include a trailing zero byte, so "SVN139B" gives 8 bytes and an empty text
// gives a single zero byte; comparing data checks the terminator too.
RegValue Sz(const std::string& s) {
    RegValue v;
    v.type = REG_SZ_TYPE;
    v.data.assign(s.begin(), s.end());
    v.data.push_back(0);
    return v;
}

// Key paths in creation order: each one nests inside the one before it.
const std::string H = "SOFTWARE\\WOW6432Node\\Halvard\\";
const std::string C = "SOFTWARE\\WOW6432Node\\Halvard\\Corvane\\";
const std::string T = "SOFTWARE\\WOW6432Node\\Halvard\\Corvane\\TargetDevice\\";
const std::string N = "SOFTWARE\\WOW6432Node\\Halvard\\Corvane\\NoTargetDevice\\";

}  // namespace

TEST_F(RecordsFixture, ResultKeysStoreTrimmedRevisionWithItsZero) {
    struct Case {
        int32_t kind;
        std::string fw;
        std::string stored;
    };
    // Kinds 2 and 3 both write the TargetDevice key. Leading and trailing blanks, tabs and line
    // ends are trimmed, and text after an embedded zero is cut: "AB\0CD" is stored as "AB".
    const Case cases[] = {
        {3, "  SVN139B ", "SVN139B"},
        {2, "1.2.3", "1.2.3"},
        {2, "", ""},  // the extended-revision comparison records an empty text
        {3, std::string("\tX1\r\n", 5), "X1"},
        {3, std::string("AB\0CD", 5), "AB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored + " kind " + std::to_string(c.kind));
        // A registry per case keeps the request count at exactly three; the fixture's registry
        // would carry the keys and requests of earlier cases.
        SimRegistry r(std::nullopt);
        lines.clear();
        WriteResultKeys(r, log, c.kind, c.fw);
        const auto v = r.Get(T, "FWVersion");
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->type, REG_SZ_TYPE);
        EXPECT_EQ(v->data, Sz(c.stored).data);
        EXPECT_TRUE(r.KeyExists(H));
        EXPECT_TRUE(r.KeyExists(C));
        EXPECT_FALSE(r.KeyExists(N));
        EXPECT_EQ(r.OpenHandles(), 0u);
        // Exactly three create requests, in the order H, C, T, each with the same access mask;
        // NoTargetDevice is never asked for.
        ASSERT_EQ(r.Requests().size(), 3u);
        EXPECT_EQ(r.Requests()[0], std::make_pair(H, 0x2001Fu));
        EXPECT_EQ(r.Requests()[1], std::make_pair(C, 0x2001Fu));
        EXPECT_EQ(r.Requests()[2], std::make_pair(T, 0x2001Fu));
    }
}

TEST_F(RecordsFixture, ResultKeysLogLines) {
    WriteResultKeys(reg, log, 3, " 0102 ");
    // The expected order includes a result line that appears twice before the target key's line.
    // The log ends with the bare target path.
    const std::vector<std::string> want = {
        "sRegKey: " + H,
        H + "  RegCreateKeyEx Success",
        "RegCreateKeyEx Result: 0",
        C + "  RegCreateKeyEx Success",
        "RegCreateKeyEx Result: 0",
        "RegCreateKeyEx Result: 0",
        T + "  RegCreateKeyEx Success",
        "RegSetValueEx Result: 0",
        T,
    };
    EXPECT_EQ(lines, want);
}

TEST_F(RecordsFixture, RefusedKeysAreLoggedAndNothingIsSet) {
    // Keys that are not refused are created in the fixture's registry, so its state can be checked
    // afterwards.
    RefusingRegistry r(reg);
    // H is still created, so the log shows one success and then two failures with code 5.
    r.refuse = {C, T};
    WriteResultKeys(r, log, 2, "X");
    const std::vector<std::string> want = {
        "sRegKey: " + H,
        H + "  RegCreateKeyEx Success",
        "RegCreateKeyEx Result: 0",
        C + "  RegCreateKeyEx Fail",
        "RegCreateKeyEx Result: 5",
        "RegCreateKeyEx Result: 5",
        T + "  RegCreateKeyEx Fail",
        "RegSetValueEx Result: 6",
        T,
    };
    EXPECT_EQ(lines, want);
    EXPECT_FALSE(reg.KeyExists(T));
    // Even when creates fail, no handle is left open.
    EXPECT_EQ(reg.OpenHandles(), 0u);
}

TEST_F(RecordsFixture, KindOneCreatesNoTargetKey) {
    // Kind 1 takes the NoTargetDevice branch; the firmware text is not stored as a FWVersion value
    // anywhere.
    WriteResultKeys(reg, log, 1, "ignored");
    EXPECT_TRUE(reg.KeyExists(N));
    EXPECT_FALSE(reg.KeyExists(T));
    EXPECT_EQ(lines.back(), N);
    EXPECT_EQ(reg.OpenHandles(), 0u);
}

TEST_F(RecordsFixture, NoTargetKeysAndTheirLines) {
    // An earlier run's TargetDevice key stays: keys are only ever created.
    reg.Put(T, "FWVersion", Sz("OLD"));
    // Only the NoTargetDevice key is added, and the earlier TargetDevice value stays unchanged.
    WriteNoTargetKeys(reg, log);
    EXPECT_TRUE(reg.KeyExists(N));
    EXPECT_TRUE(reg.Get(T, "FWVersion").has_value());
    EXPECT_FALSE(reg.Get(N, "FWVersion").has_value());
    const std::vector<std::string> want = {
        H + "  RegCreateKeyEx Success (no matched device)",
        "RegCreateKeyEx Result: 0",
        C + "  RegCreateKeyEx Success",
        "RegCreateKeyEx Result: 0",
        N + "  RegCreateKeyEx Success",
        "RegCreateKeyEx Result: 0",
        N,
    };
    EXPECT_EQ(lines, want);
    // The first request's access is not checked; every later request must ask for the same mask as
    // the target-key writes.
    for (const auto& [path, access] : std::vector(reg.Requests().begin() + 1, reg.Requests().end())) EXPECT_EQ(access, 0x2001Fu) << path;
    EXPECT_EQ(reg.OpenHandles(), 0u);
}

TEST_F(RecordsFixture, NoTargetKeysWhenRegistryRefuses) {
    RefusingRegistry r(reg);
    r.refuse = {H};
    WriteNoTargetKeys(r, log);
    // Only the first two lines are checked: the refused root key is logged with the no-match note
    // and code 5.
    EXPECT_EQ(lines[0], H + "  RegCreateKeyEx Fail (no matched device)");
    EXPECT_EQ(lines[1], "RegCreateKeyEx Result: 5");
}

namespace {

struct MachineFixture : ::testing::Test {
    std::unique_ptr<SimMachine> m;
    // The edit is applied to the parsed description before the machine is built, so a test can
    // call this again to replace the default machine made in SetUp.
    void Make(const std::function<void(nlohmann::json&)>& edit = {}) {
        nlohmann::json d = SimMachine::ParseDescription(DefaultMachineJson());
        if (edit) edit(d);
        m = std::make_unique<SimMachine>(d, SimOptions{});
    }
    void SetUp() override { Make(); }
};

// The version the build stamps into the resource (the project's version).
std::string ProjectVersion() {
    // Reads the CMakeLists.txt two folders above the fixtures folder. It takes the run of digits
    // and dots after the key, so "project(Kestrel VERSION 3.14.0)" gives "3.14.0". It returns "?"
    // when the key is absent, including when the file can't be read.
    std::ifstream in(std::filesystem::path(KESTREL_TEST_FIXTURES).parent_path().parent_path() / "CMakeLists.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const std::string key = "project(Kestrel VERSION ";
    const size_t at = text.find(key);
    if (at == std::string::npos) return "?";
    const size_t from = at + key.size();
    return text.substr(from, text.find_first_not_of("0123456789.", from) - from);
}

}  // namespace

TEST_F(MachineFixture, ResultLogReplacesOrAppends) {
    IFiles& f = *m->platform().files;
    const std::string path = "C:\\Kestrel\\FwUpdate_K7.log";
    EXPECT_EQ(DefaultResultLogPath(f, "K7"), "C:\\Kestrel\\\\FwUpdate_K7.log");
    // The fourth argument chooses replace (true) or append (false). A blank path falls back to the
    // default path, so the " " write replaces "old", and the text is not trimmed.
    WriteResultLog(f, "K7", "old", false, "");
    WriteResultLog(f, "K7", " ", true, "  ");
    EXPECT_EQ(f.ReadWholeFile(path), std::optional<std::string>(" \r\n"));
    WriteResultLog(f, "K7", "two", false, "");
    EXPECT_EQ(f.ReadWholeFile(path), std::optional<std::string>(" \r\ntwo\r\n"));
    WriteResultLog(f, "K7", "elsewhere", true, "C:\\Users\\r.log");
    EXPECT_EQ(f.ReadWholeFile("C:\\Users\\r.log"), std::optional<std::string>("elsewhere\r\n"));
    m->files().SetWriteProtected(path);
    // A replace onto a write-protected file fails without a trace; the earlier contents stay as
    // they were.
    WriteResultLog(f, "K7", "dropped", true, "");
    EXPECT_EQ(f.ReadWholeFile(path), std::optional<std::string>(" \r\ntwo\r\n"));
}

TEST_F(MachineFixture, VersionIniBesideExecutable) {
    EXPECT_EQ(VersionIniPath(*m->platform().files), "C:\\Kestrel\\kestrel.INI");
    // The longer stale contents check that saving replaces the whole file and leaves no old tail
    // behind.
    m->files().WriteWholeFile("C:\\Kestrel\\kestrel.INI", "stale contents that are longer than the new ones\r\n");
    SaveVersionIni(*m->platform().files, *m->platform().system, "SVN139A", "N/A");
    EXPECT_EQ(m->files().ReadWholeFile("C:\\Kestrel\\kestrel.INI"),
              std::optional<std::string>("EXE_VERSION = " + ProjectVersion() + "\r\nCURRENT_FW = SVN139A\r\nTARGET_FW = N/A\r\n"));
}

TEST_F(MachineFixture, VersionIniNamesAndVersions) {
    struct Case {
        std::string module;
        nlohmann::json version;
        std::string ini;
        std::string firstLine;
    };
    const Case cases[] = {
        {"D:\\Tools\\FwUpd_K7.exe", "3.14.0.159", "D:\\Tools\\FwUpd_K7.INI", "EXE_VERSION = 3.14.0.159\r\n"},
        {"C:\\x.exe", "0.0.0.0", "C:\\x.INI", "EXE_VERSION = 0.0.0.0\r\n"},
        // No readable version resource: the key stays, its value is empty.
        {"C:\\Kestrel\\kestrel.exe", nullptr, "C:\\Kestrel\\kestrel.INI", "EXE_VERSION = \r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        // The module path decides the INI name (its extension becomes .INI), and file_version
        // fills EXE_VERSION; null stands for an unreadable version resource.
        Make([&](nlohmann::json& d) {
            d["windows"]["directories"]["module"] = c.module;
            d["windows"]["file_version"] = c.version;
        });
        SaveVersionIni(*m->platform().files, *m->platform().system, "A", "B");
        const auto ini = m->files().ReadWholeFile(c.ini);
        ASSERT_TRUE(ini.has_value());
        EXPECT_EQ(*ini, c.firstLine + "CURRENT_FW = A\r\nTARGET_FW = B\r\n");
    }
}

// A write that fails is told to the caller (a version-only run then ends with 1).
TEST_F(MachineFixture, VersionIniWriteFailureIsTold) {
    m->files().SetWriteProtected("C:\\Kestrel\\kestrel.INI");
    // The failure is returned as false, and no file is created at the protected path.
    EXPECT_FALSE(SaveVersionIni(*m->platform().files, *m->platform().system, "A", "B"));
    EXPECT_FALSE(m->files().FileExists("C:\\Kestrel\\kestrel.INI"));
}
