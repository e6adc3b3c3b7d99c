#pragma once
// A storage port whose driver answers come from bytes instead of from the simulated drives: the
// simulated machine still opens and closes devices (and its device tree answers as always), but
// every DeviceIoControl reply is the next chunk of a byte string. In record mode the sim answers
// and each answer is appended as a chunk, so a sim run becomes a seed of the same format.
//
// A chunk: flags (1 byte); the Windows error (2 bytes, little-endian) when flags bit 0 says the
// call fails; the byte count the call returns (4 bytes) when flags bit 1 is set, otherwise the
// count is the bytes written; the data length (2 bytes) and the data. Flags bit 2: the call raises
// an exception inside the driver, as a faulting driver does. The data is written over the start of
// the output buffer, never more than the buffer holds (as a driver writes), and the rest of the
// buffer keeps what the caller left there; the returned count may claim more, as a lying driver
// does. Once the bytes are used up every call fails with ERROR_INVALID_FUNCTION. The disk's own path
// queries (SCSI address, device number, device descriptor) are answered by Windows' class driver
// and never reach a drive: there a raise is a plain failure, as the simulated disks have it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Storage.h"
#include "sim/SimClock.h"

namespace kestrel::fuzz {

class ReplyStorage final : public IStorage {
public:
    static constexpr uint8_t kFails = 1, kClaims = 2, kRaises = 4;
    // A run that makes more driver calls than this, or waits longer on the clock, is taken for a hang.
    static constexpr uint64_t kMaxCalls = 20000;
    static constexpr int64_t kMaxVirtualNs = int64_t{3600} * 1000000000;

    // Replay: the answers are taken from [data, data + size).
    ReplyStorage(IStorage& sim, sim::SimClock& clock, const uint8_t* data, size_t size)
        : sim_(sim), clock_(clock), p_(data), end_(data + size), start_(clock.NowNs()) {}
    // Record: the sim answers; each answer is appended to *record.
    ReplyStorage(IStorage& sim, sim::SimClock& clock, std::vector<uint8_t>* record)
        : sim_(sim), clock_(clock), record_(record), start_(clock.NowNs()) {}

    DevHandle CreateFileA(const std::string& path, uint32_t access, uint32_t shareMode, uint32_t disposition,
                          uint32_t flags) override {
        const DevHandle h = sim_.CreateFileA(path, access, shareMode, disposition, flags);
        if (h == kInvalidDevHandle)
            lastError_ = sim_.GetLastError();
        else
            open_.insert(h);
        return h;
    }

    bool CloseHandle(DevHandle h) override {
        open_.erase(h);
        const bool ok = sim_.CloseHandle(h);
        if (!ok) lastError_ = sim_.GetLastError();
        return ok;
    }

    uint32_t GetLastError() override { return lastError_; }

    bool DeviceIoControl(DevHandle h, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                         uint32_t& bytesReturned) override {
        bytesReturned = 0;
        if (++calls_ > kMaxCalls || clock_.NowNs() - start_ > kMaxVirtualNs) {
            std::fprintf(stderr, "hang: %llu driver calls, %lld s on the clock in one run\n", static_cast<unsigned long long>(calls_),
                         static_cast<long long>((clock_.NowNs() - start_) / 1000000000));
            std::abort();
        }
        // A handle that is not open fails as Windows fails it, before any driver sees the call.
        if (open_.count(h) == 0) {
            lastError_ = kErrorInvalidHandle;
            return false;
        }
        return record_ != nullptr ? Record(h, code, in, inSize, out, outSize, bytesReturned)
                                  : Replay(PathQuery(code, in, inSize), out, outSize, bytesReturned);
    }

private:
    static constexpr uint32_t kErrorInvalidFunction = 1;
    static constexpr uint32_t kErrorInvalidHandle = 6;
    static constexpr uint32_t kIoctlScsiGetAddress = 0x00041018;
    static constexpr uint32_t kIoctlStorageGetDeviceNumber = 0x002D1080;
    static constexpr uint32_t kIoctlStorageQueryProperty = 0x002D1400;

