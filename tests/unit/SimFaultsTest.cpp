#include <gtest/gtest.h>

#include <array>
#include <stdexcept>

#include "support/SimFixture.h"

using namespace kestrel;
using nlohmann::json;

// The fault sweep trusts the sim's one generic fault to hit exactly the call it names and to answer
// as a driver does; a fault that hits the wrong call, or a short reply that is not short, would let
// the sweep pass over call sites it never failed.
namespace {

constexpr const char* kSataDisk =
    "\\\\?\\scsi#disk&ven_&prod_kestrel_ks600_51#4&2f6a1b33&0&000000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr uint32_t kGetScsiAddress = 0x00041018;     // IOCTL_SCSI_GET_ADDRESS
constexpr uint32_t kGetDeviceNumber = 0x002D1080;    // IOCTL_STORAGE_GET_DEVICE_NUMBER
constexpr uint32_t kGenericReadWrite = 0xC0000000;
constexpr uint32_t kShareReadWrite = 3;
constexpr uint32_t kOpenExisting = 3;

// The SATA disk at SCSI port 3, target 5, so that every byte of its address reply is told apart.
json Machine(const json& faults) {
    json disk = json::parse(sim::DefaultMachineJson())["disks"][0];
    disk["scsi_address"] = {{"port", 3}, {"path", 0}, {"target", 5}, {"lun", 0}};
    json disks = json::parse(sim::DefaultMachineJson())["disks"];
    disks[0] = disk;
    return {{"windows", {{"faults", faults}}}, {"disks", disks}};
}

struct Reply {
    bool ok = false;
    uint32_t error = 0;
    uint32_t returned = 0;
    std::array<uint8_t, 12> bytes{};
};

// SCSI_ADDRESS as published: Length (ULONG), PortNumber, PathId, TargetId, Lun (UCHAR each).
Reply AskAddress(sim::SimMachine& m, DevHandle h) {
    Reply r;
    r.bytes.fill(0xEE);  // what the caller left in its buffer
    r.ok = m.storage().DeviceIoControl(h, kGetScsiAddress, nullptr, 0, r.bytes.data(), 8, r.returned);
    if (!r.ok) r.error = m.storage().GetLastError();
    return r;
}

}  // namespace

