#pragma once
// kestrel-diag capture: a description of this machine in the simulated machine's format
// (docs/sim-machine.md) holding what the updater's discovery and scan read here: the Windows version
// answers, the device-tree nodes the discovery walks, the disks with their path queries, the volume
// of the system directory, the WMI count, and for every drive the raw replies of the identity reads
// the scan makes; the CSMI controllers' driver information and phy tables. It reads only: every
// request goes through CaptureGuard's list, and it writes nothing on the machine.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Platform.h"

namespace kestrel::diag {

struct CaptureResult {
    nlohmann::ordered_json machine;
    // What could not be read, or what the simulated machine cannot show as it was (for stderr).
    std::vector<std::string> notes;
    // Requests the guard refused: none unless the capture itself is wrong.
    std::vector<std::string> refused;
};

CaptureResult CaptureMachine(const Platform& platform);

}  // namespace kestrel::diag
