/*
 * Answers the version, privilege, process, thread, error-text and power calls of the simulated
 * Windows from a SimSystemConfig, recording what it was asked so tests can check it. Version calls
 * read cfg_.reported, while RtlGetVersion reads cfg_.rtl. A started program takes its behaviour
 * from the first matching cfg_.programs entry and its timing from the attached SimClock, and
 * StartThread consults the attached SimFaults. Calls listed in cfg_.throwIn raise an exception
 * instead of answering. Failures set lastError_ for GetLastError.
 */
#include "sim/SimSystem.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "sim/SimClock.h"
#include "sim/SimFaults.h"
#include "sim/SimFiles.h"

namespace kestrel::sim {
namespace {

constexpr uint32_t ERROR_FILE_NOT_FOUND_CODE = 2;
constexpr uint32_t ERROR_INVALID_HANDLE_CODE = 6;
constexpr uint32_t ERROR_INVALID_PARAMETER_CODE = 87;
constexpr uint32_t ERROR_OLD_WIN_VERSION_CODE = 1150;
constexpr uint32_t ERROR_BAD_ARGUMENTS_CODE = 160;

// Gives the position of a single set bit; a value with zero or several bits set gives -1.
int BitIndex(uint32_t bit) {
    for (int i = 0; i < 32; ++i)
        if (bit == (1u << i)) return i;
    return -1;
}

// A condition outside the seven cases compares false; this includes 0, which is what a field gets
// when no condition was set for it.
bool Compare(uint64_t sys, uint64_t rec, uint8_t cond) {
    switch (cond) {
    case wire::kVerEqual: return sys == rec;
    case wire::kVerGreater: return sys > rec;
    case wire::kVerGreaterEqual: return sys >= rec;
    case wire::kVerLess: return sys < rec;
    case wire::kVerLessEqual: return sys <= rec;
    case wire::kVerAnd: return (sys & rec) == rec;
    case wire::kVerOr: return (sys & rec) != 0;
    default: return false;
    }
}

}  // namespace

// A call named in cfg_.throwIn throws std::runtime_error with the call's name in the message.
void SimSystem::MaybeThrow(const char* call) const {
    if (std::find(cfg_.throwIn.begin(), cfg_.throwIn.end(), call) != cfg_.throwIn.end())
        throw std::runtime_error(std::string("Access violation in ") + call);
}

bool SimSystem::GetVersionExA(wire::OSVERSIONINFOEXA& rec) {
    MaybeThrow("GetVersionExA");
    const uint32_t size = rec.dwOSVersionInfoSize;
    // Only the two known structure sizes are accepted. The Ex-only fields are written only when
    // the larger size is given.
    if (cfg_.getVersionFails || (size != wire::kOsVersionInfoSize && size != wire::kOsVersionInfoExSize)) {
        lastError_ = ERROR_INVALID_PARAMETER_CODE;
        return false;
    }
    const SimVersion& v = cfg_.reported;
    rec.dwMajorVersion = v.major;
    rec.dwMinorVersion = v.minor;
    rec.dwBuildNumber = v.build;
    rec.dwPlatformId = v.platform;
    std::memset(rec.szCSDVersion, 0, sizeof rec.szCSDVersion);
    // The whole field is zeroed first, and the service pack text is cut to leave at least one zero
    // byte at the end.
    std::memcpy(rec.szCSDVersion, v.csd.data(), std::min(v.csd.size(), sizeof rec.szCSDVersion - 1));
    if (size == wire::kOsVersionInfoExSize) {
        rec.wServicePackMajor = v.spMajor;
        rec.wServicePackMinor = v.spMinor;
        rec.wSuiteMask = v.suite;
        rec.wProductType = v.productType;
        rec.wReserved = 0;
    }
    return true;
}

uint64_t SimSystem::VerSetConditionMask(uint64_t mask, uint32_t typeBit, uint8_t condition) {
    const int i = BitIndex(typeBit);
    // Only bits 0 to 7 have a 3-bit slot; any other typeBit returns mask unchanged. Example:
    // typeBit 1u<<1 with condition 3 ORs in 3<<3 = 0x18. Because the value is ORed in, a second
    // call for the same bit merges with the earlier condition instead of replacing it.
    if (i < 0 || i > 7) return mask;
    return mask | (static_cast<uint64_t>(condition & 7) << (3 * i));
}

bool SimSystem::VerifyVersionInfoA(const wire::OSVERSIONINFOEXA& rec, uint32_t typeMask, uint64_t conditionMask) {
    // The call is counted before the throw check, so a call that throws still counts.
    ++verifyCalls_;
    MaybeThrow("VerifyVersionInfoA");
    // Requires the Ex structure size and at least one type bit.
    if (cfg_.verifyVersionFails || typeMask == 0 || rec.dwOSVersionInfoSize != wire::kOsVersionInfoExSize) {
        lastError_ = ERROR_INVALID_PARAMETER_CODE;
        return false;
    }
    const SimVersion& v = cfg_.reported;
    struct F {
        uint32_t bit;
        uint64_t sys, rec;
    } fields[] = {
        {wire::kVerMinorVersion, v.minor, rec.dwMinorVersion},
        {wire::kVerMajorVersion, v.major, rec.dwMajorVersion},
        {wire::kVerBuildNumber, v.build, rec.dwBuildNumber},
        {wire::kVerPlatformId, v.platform, rec.dwPlatformId},
        {wire::kVerServicePackMinor, v.spMinor, rec.wServicePackMinor},
        {wire::kVerServicePackMajor, v.spMajor, rec.wServicePackMajor},
        {wire::kVerSuiteName, v.suite, rec.wSuiteMask},
        {wire::kVerProductType, v.productType, rec.wProductType},
    };
    // Fields are checked in this table's order, and the first failure decides the error. So a
    // failing minor version reports ERROR_OLD_WIN_VERSION even if the suite condition is also
    // invalid.
    for (const F& f : fields) {
        if (!(typeMask & f.bit)) continue;
        // Each field's condition comes from the 3-bit slot that VerSetConditionMask filled for its
        // bit.
        const uint8_t cond = static_cast<uint8_t>((conditionMask >> (3 * BitIndex(f.bit))) & 7);
        // As Windows does: the suite mask takes only VER_AND and VER_OR, the other fields only the
        // ordering conditions.
        const bool suite = f.bit == wire::kVerSuiteName;
        if (suite != (cond == wire::kVerAnd || cond == wire::kVerOr)) {
            lastError_ = ERROR_BAD_ARGUMENTS_CODE;
            return false;
        }
        if (!Compare(f.sys, f.rec, cond)) {
            lastError_ = ERROR_OLD_WIN_VERSION_CODE;
            return false;
        }
    }
    return true;
}

std::optional<int32_t> SimSystem::RtlGetVersion(wire::RTL_OSVERSIONINFOEXW& rec) {
    if (!cfg_.rtl) return std::nullopt;
    // Without cfg_.rtl the export counts as absent (nullopt). rtlFails, or a size other than the
    // two accepted ones, returns the status shown. Only major, minor, build and platform are
    // filled.
    if (cfg_.rtlFails || (rec.dwOSVersionInfoSize != 276 && rec.dwOSVersionInfoSize != 284)) return static_cast<int32_t>(0xC000000D);
    rec.dwMajorVersion = cfg_.rtl->major;
    rec.dwMinorVersion = cfg_.rtl->minor;
    rec.dwBuildNumber = cfg_.rtl->build;
    rec.dwPlatformId = cfg_.rtl->platform;
    return 0;
}

// Only the R2 index answers from the config; every other index yields 0.
int32_t SimSystem::GetSystemMetrics(int32_t index) { return index == SM_SERVERR2_INDEX ? cfg_.serverR2 : 0; }

bool SimSystem::EnableShutdownPrivilege(uint32_t& lastErrorAfterAdjust) {
    // When this fails, lastErrorAfterAdjust is left untouched.
    if (!cfg_.shutdownPrivilege) return false;
    lastErrorAfterAdjust = cfg_.privilegeLastError;
    return true;
}

bool SimSystem::ExitWindowsEx(uint32_t flags, uint32_t /*reason*/) {
    // Recorded even when the request is refused; nothing is ever shut down.
    exits_.push_back(flags);
    return cfg_.exitWindowsAccepted;
}

ProcessHandle SimSystem::StartHiddenProcess(const std::string& application, const std::string& commandLine) {
    // Recorded before any check, so refused starts are listed too.
    processStarts_.push_back({application, commandLine});
    const auto lower = [](std::string t) {
        std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return t;
    };
    StartedProgram program;
    // Takes the first entry whose commandHas occurs in the command line, ignoring ASCII case; an
    // empty commandHas matches any line. Without a match, program keeps its defaults: it ends at
    // once with exit code 0.
    for (const StartedProgram& p : cfg_.programs)
        if (lower(commandLine).find(lower(p.commandHas)) != std::string::npos) {
            program = p;
            break;
        }
    // Windows takes a name without a folder from the current folder (and searches no further); a
    // full path names the program (the sim's Windows has its own programs, which it never runs).
    const bool full = application.size() > 2 && application[1] == ':' && (application[2] == '\\' || application[2] == '/');
    // A path counts as full only when a drive letter and colon are followed by a slash or
    // backslash, as in "C:\tool.exe". "tool.exe" or "C:tool.exe" is looked up in the current
    // folder, which fails when no files are attached.
    if (program.refused || (!full && (files_ == nullptr || !files_->FileExists(files_->GetCurrentDirectory() + "\\" + application)))) {
        lastError_ = ERROR_FILE_NOT_FOUND_CODE;
        return 0;
    }
    for (const auto& [from, to] : program.copies) files_->CopyAsNativeProgram(from, to);
    const int64_t now = clock_ != nullptr ? clock_->NowNs() : 0;
    const ProcessHandle h = nextProcess_++;
    // Example: runsMs 250 started at 1,000,000 ns ends at 251,000,000 ns, while neverEnds stores
    // -1. Without a clock the start time is taken as 0.
    processes_[h] = Process{program.neverEnds ? -1 : now + program.runsMs * 1'000'000, program.exitCode};
    return h;
}

bool SimSystem::WaitForProcess(ProcessHandle process, uint32_t timeoutMs, uint32_t& exitCode) {
    const auto it = processes_.find(process);
    if (it == processes_.end()) {
        lastError_ = ERROR_INVALID_HANDLE_CODE;
        return false;
    }
    // Without a clock no time can pass, so the wait fails without setting an error.
    if (clock_ == nullptr) return false;
    const int64_t end = it->second.endNs;
    const int64_t until = clock_->NowNs() + static_cast<int64_t>(timeoutMs) * 1'000'000;
    if (end >= 0 && end <= clock_->NowNs()) {
        exitCode = it->second.exitCode;
        return true;
    }
    // Sleeps no further than the timeout. With the end at 251 ms and the clock at 100 ms, a 50 ms
    // wait sleeps to 150 ms and returns false; a 200 ms wait sleeps to 251 ms and returns the exit
    // code.
    clock_->SleepUntilNs(end >= 0 ? std::min(end, until) : until);
    if (end < 0 || end > clock_->NowNs()) return false;
    exitCode = it->second.exitCode;
    return true;
}

// An unknown handle is ignored.
void SimSystem::CloseProcess(ProcessHandle process) { processes_.erase(process); }

std::optional<std::thread> SimSystem::StartThread(std::function<void()> body) {
    if (faults_ != nullptr) {
        // A configured thread-creation fault fails before any thread exists; otherwise the base
        // implementation starts the thread.
        if (const uint32_t error = faults_->Check(SimFaults::kCreateThread); error != 0) {
            lastError_ = error;
            return std::nullopt;
        }
    }
    return ISystem::StartThread(std::move(body));
}

std::string SimSystem::ErrorMessageText(uint32_t code) {
    // Texts in the config take precedence over the built-in table; a code found in neither reads
    // "Unknown error.".
    const auto it = cfg_.errorTexts.find(code);
    if (it != cfg_.errorTexts.end()) return it->second;
    static const std::map<uint32_t, std::string> common = {
        {0, "The operation completed successfully."},
        {1, "Incorrect function."},
        {2, "The system cannot find the file specified."},
        {5, "Access is denied."},
        {6, "The handle is invalid."},
        {21, "The device is not ready."},
        {31, "A device attached to the system is not functioning."},
        {50, "The request is not supported."},
        {87, "The parameter is incorrect."},
        {121, "The semaphore timeout period has expired."},
        {1117, "The request could not be performed because of an I/O device error."},
        {1167, "The device is not connected."},
    };
    const auto c = common.find(code);
    return c != common.end() ? c->second : "Unknown error.";
}

uint32_t SimSystem::SetThreadExecutionState(uint32_t flags) {
    MaybeThrow("SetThreadExecutionState");
    executionCalls_.push_back(flags);
    const uint32_t previous = executionState_;
    // Only calls carrying ES_CONTINUOUS replace the kept state. The return value is always the
    // state from before the call.
    if (flags & ES_CONTINUOUS_FLAG) executionState_ = flags;
    return previous;
}

}  // namespace kestrel::sim
