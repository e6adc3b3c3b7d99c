/*
 * Turns captured reply bytes, given as hex text in a drive's description, into the state the
 * simulated ATA and NVMe drives keep, and rebuilds those replies when that state later changes.
 * The helpers in `raw` parse hex, read and write fixed-width ATA (word-swapped) and plain NVMe
 * texts, and convert between a `SlotState` and a slot log or Windows firmware information block.
 * Each drive's `LoadRawReplies` first writes any config fields over the captured bytes and then
 * reads its fields back from those bytes, so both agree. It also remembers what the bytes said at
 * load. The `Raw*` getters return the captured block unchanged unless the drive's state has moved
 * away from that baseline, and only then write the new revision or slot state over it.
 */
#include "sim/SimRawReplies.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "sim/SimAtaDrive.h"
#include "sim/SimDriveSupport.h"
#include "sim/SimNvmeDrive.h"

namespace kestrel::sim::raw {
namespace {

// Returns the value 0-15 of a hex digit in either case, or -1 for any other character, which
// `HexBlock` treats as an error.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Trimmed(std::string s) {
    // Cuts at the first zero byte before dropping trailing blanks, so padding of either kind is
    // removed; leading blanks are kept.
    const size_t zero = s.find('\0');
    if (zero != std::string::npos) s.resize(zero);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Version 1: 16-byte header and records; version 2: 24 bytes each. The revision sits at byte 8 of a
// record in both.
struct InfoLayout {
    // The defaults describe version 1; `revisionWidth` is how many bytes from record offset 8 hold
    // the revision text.
    size_t head = 16, record = 16, revisionWidth = 8;
};
std::optional<InfoLayout> LayoutOf(const std::vector<uint8_t>& info) {
    if (info.size() < 16) return std::nullopt;
    const uint32_t version = bytes::Rd32(info.data());
    if (version == 1) return InfoLayout{16, 16, 8};
    // A version-2 block shorter than 24 bytes gets no layout, so the readers and writers below
    // leave it alone.
    if (version == 2 && info.size() >= 24) return InfoLayout{24, 24, 16};
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<uint8_t>> HexBlock(const nlohmann::json& cfg, const char* key, size_t minSize, size_t maxSize) {
    // An absent key, or a `cfg` that is not an object, means no raw block; a present key of the
    // wrong kind is an error.
    if (!cfg.is_object() || !cfg.contains(key)) return std::nullopt;
    const auto& v = cfg[key];
    if (!v.is_string()) drive::Bad(key, "must be a hex text");
    std::vector<uint8_t> out;
    // `high` holds the first digit of a byte until its second arrives; -1 means the next digit
    // starts a new byte.
    int high = -1;
    for (char c : v.get<std::string>()) {
        // Blanks are skipped only between bytes; a blank between the two digits of one byte
        // reaches `HexDigit` and is rejected.
        if (c == ' ' && high < 0) continue;
        const int d = HexDigit(c);
        if (d < 0) drive::Bad(key, "must be a hex text (two digits per byte)");
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    // A digit left over means an odd digit count, e.g. "A5 0" gives one full byte and a lone 0.
    if (high >= 0) drive::Bad(key, "must be a hex text (two digits per byte)");
    if (out.size() < minSize || out.size() > maxSize)
        drive::Bad(key, minSize == maxSize ? "must hold " + std::to_string(minSize) + " bytes"
                                           : "must hold " + std::to_string(minSize) + " to " + std::to_string(maxSize) + " bytes");
    return out;
}

std::string AtaText(const uint8_t* p, size_t width) {
    std::string s(width, '\0');
    // Each 16-bit word keeps its first character in its high byte, e.g. bytes 'i','H' read as
    // "Hi". With an odd width the last byte stays zero, and `Trimmed` then cuts there.
    for (size_t i = 0; i + 1 < width; i += 2) {
        s[i] = static_cast<char>(p[i + 1]);
        s[i + 1] = static_cast<char>(p[i]);
    }
    return Trimmed(s);
}

std::string PlainText(const uint8_t* p, size_t width) { return Trimmed(std::string(reinterpret_cast<const char*>(p), width)); }

void PutAtaText(uint8_t* p, const std::string& s, size_t width) {
    // Longer text is truncated to the width and shorter text is blank-padded, so exactly `width`
    // bytes are always written.
    std::string padded = s.substr(0, width);
    padded.resize(width, ' ');
    for (size_t i = 0; i + 1 < width; i += 2) {
        p[i] = static_cast<uint8_t>(padded[i + 1]);
        p[i + 1] = static_cast<uint8_t>(padded[i]);
    }
}

void PutPlainText(uint8_t* p, const std::string& s, size_t width) {
    std::string padded = s.substr(0, width);
    padded.resize(width, ' ');
    std::memcpy(p, padded.data(), width);
}

void FixIdentifyChecksum(std::vector<uint8_t>& block) {
    // Only a full 512-byte block carrying the signature is touched.
    if (block.size() != 512 || block[510] != 0xA5) return;
    uint8_t sum = 0;
    for (size_t i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + block[i]);
    // Example: if bytes 0-510 sum to 0x37 mod 256, byte 511 becomes 0xC9, and all 512 bytes then
    // sum to 0x100, i.e. zero.
    block[511] = static_cast<uint8_t>(0x100 - sum);
}

SlotState FromSlotLog(const std::vector<uint8_t>& log) {
    SlotState s;
    // An empty log leaves every field at its default, including `slotCount` 0 ("not known").
    if (log.empty()) return s;
    s.activeSlot = log[0] & 0x07;
    s.pendingSlot = (log[0] >> 4) & 0x07;
    // Slot n's revision is at byte 8n; a slot is read only if all its 8 bytes are in the block, so
    // a 64-byte log yields all 7 slots.
    for (size_t slot = 1; slot <= 7 && 8 * slot + 8 <= log.size(); ++slot) s.revisions.push_back(PlainText(&log[8 * slot], 8));
    return s;
}

SlotState FromSlotInfo(const std::vector<uint8_t>& info) {
    SlotState s;
    const auto layout = LayoutOf(info);
    if (!layout) return s;
    s.upgradeSupport = info[8] != 0;
    s.slotCount = info[9];
    s.activeSlot = info[10];
    // 0xFF in the pending byte means no pending slot, which `SlotState` spells as 0.
    s.pendingSlot = info[11] == 0xFF ? 0 : info[11];
    // The record count is the stated slot count, capped by how many whole records fit. Example: a
    // 48-byte version-1 block stating 4 slots gives (48-16)/16 = 2 records.
    const size_t records = std::min<size_t>(info[9], (info.size() - layout->head) / layout->record);
    for (size_t i = 0; i < records; ++i) {
        const uint8_t* r = &info[layout->head + i * layout->record];
        const size_t slot = r[0];
        // Records are keyed by their own slot number in byte 0, not by position; numbers outside
        // 1-7 are skipped, and gaps in `revisions` stay "".
        if (slot < 1 || slot > 7) continue;
        if (s.revisions.size() < slot) s.revisions.resize(slot);
        s.revisions[slot - 1] = PlainText(r + 8, layout->revisionWidth);
        // Only slot 1's record decides the read-only flag, taken from its byte 1.
        if (slot == 1) s.slot1ReadOnly = r[1] != 0;
    }
    return s;
}

void PutSlotLog(std::vector<uint8_t>& log, const SlotState& s) {
    // The captured length is kept, and slots whose 8 bytes lie beyond it are not written.
    if (log.empty()) return;
    log[0] = static_cast<uint8_t>((s.activeSlot & 7) | ((s.pendingSlot & 7) << 4));
    for (size_t slot = 1; slot <= s.revisions.size() && 8 * slot + 8 <= log.size(); ++slot) {
        // An empty revision is written as zeros, matching an empty slot, rather than as blanks.
        if (s.revisions[slot - 1].empty())
            std::memset(&log[8 * slot], 0, 8);
        else
            PutPlainText(&log[8 * slot], s.revisions[slot - 1], 8);
    }
}

void PutSlotInfo(std::vector<uint8_t>& info, const SlotState& s) {
    const auto layout = LayoutOf(info);
    if (!layout) return;
    info[10] = static_cast<uint8_t>(s.activeSlot);
    // Pending slot 0 ("none") goes back to 0xFF, the reverse of `FromSlotInfo`.
    info[11] = static_cast<uint8_t>(s.pendingSlot == 0 ? 0xFF : s.pendingSlot);
    const size_t records = std::min<size_t>(info[9], (info.size() - layout->head) / layout->record);
    for (size_t i = 0; i < records; ++i) {
        uint8_t* r = &info[layout->head + i * layout->record];
        const size_t slot = r[0];
        // A record whose slot number has no entry in `s.revisions` keeps its captured revision.
        if (slot < 1 || slot > s.revisions.size()) continue;
        const std::string& rev = s.revisions[slot - 1];
        // Unlike `PutPlainText`, the revision is zero-filled, not blank-padded, and a longer
        // revision is cut to the record's width.
        std::memset(r + 8, 0, layout->revisionWidth);
        std::memcpy(r + 8, rev.data(), std::min(rev.size(), layout->revisionWidth));
    }
}

}  // namespace kestrel::sim::raw

// ---------------------------------------------------------------- the drives' raw replies

namespace kestrel::sim {

using nlohmann::json;

// IDENTIFY DEVICE: serial words 10-19, revision 23-26, model 27-46, specific configuration word 2,
// security status word 128, the maker's enterprise flags byte 318. The DEF reply's first 8 bytes are
// the DEF; log 9Ah holds the PPID, its first 24 bytes word-swapped.
void SimAtaDrive::LoadRawReplies(const json& c) {
    // Each block is optional; the sizes are the bounds `HexBlock` enforces, and a DEF or PPID
    // block shorter than 512 bytes is padded later by its getter.
    rawIdentify_ = raw::HexBlock(c, "identify_hex", 512, 512);
    rawDef_ = raw::HexBlock(c, "def_hex", 8, 512);
    rawPpidLog_ = raw::HexBlock(c, "ppid_log_hex", 32, 512);
    if (rawIdentify_) {
        std::vector<uint8_t>& d = *rawIdentify_;
        // Fields given as well win over the bytes they describe.
        if (c.contains("serial")) raw::PutAtaText(&d[20], serial_, 20);
        if (c.contains("revision")) raw::PutAtaText(&d[46], revision_, 8);
        if (c.contains("model")) raw::PutAtaText(&d[54], model_, 40);
        if (c.contains("specific_configuration")) bytes::Wr16(&d[4], specificConfig_);
        if (c.contains("security")) bytes::Wr16(&d[256], security_);
        if (c.contains("enterprise_flags")) d[318] = enterpriseFlags_;
        // The checksum is repaired after the overrides, so edited bytes still give a block summing
        // to zero.
        raw::FixIdentifyChecksum(d);
        serial_ = raw::AtaText(&d[20], 20);
        revision_ = raw::AtaText(&d[46], 8);
        model_ = raw::AtaText(&d[54], 40);
        specificConfig_ = bytes::Rd16(&d[4]);
        security_ = bytes::Rd16(&d[256]);
        enterpriseFlags_ = d[318];
        // The revision as captured, after overrides; `RawIdentify` writes `revision_` into the
        // block only once it differs from this.
        rawRevision_ = revision_;
    }
    if (rawDef_) {
        std::vector<uint8_t>& d = *rawDef_;
        if (c.contains("def")) {
            std::memset(d.data(), 0, 8);
            // The configured DEF starts at byte 0 of the zeroed first 8 bytes.
            std::memcpy(d.data(), def_.data(), def_.size());
        }
        // The DEF text is the first 8 bytes with trailing zero bytes removed; `rawDefText_` keeps
        // that baseline for `RawDef`.
        def_.assign(reinterpret_cast<const char*>(d.data()), 8);
        while (!def_.empty() && def_.back() == '\0') def_.pop_back();
        rawDefText_ = def_;
    }
    if (rawPpidLog_) {
        std::vector<uint8_t>& d = *rawPpidLog_;
        if (c.contains("ppid")) {
            std::string text = ppid_;
            text.resize(32, ' ');
            // Bytes 0-23 swap within each pair (i ^ 1 maps 0<->1, 2<->3, ...), so byte 0 holds
            // text[1]; bytes 24-31 are stored in order.
            for (size_t i = 0; i < 32; ++i) d[i] = static_cast<uint8_t>(text[i < 24 ? (i ^ 1) : i]);
        }
        std::string text(32, '\0');
        // The same mapping undoes the swap, giving the PPID text back from the log's first 32
        // bytes.
        for (size_t i = 0; i < 32; ++i) text[i] = static_cast<char>(d[i < 24 ? (i ^ 1) : i]);
        ppid_ = raw::PlainText(reinterpret_cast<const uint8_t*>(text.data()), 32);
    }
}

std::vector<uint8_t> SimAtaDrive::RawIdentify() const {
    std::vector<uint8_t> d = *rawIdentify_;
    // New firmware shows in the block as a drive shows it.
    if (revision_ != rawRevision_) {
        raw::PutAtaText(&d[46], revision_, 8);
        raw::FixIdentifyChecksum(d);
    }
    return d;
}

std::vector<uint8_t> SimAtaDrive::RawDef() const {
    std::vector<uint8_t> d = *rawDef_;
    // The reply is always 512 bytes: a shorter captured block is zero-padded.
    d.resize(512, 0);
    if (def_ != rawDefText_) {
        std::memset(d.data(), 0, 8);
        std::memcpy(d.data(), def_.data(), std::min<size_t>(def_.size(), 8));
    }
    return d;
}

std::vector<uint8_t> SimAtaDrive::RawPpidLog(uint8_t count) const {
    std::vector<uint8_t> d = *rawPpidLog_;
    // `count` 512-byte blocks: zero-padding a shorter capture, or cutting a longer one.
    d.resize(512u * count, 0);
    return d;
}

// Identify Controller: VID 0-1, SSVID 2-3, serial 4-23, model 24-63, revision 64-71, firmware
// updates (FRMW) 260: slot 1 read-only bit 0, slot count bits 1-3; the PPID at 3072-3103.
void SimNvmeDrive::LoadRawReplies(const json& c) {
    rawIdentify_ = raw::HexBlock(c, "identify_hex", 4096, 4096);
    rawSlotLog_ = raw::HexBlock(c, "slot_log_hex", 64, 512);
    rawSlotInfo_ = raw::HexBlock(c, "slot_info_hex", 16, 4096);
    // With no raw block at all, every field keeps the value the configuration gave it.
    if (!rawIdentify_ && !rawSlotLog_ && !rawSlotInfo_) return;
    if (rawIdentify_) {
        std::vector<uint8_t>& d = *rawIdentify_;
        if (c.contains("vendor_id")) {
            bytes::Wr16(&d[0], vendorId_);
            // The configured vendor ID is written as both VID and SSVID.
            bytes::Wr16(&d[2], vendorId_);
        }
        if (c.contains("serial")) raw::PutPlainText(&d[4], serial_, 20);
        if (c.contains("model")) raw::PutPlainText(&d[24], model_, 40);
        if (c.contains("revision")) raw::PutPlainText(&d[64], revision_, 8);
        // Keeps bits 0 and 4-7 of byte 260 and puts the slot count in bits 1-3; e.g. `slotCount_`
        // 4 makes the byte (d & 0xF1) | 0x08.
        if (c.contains("slot_count")) d[260] = static_cast<uint8_t>((d[260] & ~0x0E) | (slotCount_ << 1));
        if (c.contains("slot1_read_only")) d[260] = static_cast<uint8_t>((d[260] & ~0x01) | (slot1ReadOnly_ ? 1 : 0));
        if (c.contains("ppid")) {
            std::memset(&d[3072], 0, 32);
            if (!ppid_.empty()) raw::PutPlainText(&d[3072], ppid_, 32);
        }
        vendorId_ = bytes::Rd16(&d[0]);
        serial_ = raw::PlainText(&d[4], 20);
        model_ = raw::PlainText(&d[24], 40);
        revision_ = raw::PlainText(&d[64], 8);
        ppid_ = raw::PlainText(&d[3072], 32);
        // The 3-bit field can read 0, which the clamp turns into 1 slot.
        slotCount_ = std::clamp((d[260] >> 1) & 0x07, 1, 7);
        slot1ReadOnly_ = (d[260] & 0x01) != 0;
    }
    // A missing block gives a default state: no slots known, no revisions.
    const raw::SlotState info = rawSlotInfo_ ? raw::FromSlotInfo(*rawSlotInfo_) : raw::SlotState{};
    const raw::SlotState log = rawSlotLog_ ? raw::FromSlotLog(*rawSlotLog_) : raw::SlotState{};
    // Slot count and slot 1's read-only flag come from Identify first, then the configuration, and
    // only then from the information block.
    if (!rawIdentify_ && !c.contains("slot_count") && info.slotCount > 0) slotCount_ = std::clamp(info.slotCount, 1, 7);
    if (!rawIdentify_ && !c.contains("slot1_read_only") && rawSlotInfo_) slot1ReadOnly_ = info.slot1ReadOnly;
    if (rawSlotInfo_ && !c.contains("upgrade_support")) upgradeSupport_ = info.upgradeSupport;
    if (!c.contains("active_slot")) {
        // The active slot comes from the slot log if there is one, else from the information
        // block, else stays as configured; the clamp keeps it within 1..`slotCount_`.
        const int active = rawSlotLog_ ? log.activeSlot : rawSlotInfo_ ? info.activeSlot : activeSlot_;
        activeSlot_ = std::clamp(active, 1, slotCount_);
    }
    const std::vector<std::string>& found = rawSlotLog_ ? log.revisions : info.revisions;
    // The running revision is taken from the active slot's record only when neither Identify nor
    // the configuration gives it.
    if (!rawIdentify_ && !c.contains("revision") && static_cast<size_t>(activeSlot_) <= found.size() && !found[activeSlot_ - 1].empty())
        revision_ = found[static_cast<size_t>(activeSlot_) - 1];
    if (!c.contains("slot_revisions")) {
        slotRevisions_.assign(static_cast<size_t>(slotCount_) + 1, "");
        // Index 0 stays unused so slots index from 1; `substr` cuts a version-2 revision of up to
        // 16 characters to 8.
        for (size_t s = 1; s <= static_cast<size_t>(slotCount_) && s <= found.size(); ++s) slotRevisions_[s] = found[s - 1].substr(0, 8);
    }
    // Resizing covers a configured `slot_revisions` list whose length differs from the slot count.
    slotRevisions_.resize(static_cast<size_t>(slotCount_) + 1);
    // The active slot always shows the running revision, whatever the captured slot records said.
    slotRevisions_[static_cast<size_t>(activeSlot_)] = revision_;
    rawRevision_ = revision_;
    rawActiveSlot_ = activeSlot_;
    // These three baselines are what `SlotsChanged` compares against.
    rawSlotRevisions_ = slotRevisions_;
}

bool SimNvmeDrive::SlotsChanged() const {
    // A pending revision also counts as a change, because the captured blocks show none.
    return revision_ != rawRevision_ || activeSlot_ != rawActiveSlot_ || slotRevisions_ != rawSlotRevisions_ || !pending_.empty();
}

std::vector<uint8_t> SimNvmeDrive::RawIdentify() const {
    std::vector<uint8_t> d = *rawIdentify_;
    // Only the revision is rewritten; NVMe Identify has no checksum to repair.
    if (revision_ != rawRevision_) raw::PutPlainText(&d[64], revision_, 8);
    return d;
}

namespace {
raw::SlotState StateOf(int slotCount, int active, const std::vector<std::string>& revisions, const std::string& pending) {
    raw::SlotState s;
    s.slotCount = slotCount;
    s.activeSlot = active;
    for (int slot = 1; slot <= slotCount; ++slot) {
        // `revisions` indexes from 1, as `slotRevisions_` does; the `SlotState` list indexes from
        // 0.
        s.revisions.push_back(revisions[static_cast<size_t>(slot)]);
        // If several slots hold the pending revision, the highest-numbered one is reported as
        // pending.
        if (!pending.empty() && revisions[static_cast<size_t>(slot)] == pending) s.pendingSlot = slot;
    }
    return s;
}
}  // namespace

std::vector<uint8_t> SimNvmeDrive::RawSlotLog() const {
    std::vector<uint8_t> d = *rawSlotLog_;
    // The reply is always 512 bytes, the captured part first.
    d.resize(512, 0);
    if (SlotsChanged()) raw::PutSlotLog(d, StateOf(slotCount_, activeSlot_, slotRevisions_, pending_));
    return d;
}

bool SimNvmeDrive::RawSlotInfo(bool v2, uint8_t* data, uint32_t length) const {
    // The captured block answers only a request whose layout version matches its own Version
    // field; otherwise false, and the caller answers in the usual way.
    if (!rawSlotInfo_ || bytes::Rd32(rawSlotInfo_->data()) != (v2 ? 2u : 1u)) return false;
    std::vector<uint8_t> d = *rawSlotInfo_;
    if (SlotsChanged()) raw::PutSlotInfo(d, StateOf(slotCount_, activeSlot_, slotRevisions_, pending_));
    // The rest of the caller's area is zeroed, and a block longer than `length` is cut to it.
    std::memset(data, 0, length);
    std::memcpy(data, d.data(), std::min<size_t>(d.size(), length));
    return true;
}

}  // namespace kestrel::sim
