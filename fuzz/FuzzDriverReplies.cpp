// The drive scan of both kinds, the identity reads and the slot lists, run through the real device
// object on a simulated machine with one drive of every route (SATA on AHCI, NVMe on the inbox
// driver, NVMe behind Intel RST, SATA behind a CSMI RAID controller), where every DeviceIoControl
// answer (its bytes, its returned count, whether it succeeds) comes from the input instead of from
// the drives (fuzz/ReplyStorage.h). A crash, a sanitizer report, an exception that leaves the scan,
// a hang, a drive table that is not sound or a handle left open is a finding.
//
// Input: one setup byte, then the replies. Setup bits: 0 visual style 20 (no DEF read); 1 a
// deployment with a preset CSMI address (the CSMI scan reads that address only); 2 a "/T:" device
// path; 3 an Intel RST driver older than 14.8 (the RST drive takes the miniport request).
//
// Seeds: KESTREL_FUZZ_RECORD=<folder> runs every setup once with the sim answering, writes each run's
// answers there as a seed, checks that replaying the seed gives the same drive tables and slot lists,
// and exits (tests/checks/fuzz.sh does so before each campaign).
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/KestrelMain.h"
#include "fuzz/ReplyStorage.h"
#include "sim/SimMachine.h"

namespace {

using namespace kestrel;

constexpr uint8_t kStyle20 = 1, kPresetCsmi = 2, kDevicePath = 4, kOldRst = 8;
constexpr uint8_t kSetups[] = {0, kStyle20, kPresetCsmi, kDevicePath, kOldRst};

nlohmann::json gMachine, gOldRstMachine;

struct Outcome {
    int32_t diskScan = 0, csmiScan = 0;
    std::array<DEV_INFO, kMaxDrives> diskTable{}, csmiTable{};
    std::vector<std::vector<std::string>> slotLists;
    uint64_t waitedNs = 0;
};

[[noreturn]] void Finding(const char* what, int32_t kind) {
    std::fprintf(stderr, "finding: %s (scan kind %d)\n", what, kind);
    std::abort();
}

bool AllZero(const DEV_INFO& e) {
    const auto* p = reinterpret_cast<const unsigned char*>(&e);
    for (size_t i = 0; i < sizeof e; ++i)
        if (p[i] != 0) return false;
    return true;
}

// The table after a scan: the drives it added, in a row from the first element, each marked present,
// and every element after them zero; a scan that completed added exactly as many as it returned.
void CheckTable(const TKestrelMain& m, int32_t result, int32_t kind) {
    if (result < -1 || result > static_cast<int32_t>(kMaxDrives)) Finding("the scan returned a count outside the table", kind);
    size_t filled = 0;
    while (filled < kMaxDrives && m.m_DevInfo[filled].bExisted == 1) ++filled;
    for (size_t i = filled; i < kMaxDrives; ++i)
        if (!AllZero(m.m_DevInfo[i])) Finding("an element after the drives the scan added is not cleared", kind);
    if (result >= 0 && filled != static_cast<size_t>(result)) Finding("the scan's count differs from the drives in the table", kind);
    // The disk list lists each disk at most once, whatever its drive answered.
    if (kind == 0)
        for (size_t i = 0; i < filled; ++i)
            for (size_t j = i + 1; j < filled; ++j)
                if (m.m_DevInfo[i].order == m.m_DevInfo[j].order) Finding("a disk is listed twice", kind);
}

std::vector<std::string> SlotList(TKestrelMain& m) {
    const int index = m.cboFwSlot.ItemIndex();
    const auto& items = m.cboFwSlot.Items();
    if (index < -1 || index >= static_cast<int>(items.size())) Finding("the slot list's selection is outside the list", 0);
    if (m.cboCommitAction.ItemIndex() >= static_cast<int>(m.cboCommitAction.Items().size()))
        Finding("the commit-action list's selection is outside the list", 0);
    return items;
}

Outcome Run(uint8_t setup, const uint8_t* replies, size_t size, std::vector<uint8_t>* record) {
    sim::SimMachine machine((setup & kOldRst) ? gOldRstMachine : gMachine, sim::SimOptions{});
    auto storage = record ? std::make_unique<fuzz::ReplyStorage>(machine.storage(), machine.clock(), record)
                          : std::make_unique<fuzz::ReplyStorage>(machine.storage(), machine.clock(), replies, size);
    Platform p = machine.platform();
    p.storage = storage.get();
    p.ui = nullptr;  // the scan needs only the window's lists, not a shown window
    const int64_t start = machine.clock().NowNs();

    Outcome out;
    {
        TKestrelMain m(p, PackageView(), {});
        m.bLogEnabled = true;
        m.sLogFile = machine.files().GetTempPath() + "KestrelLog.txt";
        if (setup & kStyle20) m.iVisualStyle = 20;
        if (setup & kDevicePath) m.DEV_PATH = "\\\\.\\PhysicalDrive0";
        if (setup & kPresetCsmi) {
            m.bDeployMode = true;
            m.SCSI_PORT = 3;
            m.INDEX = 0;
            m.PORT = 0;
            m.SAS_ADDR = 0;
        }
        m.pAtaDevice = std::make_unique<TAtaDevice>(p);
        m.pAtaDevice->iVisualStyle = m.iVisualStyle;

        m.gScanType = 0;
        out.diskScan = m.gCount = m.ScanSSDDrive(0);
        CheckTable(m, out.diskScan, 0);
        std::memcpy(out.diskTable.data(), m.m_DevInfo.data(), sizeof(DEV_INFO) * kMaxDrives);

        // The slot lists of every NVMe drive, read again by its route as an update reads them.
        for (size_t i = 0; i < m.Count(); ++i) {
            const DEV_INFO e = m.m_DevInfo[i];
            if (!e.bIsNvme) continue;
            TAtaDevice& dev = *m.pAtaDevice;
            m.cboFwSlot.Clear();
            if (e.bIsNvmeIrstDriver) {
                if (dev.SelectPort(e.order, nullptr, e.HA, SELECT_NVME)) m.Identify_irst(e.PathId);
            } else if (e.bIsNvmeIrstDriver_below_14_8) {
                if (dev.SelectPort(e.order, nullptr, e.HA, SELECT_NVME)) m.LoadNvmeSlotInfo();
            } else if (dev.SelectPort(e.order, e.DevicePath, -1, SELECT_NVME)) {
                m.LoadNvmeSlotInfo();
            }
            dev.ClosePort();
            out.slotLists.push_back(SlotList(m));
        }

        m.gScanType = 1;
        out.csmiScan = m.gCount = m.ScanSSDDrive(1);
        CheckTable(m, out.csmiScan, 1);
        std::memcpy(out.csmiTable.data(), m.m_DevInfo.data(), sizeof(DEV_INFO) * kMaxDrives);
        m.pAtaDevice.reset();
    }
    // Whatever the drivers answered, nothing the run opened stays open once its objects are gone.
    if (machine.storage().OpenHandles() != 0) Finding("a device handle was left open", -1);
    if (machine.deviceTree().OpenSets() != 0) Finding("a device information set was not destroyed", -1);
    if (machine.deviceTree().LoadedModules() != 0) Finding("a library was not freed", -1);
    if (machine.registry().OpenHandles() != 0) Finding("a registry key was left open", -1);
    out.waitedNs = static_cast<uint64_t>(machine.clock().NowNs() - start);
    return out;
}

nlohmann::json ReadMachine() {
    std::ifstream in(KESTREL_FUZZ_MACHINE);
    std::stringstream s;
    s << in.rdbuf();
    if (!in) {
        std::fprintf(stderr, "no machine file %s\n", KESTREL_FUZZ_MACHINE);
        std::exit(1);
    }
    return sim::SimMachine::ParseDescription(s.str());
}

bool Same(const Outcome& a, const Outcome& b) {
    return a.diskScan == b.diskScan && a.csmiScan == b.csmiScan && a.slotLists == b.slotLists &&
           std::memcmp(a.diskTable.data(), b.diskTable.data(), sizeof(DEV_INFO) * kMaxDrives) == 0 &&
           std::memcmp(a.csmiTable.data(), b.csmiTable.data(), sizeof(DEV_INFO) * kMaxDrives) == 0;
}

// Every setup once with the sim answering: each run's answers become a seed, and replaying the
// seed must give the same tables and lists, or the recording (or the reply format) is wrong.
int RecordSeeds(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    for (const uint8_t setup : kSetups) {
        std::vector<uint8_t> seed{setup};
        const Outcome recorded = Run(setup, nullptr, 0, &seed);
        const Outcome replayed = Run(setup, seed.data() + 1, seed.size() - 1, nullptr);
        if (!Same(recorded, replayed)) {
            std::fprintf(stderr, "record: setup %u replays differently from the sim run\n", setup);
            return 1;
        }
        if (recorded.diskScan < 1) {
            std::fprintf(stderr, "record: setup %u found no drive on the disk list\n", setup);
            return 1;
        }
        char name[32];
        std::snprintf(name, sizeof name, "sim-setup-%u", setup);
        std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
        std::printf("record: %s: %zu bytes, %d + %d drives, %zu slot lists\n", name, seed.size(), recorded.diskScan, recorded.csmiScan,
                    recorded.slotLists.size());
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gMachine = ReadMachine();
    // The same machine with an Intel RST driver older than 14.8, which refuses the Intel requests.
    gOldRstMachine = gMachine;
    for (auto& node : gOldRstMachine["device_tree"]["nodes"])
        if (node.value("service", "") == "iaStorAC") node["driver_version"] = "13.2.4.1000";
    for (auto& disk : gOldRstMachine["disks"])
        if (disk["drive"].contains("rst")) disk["drive"]["rst"]["intel_requests"] = false;
    if (const char* folder = std::getenv("KESTREL_FUZZ_RECORD")) std::exit(RecordSeeds(folder));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Run(data[0], data + 1, size - 1, nullptr);
    return 0;
}
