/*
 * Decides, for each DeviceIoControl a capture sends, whether it is one of a fixed set of read
 * requests, and wraps a storage port so refused requests never reach the inner port.
 * CheckReadRequest switches on the control code and hands the raw input buffer to a decoder for
 * its layout (storage query, ATA or SCSI pass-through, miniport). Decoders whose request carries
 * an ATA command reduce it to a task file, a direction and any write payload, and pass those to
 * CheckAta. Each verdict carries a text naming the fields that decided it, and the guard keeps
 * that text for every refused request. CaptureGuard also remembers whether the last call was
 * refused, so GetLastError reports access denied until the next open or allowed call.
 */
#include "tools/diag/CaptureGuard.h"

#include <cstddef>
#include <cstring>

#include "platform/wire/Ata.h"
#include "platform/wire/Csmi.h"
#include "platform/wire/Nvme.h"
#include "platform/wire/StorageQuery.h"
#include "support/Format.h"

namespace kestrel::diag {
namespace {

// Copies a T from offset at of the caller's buffer with memcpy, so the buffer needn't be aligned
// for T. It fails without touching out when the buffer is null or too short: a 40-byte T at offset
// 8 needs an inSize of at least 48.
template <typename T>
bool Read(const void* in, uint32_t inSize, T& out, size_t at = 0) {
    if (in == nullptr || at + sizeof(T) > inSize) return false;
    std::memcpy(&out, static_cast<const uint8_t*>(in) + at, sizeof(T));
    return true;
}

// The transfer direction the request declares. Every caller looks for a payload only when the
// direction is Out.
enum class Dir { None, In, Out };

// One ATA command as any transport carries it. The vendor FFh exchange reads the DEF when its
// FCh step carries the payload 0Ah 07h and nothing else; the same opcodes arm the legacy erase with
// another payload, which is refused, as is FDh with any count but the DEF read's one sector.
GuardVerdict CheckAta(const char* transport, const wire::ATA_TASKFILE& tf, Dir dir, const uint8_t* data, uint32_t length) {
    const uint8_t cmd = tf.bCommandReg, fr = tf.bFeaturesReg, sc = tf.bSectorCountReg;
    const std::string via = std::string(transport) + " ";
    // IDENTIFY is refused only when it declares Out, so a request with no data flag also passes.
    if (cmd == 0xEC && dir != Dir::Out) return {true, via + "ECh IDENTIFY DEVICE"};
    if (cmd == 0x2F) {
        // Only log 9Ah with one sector, CylLow zero and data in passes. Any other log or count is
        // refused, but its values still appear in the text.
        const bool ok = tf.bSectorNumberReg == 0x9A && sc == 1 && tf.bCylLowReg == 0 && dir == Dir::In;
        return {ok, via + Fmt("2Fh READ LOG EXT log %02Xh count %u%s", tf.bSectorNumberReg, sc, ok ? " (PPID)" : "")};
    }
    if (cmd == 0xFF && fr == 0xFC) {
        // Requiring a length of exactly 512 also guarantees that data[1] exists before it is read.
        // A null payload, as left by a failed bounds check, is refused.
        bool payload = dir == Dir::Out && sc == 1 && data != nullptr && length == 512 && data[0] == 0x0A && data[1] == 0x07;
        // Every byte after the first two must be zero: a buffer of 0A 07 00 … 00 passes, while one
        // with 01 at byte 2 is refused.
        for (uint32_t i = 2; payload && i < length; ++i) payload = data[i] == 0;
        return {payload, via + (payload ? "FFh/FCh payload 0A07 (arms the DEF read)" : "FFh/FCh with another payload")};
    }
    if (cmd == 0xFF && fr == 0xFD) {
        const bool ok = sc == 1 && dir == Dir::In;
        return {ok, via + Fmt("FFh/FDh count %u%s", sc, ok ? " (reads the DEF)" : "")};
    }
    // Every other opcode, and FFh with any other features value, is refused.
    return {false, via + Fmt("ATA %02Xh features %02Xh count %u", cmd, fr, sc)};
}

// Handles both ATA pass-through layouts. The buffered one carries its payload inside the input at
// DataBufferOffset, while the direct one points to it through DataBuffer.
GuardVerdict CheckAtaPassThrough(const void* in, uint32_t inSize, bool direct) {
    // Both layouts keep the flags, the length and the task files at the same places.
    wire::ATA_PASS_THROUGH_EX h{};
    if (!Read(in, inSize, h)) return {false, "ATA pass-through: short request"};
    // When both flags are set, the request counts as Out, so its payload is inspected.
    const Dir dir = (h.AtaFlags & wire::kATA_FLAGS_DATA_OUT) ? Dir::Out : (h.AtaFlags & wire::kATA_FLAGS_DATA_IN) ? Dir::In : Dir::None;
    wire::ATA_TASKFILE tf{};
    std::memcpy(&tf, h.CurrentTaskFile, sizeof tf);
    const uint8_t* data = nullptr;
    if (dir == Dir::Out) {
        if (direct) {
            wire::ATA_PASS_THROUGH_DIRECT d{};
            // A request too short for the direct layout leaves d zeroed, so data stays null and
            // CheckAta sees no payload.
            Read(in, inSize, d);
            data = reinterpret_cast<const uint8_t*>(d.DataBuffer);
        } else if (h.DataBufferOffset <= inSize && h.DataTransferLength <= inSize - h.DataBufferOffset) {
            data = static_cast<const uint8_t*>(in) + h.DataBufferOffset;
        }
    }
    // The length passed is zero whenever no payload was found, so it always matches the pointer.
    return CheckAta(direct ? "ATA pass-through (direct)" : "ATA pass-through", tf, dir, data, data ? h.DataTransferLength : 0);
}

GuardVerdict CheckScsiPassThrough(const void* in, uint32_t inSize, bool direct) {
    wire::SCSI_PASS_THROUGH h{};
    if (!Read(in, inSize, h)) return {false, "SCSI pass-through: short request"};
    // Out counts only with a nonzero transfer length. An Out request of length zero falls through
    // to None, not In.
    const Dir dir = h.DataIn == wire::kSCSI_IOCTL_DATA_OUT && h.DataTransferLength ? Dir::Out
                    : h.DataIn == wire::kSCSI_IOCTL_DATA_IN                       ? Dir::In
                                                                                  : Dir::None;
    const uint8_t* data = nullptr;
    if (dir == Dir::Out) {
        if (direct) {
            wire::SCSI_PASS_THROUGH_DIRECT d{};
            Read(in, inSize, d);
            data = reinterpret_cast<const uint8_t*>(d.DataBuffer);
        } else if (h.DataBufferOffset <= inSize && h.DataTransferLength <= inSize - h.DataBufferOffset) {
            data = static_cast<const uint8_t*>(in) + h.DataBufferOffset;
        }
    }
    const uint32_t length = data ? h.DataTransferLength : 0;
    wire::ATA_TASKFILE tf{};
    // A CCh CDB of at least ten bytes carries its task file from its third byte on.
    if (h.Cdb[0] == 0xCC && h.CdbLength >= 10) {
        std::memcpy(&tf, &h.Cdb[2], sizeof tf);
        return CheckAta("SCSI pass-through CCh", tf, dir, data, length);
    }
    // The 12-byte SAT CDB is copied whole, then its fields are moved into the task-file registers
    // that CheckAta reads.
    if (h.Cdb[0] == wire::SAT_OPCODE_ATA_PASS_THROUGH12 && h.CdbLength == 12) {
        wire::SAT_ATA_PASS_THROUGH12 sat{};
        std::memcpy(&sat, h.Cdb, sizeof sat);
        tf.bFeaturesReg = sat.Features;
        tf.bSectorCountReg = sat.SectorCount;
        tf.bSectorNumberReg = sat.LbaLow;
        tf.bCylLowReg = sat.LbaMid;
        tf.bCylHighReg = sat.LbaHigh;
        tf.bDriveHeadReg = sat.Device;
        tf.bCommandReg = sat.Command;
        return CheckAta("SAT ATA PASS-THROUGH", tf, dir, data, length);
    }
    // Every other CDB is refused on its opcode alone.
    return {false, Fmt("SCSI pass-through CDB %02Xh", h.Cdb[0])};
}

// Miniport requests are told apart by the 8-byte SRB signature together with the control code; a
// known code under another signature is refused.
GuardVerdict CheckMiniport(const void* in, uint32_t inSize) {
    wire::SRB_IO_CONTROL srb{};
    if (!Read(in, inSize, srb)) return {false, "miniport request: short request"};
    const std::string sig(reinterpret_cast<const char*>(srb.Signature), 8);
    // The signature is compared as eight bytes including its trailing zero. A plain literal would
    // compare only seven characters and never match the 8-byte sig.
    if (sig == std::string("CSMIALL\0", 8) && srb.ControlCode == wire::CC_CSMI_SAS_GET_DRIVER_INFO) return {true, "CSMI driver information"};
    if (sig == std::string("CSMISAS\0", 8) && srb.ControlCode == wire::CC_CSMI_SAS_GET_PHY_INFO) return {true, "CSMI phy information"};
    if (sig == std::string("CSMISAS\0", 8) && srb.ControlCode == wire::CC_CSMI_SAS_STP_PASSTHRU) {
        using Buf = wire::CSMI_SAS_STP_PASSTHRU_BUFFER;
        wire::CSMI_SAS_STP_PASSTHRU p{};
        // The STP parameters are read at their offset inside the passthru buffer, so the size
        // check covers the whole span up to their end.
        if (!Read(in, inSize, p, offsetof(Buf, Parameters))) return {false, "CSMI STP: short request"};
        const uint8_t* fis = p.bCommandFIS;
        wire::ATA_TASKFILE tf{};
        // The FIS bytes are mapped as in a SATA register host-to-device FIS: command at byte 2,
        // features at 3, the three LBA bytes at 4 to 6 and the count at 12.
        tf.bCommandReg = fis[2];
        tf.bFeaturesReg = fis[3];
        tf.bSectorNumberReg = fis[4];
        tf.bCylLowReg = fis[5];
        tf.bCylHighReg = fis[6];
        tf.bSectorCountReg = fis[12];
        const Dir dir = (p.uFlags & wire::CSMI_SAS_STP_WRITE) ? Dir::Out : (p.uFlags & wire::CSMI_SAS_STP_READ) ? Dir::In : Dir::None;
        constexpr uint32_t kData = offsetof(Buf, bDataBuffer);
        // Written as two comparisons so that kData plus uDataLength can't overflow. The payload
        // must end within inSize.
        const bool fits = p.uDataLength <= inSize && kData <= inSize - p.uDataLength;
        const uint8_t* data = dir == Dir::Out && fits ? static_cast<const uint8_t*>(in) + kData : nullptr;
        return CheckAta("CSMI STP", tf, dir, data, data ? p.uDataLength : 0);
    }
    // This signature has no zero byte, so comparing it with the 8-character literal works.
    if (sig == "FIRMWARE" && srb.ControlCode == wire::IOCTL_SCSI_MINIPORT_FIRMWARE_CODE) {
        wire::FIRMWARE_REQUEST_BLOCK frb{};
        // The firmware request block is read right after the SRB header. Only the get-info
        // function passes.
        if (!Read(in, inSize, frb, sizeof srb)) return {false, "firmware request: short request"};
        const bool info = frb.Function == wire::FIRMWARE_FUNCTION_GET_INFO;
        return {info, info ? "firmware request: slot information" : Fmt("firmware request: function %u", frb.Function)};
    }
    if (sig == "IntelNvm" && srb.ControlCode == wire::IRST_NVME_PASS_THROUGH_CONTROL_CODE) {
        wire::INTEL_NVME_PASS_THROUGH p{};
        if (!Read(in, inSize, p)) return {false, "Intel RST NVMe pass-through: short request"};
        // The NVMe opcode is the low byte of command dword 0. For both allowed admin commands, the
        // value checked is the low byte of dword 10: the CNS for Identify, the log page identifier
        // for Get Log Page.
        const uint8_t opcode = static_cast<uint8_t>(p.Command.CDW0);
        // Any I/O-set command is refused, whatever its opcode.
        if (p.IsIoCommandSet) return {false, Fmt("Intel RST NVMe pass-through: I/O command %02Xh", opcode)};
        if (opcode == wire::NVME_ADMIN_IDENTIFY && (p.Command.CDW10 & 0xFF) == wire::NVME_IDENTIFY_CNS_CONTROLLER)
            return {true, "Intel RST NVMe pass-through: Identify Controller"};
        if (opcode == wire::NVME_ADMIN_GET_LOG_PAGE && (p.Command.CDW10 & 0xFF) == wire::NVME_LOG_PAGE_FIRMWARE_SLOT_INFO)
            return {true, "Intel RST NVMe pass-through: firmware slot log"};
        return {false, Fmt("Intel RST NVMe pass-through: admin command %02Xh", opcode)};
    }
    std::string printable;
    // Bytes outside printable ASCII show as dots, so the recorded text stays readable.
    for (char c : sig) printable += (c >= 0x20 && c < 0x7F) ? c : '.';
    return {false, Fmt("miniport request \"%s\" control code %Xh", printable.c_str(), srb.ControlCode)};
}

GuardVerdict CheckQuery(const void* in, uint32_t inSize) {
    // The first 8 bytes hold PropertyId and QueryType, and only those are copied. The
    // protocol-specific data behind them is read separately at offset 8.
    if (in == nullptr || inSize < 8) return {false, "storage property query: short request"};
    wire::STORAGE_PROPERTY_QUERY q{};
    std::memcpy(&q, in, 8);
    if (q.PropertyId == wire::StorageDeviceProperty && q.QueryType == wire::PropertyStandardQuery)
        return {true, "storage device descriptor"};
    if (q.PropertyId == wire::StorageAdapterProtocolSpecificProperty && q.QueryType == wire::PropertyStandardQuery) {
        wire::STORAGE_PROTOCOL_SPECIFIC_DATA ps{};
        if (!Read(in, inSize, ps, 8)) return {false, "storage protocol query: short request"};
        // Only NVMe Identify with the controller CNS passes; any other protocol, data type or
        // value is refused.
        const bool identify = ps.ProtocolType == wire::ProtocolTypeNvme && ps.DataType == wire::NVMeDataTypeIdentify &&
                              ps.ProtocolDataRequestValue == wire::NVME_IDENTIFY_CNS_CONTROLLER;
        return {identify, identify ? "storage protocol query: NVMe Identify Controller"
                                   : Fmt("storage protocol query: protocol %u data %u value %u", ps.ProtocolType, ps.DataType,
                                         ps.ProtocolDataRequestValue)};
    }
    return {false, Fmt("storage property query %u type %u", q.PropertyId, q.QueryType)};
}

}  // namespace

// The address and device-number requests pass without looking at the buffer. Any control code
// outside this switch is refused.
GuardVerdict CheckReadRequest(uint32_t code, const void* in, uint32_t inSize) {
    switch (code) {
        case wire::IOCTL_SCSI_GET_ADDRESS_CODE: return {true, "SCSI address"};
        case wire::IOCTL_STORAGE_GET_DEVICE_NUMBER_CODE: return {true, "device number"};
        case wire::IOCTL_STORAGE_QUERY_PROPERTY_CODE: return CheckQuery(in, inSize);
        case wire::kIOCTL_ATA_PASS_THROUGH: return CheckAtaPassThrough(in, inSize, false);
        case wire::kIOCTL_ATA_PASS_THROUGH_DIRECT: return CheckAtaPassThrough(in, inSize, true);
        case wire::kIOCTL_SCSI_PASS_THROUGH: return CheckScsiPassThrough(in, inSize, false);
        case wire::kIOCTL_SCSI_PASS_THROUGH_DIRECT: return CheckScsiPassThrough(in, inSize, true);
        case wire::kIOCTL_SCSI_MINIPORT: return CheckMiniport(in, inSize);
        default: return {false, Fmt("I/O control code %08Xh", code)};
    }
}

// The list is built once and is text only. CheckReadRequest never reads it, so any change to the
// checks must be matched here by hand.
const std::vector<std::string>& AllowedRequests() {
    static const std::vector<std::string> list = {
        "SCSI address, device number, storage device descriptor (every disk; the system volume's device number)",
        "ATA ECh IDENTIFY DEVICE (ATA, SCSI CCh, SAT or CSMI STP pass-through)",
        "ATA FFh/FCh with the payload 0Ah 07h, then FFh/FDh count 1: the DEF read",
        "ATA 2Fh READ LOG EXT, log 9Ah, one sector: the PPID",
        "storage protocol query: NVMe Identify Controller",
        "firmware request: slot information",
        "Intel RST NVMe pass-through: Identify Controller and the firmware slot log",
        "CSMI driver information and phy information",
    };
    return list;
}

DevHandle CaptureGuard::CreateFileA(const std::string& path, uint32_t access, uint32_t shareMode, uint32_t disposition, uint32_t flags) {
    // Opening clears the refusal flag, so GetLastError after the open reports the inner port's
    // error rather than an earlier refusal.
    refusedLast_ = false;
    return inner_.CreateFileA(path, access, shareMode, disposition, flags);
}

bool CaptureGuard::DeviceIoControl(DevHandle h, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                                   uint32_t& bytesReturned) {
    // Zeroed first, so a refused call reports no output.
    bytesReturned = 0;
    const GuardVerdict v = CheckReadRequest(code, in, inSize);
    if (!v.allowed) {
        refusedLast_ = true;
        // Every refusal is kept in order, duplicates included, for Refused().
        refused_.push_back(v.what);
        return false;
    }
    // An allowed call clears the flag, so GetLastError falls through to the inner port's error.
    refusedLast_ = false;
    return inner_.DeviceIoControl(h, code, in, inSize, out, outSize, bytesReturned);
}

}  // namespace kestrel::diag
