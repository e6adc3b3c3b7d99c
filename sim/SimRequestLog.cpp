/*
 * Turns one DeviceIoControl call into a readable SimRequest, using only the control code and the
 * input bytes. NameRequest picks a decoder by code. Ata, Scsi and Miniport read their layouts at
 * fixed offsets, and every form that carries ATA registers passes them to AtaWhat, so the same
 * command reads alike whatever transport carried it. Each decoder leaves path empty for the caller
 * to fill. When the input is too small for its layout, a decoder answers "short request" instead
 * of reading.
 */
#include "sim/SimRequestLog.h"

#include <cstring>

#include "sim/SimDriveSupport.h"
#include "support/Format.h"

// Offsets are the published ones (the Windows pass-through structures for this process's pointer
// width, SAT ATA PASS-THROUGH (12), SRB_IO_CONTROL and what follows it for CSMI, the miniport
// firmware request, the Intel RST requests), read by hand on purpose.
namespace kestrel::sim {
namespace {

using bytes::Rd32;

// The pass-through structures hold a pointer, so their sizes and the offsets after that pointer
// differ between 32-bit and 64-bit builds. Each value below is chosen once, at compile time, from
// the build's pointer width.
constexpr bool k64 = sizeof(void*) == 8;
constexpr uint32_t kAptSize = k64 ? 48 : 40, kAptData = k64 ? 24 : 20, kAptTaskFile = k64 ? 40 : 32;
constexpr uint32_t kSptSize = k64 ? 56 : 44, kSptData = k64 ? 24 : 20, kSptCdb = k64 ? 36 : 28;

// Reads a little-endian pointer-sized field one byte at a time: 4 bytes in a 32-bit build, 8 in a
// 64-bit one. This lets a field at any offset in the input be read without a cast.
uint64_t RdPtr(const uint8_t* p) {
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(void*); ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// The data a request sends: inside the input at an offset, or at the caller's pointer (direct).
struct Out {
    // Stays null when the request sends nothing or its declared data does not fit the input;
    // AtaWhat then adds no data note.
    const uint8_t* data = nullptr;
    uint32_t length = 0;
};

// regs: features, count, LBA low, mid, high, device, command.
std::string AtaWhat(const uint8_t* regs, Out out) {
    // Reads the seven-byte block in the order listed above; the command byte at index 6 alone
    // chooses which form of name is built.
    const uint8_t fr = regs[0], sc = regs[1], lo = regs[2], mid = regs[3], hi = regs[4], cmd = regs[6];
    switch (cmd) {
        case 0xEC: return "ECh identify";
        case 0x2F: return Fmt("2Fh read-log %02Xh count %u", lo, sc);
        case 0x92: return Fmt("92h download-microcode %02Xh", fr);
        case 0xFF: {
            // Only this subcommand looks inside the data. Bytes 0A 07 followed by zeros give
            // "FFh/FCh payload 0A07", and "+data" is appended once any byte from index 2 on is
            // nonzero.
            if (fr == 0xFC && out.data != nullptr && out.length >= 2) {
                bool more = false;
                for (uint32_t i = 2; i < out.length; ++i) more = more || out.data[i] != 0;
                return Fmt("FFh/FCh payload %02X%02X%s", out.data[0], out.data[1], more ? "+data" : "");
            }
            return Fmt("FFh/%02Xh count %u%s", fr, sc, out.data != nullptr ? " with data" : "");
        }
        // Example: command 25h, features 0, count 8 and LBA high/mid/low 00/00/10 with data give
        // "25h features 00h count 8 lba 000010 with data". The LBA prints high byte first.
        default: return Fmt("%02Xh features %02Xh count %u lba %02X%02X%02X%s", cmd, fr, sc, hi, mid, lo, out.data != nullptr ? " with data" : "");
    }
}

// Shared by the buffered and direct forms, which differ only in the transport label and in where
// the data lies.
SimRequest Ata(const uint8_t* in, uint32_t inSize, bool direct) {
    if (in == nullptr || inSize < kAptSize) return {"", direct ? "ata-direct" : "ata", "short request"};
    Out out;
    const uint32_t length = Rd32(in + 8);
    // Data is looked for only when the flag bit tested in byte 2 is set and the length at offset 8
    // is nonzero. In the buffered form the data must lie wholly past the fixed structure and
    // inside the input; otherwise out stays empty.
    if ((in[2] & 0x04) && length) {
        const uint64_t at = RdPtr(in + kAptData);
        // In the direct form the pointer field is taken as an address in this process, so it is
        // not compared with inSize.
        if (direct) out = {reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(at)), length};
        else if (at >= kAptSize && at + length <= inSize) out = {in + at, length};
    }
    return {"", direct ? "ata-direct" : "ata", AtaWhat(in + kAptTaskFile, out)};
}

SimRequest Scsi(const uint8_t* in, uint32_t inSize, bool direct) {
    if (in == nullptr || inSize < kSptSize) return {"", "scsi", "short request"};
    // The CDB sits at a fixed offset in the structure, and its first byte decides which of the
    // three names applies.
    const uint8_t* cdb = in + kSptCdb;
    Out out;
    const uint32_t length = Rd32(in + 12);
    // Data is looked for only when byte 8 is zero and the length at offset 12 is nonzero; the
    // buffered form is bounded as in Ata.
    if (in[8] == 0 && length) {
        const uint64_t at = RdPtr(in + kSptData);
        if (direct) out = {reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(at)), length};
        else if (at >= kSptSize && at + length <= inSize) out = {in + at, length};
    }
    // The two ATA-carrying CDB forms must hold the registers in AtaWhat's order, starting at CDB
    // byte 2 for scsi-cc and byte 3 for sat.
    if (cdb[0] == 0xCC) return {"", "scsi-cc", AtaWhat(cdb + 2, out)};
    if (cdb[0] == 0xA1) return {"", "sat", AtaWhat(cdb + 3, out)};
    return {"", "scsi", Fmt("cdb %02Xh", cdb[0])};
}

// The 28-byte minimum covers the header read here: an 8-byte signature at offset 4 and a control
// code at offset 16.
SimRequest Miniport(const uint8_t* in, uint32_t inSize) {
    if (in == nullptr || inSize < 28) return {"", "miniport", "short request"};
    const std::string signature(reinterpret_cast<const char*>(in + 4), 8);
    const uint32_t control = Rd32(in + 16);
    // Signatures compare all eight bytes, so the trailing zero byte is part of the match.
    if (signature == std::string("CSMIALL\0", 8)) return {"", "csmi", control == 1 ? "driver-info" : Fmt("code %u", control)};
    if (signature == std::string("CSMISAS\0", 8)) {
        if (control == 20) return {"", "csmi", "phy-info"};
        // Only control code 25 carries an ATA command. It needs at least 164 bytes, the offset
        // where its data begins; shorter inputs and other codes just print the code.
        if (control != 25 || inSize < 164) return {"", "csmi", Fmt("code %u", control)};
        const uint8_t* fis = in + 44;
        // The FIS orders the registers differently from AtaWhat, so they are gathered here:
        // features from FIS byte 3, count from 12, LBA low/mid/high from 4 to 6, device from 7 and
        // command from 2.
        const uint8_t regs[7] = {fis[3], fis[12], fis[4], fis[5], fis[6], fis[7], fis[2]};
        Out out;
        const uint32_t length = Rd32(in + 68);
        // Data counts only when the flag bit tested at offset 64 is set and the length at 68 fits
        // after byte 164. The subtraction cannot wrap, because inSize is at least 164 on this
        // path.
        if ((Rd32(in + 64) & 0x02) && length && length <= inSize - 164) out = {in + 164, length};
        return {"", "csmi", AtaWhat(regs, out)};
    }
    static const char* const kFunctions[] = {"function 0", "get-info", "download", "activate"};
    // Function numbers 0 to 3 get names; any larger number prints as "function N".
    auto function = [](uint32_t f) { return f < 4 ? std::string(kFunctions[f]) : Fmt("function %u", f); };
    // Each signature is accepted only when the input reaches its function field; a shorter input
    // falls through to the generic miniport name.
    if (signature == "FIRMWARE" && inSize >= 40) return {"", "firmware", function(Rd32(in + 36))};
    if (signature == "IntelFw " && inSize >= 44) return {"", "intelfw", function(Rd32(in + 40))};
    if (signature == "IntelNvm" && inSize >= 100) {
        const uint8_t opcode = in[32], cdw10 = in[72];
        // A nonzero byte at offset 96 marks an I/O command, named by its opcode alone. Admin
        // opcodes 06h and 02h also show cdw10.
        if (in[96] != 0) return {"", "intelnvm", Fmt("io %02Xh", opcode)};
        if (opcode == 0x06) return {"", "intelnvm", Fmt("admin 06h cns %02Xh", cdw10)};
        if (opcode == 0x02) return {"", "intelnvm", Fmt("admin 02h log %02Xh", cdw10)};
        return {"", "intelnvm", Fmt("admin %02Xh", opcode)};
    }
    std::string printable;
    // Unprintable signature bytes show as '.', so an unknown signature still gives a one-line
    // name.
    for (char c : signature) printable += (c >= 0x20 && c < 0x7F) ? c : '.';
    return {"", "miniport", Fmt("%s code %Xh", printable.c_str(), control)};
}

SimRequest Query(const uint8_t* in, uint32_t inSize) {
    if (in == nullptr || inSize < 8) return {"", "path", "query short"};
    const uint32_t property = Rd32(in), type = Rd32(in + 4);
    // Property 0 with type 0 is named plainly; any other type number is printed.
    if (property == 0) return {"", "path", type == 0 ? "query device" : Fmt("query device type %u", type)};
    // Properties 49 and 50 carry a 24-byte block after the 8-byte header. Protocol 3 with data 1
    // or 2 is named as identify or log; other combinations print their three numbers.
    if ((property == 49 || property == 50) && inSize >= 8 + 24) {
        const uint8_t* ps = in + 8;
        const uint32_t protocol = Rd32(ps), data = Rd32(ps + 4), value = Rd32(ps + 8);
        if (protocol == 3 && data == 1) return {"", "path", Fmt("query nvme identify cns %u", value)};
        if (protocol == 3 && data == 2) return {"", "path", Fmt("query nvme log %02Xh", value)};
        return {"", "path", Fmt("query protocol %u data %u value %u", protocol, data, value)};
    }
    return {"", "path", Fmt("query property %u", property)};
}

}  // namespace

// Only the control code and the input decide the name; the output buffer plays no part. An unknown
// code keeps its value in hex, e.g. 0x12345678 reads "ioctl 12345678h" through Name().
SimRequest NameRequest(uint32_t code, const uint8_t* in, uint32_t inSize) {
    switch (code) {
        case 0x00041018: return {"", "path", "scsi-address"};
        case 0x002D1080: return {"", "path", "device-number"};
        case 0x002D1400: return Query(in, inSize);
        case 0x0004D02C: return Ata(in, inSize, false);
        case 0x0004D030: return Ata(in, inSize, true);
        case 0x0004D004: return Scsi(in, inSize, false);
        case 0x0004D014: return Scsi(in, inSize, true);
        case 0x0004D008: return Miniport(in, inSize);
        default: return {"", "ioctl", Fmt("%08Xh", code)};
    }
}

}  // namespace kestrel::sim
