#pragma once
// kestrel-pack rehearse: a packed package's block run in a copy of the sim template of the same
// layout, on one described machine or on every machine file of a folder.
#include <string>
#include <vector>

namespace kestrel::pack {

// The rehearsal's own refusals: a code the program never returns, so a script can tell them apart
// from the rehearsed run's exit code.
constexpr int kRehearsalRefused = 125;

// One machine: ends with the rehearsed run's exit code (or kRehearsalRefused).
int RehearseMachine(const std::string& packagePath, const std::string& machine, std::string stateDir, std::string simPath,
                    const std::vector<std::string>& args);

struct FleetOptions {
    std::string package, machines, stateDir, simPath;
    int jobs = 0;  // 0: one per processor
    bool json = false;
    std::vector<int> expect{0};
    std::vector<std::string> args;
};
// Every *.json machine file of a folder, in parallel, each on a fresh state: one row per machine
// and a total. 0 when every exit code is one of the expected ones, 1 when not, or kRehearsalRefused.
int RehearseFleet(const FleetOptions& options);

}  // namespace kestrel::pack
