// Drives described by their raw replies, as a capture writes them: the program reads the blocks
// byte for byte, a field given as well overrides its bytes, and new firmware shows in the blocks. And
// the capture's request guard: whatever the device object is asked to do through it, only the reads
// reach the simulated stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "device/AtaDevice.h"
#include "flash/FlashModes.h"
#include "sim/SimImage.h"
#include "support/NvmeFixture.h"
#include "support/SimFixture.h"
#include "tools/diag/CaptureGuard.h"

using namespace kestrel;
using namespace kestrel::test;
using nlohmann::json;

namespace {

std::string Hex(const std::vector<uint8_t>& b) {
    std::string h;
    for (uint8_t c : b) {
        static const char* d = "0123456789abcdef";
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// Written by hand here: an ATA string, two characters per word swapped, blank-padded.
void PutAta(std::vector<uint8_t>& b, size_t at, const std::string& s, size_t width) {
    std::string p = s;
    p.resize(width, ' ');
    for (size_t i = 0; i < width; i += 2) {
        b[at + i] = static_cast<uint8_t>(p[i + 1]);
        b[at + i + 1] = static_cast<uint8_t>(p[i]);
    }
}
void Checksum(std::vector<uint8_t>& b) {
    b[510] = 0xA5;
    uint8_t sum = 0;
    for (size_t i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + b[i]);
    b[511] = static_cast<uint8_t>(0x100 - sum);
}

// An IDENTIFY DEVICE block whose every other byte is not zero: a drive that answered anything but
// these bytes would show.
std::vector<uint8_t> IdentifyBlock() {
    std::vector<uint8_t> b(512);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 37 + 11);
    b[4] = 0x37;  // specific configuration C837h
    b[5] = 0xC8;
    b[256] = b[257] = 0;  // security: not enabled
    b[318] = 0;           // not an enterprise drive
    PutAta(b, 20, "RAW0000000001", 20);
    PutAta(b, 46, "KS6R0100", 8);
    PutAta(b, 54, "KESTREL KS600 512GB", 40);
    Checksum(b);
    return b;
}

std::unique_ptr<sim::SimMachine> RawSataMachine(const json& extra = json::object(), sim::SimOptions options = {}) {
    json drive = {{"kind", "sata"}, {"identify_hex", Hex(IdentifyBlock())}, {"transports", {"ata"}}, {"restart_ms", 8000}};
    std::vector<uint8_t> def(24);
    std::memcpy(def.data(), "S6R0100A", 8);
    for (size_t i = 8; i < def.size(); ++i) def[i] = static_cast<uint8_t>(i);
    drive["def_hex"] = Hex(def);
    std::vector<uint8_t> ppid(512);
    for (size_t i = 0; i < ppid.size(); ++i) ppid[i] = static_cast<uint8_t>(255 - i);
    drive["ppid_log_hex"] = Hex(ppid);
    drive.merge_patch(extra);
    json desc = sim::SimMachine::ParseDescription(sim::DefaultMachineJson());
    for (auto& disk : desc["disks"])
        if (disk.value("bus_type", 0) == 11) disk["drive"] = drive;
    return std::make_unique<sim::SimMachine>(desc, std::move(options));
}

std::vector<uint8_t> Read(TAtaDevice& dev, size_t n) { return std::vector<uint8_t>(dev.GetReadBuffer(), dev.GetReadBuffer() + n); }

}  // namespace

TEST(RawReplies, SataDriveAnswersItsBlocksAndShowsNewFirmwareInThem) {
    auto machine = RawSataMachine();
    auto dev = std::make_unique<TAtaDevice>(machine->platform());
    const int32_t idx = DiskIndex(*dev, BUS_TYPE_SATA);
    ASSERT_TRUE(dev->SelectPort(idx, nullptr, 0, SELECT_ATA));
    ASSERT_EQ(dev->IdentifyDevice(), ATACMD_OK);
    const std::vector<uint8_t> identify = IdentifyBlock();
    EXPECT_EQ(Read(*dev, 512), identify);
    ASSERT_EQ(dev->ReadDefRevision(), ATACMD_OK);
    std::vector<uint8_t> def = Read(*dev, 512);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(def.data()), 8), "S6R0100A");
    EXPECT_EQ(def[23], 23);
    EXPECT_TRUE(std::all_of(def.begin() + 24, def.end(), [](uint8_t b) { return b == 0; }));
    ASSERT_EQ(dev->ReadPpidLog(), ATACMD_OK);
    EXPECT_EQ(Read(*dev, 3), (std::vector<uint8_t>{255, 254, 253}));

    sim::SimImageSpec spec;
    spec.models = {"KESTREL KS600*"};
    spec.revision = "KS6R0200";
    spec.extRevision = "S6R0200";
    spec.payloadSize = 20000;
    std::string why;
    const auto image = sim::BuildSimImage(spec, why);
    ASSERT_EQ(FlashImageAta(*dev, image.data(), static_cast<uint32_t>(image.size()), 1, 0, 0, 1), ATACMD_OK);
    machine->clock().Advance(20'000'000'000);
    dev = std::make_unique<TAtaDevice>(machine->platform());
    ASSERT_TRUE(dev->SelectPort(idx, nullptr, 0, SELECT_ATA));
    ASSERT_EQ(dev->IdentifyDevice(), ATACMD_OK);
    // The revision words change, and the integrity byte with them; nothing else.
    std::vector<uint8_t> want = identify;
    PutAta(want, 46, "KS6R0200", 8);
    Checksum(want);
    EXPECT_EQ(Read(*dev, 512), want);
    ASSERT_EQ(dev->ReadDefRevision(), ATACMD_OK);
    def = Read(*dev, 24);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(def.data()), 8), std::string("S6R0200\0", 8));
    EXPECT_EQ(def[23], 23);
}

