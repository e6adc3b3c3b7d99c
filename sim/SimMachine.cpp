/*
 * Builds a simulated Windows machine from a JSON description and run options, validating the
 * "windows" section field by field and throwing runtime_error naming the field at fault. The
 * constructor creates the clock, faults, files, registry, system, UI, storage, device tree and
 * services in turn, seeds files, registry and mutexes from the description, then fills platform_
 * with pointers the program uses as its platform. With a state folder, the clock, files and
 * registry carry over from one run to the next: saved state wins over the description. SaveState
 * writes the call record, the clock and an appended event log; FromEnvironment builds the options
 * and description from KESTREL_SIM_* variables.
 */
#include "sim/SimMachine.h"

#include "sim/SimDisks.h"
#include "support/Format.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace kestrel::sim {
namespace {

using nlohmann::json;

// Every description error goes through here, so messages read "machine description: <field>:
// <why>".
[[noreturn]] void Bad(const std::string& field, const std::string& why) {
    throw std::runtime_error("machine description: " + field + ": " + why);
}

// A missing key gives the fallback; a present value of the wrong type is reported under
// "where.key" with the JSON library's message.
template <typename T>
T Get(const json& obj, const char* key, const T& fallback, const std::string& where) {
    if (!obj.contains(key)) return fallback;
    try {
        return obj.at(key).get<T>();
    } catch (const json::exception& e) {
        Bad(where + "." + key, e.what());
    }
}

// Unset fields keep the base's values, so a reported_version of {"major": 6} over a real {"major":
// 10, "build": 19045} gives major 6 with build 19045.
SimVersion ParseVersion(const json& v, const SimVersion& base, const std::string& where) {
    if (!v.is_object()) Bad(where, "must be an object");
    SimVersion r = base;
    r.platform = Get<uint32_t>(v, "platform", r.platform, where);
    r.major = Get<uint32_t>(v, "major", r.major, where);
    r.minor = Get<uint32_t>(v, "minor", r.minor, where);
    r.build = Get<uint32_t>(v, "build", r.build, where);
    r.csd = Get<std::string>(v, "csd", r.csd, where);
    r.spMajor = Get<uint16_t>(v, "sp_major", r.spMajor, where);
    r.spMinor = Get<uint16_t>(v, "sp_minor", r.spMinor, where);
    r.suite = Get<uint16_t>(v, "suite", r.suite, where);
    r.productType = Get<uint8_t>(v, "product_type", r.productType, where);
    return r;
}

// Maps the five owner words of the description; any other word throws, so the function never falls
// off its end.
OwnerKind ParseOwner(const std::string& owner, const std::string& where) {
    if (owner == "system") return OwnerKind::kSystem;
    if (owner == "administrators") return OwnerKind::kAdministrators;
    if (owner == "user") return OwnerKind::kRunningUser;
    if (owner == "other") return OwnerKind::kOther;
    if (owner == "unknown") return OwnerKind::kUnknown;
    Bad(where, "expected system, administrators, user, other or unknown, got \"" + owner + "\"");
}

// Only the date is required: "2026-12-10" gives midnight, since the time fields start at 0 and
// sscanf needs only three conversions.
LocalTime ParseTime(const std::string& s, const std::string& where) {
    LocalTime t;
    int y, mo, d, h = 0, mi = 0, se = 0;
    if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &se) < 3 || mo < 1 || mo > 12 || d < 1 || d > 31 ||
        h > 23 || mi > 59 || se > 59)
        Bad(where, "expected YYYY-MM-DDTHH:MM:SS, got \"" + s + "\"");
    t.year = static_cast<uint16_t>(y);
    t.month = static_cast<uint16_t>(mo);
    t.day = static_cast<uint16_t>(d);
    t.hour = static_cast<uint16_t>(h);
    t.minute = static_cast<uint16_t>(mi);
    t.second = static_cast<uint16_t>(se);
    return AddMilliseconds(t, 0);  // fills the day of the week
}

}  // namespace

// Parses with exceptions turned off, so malformed JSON and a top level that is not an object both
// give the same error.
json SimMachine::ParseDescription(const std::string& text) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw std::runtime_error("machine description: not a JSON object");
    return j;
}

