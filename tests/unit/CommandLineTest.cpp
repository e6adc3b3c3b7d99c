/*
 * Checks the command-line parser on its own and through the start-up. A table of cases gives
 * ParseCommandLine a fresh RunContext and DriveTable for each row. It compares the optional end
 * code, bSilent and the concatenated log, and it compares the rest of the state only when the
 * parse lets the run go on. Further tests pin the byte layout of the SAS address text, then run
 * RunKestrel and TKestrelMain::StartUp on a package whose option digits set bDeployMode, so that
 * command-line errors are seen ending the whole run.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "app/CommandLine.h"
#include "app/Entry.h"
#include "app/KestrelMain.h"
#include "support/RecordingFiles.h"
#include "support/SimFixture.h"

using namespace kestrel;

namespace {

// One row of the table: the arguments, whether deployment mode is on, and what the parse must
// return and leave behind.
struct Case {
    const char* name;
    bool deploy;
    std::vector<std::string> args;
    // std::nullopt means the parse lets the run go on; otherwise it is the code the run ends with
    // (2 or 8 in these rows).
    std::optional<int32_t> end;
    // Expected state afterwards (checked when the run goes on).
    bool silent = false, erase = false, versionOnly = false;
    std::string devPath = {};
    // In the rows that go on, scanType is 1 wherever a /C: argument was taken and 0 otherwise.
    int32_t scanType = 0, scsiPort = 0;
    uint64_t sas = 0;
    std::string log = {};  // every line logged, concatenated
};

// DeployAddressExample traces the byte order: the text 5000C50012345678 becomes the bytes 50 00 C5
// 00 12 34 56 78, which read back as 0x7856341200C50050. In DeployAddressOddDigits, ABC gives
// 0xBC0A, so the lone leading digit A forms the first byte. A port that is negative or too large,
// a non-hex digit, or seventeen digits ends the run with 8.
const Case kCases[] = {
    {"LowerAndUpperS", false, {"/s"}, std::nullopt, true},
    {"UpperS", false, {"/S"}, std::nullopt, true},
    {"LeadingBlankIgnored", false, {" /S"}, std::nullopt},
    {"AllFlags", false, {"/erase", "/Ver", "/NS", "/LOGFILE", "/vlogfile", "/S", "/S"}, std::nullopt, true, true, true},
    {"TargetsIgnoredWithoutDeployment", false, {"/T:\\\\.\\PhysicalDrive1", "/C:3,50"}, std::nullopt},
    {"DeployNoArguments", true, {}, 2},
    {"DeployNoTarget", true, {"/S"}, 2, true},
    {"DeployLowerCaseT", true, {"/t:\\\\.\\PhysicalDrive1"}, 2},
    {"DeployPath", true, {"/T:\\\\.\\PhysicalDrive1"}, std::nullopt, false, false, false, "\\\\.\\PhysicalDrive1", 0, 0, 0,
     "DEV_PATH:\\\\.\\PhysicalDrive1\n"},
    {"DeployPathTrimmed", true, {"/T:  \\\\.\\PhysicalDrive2 "}, std::nullopt, false, false, false, "\\\\.\\PhysicalDrive2", 0, 0, 0,
     "DEV_PATH:\\\\.\\PhysicalDrive2\n"},
    {"DeployEmptyPath", true, {"/T:"}, 2},
    {"DeployPortNoAddress", true, {"/C:3,"}, std::nullopt, false, false, false, "", 1, 3, 0,
     "/C: _/C:3,\nSCSI_PORT:3, INDEX:0, PORT:0, SAS_ADDR: 0000000000000000\n"},
    {"DeployNoComma", true, {"/C:3"}, 8, false, false, false, "", 1, 0, 0, "/C: _/C:3\n"},
    {"DeployPortNotDecimal", true, {"/C:x,5000"}, 8, false, false, false, "", 1, 0, 0, "/C: _/C:x,5000\n"},
    {"DeployNegativePort", true, {"/C:-1,50"}, 8},
    {"DeployPortOverflow", true, {"/C:99999999999,50"}, 8},
    {"DeployAddressExample", true, {"/C:2,5000C50012345678"}, std::nullopt, false, false, false, "", 1, 2, 0x7856341200C50050ull,
     "/C: _/C:2,5000C50012345678\nSCSI_PORT:2, INDEX:0, PORT:0, SAS_ADDR: 7856341200C50050\n"},
    {"DeployAddressOddDigits", true, {"/C:1,ABC"}, std::nullopt, false, false, false, "", 1, 1, 0xBC0Aull},
    {"DeployAddressTrimmed", true, {"/C: 4 , 50 "}, std::nullopt, false, false, false, "", 1, 4, 0x50},
    {"DeployAddressBadDigit", true, {"/C:1,50zz"}, 8},
    {"DeployAddressSeventeenDigits", true, {"/C:2,5000C500123456789"}, 8},
    {"DeployCNotAtStart", true, {"x/C:2,50"}, 8, false, false, false, "", 1, 0, 0, "/C: _x/C:2,50\n"},
    // Only "/T:" is read from the argument (no "/C:" line), and what it names is no disk path.
    {"DeployTWinsOverCInOneArgument", true, {"/T:a/C:1,2"}, 2, false, false, false, "", 0, 0, 0,
     "DEV_PATH:a/C:1,2\nDEV_PATH a/C:1,2 is not a disk path: no target\n"},
    {"DeployLastOneCounts", true, {"/C:1,11", "/C:2,22", "/T:\\\\.\\PhysicalDrive5", "/T:\\\\.\\PhysicalDrive6"}, std::nullopt, false,
     false, false, "\\\\.\\PhysicalDrive6", 1, 2, 0x22},
    // A target that is no local disk path is never opened: the run ends with 2.
    {"DeployUncPath", true, {"/T:\\\\fileserver\\share\\disk"}, 2, false, false, false, "", 0, 0, 0,
     "DEV_PATH:\\\\fileserver\\share\\disk\nDEV_PATH \\\\fileserver\\share\\disk is not a disk path: no target\n"},
    {"DeployLongUncPath", true, {"/S", "/T:\\\\?\\UNC\\fileserver\\share"}, 2, true},
};

}  // namespace

TEST(CommandLine, Cases) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh context and drive table, so a /C: or /T: seen in one row never
        // carries into the next.
        RunContext ctx;
        ctx.bDeployMode = c.deploy;
        DriveTable drives;
        std::string log;
        // The callback joins the log lines as they come, so each expected log must spell out its
        // own newlines.
        const auto end = ParseCommandLine(ctx, drives, c.args, [&](std::string_view l) { log += l; });
        EXPECT_EQ(end, c.end);
        // bSilent is checked even when the run ends, so a /S placed before an error still counts
        // (see DeployNoTarget and DeployLongUncPath).
        EXPECT_EQ(ctx.bSilent, c.silent);
        // A row with an empty expected log skips the log check; it does not assert that nothing
        // was logged.
        if (!c.log.empty()) {
            EXPECT_EQ(log, c.log);
        }
        // When the parse ends the run, the remaining fields are left unchecked.
        if (end) continue;
        EXPECT_EQ(ctx.bErase, c.erase);
        EXPECT_EQ(ctx.bVersionOnly, c.versionOnly);
        EXPECT_EQ(ctx.DEV_PATH, c.devPath);
        EXPECT_EQ(drives.gScanType, c.scanType);
        EXPECT_EQ(ctx.SCSI_PORT, c.scsiPort);
        EXPECT_EQ(ctx.SAS_ADDR, c.sas);
    }
}

TEST(CommandLine, SasAddressIsTheLittleEndianImageOfTheBytes) {
    // The expected bytes are written in text order, so on a little-endian platform this same value
    // reads as 0x7856341200C50050.
    const auto v = SasAddressFromText("5000C50012345678");
    ASSERT_TRUE(v);
    uint8_t image[8];
    std::memcpy(image, &*v, 8);
    const uint8_t expected[8] = {0x50, 0x00, 0xC5, 0x00, 0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(0, std::memcmp(image, expected, 8));
    // Empty text is a valid zero address, not a failure: an empty optional would not compare equal
    // to 0.
    EXPECT_EQ(SasAddressFromText(""), 0u);
    EXPECT_EQ(SasAddressFromText("50"), 0x50u);  // fewer than eight bytes: zero bytes follow
    // The 0x prefix is refused because x is not a hex digit.
    EXPECT_FALSE(SasAddressFromText("0x50"));
}

TEST(CommandLine, StartUpEndsTheRunWithTheCode) {
    auto block = test::TemplateBlock(0x391A);
    std::string digits(28, '0');
    digits[20 - 2] = '1';  // bDeployMode
    test::PutOptions(block, 1, digits);
    // Passing the length 8 keeps the embedded zero bytes; without it the string would stop at
    // "R1.0".
    test::PutText(block, pkg::kNewFw + 8, std::string("R1.0\0\0\0\0", 8));
    struct {
        std::vector<std::string> args;
        int code;
        const char* logged;
    } cases[] = {{{}, 2, "Check usage ..."}, {{"/C:3"}, 8, "] : /C: _/C:3\r\n\r\n"},
                 {{"/T:\\\\?\\GLOBALROOT\\Device\\Harddisk0\\DR0"}, 2, "is not a disk path: no target"},
                 // Past the command line: the package's one image is empty, which the update refuses.
                 {{"/T:\\\\.\\PhysicalDrive0"}, 4, "] : DEV_PATH:\\\\.\\PhysicalDrive0\r\n\r\n"}};
    // The expected outcomes are: no arguments ends with 2, /C:3 without a comma ends with 8, a
    // GLOBALROOT path is not a disk path and ends with 2, and a valid target gets past the parse
    // and ends with 4.
    for (const auto& c : cases) {
        auto m = test::MakeMachine();
        // The archive steps pack and delete the text log: the run's log is what was appended to it.
        test::RecordingFiles files(m->files(), "C:\\Users\\Operator\\AppData\\Local\\Temp\\KestrelLog.txt");
        Platform p = m->platform();
        // RunKestrel sees only the recording wrapper, so every append to the temp log is kept in
        // files.written.
        p.files = &files;
        const int code = RunKestrel(p, PackageView(block), c.args);
        EXPECT_EQ(code, c.code);
        const std::string& log = files.written;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        // The row ending with 4 went past the command line, so the device object is expected
        // there.
        if (c.code == 4) continue;  // past the command line: on to the device object
        EXPECT_EQ(log.find("New AtaDevice"), std::string::npos) << "the start-up goes no further";
        EXPECT_TRUE(m->ui().Boxes().empty()) << "a command-line error shows no box";
    }
}

// Even though /C:1,2,3,GG is refused with 8, gScanType is already 1: a /C: argument sets the scan
// type before its address is checked.
TEST(CommandLine, EndingTheRunMarksTheUpdateEnded) {
    auto block = test::TemplateBlock(0x391A);
    std::string digits(28, '0');
    digits[20 - 2] = '1';
    test::PutOptions(block, 1, digits);
    test::PutText(block, pkg::kNewFw + 8, std::string("R1.0\0\0\0\0", 8));
    auto m = test::MakeMachine();
    TKestrelMain main(m->platform(), PackageView(block), {"/C:1,2,3,GG"});
    main.StartUp();
    EXPECT_EQ(main.iErrorLevel, 8);
    EXPECT_TRUE(main.bEndOfUpdate);
    EXPECT_TRUE(main.RunEnded());
    // Ending the run during the start-up also asks the simulated UI to quit.
    EXPECT_TRUE(m->ui().QuitRequested());
    EXPECT_EQ(main.gScanType, 1);
}