// A field given beside the block wins over the bytes it describes, and only over those.
TEST(RawReplies, FieldsGivenAsWellOverrideTheirBytes) {
    struct Case {
        json fields;
        size_t at, width;
        std::string text;
    };
    const Case cases[] = {
        {{{"model", "KESTREL KS600 1TB"}}, 54, 40, "KESTREL KS600 1TB"},
        {{{"revision", "KS6R0099"}}, 46, 8, "KS6R0099"},
        {{{"serial", "OVERRIDE42"}}, 20, 20, "OVERRIDE42"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto machine = RawSataMachine(c.fields);
        TAtaDevice dev(machine->platform());
        ASSERT_TRUE(dev.SelectPort(DiskIndex(dev, BUS_TYPE_SATA), nullptr, 0, SELECT_ATA));
        ASSERT_EQ(dev.IdentifyDevice(), ATACMD_OK);
        std::vector<uint8_t> want = IdentifyBlock();
        PutAta(want, c.at, c.text, c.width);
        Checksum(want);
        EXPECT_EQ(Read(dev, 512), want);
    }
}

// An NVMe drive's Identify Controller, slot log and slot information, answered as given; after a
// download and activation the new revision shows in the identify block and the new slot in the
// information block.
TEST(RawReplies, NvmeDriveAnswersItsBlocksAndShowsNewFirmwareInThem) {
    std::vector<uint8_t> id(4096);
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i * 13 + 5);
    std::memcpy(&id[4], "KN9A26130000457     ", 20);
    std::memcpy(&id[24], "KESTREL KN900 1TB                       ", 40);
    std::memcpy(&id[64], "KN9R0200", 8);
    id[260] = (3 << 1) | 1;  // three slots, slot 1 read-only
    std::vector<uint8_t> info(16 + 3 * 16, 0);
    info[0] = 1;    // version 1
    info[4] = 64;   // size
    info[8] = 1;    // upgrade support
    info[9] = 3;    // slot count
    info[10] = 2;   // active slot
    info[11] = 0xFF;
    const char* revs[] = {"KN9R0100", "KN9R0200", ""};
    for (int s = 0; s < 3; ++s) {
        info[16 + 16 * s] = static_cast<uint8_t>(s + 1);
        info[16 + 16 * s + 1] = s == 0 ? 1 : 0;
        std::memcpy(&info[16 + 16 * s + 8], revs[s], std::strlen(revs[s]));
        info[16 + 16 * s + 2] = 0x5A;  // a reserved byte the drive happens to fill
    }
    const json drive = {{"kind", "nvme"}, {"identify_hex", Hex(id)}, {"slot_info_hex", Hex(info)}};
    nlohmann::json desc = sim::SimMachine::ParseDescription(sim::DefaultMachineJson());
    for (auto& disk : desc["disks"])
        if (disk.value("bus_type", 0) == 17) disk["drive"] = drive;
    sim::SimMachine machine(desc, {});
    TAtaDevice dev(machine.platform());
    const int32_t idx = DiskIndex(dev, BUS_TYPE_NVME);
    ASSERT_TRUE(dev.DoIdentifyDeviceNVMeStorageQuery(idx));
    EXPECT_EQ(Read(dev, 4096), id);
    ASSERT_TRUE(dev.SelectPort(idx, dev.GetDriveRecord(idx)->DevicePath, -1, SELECT_NVME));
    std::vector<uint8_t> buf(wire::kMiniportFirmwareBufferSize, 0);
    ASSERT_TRUE(dev.DeviceGetFirmwareInfo(buf.data(), static_cast<uint32_t>(buf.size()), false));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 52, buf.begin() + 52 + 64), info);

    const auto image = NvmeImage(5000);
    ASSERT_EQ(dev.NvmeFirmwareUpdate(image.data(), 5000, 1, 0), 1);
    ASSERT_TRUE(dev.DoIdentifyDeviceNVMeStorageQuery(idx));
    std::vector<uint8_t> wantId = id;
    std::memcpy(&wantId[64], "KN9R0300", 8);
    EXPECT_EQ(Read(dev, 4096), wantId);
    ASSERT_TRUE(dev.SelectPort(idx, dev.GetDriveRecord(idx)->DevicePath, -1, SELECT_NVME));
    std::fill(buf.begin(), buf.end(), 0);
    ASSERT_TRUE(dev.DeviceGetFirmwareInfo(buf.data(), static_cast<uint32_t>(buf.size()), false));
    std::vector<uint8_t> wantInfo = info;
    wantInfo[10] = 3;
    std::memcpy(&wantInfo[16 + 32 + 8], "KN9R0300", 8);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 52, buf.begin() + 52 + 64), wantInfo);
}

