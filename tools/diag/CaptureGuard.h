#pragma once
// The storage port a capture talks through: every DeviceIoControl is checked against a fixed list of
// read requests, the ones the program's own discovery and scan send, each named with the data that
// decides what it does. Anything else (a download, an activation, a write buffer, an erase, the
// erase's arming payload on the DEF read's own opcodes) is refused here and never reaches a driver.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Storage.h"

namespace kestrel::diag {

struct GuardVerdict {
    bool allowed = false;
    std::string what;  // e.g. "ATA ECh IDENTIFY DEVICE", "CSMI STP FFh/FCh with another payload"
};

// The verdict on one request as the program lays it out (the wire structures of this build's width).
GuardVerdict CheckReadRequest(uint32_t code, const void* in, uint32_t inSize);

// The names of the requests a capture may send, for the report and the documentation.
const std::vector<std::string>& AllowedRequests();

class CaptureGuard : public IStorage {
public:
    explicit CaptureGuard(IStorage& inner) : inner_(inner) {}
    DevHandle CreateFileA(const std::string& path, uint32_t access, uint32_t shareMode, uint32_t disposition, uint32_t flags) override;
    // A request off the list fails with ERROR_ACCESS_DENIED and is recorded.
    bool DeviceIoControl(DevHandle h, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                         uint32_t& bytesReturned) override;
    bool CloseHandle(DevHandle h) override { return inner_.CloseHandle(h); }
    uint32_t GetLastError() override { return refusedLast_ ? kAccessDenied : inner_.GetLastError(); }

    const std::vector<std::string>& Refused() const { return refused_; }

private:
    static constexpr uint32_t kAccessDenied = 5;
    IStorage& inner_;
    bool refusedLast_ = false;
    std::vector<std::string> refused_;
};

}  // namespace kestrel::diag