    // STORAGE_PROPERTY_QUERY: PropertyId 0 (StorageDeviceProperty) is the device descriptor.
    static bool PathQuery(uint32_t code, const void* in, uint32_t inSize) {
        if (code == kIoctlScsiGetAddress || code == kIoctlStorageGetDeviceNumber) return true;
        uint32_t property = 1;
        if (code == kIoctlStorageQueryProperty && in != nullptr && inSize >= 4) std::memcpy(&property, in, 4);
        return property == 0;
    }

    size_t Left() const { return static_cast<size_t>(end_ - p_); }
    uint32_t Take(size_t bytes) {
        uint32_t v = 0;
        for (size_t i = 0; i < bytes && p_ < end_; ++i) v |= uint32_t{*p_++} << (8 * i);
        return v;
    }

    bool Replay(bool pathQuery, void* out, uint32_t outSize, uint32_t& bytesReturned) {
        if (Left() == 0) {
            lastError_ = kErrorInvalidFunction;
            return false;
        }
        uint8_t flags = static_cast<uint8_t>(Take(1));
        const uint32_t error = (flags & kFails) ? Take(2) : 0;
        const uint32_t claimed = (flags & kClaims) ? Take(4) : 0;
        const size_t length = std::min<size_t>(Take(2), Left());
        const uint8_t* data = p_;
        p_ += length;
        if ((flags & kRaises) && pathQuery) flags = static_cast<uint8_t>((flags & ~kRaises) | kFails);
        if (flags & kRaises) {
            lastError_ = error;
            throw std::runtime_error("fault inside DeviceIoControl");
        }
        const size_t written = out != nullptr ? std::min<size_t>(length, outSize) : 0;
        if (written != 0) std::memmove(out, data, written);
        bytesReturned = (flags & kClaims) ? claimed : static_cast<uint32_t>(written);
        if (flags & kFails) {
            lastError_ = error;
            return false;
        }
        return true;
    }

    bool Record(DevHandle h, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize, uint32_t& bytesReturned) {
        const auto* o = static_cast<uint8_t*>(out);
        const std::vector<uint8_t> before(o, o + (out != nullptr ? outSize : 0));
        bool ok = false;
        uint8_t flags = 0;
        try {
            ok = sim_.DeviceIoControl(h, code, in, inSize, out, outSize, bytesReturned);
        } catch (...) {
            flags |= kRaises;
        }
        const uint32_t error = ok ? 0 : sim_.GetLastError();
        // The reply is the output buffer up to its last changed byte.
        size_t length = before.size();
        while (length > 0 && o[length - 1] == before[length - 1]) --length;
        if (length > 0xFFFF) {
            std::fprintf(stderr, "record: a reply of %zu bytes does not fit a chunk\n", length);
            std::exit(1);
        }
        if (!ok && !(flags & kRaises)) flags |= kFails;
        if (bytesReturned != length) flags |= kClaims;
        const auto put = [this](uint32_t v, size_t bytes) {
            for (size_t i = 0; i < bytes; ++i) record_->push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        put(flags, 1);
        if (flags & kFails) put(error, 2);
        if (flags & kClaims) put(bytesReturned, 4);
        put(static_cast<uint32_t>(length), 2);
        record_->insert(record_->end(), o, o + length);
        if (flags & kRaises) {
            lastError_ = error;
            throw std::runtime_error("fault inside DeviceIoControl");
        }
        if (!ok) lastError_ = error;
        return ok;
    }

    IStorage& sim_;
    sim::SimClock& clock_;
    const uint8_t* p_ = nullptr;
    const uint8_t* end_ = nullptr;
    std::vector<uint8_t>* record_ = nullptr;
    std::set<DevHandle> open_;
    uint32_t lastError_ = 0;
    uint64_t calls_ = 0;
    int64_t start_ = 0;
};

}  // namespace kestrel::fuzz
