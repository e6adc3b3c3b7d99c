/*
 * Tests FlashImageAta against a simulated drive. Each case builds a drive through the fixture and
 * runs one flash. It then checks the recorded 92h download commands, the progress counters, the
 * log text, and the revision that both the model and a fresh IDENTIFY report. On() must run before
 * every flash, because it rebuilds the drive and clears the command record that Downloads() reads.
 * The options field is passed to Build inside On(), so a test has to set it before calling On().
 */
#include <gtest/gtest.h>

#include "flash/FlashModes.h"
#include "support/AtaFixture.h"
#include "support/Format.h"

using namespace kestrel;
using namespace kestrel::test;
using nlohmann::json;

namespace {

// The fixture's drive starts at KS1.00A. The images tests build reach KS2.00A when a flash takes
// effect.
class FlashModes : public AtaFixture {
protected:
    // A drive on the given transport, selected.
    void On(const std::string& transport, json patch = json::object()) {
        // The patch is merged after these defaults, so a test can override any of them, for
        // example restart_ms or enterprise_flags, or add fault rules.
        json d = {{"model", "KESTREL SATA SSD 512GB"}, {"revision", "KS1.00A"}, {"serial", "KS00000001"}, {"def", "G1A2B3C1"},
                  {"transports", {transport}}, {"restart_ms", 8000}};
        // A CSMI drive needs its port and phy in the description, and it is then selected
        // explicitly on port 3 instead of by Build.
        if (transport == "csmi") d["csmi"] = {{"port", 3}, {"phy", 2}};
        d.merge_patch(patch);
        Build(d, transport != "csmi", options);
        if (transport == "csmi") {
            dev->SetCsmiPhy(2);
            ASSERT_TRUE(dev->SelectPort(3, nullptr, -1, SELECT_CSMI));
        }
        // Clearing here keeps the selection and setup commands out of Downloads(), so counts start
        // at the first flash command.
        model->ClearCommands();
    }
    // The drive's revision as IDENTIFY reports it after it is back.
    std::string IdentifiedRevision() {
        // Moves the simulated clock far past the configured restart time. It uses the same unit as
        // the 16'000'000'000 step that outlasts a 15000 ms restart further down, so a restarting
        // drive is present again.
        machine->clock().Advance(60'000'000'000);
        dev->ClosePort();
        // Closing drops the CSMI selection, so a CSMI drive is selected again on port 3 before
        // IDENTIFY.
        if (dev->GetProtocol() == PRO_CSMI) dev->SelectPort(3, nullptr, -1, SELECT_CSMI);
        if (dev->IdentifyDevice() != ATACMD_OK) return "<no answer>";
        IdentifyFields f;
        ParseIdentifyData(dev->GetReadBuffer(), 512, f);
        // The IDENTIFY revision field is eight characters, so a seven-character revision comes
        // back with one trailing space.
        return f.revision;
    }
    sim::SimOptions options;
};

TEST_F(FlashModes, NormalFlowOverEveryTransport) {
    const auto image = Image(300000);
    for (const char* t : {"ata", "scsi_cc", "sat", "csmi"}) {
        for (uint32_t maxSector : {1u, 64u, 8u}) {
            SCOPED_TRACE(testing::Message() << t << " max_sector " << maxSector);
            On(t);
            EXPECT_EQ(FlashImageAta(*dev, image.data(), static_cast<uint32_t>(image.size()), maxSector, 0, 0, 1), ATACMD_OK);
            const auto d = Downloads();
            // A 300000-byte image is 586 sectors once rounded up. So 586 commands are sent at
            // max_sector 1, 10 at 64 and 74 at 8, each followed by one closing 07h command. That
            // closing command is not counted in iCmdTotal or iCmdCount.
            const uint32_t data = (586 + maxSector - 1) / maxSector;
            ASSERT_EQ(d.size(), data + 1);
            EXPECT_EQ(dev->iCmdTotal, static_cast<int32_t>(data));
            EXPECT_EQ(dev->iCmdCount, static_cast<int32_t>(data));
            EXPECT_EQ(d.back().features, 0x07);
            EXPECT_EQ(model->Revision(), "KS2.00A");
            EXPECT_EQ(IdentifiedRevision(), "KS2.00A ");
        }
    }
}

TEST_F(FlashModes, WorkedExample300000BytesAt64) {
    On("ata");
    const auto image = Image(300000);
    ASSERT_EQ(FlashImageAta(*dev, image.data(), 300000, 64, 0, 0, 1), ATACMD_OK);
    const auto d = Downloads();
    ASSERT_EQ(d.size(), 11u);
    // The nine full chunks carry 64 sectors (32768 bytes) each. The block offset of each chunk is
    // split over LBA Mid and High: 0, 64, ... 512.
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(d[k].features, 0x03);
        EXPECT_EQ(d[k].count, 64);
        EXPECT_EQ(d[k].lbaLow, 0);
        EXPECT_EQ(d[k].lbaMid | (d[k].lbaHigh << 8), k * 64);
        EXPECT_EQ(d[k].dataLength, 64u * 512);
    }
    // The last chunk carries the remaining 586 - 576 = 10 sectors at offset 576.
    EXPECT_EQ(d[9].count, 10);
    EXPECT_EQ(d[9].lbaMid | (d[9].lbaHigh << 8), 576);
    EXPECT_EQ(d[10].features, 0x07);
    EXPECT_EQ(d[10].count, 0);
    EXPECT_EQ(d[10].lbaMid | (d[10].lbaHigh << 8), 0);
    EXPECT_EQ(d[10].dataLength, 0u);
    EXPECT_EQ(dev->iCmdTotal, 10);
    const std::string log = Log();
    EXPECT_NE(log.find("Normal flash (mode3/mode7): Reboot=1, Bootcode=0, iFlashMode=0, max_sector=64\r\n"), std::string::npos);
    // The log shows the count and offset in hex: SC:40 is 64 sectors and CL:40 CH:00 is offset 64,
    // on the second of ten commands. In the last line, SC:0A with CH:02 CL:40 gives 10 sectors at
    // 0x240 = 576.
    EXPECT_NE(log.find("(ATA PASSTHROUGH) Cmd:92 FR:03 SC:40 SN:00 CL:40 CH:00  2 / 10\r\n"), std::string::npos);
    EXPECT_NE(log.find("(ATA PASSTHROUGH) Cmd:92 FR:03 SC:0A SN:00 CL:40 CH:02  10 / 10\r\n"), std::string::npos);
}

TEST_F(FlashModes, ClosingCommandOffsets) {
    struct Case {
        int32_t flashMode;
        uint8_t updateBoot, reboot;
        int closingOffset;  // -1: no closing command
        const char* revisionAfter;
        const char* pending;
    };
    const Case cases[] = {
        {0, 0, 1, 0, "KS2.00A", ""},         // activate now
        {0, 0, 0, 1, "KS1.00A", "KS2.00A"},  // saved for the next power cycle
        {0, 1, 0, 0x414C, "KS2.00A", ""},    // boot code, whatever the reboot flag
        {0, 1, 1, 0x414C, "KS2.00A", ""},
        {1, 0, 1, -1, "KS1.00A", ""},  // SMI drives: 03h only
        {7, 0, 1, -1, "KS1.00A", ""},
    };
    // 4524 bytes round up to 9 sectors, so at max_sector 8 each case sends two data commands
    // before any closing command.
    const auto image = Image(4096 + 128 + 300);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.flashMode << " boot " << int(c.updateBoot) << " reboot " << int(c.reboot));
        On("ata");
        EXPECT_EQ(FlashImageAta(*dev, image.data(), static_cast<uint32_t>(image.size()), 8, c.flashMode, c.updateBoot, c.reboot), ATACMD_OK);
        const auto d = Downloads();
        ASSERT_FALSE(d.empty());
        if (c.closingOffset < 0) {
            EXPECT_EQ(d.back().features, 0x03);
        } else {
            EXPECT_EQ(d.back().features, 0x07);
            EXPECT_EQ(d.back().lbaMid | (d.back().lbaHigh << 8), c.closingOffset);
        }
        EXPECT_EQ(model->Revision(), c.revisionAfter);
        EXPECT_EQ(model->PendingRevision(), c.pending);
        // Each case also checks that the command timeout reads 60 seconds once the flow returns.
        EXPECT_EQ(dev->GetTimeout(), 60.0f);
    }
    // A drive that installs at the end of the 03h download needs no closing command.
    On("ata", {{"activate_after_download", true}});
    EXPECT_EQ(FlashImageAta(*dev, image.data(), static_cast<uint32_t>(image.size()), 1, 1, 0, 1), ATACMD_OK);
    EXPECT_EQ(model->Revision(), "KS2.00A");
}

