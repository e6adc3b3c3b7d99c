/*
 * Routes device opens and DeviceIoControl calls to attached SimStorageDevice objects by path,
 * ignoring case. CreateFileA hands out increasing handles, each mapped to its device and to the
 * path as asked. DeviceIoControl names and records every request, then applies the shared
 * SimFaults before and after asking the device. CloseHandle drops a handle from both maps, and
 * failures leave their code in lastError_ for GetLastError.
 */
#include "sim/SimStorage.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kestrel::sim {
namespace {
constexpr uint32_t ERROR_FILE_NOT_FOUND_CODE = 2;
constexpr uint32_t ERROR_INVALID_HANDLE_CODE = 6;
}  // namespace

// Lowers each byte with std::tolower, so paths that differ only in ASCII case reach the same
// device.
std::string SimStorage::Key(const std::string& path) {
    std::string k = path;
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return k;
}

// Attaching to a path already in use replaces the earlier device; handles opened before keep their
// own shared pointer to the old one.
void SimStorage::Attach(const std::string& path, std::shared_ptr<SimStorageDevice> device) { devices_[Key(path)] = std::move(device); }

std::shared_ptr<SimStorageDevice> SimStorage::Find(const std::string& path) const {
    const auto it = devices_.find(Key(path));
    return it == devices_.end() ? nullptr : it->second;
}

// The checks run in a fixed order: an unknown path fails first, then a configured fault, then the
// device's own open error. Handles count up from 0x200 and are never reused.
DevHandle SimStorage::CreateFileA(const std::string& path, uint32_t, uint32_t, uint32_t, uint32_t) {
    const auto dev = Find(path);
    if (!dev) {
        lastError_ = ERROR_FILE_NOT_FOUND_CODE;
        return kInvalidDevHandle;
    }
    if (faults_ != nullptr) {
        if (const uint32_t e = faults_->Check(SimFaults::kCreateFile, SimFaults::Call{path, {}, {}}).error) {
            lastError_ = e;
            return kInvalidDevHandle;
        }
    }
    if (const uint32_t e = dev->OpenError()) {
        lastError_ = e;
        return kInvalidDevHandle;
    }
    const DevHandle h = next_++;
    handles_[h] = dev;
    paths_[h] = path;
    return h;
}

bool SimStorage::DeviceIoControl(DevHandle h, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                                 uint32_t& bytesReturned) {
    // The call is counted and recorded before the handle is checked, so calls on unknown handles
    // also appear, with path "(no handle)".
    bytesReturned = 0;
    ++ioctls_;
    SimRequest r = NameRequest(code, static_cast<const uint8_t*>(in), inSize);
    const auto p = paths_.find(h);
    r.path = p == paths_.end() ? std::string("(no handle)") : p->second;
    // A long run (a download is thousands of requests) keeps the first ones, which a test reads.
    constexpr size_t kMaxRecorded = 200000;
    if (requests_.size() < kMaxRecorded) requests_.push_back(r);
    const auto it = handles_.find(h);
    if (it == handles_.end()) {
        lastError_ = ERROR_INVALID_HANDLE_CODE;
        return false;
    }
    const SimFaults::Hit fault = faults_ != nullptr ? faults_->Check(SimFaults::kDeviceIoControl, SimFaults::Call{r.path, code, r.Name()})
                                                    : SimFaults::Hit{};
    if (fault.error != 0) {
        // The request never reaches the device.
        lastError_ = fault.error;
        return false;
    }
    uint8_t* const reply = static_cast<uint8_t*>(out);
    // What the caller's buffer held, for a short reply that leaves the rest as it was.
    std::vector<uint8_t> before;
    // The caller's buffer is saved before the device writes, so that the second half of its answer
    // can be put back afterwards.
    if (fault.reply == SimFaults::Reply::kShort && reply != nullptr) before.assign(reply, reply + outSize);
    const uint32_t e = it->second->Ioctl(code, static_cast<const uint8_t*>(in), inSize, reply, outSize, bytesReturned);
    // A device that reports more bytes than the buffer holds is clamped to outSize.
    if (bytesReturned > outSize) bytesReturned = outSize;
    if (e != 0) {
        lastError_ = e;
        return false;
    }
    if (reply != nullptr && fault.reply == SimFaults::Reply::kShort) {
        // Example: a 512-byte answer becomes 256 bytes, with bytes 256 to 511 restored to what the
        // caller had there.
        const uint32_t cut = bytesReturned / 2;
        std::memcpy(reply + cut, before.data() + cut, bytesReturned - cut);
        bytesReturned = cut;
    } else if (reply != nullptr && fault.reply == SimFaults::Reply::kZeroed) {
        // kZeroed keeps the reported length but clears every returned byte.
        std::memset(reply, 0, bytesReturned);
    }
    return true;
}

bool SimStorage::CloseHandle(DevHandle h) {
    // The path entry is removed even for an unknown handle; only handles_ decides the result.
    paths_.erase(h);
    if (handles_.erase(h) == 0) {
        lastError_ = ERROR_INVALID_HANDLE_CODE;
        return false;
    }
    return true;
}

}  // namespace kestrel::sim
