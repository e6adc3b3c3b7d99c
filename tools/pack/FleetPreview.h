#pragma once
// What a package makes of one described machine, seen through the program's own code: its scan
// finds the drives, its constraint check says which ones the package would update and to which
// revision. The fleet rehearsal shows this beside the exit code of the packed run itself, and reads
// the drives again from the run's state afterwards. Native builds only (the simulated machine).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrel::pack {

struct DrivePreview {
    std::string model, revision, serial, route;
    bool eligible = false;
    // The run would update it: every eligible drive in an automatic run, else the one the list selects.
    bool updates = false;
    std::string target;  // NEW_FW of the image the constraint check chose (eligible drives)
};

struct MachinePreview {
    std::string error;  // the description could not be loaded, or the package's options not read
    int scanType = 0;
    int count = 0;  // the scan's result; -1: the scan ended with an exception
    std::vector<DrivePreview> drives;
};

// stateDir: the state folder a run left (nullopt: the machine as described).
MachinePreview PreviewMachine(const std::string& machineText, std::span<const uint8_t> block, size_t slotSize,
                              const std::vector<std::string>& args, std::optional<std::filesystem::path> stateDir);

}  // namespace kestrel::pack
