#pragma once
// The default machine's SATA drive as the workflow tests use it: its names, the machine with
// changes to that drive, the C: volume moved off it, and the option digits of a plain update.

#include <initializer_list>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "sim/SimMachine.h"
#include "support/WorkflowRun.h"

namespace kestrel::test {

inline constexpr const char* kSataModel = "KESTREL KS600 512GB";
inline constexpr const char* kSataSerial = "KS6A26130000123";
inline constexpr const char* kSataPath =
    "\\\\?\\scsi#disk&ven_&prod_kestrel_ks600_51#4&2f6a1b33&0&000000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

// The default machine with changes to its SATA drive (merged into the drive object) and to the rest.
inline nlohmann::json SataMachine(const nlohmann::json& drive, const nlohmann::json& rest = nlohmann::json::object()) {
    nlohmann::json desc = sim::SimMachine::ParseDescription(sim::DefaultMachineJson());
    nlohmann::json disks = desc["disks"];
    for (auto& d : disks)
        if (d.contains("drive") && d["drive"].value("kind", "") == "sata") d["drive"].merge_patch(drive);
    nlohmann::json patch = rest;
    patch["disks"] = disks;
    return patch;
}

// The C: volume on a disk the machine does not hold: no listed drive is the system drive.
inline const nlohmann::json kNotSystem = {{"volumes", nlohmann::json::array({{{"path", "\\\\.\\C:"}, {"device_number", 7}}})}};

// bUseFWExt, bReBoot, bNFlashAuto and bWindowsFlash, plus the given positions.
inline std::string UpdateDigits(std::initializer_list<std::pair<int, char>> more = {}) {
    std::string d = OptionDigits({{2, '1'}, {4, '1'}, {15, '1'}, {27, '1'}});
    for (auto [pos, c] : more) d[static_cast<size_t>(pos - 2)] = c;
    return d;
}

}  // namespace kestrel::test
