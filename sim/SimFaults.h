#pragma once
// Faults of the simulated Windows given as data (the machine description's `windows.faults`): a
// call of a kind fails with a Windows error, every time or only its n-th matching call. A port asks
// before it acts; the kinds are few today and each port adds its own.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrel::sim {

class SimFaults {
public:
    // The call kinds a fault may name.
    static constexpr const char* kFileWrite = "file_write";        // create, replace, append, delete, make a folder
    static constexpr const char* kCreateThread = "create_thread";  // a new thread

    // Reads the list; throws std::runtime_error naming the entry when it is not valid.
    void Load(const nlohmann::json& list);
    // The Windows error the call fails with, or 0 when it goes through. path: the file the call
    // is about, as the file system sees it (after any redirection); a fault with a path matches that
    // file or anything under that folder, case-insensitively.
    uint32_t Check(const std::string& call, const std::string& path = std::string());

private:
    struct Fault {
        std::string call;
        std::string path;  // normalised and lower case; empty: every path
        uint32_t nth = 0;  // 0: every matching call
        uint32_t error = 0;
        uint32_t seen = 0;
    };
    // The GUI thread and the flash thread both write files.
    std::mutex mutex_;
    std::vector<Fault> faults_;
};

}  // namespace kestrel::sim