TEST(SimFaults, DeviceIoControlFaultHitsOnlyTheNthCallOfItsCode) {
    struct Case {
        const char* name;
        json fault;
        Reply second;  // the second address request; the first and third always answer in full
    };
    const std::array<uint8_t, 12> full = {8, 0, 0, 0, 3, 0, 5, 0, 0xEE, 0xEE, 0xEE, 0xEE};
    const Case cases[] = {
        {"fails with the error", {{"call", "device_io_control"}, {"control_code", kGetScsiAddress}, {"nth", 2}, {"error", 1117}},
         {false, 1117, 0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}}},
        {"short: half the bytes, the rest as the caller left it",
         {{"call", "device_io_control"}, {"control_code", kGetScsiAddress}, {"nth", 2}, {"reply", "short"}},
         {true, 0, 4, {8, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}}},
        {"zeroed: the full count of zero bytes",
         {{"call", "device_io_control"}, {"control_code", kGetScsiAddress}, {"nth", 2}, {"reply", "zeroed"}},
         {true, 0, 8, {0, 0, 0, 0, 0, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE}}},
        {"another code's fault leaves it alone",
         {{"call", "device_io_control"}, {"control_code", kGetDeviceNumber}, {"nth", 1}, {"error", 1117}},
         {true, 0, 8, full}},
        {"without a code the n-th call of any code",
         {{"call", "device_io_control"}, {"nth", 3}, {"error", 21}},
         {false, 21, 0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = test::MakeMachine(Machine(json::array({c.fault})));
        const DevHandle h = m->storage().CreateFileA(kSataDisk, kGenericReadWrite, kShareReadWrite, kOpenExisting, 0);
        ASSERT_NE(h, kInvalidDevHandle);
        const Reply first = AskAddress(*m, h);
        EXPECT_TRUE(first.ok);
        EXPECT_EQ(first.bytes, full);
        // A request of another code between them: counted for a fault without a code only.
        std::array<uint8_t, 12> number{};
        uint32_t got = 0;
        m->storage().DeviceIoControl(h, kGetDeviceNumber, nullptr, 0, number.data(), 12, got);
        const Reply second = AskAddress(*m, h);
        EXPECT_EQ(second.ok, c.second.ok);
        EXPECT_EQ(second.error, c.second.error);
        EXPECT_EQ(second.returned, c.second.returned);
        EXPECT_EQ(second.bytes, c.second.bytes);
        const Reply third = AskAddress(*m, h);
        EXPECT_TRUE(third.ok);
        EXPECT_EQ(third.bytes, full);
    }
}

TEST(SimFaults, RecordCountsEveryKindAndNamesTheCallAFaultMet) {
    auto m = test::MakeMachine(Machine(json::array({
        {{"call", "create_file"}, {"nth", 2}, {"error", 5}},
        {{"call", "registry_write"}, {"path", "SOFTWARE\\Kestrel"}, {"nth", 1}, {"error", 5}},
        {{"call", "file_write"}, {"path", "C:\\Kestrel"}, {"error", 112}},
    })));
    m->faults().SetRecording(true);
    auto& storage = m->storage();
    const DevHandle a = storage.CreateFileA(kSataDisk, kGenericReadWrite, kShareReadWrite, kOpenExisting, 0);
    EXPECT_NE(a, kInvalidDevHandle);
    EXPECT_EQ(storage.CreateFileA(kSataDisk, kGenericReadWrite, kShareReadWrite, kOpenExisting, 0), kInvalidDevHandle);
    EXPECT_EQ(storage.GetLastError(), 5u);
    // A device that is not there fails as Windows fails it, before any fault, and is no fault point.
    EXPECT_EQ(storage.CreateFileA("\\\\.\\PhysicalDrive9", kGenericReadWrite, kShareReadWrite, kOpenExisting, 0),
              kInvalidDevHandle);

    // A value the description or a test seeds is no call of the program.
    m->registry().Put("HKLM\\SOFTWARE\\Kestrel", "Seeded", RegValue{4, {1, 0, 0, 0}});
    RegKey key = 0;
    EXPECT_EQ(m->registry().CreateKey("HKLM\\SOFTWARE\\Kestrel\\Result", 0xF003F, key), 5u);
    ASSERT_EQ(m->registry().CreateKey("HKLM\\SOFTWARE\\Kestrel\\Result", 0xF003F, key), 0u);
    EXPECT_EQ(m->registry().SetValue(key, "Status", RegValue{1, {'O', 'K', 0}}), 0u);

    EXPECT_FALSE(m->files().WriteWholeFile("C:\\Kestrel\\kestrel.INI", "x"));
    EXPECT_TRUE(m->files().WriteWholeFile("C:\\Users\\Operator\\AppData\\Local\\Temp\\other.txt", "x"));

    const json r = m->faults().Recorded();
    EXPECT_EQ(r["counts"]["create_file"], 2);
    EXPECT_EQ(r["counts"]["registry_write"], 3);
    EXPECT_EQ(r["counts"]["file_write"], 2);
    EXPECT_EQ(r["counts"]["device_io_control"], 0);
    ASSERT_EQ(r["faulted"].size(), 3u);
    EXPECT_EQ(r["faulted"][0]["call"], "create_file");
    EXPECT_EQ(r["faulted"][0]["n"], 2);
    EXPECT_EQ(r["faulted"][0]["fault"], "error 5");
    EXPECT_EQ(r["faulted"][1]["call"], "registry_write");
    EXPECT_EQ(r["faulted"][1]["n"], 1);
    EXPECT_EQ(r["faulted"][2]["call"], "file_write");
    EXPECT_EQ(r["faulted"][2]["what"], "write");
    EXPECT_EQ(r["calls"].size(), 7u);
}

TEST(SimFaults, AnEntryThatCannotBeMetIsRefused) {
    const json bad[] = {
        {{"call", "read_file"}, {"error", 5}},
        {{"call", "device_io_control"}},
        {{"call", "device_io_control"}, {"reply", "short"}, {"error", 5}},
        {{"call", "device_io_control"}, {"reply", "garbled"}},
        {{"call", "create_file"}, {"reply", "short"}},
        {{"call", "file_write"}, {"control_code", 1}, {"error", 5}},
        {{"call", "create_thread"}, {"path", "C:\\x"}, {"error", 8}},
        {{"call", "file_write"}, {"nth", -1}, {"error", 5}},
    };
    for (const json& f : bad) {
        SCOPED_TRACE(f.dump());
        EXPECT_THROW(test::MakeMachine({{"windows", {{"faults", json::array({f})}}}}), std::runtime_error);
    }
}
