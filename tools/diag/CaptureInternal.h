#pragma once
// What the parts of a capture share: the texts and blocks as the machine description holds them, and
// what the disk part hands to the drive part.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/AtaDevice.h"

namespace kestrel::diag::capture {

using Json = nlohmann::ordered_json;

// The scan's first attempt and its three retries: a drive that answers on any of them is captured
// answering.
constexpr int kAttempts = 4;

// A fixed-width field up to its first zero.
std::string Field(const void* p, size_t width);
std::string Trimmed(std::string s);
std::string Hex(const uint8_t* p, size_t n);
inline std::string Hex(const std::vector<uint8_t>& b) { return Hex(b.data(), b.size()); }

// One disk of the interface list, as the drive part needs it.
struct DiskFacts {
    int32_t index = 0;  // in the capture's own record list (interface order)
    std::string path, instanceId, parentService;
    uint8_t busType = 0;
    bool addressObtained = false;
    uint8_t port = 0, pathId = 0, target = 0, lun = 0;
    std::string product, serial;  // the descriptor's texts, trimmed
};

// The drive behind a disk, or null when nothing answered. Each selects and closes the port itself.
Json CaptureAtaDrive(TAtaDevice& dev, const DiskFacts& disk, std::vector<std::string>& notes);
// inboxDriver: the disk's parent service is the inbox driver's, so the scan also reads its slots.
Json CaptureNvmeDrive(TAtaDevice& dev, const DiskFacts& disk, bool inboxDriver, std::vector<std::string>& notes);
// driverNew: the RST driver is 14.8.0.0 or later (the scan reads no miniport slots then).
Json CaptureRstDrive(TAtaDevice& dev, const DiskFacts& disk, bool driverNew, std::vector<std::string>& notes);
// Every CSMI controller on SCSI ports 0 to 15 with its phy table and the SATA drives on it.
Json CaptureCsmiControllers(TAtaDevice& dev, std::vector<std::string>& notes);

}  // namespace kestrel::diag::capture