SimMachine::SimMachine(const json& description, SimOptions options) : desc_(description), opts_(std::move(options)) {
    // A missing "windows" section behaves as an empty one, taking every default below.
    const json win = desc_.value("windows", json::object());
    if (!win.is_object()) Bad("windows", "must be an object");

    SimSystemConfig sc;
    SimVersion real = win.contains("version") ? ParseVersion(win["version"], SimVersion{}, "windows.version") : SimVersion{};
    // reported_version and rtl_get_version start from the real version, so they list only the
    // fields that differ.
    sc.reported = win.contains("reported_version") ? ParseVersion(win["reported_version"], real, "windows.reported_version") : real;
    // An explicit null gives no RtlGetVersion answer at all, which differs from leaving the key
    // out (the real version).
    if (win.contains("rtl_get_version") && win["rtl_get_version"].is_null())
        sc.rtl = std::nullopt;
    else if (win.contains("rtl_get_version"))
        sc.rtl = ParseVersion(win["rtl_get_version"], real, "windows.rtl_get_version");
    else
        sc.rtl = real;
    sc.rtlFails = Get<bool>(win, "rtl_get_version_fails", false, "windows");
    sc.verifyVersionFails = Get<bool>(win, "verify_version_fails", false, "windows");
    sc.getVersionFails = Get<bool>(win, "get_version_fails", false, "windows");
    sc.serverR2 = Get<int32_t>(win, "server_r2", 0, "windows");
    // Null leaves WOW64 unknown, distinct from false.
    if (win.contains("wow64") && win["wow64"].is_null())
        sc.wow64 = std::nullopt;
    else
        sc.wow64 = Get<bool>(win, "wow64", false, "windows");
    sc.process64 = Get<bool>(win, "process_64bit", true, "windows");
    sc.administrator = Get<bool>(win, "administrator", true, "windows");
    const std::string account = Get<std::string>(win, "account", "user", "windows");
    // Only two accounts exist; "system" makes the process run as LocalSystem.
    if (account != "user" && account != "system") Bad("windows.account", "expected user or system, got \"" + account + "\"");
    sc.localSystem = account == "system";
    sc.throwIn = Get<std::vector<std::string>>(win, "throw_in", {}, "windows");
    // Each name in throw_in must be one of the five calls listed, so a misspelt name is reported
    // instead of silently ignored.
    for (const std::string& call : sc.throwIn)
        if (call != "GetVersionExA" && call != "VerifyVersionInfoA" && call != "IsAdministratorMember" && call != "LoadLibraryA" &&
            call != "SetThreadExecutionState")
            Bad("windows.throw_in", "unknown call '" + call + "'");
    sc.shutdownPrivilege = Get<bool>(win, "shutdown_privilege", true, "windows");
    sc.privilegeLastError = Get<uint32_t>(win, "privilege_last_error", 0, "windows");
    sc.exitWindowsAccepted = Get<bool>(win, "exit_windows_accepted", true, "windows");
    // Null gives no file version; a missing key gives the program's own KESTREL_FILE_VERSION.
    if (win.contains("file_version") && win["file_version"].is_null())
        sc.fileVersion = std::nullopt;
    else
        sc.fileVersion = Get<std::string>(win, "file_version", KESTREL_FILE_VERSION, "windows");
    if (win.contains("started_programs")) {
        const json& list = win["started_programs"];
        if (!list.is_array()) Bad("windows.started_programs", "must be a list");
        for (const json& e : list) {
            const std::string where = "windows.started_programs";
            StartedProgram prog;
            prog.commandHas = Get<std::string>(e, "command_has", "", where);
            // A list entry that is not an object has no command_has either, and is refused here.
            if (prog.commandHas.empty()) Bad(where, "each needs command_has, a text of its command line");
            prog.exitCode = Get<uint32_t>(e, "exit_code", 0, where);
            prog.runsMs = Get<int64_t>(e, "runs_ms", 0, where);
            prog.neverEnds = Get<bool>(e, "never_ends", false, where);
            prog.refused = Get<bool>(e, "refused", false, where);
            for (const auto& c : Get<std::vector<std::vector<std::string>>>(e, "copies", {}, where)) {
                // Each copy is a two-item [from, to] list; any other length is refused.
                if (c.size() != 2) Bad(where + ".copies", "each is [from, to]");
                prog.copies.emplace_back(c[0], c[1]);
            }
            sc.programs.push_back(prog);
        }
    }
    // Keys are decimal error codes turned to numbers, so "5" sets the text for code 5; each value
    // must be a string.
    if (win.contains("error_texts"))
        for (const auto& [code, text] : win["error_texts"].items()) sc.errorTexts[static_cast<uint32_t>(std::stoul(code))] = text.get<std::string>();

    SimDirectories dirs;
    // Only the five paths come from the description; the 64-bit and WOW64 flags are derived from
    // the system config below.
    if (win.contains("directories")) {
        const json& d = win["directories"];
        dirs.temp = Get<std::string>(d, "temp", dirs.temp, "windows.directories");
        dirs.system = Get<std::string>(d, "system", dirs.system, "windows.directories");
        dirs.windows = Get<std::string>(d, "windows", dirs.windows, "windows.directories");
        dirs.module = Get<std::string>(d, "module", dirs.module, "windows.directories");
        dirs.current = Get<std::string>(d, "current", dirs.current, "windows.directories");
    }

    const json locale = win.value("locale", json::object());
    const std::string shortDate = Get<std::string>(locale, "short_date", "M/d/yyyy", "windows.locale");
    const std::string longTime = Get<std::string>(locale, "long_time", "h:mm:ss tt", "windows.locale");
    LocalTime start = ParseTime(Get<std::string>(win, "start_time", "2026-12-10T09:30:00", "windows"), "windows.start_time");
    // A later run on the same state starts where the last one ended.
    if (opts_.stateDir) {
        std::ifstream in(*opts_.stateDir / "clock.json");
        if (in) {
            json c = json::parse(in, nullptr, false);
            // The saved "now" replaces start_time, so a description's start_time is used only on a
            // state folder's first run.
            if (c.is_object() && c.contains("now")) start = ParseTime(c["now"].get<std::string>(), "state clock.json");
        }
    }
    clock_ = std::make_unique<SimClock>(opts_.virtualClock, start, shortDate, longTime, Get<bool>(win, "performance_counter", true, "windows"));

    // With process_64bit true Windows is 64-bit and nothing is redirected; with it false and wow64
    // true, Windows is 64-bit and the process is redirected from System32 to SysWOW64; with both
    // false, Windows is 32-bit and has no SysWOW64.
    dirs.windows64 = sc.process64 || sc.wow64.value_or(false);
    dirs.wow64Process = !sc.process64 && sc.wow64.value_or(false);
    faults_ = std::make_unique<SimFaults>();
    if (win.contains("faults")) faults_->Load(win["faults"]);
    // Calls are recorded only when a calls file is set and listing is turned on.
    faults_->SetRecording(opts_.callsFile.has_value() && opts_.listCalls);
    // With a state folder this reloads the files and folders of the earlier run before any
    // seeding.
    files_ = std::make_unique<SimFiles>(dirs, opts_.stateDir);
    if (win.contains("files")) {
        const json& seeded = win["files"];
        if (!seeded.is_object()) Bad("windows.files", "must be an object");
        for (const auto& [path, f] : seeded.items()) {
            const std::string where = "windows.files." + path;
            if (!f.is_object()) Bad(where, "must be an object");
            // A file an earlier run left in the state folder stays as it is.
            if (opts_.stateDir && files_->FileExists(path)) continue;
            SimFileAttributes a;
            a.owner = ParseOwner(Get<std::string>(f, "owner", "user", where), where + ".owner");
            a.symlink = Get<std::string>(f, "symlink", "", where);
            a.hardlink = Get<std::string>(f, "hardlink", "", where);
            a.lockedElsewhere = Get<bool>(f, "locked_elsewhere", false, where);
            std::string bytes = Get<std::string>(f, "text", "", where);
            // Size grows the text by repetition, cutting the last copy short: text "ab" with size
            // 5 gives "ababa", size without text gives that many 'x', and size 0 gives an empty
            // file.
            if (f.contains("size")) {
                // Grown to this many bytes by repeating the text (or 'x').
                const size_t size = Get<size_t>(f, "size", 0, where);
                const std::string unit = bytes.empty() ? std::string("x") : bytes;
                bytes.clear();
                bytes.reserve(size);
                while (bytes.size() < size) bytes.append(unit, 0, std::min(unit.size(), size - bytes.size()));
            }
            files_->AddFile(path, std::move(bytes), a);
        }
    }
    // Faults are attached only after seeding, so from here they apply to the program's own file
    // changes.
    files_->SetFaults(faults_.get());
    // Without a state folder the registry has no file and lives in memory.
    registry_ = std::make_unique<SimRegistry>(opts_.stateDir ? std::optional(*opts_.stateDir / "registry.json") : std::nullopt);
    registry_->SetFaults(faults_.get());
    if (win.contains("registry")) {
        // The description seeds keys that an earlier run has not already left in the state.
        if (!opts_.stateDir || !std::filesystem::exists(*opts_.stateDir / "registry.json")) registry_->Load(win["registry"]);
    }
    // Each registry path can fail on open, on set, or both; a missing code defaults to 0.
    if (win.contains("registry_faults")) {
        const json& faults = win["registry_faults"];
        if (!faults.is_object()) Bad("windows.registry_faults", "must be an object");
        for (const auto& [path, f] : faults.items())
            registry_->SetFault(path, Get<uint32_t>(f, "open_error", 0, "windows.registry_faults"),
                                Get<uint32_t>(f, "set_error", 0, "windows.registry_faults"));
    }
    system_ = std::make_unique<SimSystem>(sc);
    system_->Attach(clock_.get(), files_.get(), faults_.get());
    ui_ = std::make_unique<SimUi>(*clock_, opts_.answers, opts_.interactive, opts_.echo);
    ui_->SetShowWindow(opts_.show);
    ui_->SetUserActions(opts_.userActions);
    if (win.contains("mutexes_held_elsewhere"))
        for (const auto& m : win["mutexes_held_elsewhere"]) {
            if (m.is_string()) {
                ui_->HoldMutexElsewhere(m.get<std::string>());
                continue;
            }
            const std::string owner = Get<std::string>(m, "owner", "administrators", "windows.mutexes_held_elsewhere");
            if (owner == "unreadable")
                ui_->HoldMutexElsewhere(Get<std::string>(m, "name", "", "windows.mutexes_held_elsewhere"), std::nullopt);
            else
                ui_->HoldMutexElsewhere(Get<std::string>(m, "name", "", "windows.mutexes_held_elsewhere"),
                                        ParseOwner(owner, "windows.mutexes_held_elsewhere.owner"));
        }

    storage_ = std::make_unique<SimStorage>();
    storage_->SetFaults(faults_.get());
    deviceTree_ = std::make_unique<SimDeviceTree>();
    // Listing LoadLibraryA in throw_in also makes the device tree throw when it loads a library.
    if (std::find(sc.throwIn.begin(), sc.throwIn.end(), "LoadLibraryA") != sc.throwIn.end()) deviceTree_->ThrowInLoadLibrary();
    services_ = std::make_unique<SimServices>();
    // Runs after every part is built, over the whole description rather than the windows section
    // alone.
    LoadStorageDevices(desc_, *this);

    // The pointers stay owned by this machine's unique_ptrs and are valid only while it lives.
    platform_.files = files_.get();
    platform_.clock = clock_.get();
    platform_.system = system_.get();
    platform_.ui = ui_.get();
    platform_.registry = registry_.get();
    platform_.storage = storage_.get();
    platform_.deviceTree = deviceTree_.get();
    platform_.services = services_.get();
}

