#include "sim/SimFaults.h"

#include <cctype>
#include <stdexcept>

namespace kestrel::sim {
namespace {

// Backslashes, no doubled or trailing separator, lower case: how two paths are compared.
std::string PathKey(const std::string& path) {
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

}  // namespace

void SimFaults::Load(const nlohmann::json& list) {
    if (!list.is_array()) throw std::runtime_error("machine description: windows.faults: must be a list");
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < list.size(); ++i) {
        const nlohmann::json& f = list[i];
        if (!f.is_object()) Bad(i, "must be an object");
        Fault x;
        x.call = f.value("call", "");
        if (x.call != kFileWrite && x.call != kCreateThread)
            Bad(i, "call is one of " + std::string(kFileWrite) + ", " + kCreateThread);
        if (f.contains("path")) {
            if (!f["path"].is_string()) Bad(i, "path must be a text");
            if (x.call != kFileWrite) Bad(i, "only file calls take a path");
            x.path = PathKey(f["path"].get<std::string>());
        }
        const auto number = [&](const char* key) -> uint32_t {
            if (!f.contains(key)) return 0;
            if (!f[key].is_number_integer() || f[key].get<int64_t>() < 0 || f[key].get<int64_t>() > 0xFFFFFFFFll)
                Bad(i, std::string(key) + " must be a whole number");
            return static_cast<uint32_t>(f[key].get<int64_t>());
        };
        x.nth = number("nth");
        x.error = number("error");
        if (x.error == 0) Bad(i, "needs the Windows error the call fails with");
        faults_.push_back(x);
    }
}

uint32_t SimFaults::Check(const std::string& call, const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (faults_.empty()) return 0;
    const std::string key = PathKey(path);
    for (Fault& f : faults_) {
        if (f.call != call) continue;
        const std::string folder = !f.path.empty() && f.path.back() == '\\' ? f.path : f.path + "\\";
        if (!f.path.empty() && key != f.path && key.rfind(folder, 0) != 0) continue;
        ++f.seen;
        if (f.nth == 0 || f.seen == f.nth) return f.error;
    }
    return 0;
}

}  // namespace kestrel::sim
