#pragma once
// What the simulated storage stack was asked: every DeviceIoControl request, named from the published
// layouts of its input (independently of the devices that answer it and of the program's own
// structures), with the data that decides what it does. Tests hold a capture to a list of names.
#include <cstdint>
#include <string>

namespace kestrel::sim {

struct SimRequest {
    std::string path;       // what the handle opened, as the program named it
    std::string transport;  // "path", "ata", "ata-direct", "scsi-cc", "sat", "scsi", "csmi", "firmware", "intelnvm", "intelfw", "miniport"
    std::string what;       // e.g. "ECh identify", "FFh/FCh payload 0A07", "get-info", "admin 06h cns 01h"
    std::string Name() const { return transport + " " + what; }
};

// The request of one DeviceIoControl call (the process's own pointer width for the Windows layouts).
SimRequest NameRequest(uint32_t code, const uint8_t* in, uint32_t inSize);

}  // namespace kestrel::sim