TEST_F(FlashModes, LastBlockIsZeroPaddedAndSizeZeroSendsNothing) {
    On("ata");
    const auto image = Image(1000);
    EXPECT_EQ(FlashImageAta(*dev, image.data(), 1000, 1, 1, 0, 1), ATACMD_OK);
    ASSERT_EQ(Downloads().size(), 2u);
    // The second block carries bytes 512..999 of the image and zeros after them.
    for (int i = 488; i < 512; ++i) EXPECT_EQ(dev->GetWriteBuffer()[i], 0) << i;
    EXPECT_EQ(std::memcmp(dev->GetWriteBuffer(), image.data() + 512, 488), 0);

    // An empty image is refused before any command, in every flow: no closing command that a drive
    // might answer with success, and no "success" of a flow that sent nothing.
    for (const auto& [mode, enterprise] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{2, 0}, std::pair{0, 1}}) {
        SCOPED_TRACE(testing::Message() << "iFlashMode " << mode << ", enterprise " << enterprise);
        On("ata", {{"enterprise_flags", enterprise}});
        EXPECT_EQ(FlashImageAta(*dev, image.data(), 0, 1, mode, 0, 1), ATACMD_FAIL);
        EXPECT_TRUE(Downloads().empty());
    }
}

TEST_F(FlashModes, EnterpriseFlow) {
    struct Case {
        int flags;
        int32_t flashMode;
        uint8_t updateBoot, reboot;
        std::vector<uint8_t> subcommands;
        const char* revisionAfter;
    };
    const Case cases[] = {
        {0x01, 0, 0, 1, {0x0E, 0x0E, 0x0E, 0x0F}, "KS2.00A"},
        {0x01, 0, 1, 1, {0x0E, 0x0E, 0x0E, 0x0E, 0x0F}, "KS2.00A"},
        {0x01, 0, 1, 0, {0x0E, 0x0E, 0x0E, 0x0E}, "KS1.00A"},
        {0x00, 2, 0, 0, {0x0E, 0x0E, 0x0E}, "KS1.00A"},  // enterprise flow chosen by the mode
    };
    // 8892 bytes round up to 18 sectors. At max_sector 8 the data goes in chunks of 8, 8 and 2,
    // all as 0Eh.
    const auto image = Image(2 * 4096 + 700);  // 18 blocks: two chunks of 8 and a rest of 2
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " boot " << int(c.updateBoot) << " reboot " << int(c.reboot));
        for (const char* t : {"ata", "sat"}) {
            SCOPED_TRACE(t);
            On(t, {{"enterprise_flags", c.flags}});
            ClearLog();
            EXPECT_EQ(FlashImageAta(*dev, image.data(), static_cast<uint32_t>(image.size()), 8, c.flashMode, c.updateBoot, c.reboot), ATACMD_OK);
            std::vector<uint8_t> subs;
            for (const auto& d : Downloads()) subs.push_back(d.features);
            EXPECT_EQ(subs, c.subcommands);
            // The boot-code step is an extra 0Eh sent first, with no sectors and offset 414Ch.
            if (c.updateBoot) {
                EXPECT_EQ(Downloads()[0].count, 0);
                EXPECT_EQ(Downloads()[0].lbaMid | (Downloads()[0].lbaHigh << 8), 0x414C);
            }
            EXPECT_EQ(model->Revision(), c.revisionAfter);
            // Boot code counts as updated only when both flags are set. With reboot 0, four 0Eh
            // commands are sent, no 0Fh follows, and the revision stays.
            EXPECT_EQ(model->BootCodeUpdated(), c.updateBoot && c.reboot);
            const std::string log = Log();
            EXPECT_NE(log.find(Fmt("Enterprise flash flow (mode Eh/Fh): Reboot=%d, Bootcode=%d, iFlashMode=%d, max_sector=8\r\n", c.reboot,
                                   c.updateBoot, c.flashMode)),
                      std::string::npos);
            EXPECT_NE(log.find("Enterprise (mode Eh) module part \r\n"), std::string::npos);
            EXPECT_NE(log.find("Enterprise (mode Eh/Fh) Finished !\r\n"), std::string::npos);
        }
    }
}

