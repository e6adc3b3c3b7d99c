/*
 * Runs a packed package's block inside a copy of the sim template. Prepare reads the package,
 * copies its single block over the block of a sim template with the same program slot size, and
 * writes the result as an executable into a fresh work folder. RehearseMachine spawns that copy
 * once against one machine description and returns its exit code. RehearseFleet spawns it for
 * every machine file of a folder, a bounded number at a time. It calls PreviewMachine before each
 * run and, on a copy of the run's drives state, after it, then prints a table or JSON and compares
 * each exit code with the expected ones. On Windows both entry points only refuse.
 */
#include "tools/pack/Rehearse.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "package/PackageView.h"
#include "tools/pack/Pack.h"
#include "tools/pack/PackFiles.h"

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
// Read by Spawn to pass the inherited environment on to each child.
extern char** environ;

#include "tools/pack/FleetPreview.h"
#endif

namespace kestrel::pack {

namespace fs = std::filesystem;

namespace {

// Every refusal both prints its reason and yields kRehearsalRefused, so callers can write `return
// Refuse(...)`.
int Refuse(const std::string& what) {
    std::fprintf(stderr, "kestrel-pack: %s\n", what.c_str());
    return kRehearsalRefused;
}

#ifndef _WIN32

// The package's block in a copy of the sim template of its layout, written once into a work folder.
struct Prepared {
    // work is the temporary folder that the callers remove, exe the written copy inside it, from
    // the block's place in the package, and block the package block's raw bytes, which the fleet
    // hands to PreviewMachine.
    fs::path work, exe;
    BlockLocation from;
    std::vector<uint8_t> block;
};

// Where a work folder goes: TMPDIR when set; for a fleet, whose folder goes when it ends, a memory
// file system with room for it when there is one (an executable run a thousand times starts several
// times faster from there than from a disk that other work keeps busy); else /tmp.
std::string WorkRoot(bool fleet, uint64_t need) {
    // TMPDIR wins even for a fleet.
    if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
    struct statvfs v {};
    // Free space counts the blocks available to unprivileged users times the fragment size, and
    // must exceed the need by 256 MiB. For example, a 20 MiB template needs more than 276 MiB free
    // on /dev/shm.
    if (fleet && statvfs("/dev/shm", &v) == 0 && access("/dev/shm", W_OK) == 0 &&
        static_cast<uint64_t>(v.f_bavail) * v.f_frsize > need + (uint64_t{256} << 20))
        return "/dev/shm";
    return "/tmp";
}

// "" when prepared, else why not.
std::string Prepare(const std::string& packagePath, std::string simPath, Prepared& out, bool fleet = false) {
    std::vector<uint8_t> pkgFile;
    if (!ReadAll(packagePath, pkgFile)) return "cannot read package '" + packagePath + "'";
    const std::vector<BlockLocation> found = LocateBlocks(pkgFile);
    // Exactly one block is required: none and several are both refused with the same message.
    if (found.size() != 1)
        return "'" + packagePath + "' holds no package block of this Kestrel build's layout (not a package, or one made from another build)";
    const BlockLocation from = found[0];
    std::error_code ec;
    if (simPath.empty()) {
        // The sim template of the package's layout, built beside this tool.
        const fs::path self = fs::read_symlink("/proc/self/exe", ec);
        const char* name = from.slotSize == pkg::kDefaultProgramSlotSize ? "kestrel-sim" : "kestrel-sim-largeslots";
        simPath = (self.parent_path() / name).string();
    }
    std::vector<uint8_t> sim;
    if (!ReadAll(simPath, sim)) return "cannot read the sim template '" + simPath + "' (give --sim)";
    const std::vector<BlockLocation> inSim = LocateBlocks(sim);
    if (inSim.size() != 1) return "'" + simPath + "' is not a sim template of this build";
    const BlockLocation to = inSim[0];
    // The block is copied byte for byte, and its size follows from the slot size, so the two
    // layouts must agree exactly.
    if (to.slotSize != from.slotSize)
        return "'" + packagePath + "' holds a block with program slots of " + std::to_string(from.slotSize) + " bytes, the sim template '" +
               simPath + "' one with slots of " + std::to_string(to.slotSize) +
               " bytes: a block of another layout cannot be rehearsed on it (build the matching template)";
    // A template whose own block is already filled is refused.
    if (IsPacked(PackageView(std::span<const uint8_t>(sim.data() + to.offset, to.size()), to.slotSize)))
        return "the sim template '" + simPath + "' is itself packed; give an unpacked kestrel-sim with --sim";
    // Because both blocks have the same size, the package's block exactly overwrites the
    // template's block at the offset where LocateBlocks found it.
    std::copy(pkgFile.begin() + static_cast<std::ptrdiff_t>(from.offset), pkgFile.begin() + static_cast<std::ptrdiff_t>(from.offset + from.size()),
              sim.begin() + static_cast<std::ptrdiff_t>(to.offset));
    // mkdtemp replaces the trailing XXXXXX in place, which is why tmpl's own buffer is passed.
    std::string tmpl = WorkRoot(fleet, sim.size()) + "/kestrel-rehearse-XXXXXX";
    // The message names only the folder part, cutting off "/kestrel-rehearse-XXXXXX".
    if (!mkdtemp(tmpl.data())) return "cannot make a temporary folder in '" + tmpl.substr(0, tmpl.rfind('/')) + "'";
    out.work = tmpl;
    out.exe = out.work / "rehearsal-sim";
    out.from = from;
    out.block.assign(pkgFile.begin() + static_cast<std::ptrdiff_t>(from.offset),
                     pkgFile.begin() + static_cast<std::ptrdiff_t>(from.offset + from.size()));
    std::string why;
    const fs::path simTemplate(simPath);
    // Taking the template's permissions keeps the copy runnable as the template was. On failure
    // the fresh work folder is removed, so nothing is left behind.
    if (!WriteAtomically(out.exe, sim, &simTemplate, why)) {
        fs::remove_all(out.work, ec);
        return why;
    }
    return "";
}

// Starts the program with its arguments and these variables set over the inherited environment;
// output, when given, takes its standard output and error, and its input is then /dev/null.
pid_t Spawn(const fs::path& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& vars,
            const fs::path* output) {
    // argv[0] is the program's own path; the given arguments follow, and the list ends with a null
    // pointer.
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    // Inherited entries whose name appears in vars are dropped, so each given variable appears
    // exactly once, with its given value. An entry without '=' is taken whole as its name.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (!vars.count(name)) env.push_back(entry);
    }
    for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Kept in a local so the path's c_str stays valid until posix_spawn has run.
    const std::string out = output ? output->string() : std::string();
    if (output) {
        // The child reads an empty input.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Standard error is duplicated from the already opened standard output, so both streams go
        // into the one file.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = 0;
    // posix_spawn uses the path as given, with no PATH search, and returns an error number rather
    // than setting errno. Any failure maps to -1.
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The exit code of a finished child: 128 + signal when it was killed.
int ExitCode(int status) {
    // A child killed by a signal gives 128 + its number, e.g. SIGKILL (9) gives 137. A status that
    // is neither exited nor signalled gives 128.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int WaitFor(pid_t pid) {
    int status = 0;
    // Waits through interruptions by signals; any other failure gives -1, which the callers treat
    // as a run that could not be made.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return ExitCode(status);
}

// ---------------------------------------------------------------- the fleet's table

const char* Meaning(int code) {
    // 255 labels a run that did not start. Codes 129 to 159 match ExitCode's 128 + signal form;
    // 128 itself, and -1 for a row that never finished, fall to "unknown code".
    switch (code) {
        case 0: return "success";
        case 1: return "failure";
        case 2: return "no drive found";
        case 3: return "no eligible drive";
        case 4: return "no firmware fits";
        case 7: return "NVMe needs Intel RST here";
        case 8: return "bad target address";
        case 11: return "not updated (declined, closed or boot-time)";
        case 255: return "not started";
        default: return code > 128 && code < 160 ? "killed by a signal" : "unknown code";
    }
}

// file is the machine file, state its own state folder, and text the file's content, kept only
// until the run is finished. code stays -1 until then, and expected is decided after all rows end.
struct Row {
    fs::path file, state;
    std::string name, text, error;
    MachinePreview before, after;
    int code = -1;
    bool expected = false;
};

// A scan error is shown first, then a scan that ended with an exception, which is marked by a
// negative count.
std::string DrivesText(const Row& r) {
    if (!r.before.error.empty()) return "(" + r.before.error + ")";
    if (r.before.count < 0) return "(the scan ended with an exception)";
    if (r.before.drives.empty()) return "none";
    // Alike drives side by side are counted, not repeated.
    std::string s;
    // Only neighbouring equal model-and-revision pairs are merged. For example, A 1, A 1, B 2, A 1
    // gives "2 x A 1; B 2; A 1".
    for (size_t i = 0; i < r.before.drives.size();) {
        const std::string what = r.before.drives[i].model + " " + r.before.drives[i].revision;
        size_t n = 1;
        while (i + n < r.before.drives.size() && r.before.drives[i + n].model + " " + r.before.drives[i + n].revision == what) ++n;
        s += (s.empty() ? "" : "; ") + (n > 1 ? std::to_string(n) + " x " : std::string()) + what;
        i += n;
    }
    return s;
}

// The drive as the scan after the run found it: by serial, else at the same place in the table.
const DrivePreview* AfterOf(const Row& r, size_t index) {
    // A non-empty serial is matched anywhere in the after scan. Otherwise the drive at the same
    // index counts only when its model is the same, and nullptr means no match.
    const DrivePreview& d = r.before.drives[index];
    for (const DrivePreview& a : r.after.drives)
        if (!d.serial.empty() && a.serial == d.serial) return &a;
    return index < r.after.drives.size() && r.after.drives[index].model == d.model ? &r.after.drives[index] : nullptr;
}

// Lists only the drives the before scan marked as updated, each as "model revision -> target, now
// revision-after", with "not found" when AfterOf finds no match.
std::string UpdateText(const Row& r) {
    std::string s;
    for (size_t i = 0; i < r.before.drives.size(); ++i) {
        const DrivePreview& d = r.before.drives[i];
        if (!d.updates) continue;
        const DrivePreview* a = AfterOf(r, i);
        s += (s.empty() ? "" : "; ") + d.model + " " + d.revision + " -> " + d.target + ", now " + (a ? a->revision : std::string("not found"));
    }
    return s.empty() ? "-" : s;
}

nlohmann::ordered_json RowJson(const Row& r) {
    nlohmann::ordered_json j;
    j["machine"] = r.name;
    j["exit_code"] = r.code;
    j["meaning"] = Meaning(r.code);
    j["expected"] = r.expected;
    // A spawn error of this tool takes precedence over the preview's scan error; the key appears
    // only when one of them is set.
    if (!r.error.empty() || !r.before.error.empty()) j["error"] = r.error.empty() ? r.before.error : r.error;
    j["scan_type"] = r.before.scanType;
    j["drives"] = nlohmann::ordered_json::array();
    for (size_t i = 0; i < r.before.drives.size(); ++i) {
        const DrivePreview& d = r.before.drives[i];
        const DrivePreview* a = AfterOf(r, i);
        nlohmann::ordered_json dj = {{"model", d.model}, {"revision", d.revision}, {"serial", d.serial}, {"route", d.route}, {"eligible", d.eligible},
                                       {"updates", d.updates}};
        // Ineligible drives get a null target instead of whatever the preview holds.
        dj["target"] = d.eligible ? nlohmann::ordered_json(d.target) : nlohmann::ordered_json(nullptr);
        dj["revision_after"] = a ? nlohmann::ordered_json(a->revision) : nlohmann::ordered_json(nullptr);
        j["drives"].push_back(dj);
    }
    return j;
}

// Shortens a string to width characters: width - 3 characters followed by "...". For example,
// width 64 keeps 61 characters.
std::string Cut(const std::string& s, size_t width) { return s.size() <= width ? s : s.substr(0, width - 3) + "..."; }

#endif  // !_WIN32

}  // namespace

int RehearseMachine(const std::string& packagePath, const std::string& machine, std::string stateDir, std::string simPath,
                    const std::vector<std::string>& args) {
#ifdef _WIN32
    (void)packagePath, (void)machine, (void)stateDir, (void)simPath, (void)args;
    return Refuse("rehearse runs the simulated machine, which is built for Linux (build/linux/kestrel-pack)");
#else
    Prepared prep;
    if (const std::string why = Prepare(packagePath, simPath, prep); !why.empty()) return Refuse(why);
    std::error_code ec;
    // When no state folder is given, the state lives inside the work folder.
    const bool ownState = stateDir.empty();
    if (ownState) stateDir = (prep.work / "state").string();
    fs::create_directories(stateDir, ec);
    if (!fs::is_directory(stateDir)) {
        fs::remove_all(prep.work, ec);
        return Refuse("cannot use the state folder '" + stateDir + "'");
    }
    // Flushed before the spawn, because the child shares this process's standard error and its
    // output must come after this line.
    std::fprintf(stderr, "kestrel-pack: rehearsing '%s' (block at 0x%zX, program slots of %zu bytes) on '%s', state in '%s'\n",
                 packagePath.c_str(), prep.from.offset, prep.from.slotSize, machine.c_str(), stateDir.c_str());
    std::fflush(stderr);
    const pid_t pid = Spawn(prep.exe, args,
                            {{"KESTREL_SIM_MACHINE", fs::absolute(machine).string()}, {"KESTREL_SIM_STATE", fs::absolute(stateDir).string()}},
                            nullptr);
    // A failed spawn or wait gives -1, which the next line turns into a refusal.
    const int code = pid > 0 ? WaitFor(pid) : -1;
    if (code < 0) {
        fs::remove_all(prep.work, ec);
        return Refuse("cannot run the rehearsal");
    }
    // The copy goes; the state stays for a look at the log, the registry and the drives.
    if (ownState)
        fs::remove(prep.exe, ec);
    else
        fs::remove_all(prep.work, ec);
    std::fprintf(stderr, "kestrel-pack: the rehearsal ended with exit code %d (state in '%s')\n", code, stateDir.c_str());
    return code;
#endif
}

int RehearseFleet(const FleetOptions& o) {
#ifdef _WIN32
    (void)o;
    return Refuse("rehearse runs the simulated machine, which is built for Linux (build/linux/kestrel-pack)");
#else
    std::error_code ec;
    if (!fs::is_directory(o.machines, ec)) return Refuse("'" + o.machines + "' is not a folder of machine files");
    std::vector<fs::path> files;
    // Only regular files ending in .json count; an iteration error just ends the listing.
    for (const fs::directory_entry& e : fs::directory_iterator(o.machines, ec))
        if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
    // Sorted by path, so the row order does not depend on the directory's own order.
    std::sort(files.begin(), files.end());
    if (files.empty()) return Refuse("no machine files (*.json) in '" + o.machines + "'");
    Prepared prep;
    // Passing true lets the work folder go on /dev/shm when there is room.
    if (const std::string why = Prepare(o.package, o.simPath, prep, true); !why.empty()) return Refuse(why);
    const bool keepStates = !o.stateDir.empty();
    // Unkept states lie in the work folder and are removed with it at the end.
    const fs::path states = keepStates ? fs::path(o.stateDir) : prep.work / "states";
    fs::create_directories(states, ec);
    if (!fs::is_directory(states)) {
        fs::remove_all(prep.work, ec);
        return Refuse("cannot use the state folder '" + states.string() + "'");
    }
    // hardware_concurrency may return 0, hence the floor of 1.
    const size_t jobs = o.jobs > 0 ? static_cast<size_t>(o.jobs) : std::max(1u, std::thread::hardware_concurrency());
    std::fprintf(stderr, "kestrel-pack: rehearsing '%s' on %zu machine(s) of '%s', %zu at a time\n", o.package.c_str(), files.size(),
                 o.machines.c_str(), jobs);
    const auto started = std::chrono::steady_clock::now();

    // rows matches files index for index. running maps each live child's pid to its row, and its
    // size caps the number of runs at jobs.
    std::vector<Row> rows(files.size());
    std::map<pid_t, size_t> running;
    size_t next = 0;
    // Reads the machine file, takes the preview before the run, and recreates an empty state
    // folder named after the file's stem, wiping what an earlier rehearsal left there. It then
    // spawns with the output going to rehearsal.out in that folder. A failed spawn sets error and
    // leaves code at -1, and the row never enters running.
    auto launch = [&](size_t i) {
        Row& r = rows[i];
        r.file = files[i];
        r.name = files[i].filename().string();
        std::ifstream in(r.file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        r.text = text.str();
        // While the children run, the program's own scan tells what the package makes of the machine.
        r.before = PreviewMachine(r.text, prep.block, prep.from.slotSize, o.args, std::nullopt);
        r.state = states / files[i].stem();
        fs::remove_all(r.state, ec);
        fs::create_directories(r.state, ec);
        const fs::path out = r.state / "rehearsal.out";
        const pid_t pid = Spawn(prep.exe, o.args,
                                {{"KESTREL_SIM_MACHINE", fs::absolute(r.file).string()},
                                 {"KESTREL_SIM_STATE", fs::absolute(r.state).string()},
                                 {"KESTREL_SIM_SHOW", "0"}},
                                &out);
        if (pid > 0) running[pid] = i;
        else r.error = "cannot run the rehearsal";
    };
    // Records the exit code and takes the scan after the run. Because scratch is named by row
    // index, parallel finishes never share a folder.
    auto finish = [&](size_t i, int code) {
        Row& r = rows[i];
        r.code = code;
        // The drives as the program finds them after the run: its state's drives, in a scratch
        // folder so nothing is added to the run's own state. A run that changed no drive left none.
        if (fs::exists(r.state / "drives.json")) {
            const fs::path scratch = prep.work / ("after-" + std::to_string(i));
            fs::create_directories(scratch, ec);
            fs::copy_file(r.state / "drives.json", scratch / "drives.json", ec);
            r.after = PreviewMachine(r.text, prep.block, prep.from.slotSize, o.args, scratch);
            fs::remove_all(scratch, ec);
        } else {
            r.after = r.before;
        }
        // Each unkept state is removed as its run finishes, so at most jobs states exist at once.
        if (!keepStates) fs::remove_all(r.state, ec);
        // Each machine's file text is freed as soon as its row is finished.
        r.text.clear();
    };
    // Tops up to jobs children, then reaps one at a time until every row has launched and no child
    // runs.
    while (next < rows.size() || !running.empty()) {
        while (running.size() < jobs && next < rows.size()) launch(next++);
        // Reached when every launch failed; next has advanced, so the loop still ends.
        if (running.empty()) continue;
        int status = 0;
        // Reaps any child; a pid not launched by this loop is skipped.
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            // Any other wait failure ends the loop, and rows still running keep code -1.
            break;
        }
        const auto it = running.find(pid);
        if (it == running.end()) continue;
        const size_t i = it->second;
        running.erase(it);
        finish(i, ExitCode(status));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::map<int, size_t> byCode;
    size_t unexpected = 0;
    for (Row& r : rows) {
        // A row is expected only when it had no spawn error and its code is listed. A row that
        // never finished, code -1, always counts as unexpected.
        r.expected = r.error.empty() && std::find(o.expect.begin(), o.expect.end(), r.code) != o.expect.end();
        unexpected += r.expected ? 0 : 1;
        // byCode is an ordered map, so the totals are listed by ascending code.
        ++byCode[r.code];
    }
    std::string expectText;
    for (int c : o.expect) expectText += (expectText.empty() ? "" : ",") + std::to_string(c);
    if (o.json) {
        nlohmann::ordered_json j;
        j["package"] = o.package;
        j["machines_folder"] = o.machines;
        j["arguments"] = o.args;
        j["expect"] = o.expect;
        j["machines"] = nlohmann::ordered_json::array();
        for (const Row& r : rows) j["machines"].push_back(RowJson(r));
        nlohmann::ordered_json codes = nlohmann::ordered_json::object();
        for (const auto& [code, n] : byCode) codes[std::to_string(code)] = n;
        j["total"] = {{"machines", rows.size()}, {"by_exit_code", codes}, {"unexpected", unexpected}, {"seconds", seconds}};
        std::printf("%s\n", j.dump(2).c_str());
    } else {
        // The minimum widths are the header lengths: "MACHINE" has 7 characters, "EXIT" 4 and
        // "DRIVES FOUND" 12.
        size_t nameW = 7, exitW = 4, drivesW = 12;
        std::vector<std::array<std::string, 4>> cells;
        for (const Row& r : rows) {
            std::string exit = r.error.empty() ? std::to_string(r.code) + " " + Meaning(r.code) : r.error;
            cells.push_back({r.name, exit, Cut(DrivesText(r), 64), UpdateText(r)});
            nameW = std::max(nameW, r.name.size());
            exitW = std::max(exitW, cells.back()[1].size());
            drivesW = std::max(drivesW, cells.back()[2].size());
        }
        std::printf("  %-*s  %-*s  %-*s  %s\n", static_cast<int>(nameW), "MACHINE", static_cast<int>(exitW), "EXIT", static_cast<int>(drivesW),
                    "DRIVES FOUND", "UPDATE (FROM -> TO, NOW)");
        for (size_t i = 0; i < rows.size(); ++i)
            std::printf("%c %-*s  %-*s  %-*s  %s\n", rows[i].expected ? ' ' : '!', static_cast<int>(nameW), cells[i][0].c_str(),
                        static_cast<int>(exitW), cells[i][1].c_str(), static_cast<int>(drivesW), cells[i][2].c_str(), cells[i][3].c_str());
        std::string total;
        for (const auto& [code, n] : byCode) total += (total.empty() ? "" : ", ") + std::to_string(n) + " x exit " + std::to_string(code) + " (" + Meaning(code) + ")";
        std::printf("total: %zu machine(s): %s; %zu not as expected (expected: %s); %.1f s\n", rows.size(), total.c_str(), unexpected,
                    expectText.c_str(), seconds);
    }
    std::fflush(stdout);
    fs::remove_all(prep.work, ec);
    // The work folder goes only after the output is flushed; the exit is 0 only when every row
    // matched.
    return unexpected == 0 ? 0 : 1;
#endif
}

}  // namespace kestrel::pack