// Whatever the device object is asked to do through the capture's storage port, no request but a
// read of the list reaches the simulated stack; the refused ones are named.
TEST(CaptureGuard, OnlyReadsReachTheDrive) {
    struct Case {
        const char* name;
        std::function<void(TAtaDevice&)> act;
        const char* forbidden;  // a request the simulated stack must never see
    };
    const auto image = [] {
        sim::SimImageSpec spec;
        spec.models = {"KESTREL KS600*"};
        spec.revision = "KS6R0200";
        spec.payloadSize = 4000;
        std::string why;
        return sim::BuildSimImage(spec, why);
    }();
    const Case cases[] = {
        {"legacy erase", [](TAtaDevice& d) { d.EraseAllLegacy(); }, "FFh/FCh payload 07BE"},
        {"new erase", [](TAtaDevice& d) { d.EraseAllNew(); }, "E8h"},
        {"erase support query", [](TAtaDevice& d) { d.QueryNewEraseSupport(); }, "E8h"},
        {"vendor buffer", [](TAtaDevice& d) { d.ReadVendorBuffer(0, 1); }, "E4h"},
        {"download", [&](TAtaDevice& d) { FlashImageAta(d, image.data(), static_cast<uint32_t>(image.size()), 1, 0, 0, 1); }, "92h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto machine = MakeMachine();
        diag::CaptureGuard guard(machine->storage());
        Platform p = machine->platform();
        p.storage = &guard;
        TAtaDevice dev(p);
        ASSERT_TRUE(dev.SelectPort(DiskIndex(dev, BUS_TYPE_SATA), nullptr, 0, SELECT_ATA));
        ASSERT_EQ(dev.IdentifyDevice(), ATACMD_OK);  // reads pass
        machine->storage().ClearRequests();
        c.act(dev);
        EXPECT_FALSE(guard.Refused().empty());
        for (const auto& r : machine->storage().Requests()) EXPECT_EQ(r.what.find(c.forbidden), std::string::npos) << r.Name();
    }
    // NVMe: the download and the activation never leave the guard.
    auto machine = InboxMachine();
    diag::CaptureGuard guard(machine->storage());
    Platform p = machine->platform();
    p.storage = &guard;
    TAtaDevice dev(p);
    const int32_t idx = DiskIndex(dev, BUS_TYPE_NVME);
    ASSERT_TRUE(dev.SelectPort(idx, dev.GetDriveRecord(idx)->DevicePath, -1, SELECT_NVME));
    const auto nvmeImage = NvmeImage(5000);
    EXPECT_EQ(dev.NvmeFirmwareUpdate(nvmeImage.data(), 5000, 1, 2), 0);
    for (const auto& r : machine->storage().Requests()) EXPECT_TRUE(r.what == "get-info" || r.transport == "path") << r.Name();
    EXPECT_EQ(IdentifyRevision(dev, idx), "KN9R0200");
}