SimMachine::~SimMachine() = default;

void SimMachine::SaveState() {
    // The call record is written even without a state folder.
    if (opts_.callsFile) std::ofstream(*opts_.callsFile) << faults_->Recorded().dump() << "\n";
    if (!opts_.stateDir) return;
    std::error_code ec;
    std::filesystem::create_directories(*opts_.stateDir, ec);
    const LocalTime t = clock_->GetLocalTime();
    // This format is the one ParseTime reads, so the next run resumes from this exact second.
    const std::string buf = Fmt("%04u-%02u-%02uT%02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute, t.second);
    std::ofstream(*opts_.stateDir / "clock.json") << json{{"now", buf}}.dump() << "\n";
    // The event log is touched only when this run produced events; new events are appended to any
    // list already saved.
    if (!system_->ExitRequests().empty() || !system_->ExecutionStateCalls().empty() || !ui_->ShutdownBlockCalls().empty() ||
        !system_->ProcessStarts().empty()) {
        json events = json::array();
        std::ifstream in(*opts_.stateDir / "events.json");
        if (in) {
            json old = json::parse(in, nullptr, false);
            if (old.is_array()) events = old;
        }
        // Every event of the run gets the save time as its "at", not the time of its call.
        for (uint32_t flags : system_->ExitRequests()) events.push_back({{"ExitWindowsEx", flags}, {"at", buf}});
        for (uint32_t flags : system_->ExecutionStateCalls()) events.push_back({{"SetThreadExecutionState", flags}, {"at", buf}});
        for (const std::string& call : ui_->ShutdownBlockCalls()) {
            // A "-" entry is a destroy; any other entry carries the reason after its first
            // character.
            if (call == "-")
                events.push_back({{"ShutdownBlockReasonDestroy", true}, {"at", buf}});
            else
                events.push_back({{"ShutdownBlockReasonCreate", call.substr(1)}, {"at", buf}});
        }
        for (const ProcessStart& st : system_->ProcessStarts())
            events.push_back({{"CreateProcess", {{"application", st.application}, {"command_line", st.commandLine}}}, {"at", buf}});
        std::ofstream(*opts_.stateDir / "events.json") << events.dump(2) << "\n";
    }
}

// Without KESTREL_SIM_MACHINE the built-in default description is used; a set but unreadable file
// throws.
std::unique_ptr<SimMachine> SimMachine::FromEnvironment(bool echo) {
    SimOptions o;
    o.echo = echo;
    std::string text = DefaultMachineJson();
    if (const char* m = std::getenv("KESTREL_SIM_MACHINE"); m && *m) {
        std::ifstream in(m);
        if (!in) throw std::runtime_error(std::string("KESTREL_SIM_MACHINE: cannot read ") + m);
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    if (const char* s = std::getenv("KESTREL_SIM_STATE"); s && *s) o.stateDir = std::filesystem::path(s);
    if (const char* r = std::getenv("KESTREL_SIM_CALLS"); r && *r) o.callsFile = std::filesystem::path(r);
    // Listing is on only for the exact value "1".
    if (const char* l = std::getenv("KESTREL_SIM_CALLS_LIST"); l && *l) o.listCalls = std::string(l) == "1";
    if (const char* c = std::getenv("KESTREL_SIM_CLOCK"); c && *c) {
        const std::string v = c;
        // The clock is virtual unless set to "real"; any other value throws.
        if (v == "real") o.virtualClock = false;
        else if (v != "virtual") throw std::runtime_error("KESTREL_SIM_CLOCK: expected virtual or real, got \"" + v + "\"");
    }
    // The answers are a comma list with empty items skipped; the variable counts as set even when
    // empty.
    if (const char* a = std::getenv("KESTREL_SIM_ANSWERS"); a) {
        std::stringstream ss(a);
        std::string item;
        while (std::getline(ss, item, ','))
            if (!item.empty()) o.answers.push_back(item);
    }
    // Interactive only when stdin is a terminal and KESTREL_SIM_ANSWERS is not set at all.
    o.interactive = isatty(0) != 0 && std::getenv("KESTREL_SIM_ANSWERS") == nullptr;
    if (const char* u = std::getenv("KESTREL_SIM_USER"); u) {
        std::stringstream ss(u);
        std::string item;
        while (std::getline(ss, item, ','))
            if (!item.empty()) o.userActions.push_back(item);
    }
    // A set value turns the window on only when it is "1"; unset, the window shows when stdout is
    // a terminal.
    if (const char* v = std::getenv("KESTREL_SIM_SHOW"); v && *v)
        o.show = std::string(v) == "1";
    else
        o.show = isatty(1) != 0;
    return std::make_unique<SimMachine>(ParseDescription(text), std::move(o));
}

}  // namespace kestrel::sim
