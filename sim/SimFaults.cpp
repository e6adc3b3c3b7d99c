/*
 * Validates the JSON fault list into Fault entries, then answers each Check by counting the call
 * under its kind and handing back the first matching fault whose turn has come. Paths go through
 * PathKey both when loaded and when checked, so both sides compare in the same form. One mutex
 * guards the fault list with its per-fault seen counters, the per-kind counts and both logs. Load
 * must run before any Check for its faults to apply.
 */
#include "sim/SimFaults.h"

#include <array>
#include <cctype>
#include <stdexcept>

namespace kestrel::sim {
namespace {

// Backslashes, no doubled or trailing separator, lower case: how two paths are compared.
std::string PathKey(const std::string& path) {
    // Example: "C:/Data//X/" becomes "c:\data\x": slashes turn to backslashes, the doubled
    // separator is dropped, letters are lowered, and the trailing separator is trimmed.
    std::string out;
    for (char c : path) {
        if (c == '/') c = '\\';
        if (c == '\\' && !out.empty() && out.back() == '\\') continue;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    while (out.size() > 3 && out.back() == '\\') out.pop_back();
    return out;
}

[[noreturn]] void Bad(size_t i, const std::string& why) {
    throw std::runtime_error("machine description: windows.faults[" + std::to_string(i) + "]: " + why);
}

// This one list drives both the "call is one of" message and the zero counts in Recorded.
constexpr std::array<const char*, 5> kKinds = {SimFaults::kFileWrite, SimFaults::kCreateThread, SimFaults::kCreateFile,
                                               SimFaults::kDeviceIoControl, SimFaults::kRegistryWrite};

const char* ReplyName(SimFaults::Reply r) {
    return r == SimFaults::Reply::kShort ? "short" : r == SimFaults::Reply::kZeroed ? "zeroed" : "";
}

}  // namespace

void SimFaults::Load(const nlohmann::json& list) {
    if (!list.is_array()) throw std::runtime_error("machine description: windows.faults: must be a list");
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < list.size(); ++i) {
        const nlohmann::json& f = list[i];
        if (!f.is_object()) Bad(i, "must be an object");
        Fault x;
        x.call = f.value("call", "");
        bool known = false;
        std::string names;
        for (const char* k : kKinds) {
            // The loop keeps going after a match so that names lists every kind for the error
            // message.
            known = known || x.call == k;
            names += (names.empty() ? "" : ", ") + std::string(k);
        }
        if (!known) Bad(i, "call is one of " + names);
        if (f.contains("path")) {
            if (!f["path"].is_string()) Bad(i, "path must be a text");
            if (x.call == kCreateThread) Bad(i, "thread creation takes no path");
            x.path = PathKey(f["path"].get<std::string>());
        }
        const auto number = [&](const char* key) -> uint32_t {
            if (!f.contains(key)) return 0;
            // Absent keys give 0, which means every matching call for nth and no error for error.
            if (!f[key].is_number_integer() || f[key].get<int64_t>() < 0 || f[key].get<int64_t>() > 0xFFFFFFFFll)
                Bad(i, std::string(key) + " must be a whole number");
            return static_cast<uint32_t>(f[key].get<int64_t>());
        };
        if (f.contains("control_code")) {
            if (x.call != kDeviceIoControl) Bad(i, "only device_io_control takes a control_code");
            x.code = number("control_code");
        }
        x.nth = number("nth");
        x.error = number("error");
        if (f.contains("reply")) {
            if (x.call != kDeviceIoControl) Bad(i, "only device_io_control takes a reply");
            const std::string r = f["reply"].is_string() ? f["reply"].get<std::string>() : std::string();
            if (r == "short") x.reply = Reply::kShort;
            else if (r == "zeroed") x.reply = Reply::kZeroed;
            else Bad(i, "reply is short or zeroed");
            // An entry needs exactly one of error or reply; a reply is only allowed for
            // device_io_control.
            if (x.error != 0) Bad(i, "a fault either fails (error) or answers (reply), not both");
        } else if (x.error == 0) {
            Bad(i, "needs the Windows error the call fails with");
        }
        faults_.push_back(x);
    }
}

SimFaults::Hit SimFaults::Check(const std::string& kind, const Call& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before matching, so the counts include calls that met no fault.
    const uint32_t n = ++counts_[kind];
    Hit hit;
    if (!faults_.empty()) {
        const std::string key = PathKey(call.path);
        for (Fault& f : faults_) {
            if (f.call != kind) continue;
            const std::string folder = !f.path.empty() && f.path.back() == '\\' ? f.path : f.path + "\\";
            // The folder form ends in a backslash, so "c:\data" matches "c:\data\x" but not
            // "c:\database".
            if (!f.path.empty() && key != f.path && key.rfind(folder, 0) != 0) continue;
            // A fault with a code never matches a call that carries no code.
            if (f.code && (!call.code || *call.code != *f.code)) continue;
            ++f.seen;
            // With nth 3, the third call that passes the filters fails and later ones go through.
            // The first hitting fault in list order wins, and faults after it do not count this
            // call.
            if (f.nth == 0 || f.seen == f.nth) {
                hit = {f.error, f.reply};
                break;
            }
        }
    }
    const bool faulted = hit.error != 0 || hit.reply != Reply::kNone;
    // Faulted calls are logged even with recording off, so faulted_ is always complete.
    if (recording_ || faulted) {
        nlohmann::json e = {{"call", kind}, {"n", n}};
        if (!call.path.empty()) e["path"] = call.path;
        if (call.code) e["code"] = *call.code;
        if (!call.what.empty()) e["what"] = call.what;
        if (faulted) e["fault"] = hit.error != 0 ? "error " + std::to_string(hit.error) : std::string(ReplyName(hit.reply));
        if (recording_) calls_.push_back(e);
        if (faulted) faulted_.push_back(e);
    }
    return hit;
}

void SimFaults::SetRecording(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = on;
}

nlohmann::json SimFaults::Recorded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json counts = nlohmann::json::object();
    for (const char* k : kKinds) counts[k] = 0;
    // Kinds outside kKinds that were checked appear here as well.
    for (const auto& [k, n] : counts_) counts[k] = n;
    return {{"counts", counts}, {"calls", calls_}, {"faulted", faulted_}};
}

}  // namespace kestrel::sim
