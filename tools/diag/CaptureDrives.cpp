// The drives of a capture: the identity reads the scan makes, each kept as the raw reply it got.
// A read that fails on every one of the scan's attempts is described as a fault of that request.
#include <algorithm>
#include <cstring>

#include "device/NvmeDecode.h"
#include "support/Format.h"
#include "support/Utf16.h"
#include "tools/diag/CaptureInternal.h"

namespace kestrel::diag::capture {
namespace {

// Windows error a driver reports for a request it does not know; the RST reads treat it as a
// refusal.
constexpr uint32_t kErrorInvalidFunction = 1;
// Windows error written into a fault when a read failed but the device left dwLastError at zero.
constexpr uint32_t kErrorGenFailure = 31;
// Timeout handed to every RST admin pass-through.
constexpr uint32_t kNvmeAdminTimeout = 30;

// Maps the protocol the selection probe settled on to the transport name the machine description
// uses; any other protocol yields an empty string.
const char* TransportName(int32_t protocol) {
    switch (protocol) {
        case PRO_ATA_PASSTHROUGH: return "ata";
        case PRO_SCSI_PASSTHROUGH: return "scsi_cc";
        case PRO_SAT_PASSTHROUGH: return "sat";
        case PRO_CSMI: return "csmi";
        default: return "";
    }
}

// How an ATA command failed: the drive's status and error registers, or the driver's Windows error.
Json AtaFault(uint8_t command, int features, TAtaDevice& dev, uint8_t result) {
    Json f = {{"command", Fmt("%02Xh", command)}};
    if (features >= 0) f["features"] = Fmt("%02Xh", features);
    if (result == ATACMD_ERR) {
        const uint8_t status = dev.RetTaskFile.bCommandReg;
        // A status without bit 0 set is written as the fixed 51h, and a zero error register as
        // 04h, so an ATACMD_ERR result always reads as a failed command.
        f["status"] = Fmt("%02Xh", (status & 0x01) ? status : 0x51);
        f["error"] = Fmt("%02Xh", dev.RetTaskFile.bFeaturesReg ? dev.RetTaskFile.bFeaturesReg : 0x04);
    } else if (dev.dwLastError != 0) {
        f["win_error"] = dev.dwLastError;
    } else {
        f["status"] = "51h";
        f["error"] = "04h";
    }
    return f;
}

// Copies the first n bytes of the device's read buffer, which must hold at least n bytes from the
// last successful command.
std::vector<uint8_t> ReadBuffer(TAtaDevice& dev, size_t n) { return std::vector<uint8_t>(dev.GetReadBuffer(), dev.GetReadBuffer() + n); }

// The information block of a firmware request: its header and the slot records it claims, as far
// as the reply area holds them.
std::vector<uint8_t> InfoBlock(const uint8_t* data, size_t avail) {
    // Shorter than the smallest header: no block at all.
    if (avail < 16) return {};
    uint32_t version = 0;
    std::memcpy(&version, data, 4);
    // Version 2 blocks use 24-byte headers and 24-byte records, any other version 16 and 16;
    // data[9] is the record count.
    const size_t head = version == 2 ? 24 : 16, record = version == 2 ? 24 : 16;
    // Example: version 2 with data[9] = 3 claims 24 + 3 * 24 = 96 bytes, cut to avail if the reply
    // area is shorter.
    const size_t size = std::min(avail, head + size_t{data[9]} * record);
    return std::vector<uint8_t>(data, data + std::max(size, head));
}

// The drive's own identity when no identify block was read: what the program sees of it.
void IdentityFallback(Json& drive, const DiskFacts& disk, const std::vector<uint8_t>& info) {
    if (!disk.product.empty()) drive["model"] = Latin1ToUtf8(disk.product.substr(0, 40));
    if (!disk.serial.empty()) drive["serial"] = Latin1ToUtf8(disk.serial.substr(0, 20));
    // The version is taken from the first byte only, and the first record starts right after a
    // header of the same size as a record.
    const size_t record = !info.empty() && info[0] == 2 ? 24 : 16, head = record;
    if (info.size() >= head) {
        // Byte 10 names the active slot; the revision comes from bytes 8 to 15 of the record whose
        // first byte matches it, and a later match overwrites an earlier one.
        const uint8_t active = info[10];
        for (size_t at = head; at + record <= info.size(); at += record)
            if (info[at] == active) drive["revision"] = Latin1ToUtf8(Trimmed(Field(&info[at + 8], 8)));
    }
}

bool NvmeStatusOk(const wire::INTEL_NVME_PASS_THROUGH& h, uint8_t& statusCode) {
    // The status code is handed back even on failure so the caller can record it.
    const NvmeCompletion c = DecodeCompletion(reinterpret_cast<const uint8_t*>(&h.Completion));
    statusCode = c.statusCode;
    return c.statusCode == 0 && c.statusCodeType == 0;
}

}  // namespace

Json CaptureAtaDrive(TAtaDevice& dev, const DiskFacts& disk, std::vector<std::string>& notes) {
    // The selection's transport probe, as the scan runs it.
    if (!dev.SelectPort(disk.index, nullptr, -1, SELECT_ATA)) return nullptr;
    const int32_t protocol = dev.GetProtocol();
    if (protocol == PRO_NONE) {
        dev.ClosePort();
        return nullptr;
    }
    Json drive = {{"kind", "sata"}, {"transports", Json::array({TransportName(protocol)})}};
    Json faults = Json::array();
    uint8_t r = ATACMD_FAIL;
    std::vector<uint8_t> identify;
    // Each attempt runs IDENTIFY under a 3-second timeout and puts the 20-second default back
    // afterwards; the loop ends at the first good reply.
    for (int a = 0; a < kAttempts && identify.empty(); ++a) {
        dev.SetTimeout(3.0f);
        r = dev.IdentifyDevice();
        dev.SetTimeout(20.0f);
        if (r == ATACMD_OK) identify = ReadBuffer(dev, 512);
    }
    if (identify.empty()) {
        // The fault uses the result and registers of the last attempt only.
        faults.push_back(AtaFault(0xEC, -1, dev, r));
        notes.push_back(Fmt("%s: IDENTIFY DEVICE did not answer", disk.path.c_str()));
    }
    std::vector<uint8_t> def;
    for (int a = 0; a < kAttempts && def.empty(); ++a) {
        // Whatever timeout ReadDefRevision runs under is left to it; the default is restored after
        // it.
        r = dev.ReadDefRevision();
        dev.SetTimeout(20.0f);
        if (r == ATACMD_OK) def = ReadBuffer(dev, 512);
        if (r == ATACMD_ERR) break;  // the drive aborts the vendor command: it always will
    }
    // A drive that aborted the vendor command is recorded as having none rather than as faulty;
    // any other failure becomes a fault for FFh with features FCh.
    if (def.empty() && r == ATACMD_ERR) drive["vendor_commands"] = false;
    else if (def.empty()) faults.push_back(AtaFault(0xFF, 0xFC, dev, r));
    std::vector<uint8_t> ppid;
    for (int a = 0; a < kAttempts && ppid.empty(); ++a) {
        // The PPID log read gets a 10-second timeout.
        dev.SetTimeout(10.0f);
        r = dev.ReadPpidLog();
        dev.SetTimeout(20.0f);
        if (r == ATACMD_OK) ppid = ReadBuffer(dev, 512);
    }
    if (ppid.empty()) faults.push_back(AtaFault(0x2F, -1, dev, r));
    // The port is closed before the entry is built, after all three reads.
    dev.ClosePort();
    if (!identify.empty()) drive["identify_hex"] = Hex(identify);
    if (!def.empty()) drive["def_hex"] = Hex(def);
    if (!ppid.empty()) drive["ppid_log_hex"] = Hex(ppid);
    if (identify.empty()) {
        // Without an identify block the drive keeps the descriptor's texts as its own.
        if (!disk.product.empty()) drive["model"] = Latin1ToUtf8(disk.product.substr(0, 40));
        if (!disk.serial.empty()) drive["serial"] = Latin1ToUtf8(disk.serial.substr(0, 20));
    }
    if (!faults.empty()) drive["faults"] = faults;
    return drive;
}

Json CaptureNvmeDrive(TAtaDevice& dev, const DiskFacts& disk, bool inboxDriver, std::vector<std::string>& notes) {
    Json drive = {{"kind", "nvme"}};
    Json faults = Json::array();
    std::vector<uint8_t> identify;
    for (int a = 0; a < kAttempts && identify.empty(); ++a) {
        dev.SetTimeout(20.0f);
        // The identify goes through the storage query by disk index and needs no port selection.
        if (dev.DoIdentifyDeviceNVMeStorageQuery(disk.index)) identify = ReadBuffer(dev, wire::kNvmeIdentifyDataSize);
    }
    if (identify.empty())
        faults.push_back({{"request", "identify"}, {"win_error", dev.dwLastError ? dev.dwLastError : kErrorGenFailure}});
    std::vector<uint8_t> info;
    // The slot information is read only under the inbox driver and only when the NVMe selection
    // succeeds.
    if (inboxDriver && dev.SelectPort(disk.index, disk.path.c_str(), -1, SELECT_NVME)) {
        bool answered = false;
        for (int a = 0; a < kAttempts && info.empty(); ++a) {
            std::vector<uint8_t> buf(wire::kMiniportFirmwareBufferSize, 0);
            answered = dev.DeviceGetFirmwareInfo(buf.data(), static_cast<uint32_t>(buf.size()), false);
            // The information block starts 52 bytes into the reply buffer.
            if (answered && dev.dwFwReturnCode == 0) info = InfoBlock(buf.data() + 52, buf.size() - 52);
        }
        // A request that answered with a nonzero return code is told apart from one that failed
        // outright.
        if (info.empty() && answered) faults.push_back({{"request", "info"}, {"return_code", dev.dwFwReturnCode}});
        else if (info.empty()) faults.push_back({{"request", "info"}, {"win_error", dev.dwLastError ? dev.dwLastError : kErrorGenFailure}});
    }
    dev.ClosePort();
    // A drive that answered neither read gets no entry, and its faults are dropped with it.
    if (identify.empty() && info.empty()) return nullptr;
    if (!identify.empty()) drive["identify_hex"] = Hex(identify);
    else IdentityFallback(drive, disk, info);
    if (!info.empty()) drive["slot_info_hex"] = Hex(info);
    if (!faults.empty()) drive["faults"] = faults;
    if (identify.empty()) notes.push_back(Fmt("%s: NVMe Identify Controller did not answer", disk.path.c_str()));
    return drive;
}

Json CaptureRstDrive(TAtaDevice& dev, const DiskFacts& disk, bool driverNew, std::vector<std::string>& notes) {
    // Without the disk's SCSI address there is no path to send the pass-through on.
    if (!disk.addressObtained) return nullptr;
    if (!dev.SelectPort(disk.index, nullptr, disk.port, SELECT_NVME)) return nullptr;
    Json drive = {{"kind", "nvme"}};
    Json rst = {{"port", disk.port}, {"path", disk.pathId}, {"target", disk.target}, {"lun", disk.lun}};
    Json faults = Json::array(), completion = Json::object();
    bool refused = false;
    // One admin read through the RST pass-through; the slot log only after the identify answered,
    // as the scan reads them.
    auto admin = [&](const wire::NVME_COMMAND& cmd, size_t size, std::vector<uint8_t>& out) {
        uint32_t lastError = 0;
        // Attempts stop at the first good reply or once the driver refuses; a refusal ends later
        // admin reads too, since refused is shared.
        for (int a = 0; a < kAttempts && out.empty() && !refused; ++a) {
            wire::INTEL_NVME_PASS_THROUGH h{};
            if (!dev.Send_IRST_NVME_PASS_THROUTH(disk.pathId, cmd, nullptr, wire::kNvmeIdentifyDataSize, false, &h, kNvmeAdminTimeout,
                                                 NVME_DIR_READ)) {
                lastError = dev.dwLastError;
                // A driver before 14.8 does not know the request at all.
                refused = lastError == kErrorInvalidFunction;
                continue;
            }
            uint8_t sc = 0;
            if (!NvmeStatusOk(h, sc)) {
                // A nonzero completion is recorded under its opcode, for example "06h" for the
                // identify, and ends the read without a fault entry or further attempts.
                completion[Fmt("%02Xh", cmd.CDW0 & 0xFF)] = sc;
                return;
            }
            out = ReadBuffer(dev, size);
        }
        // Only transport failures that outlasted every attempt become a fault.
        if (out.empty() && !refused)
            faults.push_back({{"request", "admin"}, {"opcode", cmd.CDW0 & 0xFF}, {"win_error", lastError ? lastError : kErrorGenFailure}});
    };
    wire::NVME_COMMAND identifyCmd{};
    identifyCmd.CDW0 = wire::NVME_ADMIN_IDENTIFY;
    identifyCmd.CDW10 = wire::NVME_IDENTIFY_CNS_CONTROLLER;
    std::vector<uint8_t> identify, log, info;
    admin(identifyCmd, wire::kNvmeIdentifyDataSize, identify);
    if (!identify.empty()) {
        wire::NVME_COMMAND logCmd{};
        logCmd.CDW0 = wire::NVME_ADMIN_GET_LOG_PAGE;
        logCmd.NSID = 0xFFFFFFFFu;
        // The upper half of CDW10 is the zero-based dword count: 7Fh + 1 = 128 dwords, the 512
        // bytes read below.
        logCmd.CDW10 = wire::NVME_LOG_PAGE_FIRMWARE_SLOT_INFO | (0x7Fu << 16);
        admin(logCmd, 512, log);
    }
    // Only when the identify produced nothing on a driver that is not new does the Windows
    // firmware request replace the RST reads.
    if (!driverNew && identify.empty()) {
        // A driver before 14.8: the scan reads the slots through the Windows firmware request on
        // the same port.
        bool answered = false;
        for (int a = 0; a < kAttempts && info.empty(); ++a) {
            std::vector<uint8_t> buf(wire::kMiniportFirmwareBufferSize, 0);
            answered = dev.DeviceGetFirmwareInfo(buf.data(), static_cast<uint32_t>(buf.size()), false);
            if (answered && dev.dwFwReturnCode == 0) info = InfoBlock(buf.data() + 52, buf.size() - 52);
        }
        if (info.empty() && answered) faults.push_back({{"request", "info"}, {"return_code", dev.dwFwReturnCode}});
        else if (info.empty()) faults.push_back({{"request", "info"}, {"win_error", dev.dwLastError ? dev.dwLastError : kErrorGenFailure}});
    }
    dev.ClosePort();
    // True unless the driver refused with the invalid-function error.
    rst["intel_requests"] = !refused;
    if (!identify.empty()) drive["identify_hex"] = Hex(identify);
    else IdentityFallback(drive, disk, info);
    if (!log.empty()) drive["slot_log_hex"] = Hex(log);
    if (!info.empty()) drive["slot_info_hex"] = Hex(info);
    drive["rst"] = rst;
    if (!completion.empty()) drive["completion_status"] = completion;
    if (!faults.empty()) drive["faults"] = faults;
    // Unlike the plain NVMe capture, the entry is kept even when nothing answered, so its RST
    // address and faults stay visible.
    if (identify.empty() && info.empty()) notes.push_back(Fmt("%s: the drive behind Intel RST did not answer", disk.path.c_str()));
    return drive;
}

Json CaptureCsmiControllers(TAtaDevice& dev, std::vector<std::string>& notes) {
    Json list = Json::array();
    // Controllers are looked for on SCSI ports 0 to 15.
    for (int32_t c = 0; c < 16; ++c) {
        if (!dev.SelectPort(c, nullptr, -1, SELECT_CSMI)) continue;
        wire::CSMI_SAS_PHY_INFO info{};
        bool phys = false;
        try {
            phys = dev.get_phy_info(info);
        } catch (...) {
            dev.ClosePort();
            notes.push_back(Fmt("SCSI%d: the CSMI request raised an exception inside the driver", c));
            continue;
        }
        const wire::CSMI_SAS_DRIVER_INFO& drv = dev.CsmiDriverInfo;
        // A port that answers neither request is not a CSMI controller.
        if (drv.szName[0] == 0 && !phys) {
            dev.ClosePort();
            continue;
        }
        Json ctl = {{"port", c},
                    {"name", Latin1ToUtf8(Field(drv.szName, 80))},
                    {"description", Latin1ToUtf8(Field(drv.szDescription, 80))},
                    {"revision", {drv.usMajorRevision, drv.usMinorRevision, drv.usBuildRevision, drv.usReleaseRevision}}};
        // A failed phy request with a plausible phy count is recorded as a controller with a fault
        // and no phy table.
        if (!phys && info.bNumberOfPhys <= wire::CSMI_SAS_MAX_PHYS) {
            ctl["faults"] = Json::array({{{"control_code", wire::CC_CSMI_SAS_GET_PHY_INFO},
                                          {"win_error", dev.dwLastError ? dev.dwLastError : kErrorGenFailure}}});
            list.push_back(ctl);
            dev.ClosePort();
            continue;
        }
        Json table = Json::array();
        int present = 0;
        size_t last = 0;
        // Every phy slot up to the maximum gets an entry, empty ones as a placeholder, so indexes
        // in the table match phy slots.
        for (size_t i = 0; i < wire::CSMI_SAS_MAX_PHYS; ++i) {
            const wire::CSMI_SAS_PHY_ENTITY& e = info.Phy[i];
            Json phy = Json::object();
            if (e.Identify.bDeviceType == 0) {
                phy["attached"] = "empty";
                table.push_back(phy);
                continue;
            }
            ++present;
            last = i + 1;
            const uint8_t proto = e.Attached.bTargetPortProtocol;
            // A phy whose attached side has device type 0 is "none"; otherwise SATA and STP are
            // named and any other protocol counts as SSP.
            const char* kind = e.Attached.bDeviceType == 0                ? "none"
                               : proto == wire::CSMI_SAS_PROTOCOL_SATA ? "sata"
                               : proto == wire::CSMI_SAS_PROTOCOL_STP  ? "stp"
                                                                        : "ssp";
            phy["attached"] = kind;
            phy["phy"] = e.Identify.bPhyIdentifier;
            phy["port"] = e.bPortIdentifier;
            phy["sas_address"] = Hex(e.Identify.bSASAddress, 8);
            if (e.Attached.bDeviceType != 0) phy["attached_sas_address"] = Hex(e.Attached.bSASAddress, 8);
            // Only SATA and STP attachments are identified; SSP phys keep just their addresses.
            if (proto != wire::CSMI_SAS_PROTOCOL_SATA && proto != wire::CSMI_SAS_PROTOCOL_STP) {
                table.push_back(phy);
                continue;
            }
            // The scan's identify of the drive on this phy: IDENTIFY and the DEF read, no PPID.
            uint64_t sas = 0;
            // Byte 0 of the address ends up least significant: bytes 7 down to 0 are shifted in,
            // so byte 7 lands on top.
            for (int b = 7; b >= 0; --b) sas = (sas << 8) | e.Attached.bSASAddress[b];
            dev.SetCsmiPhy(e.Identify.bPhyIdentifier);
            dev.SetCsmiPort(e.bPortIdentifier);
            // The 64-bit address is handed over as its low and high 32-bit halves.
            dev.SetCsmiSasAddress(static_cast<uint32_t>(sas), static_cast<uint32_t>(sas >> 32));
            std::vector<uint8_t> identify, def;
            uint8_t r = ATACMD_FAIL;
            for (int a = 0; a < kAttempts && identify.empty(); ++a) {
                dev.SetTimeout(3.0f);
                r = dev.IdentifyDevice();
                dev.SetTimeout(20.0f);
                if (r == ATACMD_OK) identify = ReadBuffer(dev, 512);
            }
            if (identify.empty()) {
                // A drive that never answered IDENTIFY leaves the phy without a drive and without
                // a fault.
                table.push_back(phy);
                continue;
            }
            Json drive = {{"identify_hex", Hex(identify)}};
            // Unlike the direct ATA capture, an aborted DEF read does not stop the attempts, and
            // any empty result is recorded as vendor_commands false.
            for (int a = 0; a < kAttempts && def.empty(); ++a) {
                r = dev.ReadDefRevision();
                dev.SetTimeout(20.0f);
                if (r == ATACMD_OK) def = ReadBuffer(dev, 512);
            }
            if (!def.empty()) drive["def_hex"] = Hex(def);
            else drive["vendor_commands"] = false;
            phy["drive"] = drive;
            table.push_back(phy);
        }
        // Trailing empty slots are cut after the last present phy; for example, phys present at 0
        // and 2 give last = 3 and keep slot 1 as "empty".
        table.erase(table.begin() + static_cast<std::ptrdiff_t>(last), table.end());
        ctl["phys"] = table;
        // The driver's own phy count is kept only where it differs from the phys counted here.
        if (info.bNumberOfPhys != present) ctl["number_of_phys"] = info.bNumberOfPhys;
        list.push_back(ctl);
        dev.ClosePort();
    }
    return list;
}

}  // namespace kestrel::diag::capture
