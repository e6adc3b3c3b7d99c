#pragma once
// Faults of the simulated Windows given as data (the machine description's `windows.faults`): a
// call of a kind fails with a Windows error, every time or only its n-th matching call; a
// DeviceIoControl may instead answer success with a short or a zeroed reply. A port asks before it
// acts. Every call asked about is counted by kind and, when recording is on, listed in order, so a
// first run tells how many calls (fault points) a run makes.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrel::sim {

class SimFaults {
public:
    // The call kinds a fault may name.
    static constexpr const char* kFileWrite = "file_write";                // create, replace, append, delete, make a folder
    static constexpr const char* kCreateThread = "create_thread";          // a new thread
    static constexpr const char* kCreateFile = "create_file";              // CreateFileA of a device (disk, port, volume)
    static constexpr const char* kDeviceIoControl = "device_io_control";  // DeviceIoControl on an open device
    static constexpr const char* kRegistryWrite = "registry_write";        // create or open a key for writing, set or delete a value

    // How a DeviceIoControl that goes through answers anyway.
    enum class Reply : uint8_t {
        kNone,
        kShort,   // success, but only the first half of the bytes the driver returned (the rest as the caller left it)
        kZeroed,  // success with the byte count the driver gave, every byte of the reply zero
    };
    // What the call does: fail with `error`, or (error 0) go through and answer as `reply` says.
    struct Hit {
        uint32_t error = 0;
        Reply reply = Reply::kNone;
    };
    // The call as the port sees it: the file, device or key path, the control code of a
    // DeviceIoControl, and a few words on what it does (a request's name, a value's name).
    struct Call {
        std::string path;
        std::optional<uint32_t> code;
        std::string what;
    };

    // Reads the list; throws std::runtime_error naming the entry when it is not valid.
    void Load(const nlohmann::json& list);
    // What a call of this kind does. A fault with a path matches that path (compared as paths,
    // case-insensitively) or anything under it; one with a control code only DeviceIoControl calls
    // of that code.
    Hit Check(const std::string& kind, const Call& call);
    // The Windows error the call fails with, or 0 when it goes through (the kinds without replies).
    uint32_t Check(const std::string& kind, const std::string& path = std::string()) { return Check(kind, Call{path, {}, {}}).error; }

    // Keep every call in order (kind, its number among the calls of its kind, what it was about and
    // the fault it met), for Recorded().
    void SetRecording(bool on);
    // {"counts": {kind: calls}, "calls": [{"call", "n", "path", "code", "what", "fault"}], "faulted": [...]}
    nlohmann::json Recorded() const;

private:
    struct Fault {
        std::string call;
        std::string path;  // normalised and lower case; empty: every path
        std::optional<uint32_t> code;
        uint32_t nth = 0;  // 0: every matching call
        uint32_t error = 0;
        Reply reply = Reply::kNone;
        uint32_t seen = 0;
    };
    // The GUI thread and the flash thread both write files.
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    std::map<std::string, uint32_t> counts_;
    bool recording_ = false;
    nlohmann::json calls_ = nlohmann::json::array();
    nlohmann::json faulted_ = nlohmann::json::array();
};

}  // namespace kestrel::sim
