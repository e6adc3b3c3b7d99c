/*
 * Writes a firmware image to an ATA drive with DOWNLOAD MICROCODE commands. The image is first
 * staged in the device's read buffer and cut into 512-byte blocks. Each command copies its chunk
 * of at most max_sector blocks into the write buffer. Enterprise drives, or mode 2, send
 * subcommand 0x0E chunks, with an optional boot step before them and an optional 0x0F activation
 * after them. Other drives send 0x03 chunks, and in mode 0 only a closing 0x07 command. The first
 * command that does not return ATACMD_OK ends the run, and its status is returned.
 */
#include "flash/FlashModes.h"

#include <cstring>

#include "support/Format.h"

namespace kestrel {
namespace {

constexpr uint32_t kBlock = 512;
constexpr uint8_t kDownloadMicrocode = 0x92;

// The subcommand goes in the features register and the block count in the sector count. The block
// offset is split over the two cylinder registers. The count's high byte is always zero, so one
// command carries at most 255 blocks, the cap on max_sector.
ATA_TASKFILE Download(uint8_t sub, uint8_t count, uint16_t offset) {
    ATA_TASKFILE t{};
    t.bFeaturesReg = sub;
    t.bSectorCountReg = count;
    t.bSectorNumberReg = 0;  // block count high byte
    t.bCylLowReg = static_cast<uint8_t>(offset & 0xFF);
    t.bCylHighReg = static_cast<uint8_t>(offset >> 8);
    t.bDriveHeadReg = 0;
    t.bCommandReg = kDownloadMicrocode;
    return t;
}

// One data command: count blocks from the image copy at the given block offset.
uint8_t SendChunk(TAtaDevice& dev, uint8_t sub, uint32_t count, uint32_t offset) {
    ATA_TASKFILE tf = Download(sub, static_cast<uint8_t>(count), static_cast<uint16_t>(offset));
    // The source is read back from the task file's offset registers, so the copy takes exactly the
    // blocks the command names. For example, offset 3 and count 2 give src 1536 and len 1024.
    const uint32_t src = (static_cast<uint32_t>(tf.bCylHighReg) * 256 + tf.bCylLowReg) * kBlock;
    uint32_t len = count * kBlock;
    std::memset(dev.GetWriteBuffer(), 0, len);
    std::memcpy(dev.GetWriteBuffer(), dev.GetReadBuffer() + src, len);
    const uint8_t r = dev.SendAtaCommand(tf, dev.GetWriteBuffer(), ATA_DIR_OUT, len);
    // Counted whether or not the command succeeded.
    ++dev.iCmdCount;
    return r;
}

// A non-data command with a 60-second timeout and a zero transfer length.
uint8_t SendNonData(TAtaDevice& dev, uint8_t sub, uint16_t offset) {
    dev.SetTimeout(60.0f);
    ATA_TASKFILE tf = Download(sub, 0, offset);
    uint32_t len = 0;
    return dev.SendAtaCommand(tf, nullptr, ATA_DIR_NONE, len);
}

}  // namespace

uint8_t FlashImageAta(TAtaDevice& dev, const uint8_t* image, uint32_t size, uint32_t max_sector, int32_t iFlashMode,
                      uint8_t bUpdateBoot, uint8_t bFwReboot) {
    // An empty image would send no data and still end with the closing command's success (or with
    // none at all): the drive would keep its firmware while the run reported an update.
    if (size == 0 || size > kDeviceBufferSize || image == nullptr || max_sector == 0 || max_sector > 255) {
        dev.WriteLog(Fmt("FlashImageAta: image of %u bytes or max_sector %u refused (buffer %u bytes, max_sector 1..255)\n", size,
                         max_sector, kDeviceBufferSize));
        return ATACMD_FAIL;
    }
    dev.SetTimeout(60.0f);
    uint8_t* rb = dev.GetReadBuffer();
    const bool inPlace = image == rb;
    // The identify of the enterprise test lands in the read buffer; an image already there keeps
    // its first sector.
    uint8_t firstSector[kBlock];
    // Only the first sector is saved and put back around the enterprise test; the rest of an
    // in-place image is neither saved nor cleared.
    if (inPlace) std::memcpy(firstSector, rb, kBlock);
    const bool enterprise = dev.IsEnterpriseDrive();
    if (inPlace) {
        std::memcpy(rb, firstSector, kBlock);
    } else {
        // The whole buffer is cleared first, so the unused tail of the last block is sent as
        // zeros. A 1000-byte image is sent as 2 blocks ending in 24 zero bytes.
        std::memset(rb, 0, kDeviceBufferSize);
        std::memcpy(rb, image, size);
    }
    // Example: 70000 bytes with max_sector 64 give 137 blocks, that is 2 full chunks and a rest of
    // 9, so iCmdTotal is 3.
    const uint32_t blocks = (size + kBlock - 1) / kBlock;
    const uint32_t chunks = blocks / max_sector;
    const uint32_t rest = blocks % max_sector;
    dev.iCmdTotal = static_cast<int32_t>((blocks + max_sector - 1) / max_sector);
    dev.iCmdCount = 0;

    // An enterprise drive takes this path whatever iFlashMode is.
    if (enterprise || iFlashMode == 2) {
        dev.WriteLog(Fmt("Enterprise flash flow (mode Eh/Fh): Reboot=%d, Bootcode=%d, iFlashMode=%d, max_sector=%d\n", bFwReboot,
                         bUpdateBoot, iFlashMode, static_cast<int>(max_sector)));
        if (bUpdateBoot != 0) {
            // Any nonzero bUpdateBoot sends this boot step at a fixed offset before any image
            // data.
            const uint8_t r = SendNonData(dev, 0x0E, 0x414C);
            if (r != ATACMD_OK) {
                dev.WriteLog("Enterprise UpdateBoot (mode Eh, offset 414Ch) failed !\n");
                return r;
            }
        }
        dev.WriteLog("Enterprise (mode Eh) start !\n");
        for (uint32_t k = 0; k < chunks; ++k) {
            const uint8_t r = SendChunk(dev, 0x0E, max_sector, k * max_sector);
            if (r != ATACMD_OK) {
                dev.WriteLog("Enterprise UpdateBoot (mode Eh) failed !\n");
                return r;
            }
        }
        if (rest > 0) {
            dev.WriteLog("Enterprise (mode Eh) module part \n");
            const uint8_t r = SendChunk(dev, 0x0E, rest, chunks * max_sector);
            if (r != ATACMD_OK) {
                dev.WriteLog("Enterprise UpdateBoot (mode Eh) module part failed !\n");
                return r;
            }
        }
        if (bFwReboot != 0) {
            dev.WriteLog(Fmt("Enterprise (mode Fh) activate: Reboot=%d, Bootcode=%d, iFlashMode=%d, max_sector=%d\n", bFwReboot,
                             bUpdateBoot, iFlashMode, static_cast<int>(max_sector)));
            // Without bFwReboot the enterprise path ends after the data, with no activation
            // command.
            const uint8_t r = SendNonData(dev, 0x0F, 0);
            if (r != ATACMD_OK) {
                dev.WriteLog("Enterprise UpdateBoot (mode Fh) failed !\n");
                return r;
            }
        }
        dev.WriteLog("Enterprise (mode Eh/Fh) Finished !\n");
        return ATACMD_OK;
    }

    dev.WriteLog(Fmt("Normal flash (mode3/mode7): Reboot=%d, Bootcode=%d, iFlashMode=%d, max_sector=%d\n", bFwReboot, bUpdateBoot,
                     iFlashMode, static_cast<int>(max_sector)));
    uint8_t r = ATACMD_OK;
    for (uint32_t k = 0; k < chunks; ++k) {
        r = SendChunk(dev, 0x03, max_sector, k * max_sector);
        if (r != ATACMD_OK) return r;
    }
    if (rest > 0) {
        r = SendChunk(dev, 0x03, rest, chunks * max_sector);
        if (r != ATACMD_OK) return r;
    }
    // Any nonzero mode other than 2 ends after the data, returning the last chunk's status.
    if (iFlashMode != 0) return r;
    // Here only a bUpdateBoot of exactly 1 selects the boot offset. Otherwise bFwReboot 0 gives
    // offset 1 and a nonzero bFwReboot gives 0; for example bUpdateBoot 0 with bFwReboot 1 sends
    // offset 0.
    const uint16_t offset = bUpdateBoot == 1 ? 0x414C : (bFwReboot == 0 ? 1 : 0);
    return SendNonData(dev, 0x07, offset);
}

}  // namespace kestrel