TEST_F(FlashModes, RejectedImages) {
    struct Case {
        const char* what;
        json drive;
        std::vector<uint8_t> image;
        int32_t flashMode;
        const char* failLine;
    };
    auto corrupt = Image(5000);
    // Flipping one byte in the middle of the image leaves its model and revision intact, so only
    // the checksum can reject it.
    corrupt[2000] ^= 0xFF;
    const Case cases[] = {
        {"another model", json::object(), Image(5000, "KS2.00A", "OTHER SSD*"), 0, nullptr},
        {"bad checksum", json::object(), corrupt, 0, nullptr},
        {"the drive refuses", {{"reject_images", true}}, Image(5000), 0, nullptr},
        {"enterprise activation", {{"enterprise_flags", 1}}, Image(5000, "KS2.00A", "OTHER*"), 0, "Enterprise UpdateBoot (mode Fh) failed !\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        On("ata", c.drive);
        EXPECT_EQ(FlashImageAta(*dev, c.image.data(), static_cast<uint32_t>(c.image.size()), 64, c.flashMode, 0, 1), ATACMD_ERR);
        // Every rejection must surface the drive's task file. Status 51h has the ERR bit set, and
        // error 04h is the ATA abort bit.
        EXPECT_EQ(dev->RetTaskFile.bCommandReg, 0x51);
        EXPECT_EQ(dev->RetTaskFile.bFeaturesReg, 0x04);
        EXPECT_EQ(model->Revision(), "KS1.00A");
        if (c.failLine) { EXPECT_NE(Log().find(c.failLine), std::string::npos); }
        // The rejected image must not take effect, even after the drive has had time to restart.
        EXPECT_EQ(IdentifiedRevision(), "KS1.00A ");
    }
}

TEST_F(FlashModes, FirstFailingCommandEndsTheFlow) {
    // The third data command fails: nothing after it is sent, its code is the result.
    On("ata", {{"faults", {{{"command", 0x92}, {"features", 3}, {"fail_first", 0}, {"win_error", 121}}}}});
    const auto image = Image(8192);
    // The injected code 121 must come back as ATACMD_TIMEOUT. The 8192-byte image would need 16
    // data commands at max_sector 1, but only one download is recorded and iCmdCount stops at 1.
    EXPECT_EQ(FlashImageAta(*dev, image.data(), 8192, 1, 0, 0, 1), ATACMD_TIMEOUT);
    EXPECT_EQ(Downloads().size(), 1u);
    EXPECT_EQ(dev->iCmdCount, 1);

    // A status fault on 0Eh with the boot flag set fails the first command, the 414Ch boot step,
    // so no module data is sent.
    On("ata", {{"enterprise_flags", 1}, {"faults", {{{"command", 0x92}, {"features", 0x0E}, {"status", 0x51}}}}});
    EXPECT_EQ(FlashImageAta(*dev, image.data(), 8192, 8, 0, 1, 1), ATACMD_ERR);
    EXPECT_NE(Log().find("Enterprise UpdateBoot (mode Eh, offset 414Ch) failed !\r\n"), std::string::npos);
    EXPECT_EQ(Downloads().size(), 1u);
}

TEST_F(FlashModes, RefusedBeforeAnyCommand) {
    struct Case {
        uint32_t size, maxSector;
    };
    // The buffer is one byte longer than the device buffer so the oversize case points at real
    // memory. The other cases reuse it.
    std::vector<uint8_t> big(kDeviceBufferSize + 1, 0);
    // The rejected inputs are a size one byte over the device buffer, and max_sector values of 0
    // and 256. The ioctl count shows that none of them reaches the drive.
    for (const Case c : {Case{kDeviceBufferSize + 1, 64}, Case{4096, 0}, Case{4096, 256}}) {
        SCOPED_TRACE(c.size);
        On("ata");
        const uint64_t before = machine->storage().IoctlCount();
        EXPECT_EQ(FlashImageAta(*dev, big.data(), c.size, c.maxSector, 0, 0, 1), ATACMD_FAIL);
        EXPECT_EQ(machine->storage().IoctlCount(), before);
    }
    // Exactly the buffer's size is taken.
    On("ata");
    const auto image = Image(kDeviceBufferSize);
    // A size equal to the buffer and a max_sector of 255 are both accepted.
    EXPECT_EQ(FlashImageAta(*dev, image.data(), kDeviceBufferSize, 255, 0, 0, 1), ATACMD_OK);
    EXPECT_EQ(model->Revision(), "KS2.00A");
}

TEST_F(FlashModes, ImageAlreadyInTheReadBufferKeepsItsFirstSector) {
    On("ata");
    const auto image = Image(3000);
    // The image source is the device's own read buffer. The new revision is only reached if the
    // image's first sector still holds the original image bytes when the flow sends it.
    std::memcpy(dev->GetReadBuffer(), image.data(), image.size());
    EXPECT_EQ(FlashImageAta(*dev, dev->GetReadBuffer(), 3000, 64, 0, 0, 1), ATACMD_OK);
    EXPECT_EQ(model->Revision(), "KS2.00A");
}

TEST_F(FlashModes, RestartedDriveIsAbsentThenBackWithItsNewRevision) {
    On("ata", {{"restart_ms", 15000}});
    const auto image = Image(3000);
    ASSERT_EQ(FlashImageAta(*dev, image.data(), 3000, 64, 0, 0, 1), ATACMD_OK);
    dev->ClosePort();
    // Right after the flash the drive is restarting, so selecting it fails until the 15000 ms
    // restart has passed.
    EXPECT_FALSE(dev->SelectPort(0, nullptr, 0, SELECT_ATA));
    machine->clock().Advance(16'000'000'000);
    ASSERT_TRUE(dev->SelectPort(0, nullptr, 0, SELECT_ATA));
    EXPECT_EQ(dev->GetProtocol(), PRO_ATA_PASSTHROUGH);
    ASSERT_EQ(dev->IdentifyDevice(), ATACMD_OK);
    IdentifyFields f;
    ParseIdentifyData(dev->GetReadBuffer(), 512, f);
    EXPECT_EQ(f.revision, "KS2.00A ");
}

TEST_F(FlashModes, RevisionPersistsInTheStateFolder) {
    // The folder name carries the process id so parallel runs don't share state. It is removed
    // before the run, and removed again at the end.
    const auto dir = std::filesystem::temp_directory_path() / Fmt("kestrel-flash-%d", static_cast<int>(getpid()));
    std::filesystem::remove_all(dir);
    options.stateDir = dir;
    On("ata");
    const auto image = Image(3000);
    ASSERT_EQ(FlashImageAta(*dev, image.data(), 3000, 64, 0, 0, 1), ATACMD_OK);
    // Rebuilding from the same state folder must load the flashed revision rather than the KS1.00A
    // default.
    On("ata");  // a later run on the same state
    EXPECT_EQ(model->Revision(), "KS2.00A");
    std::filesystem::remove_all(dir);
}

}  // namespace
