#pragma once
// Drives given by the raw bytes of their replies (a machine captured on a real computer): hex
// blocks in the drive description, the texts and numbers the simulated drive keeps taken from them,
// and the few bytes a drive's own state changes written back over them. Offsets are the published
// ones (ATA8-ACS IDENTIFY DEVICE, NVMe Identify Controller and firmware slot log, the Windows
// firmware information records), never the program's structures.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrel::sim::raw {

// The bytes of the hex text cfg[key] (blanks between bytes allowed), from minSize to maxSize bytes;
// nullopt when the key is absent. Throws std::runtime_error naming the field otherwise.
std::optional<std::vector<uint8_t>> HexBlock(const nlohmann::json& cfg, const char* key, size_t minSize, size_t maxSize);

// Fixed-width texts: an ATA string (two characters per word, swapped) or a plain one (NVMe), read
// up to the first zero and without the trailing blanks; written blank-padded to the width.
std::string AtaText(const uint8_t* p, size_t width);
std::string PlainText(const uint8_t* p, size_t width);
void PutAtaText(uint8_t* p, const std::string& s, size_t width);
void PutPlainText(uint8_t* p, const std::string& s, size_t width);

// IDENTIFY DEVICE word 255: with the signature A5h in byte 510, byte 511 makes the 512 bytes sum to
// zero; a block without the signature is left as it is.
void FixIdentifyChecksum(std::vector<uint8_t>& block);

// The state of an NVMe drive's firmware slots, as its replies show it.
struct SlotState {
    int slotCount = 0;  // 0: not known from these bytes
    int activeSlot = 0;
    int pendingSlot = 0;  // 0: none
    bool slot1ReadOnly = false;
    bool upgradeSupport = true;
    std::vector<std::string> revisions;  // by slot, from 1 ("" for an empty slot)
};
// The firmware slot log (log 03h): byte 0 the active and the next slot, 8 bytes per slot from byte 8.
SlotState FromSlotLog(const std::vector<uint8_t>& log);
// The firmware information of the Windows firmware request, version 1 (16-byte header and records)
// or version 2 (24-byte header and records), as its Version field says.
SlotState FromSlotInfo(const std::vector<uint8_t>& info);
// Writes the slot state over a captured slot log or information block (active and pending slot,
// each slot's revision); the other bytes stay as captured.
void PutSlotLog(std::vector<uint8_t>& log, const SlotState& s);
void PutSlotInfo(std::vector<uint8_t>& info, const SlotState& s);

}  // namespace kestrel::sim::raw
