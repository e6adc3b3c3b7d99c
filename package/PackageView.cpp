/*
 * Reads the fields of a package block held as the span b_, and no read ever goes past its end.
 * Raw, Text and Number are the base readers: Raw copies and zero-pads, Text cuts at the first NUL,
 * and Number parses decimal digits. The per-image (k) and per-slot (n) accessors work out offsets
 * from the pkg layout constants, and refuse indexes past the slots. LoadImage combines ImageCount,
 * BIN_SIZE, BIN_START and ImageRegion to check that an image fits before anything is copied.
 */
#include "package/PackageView.h"

#include <algorithm>
#include <cstring>

namespace kestrel {

std::string PackageView::Raw(size_t offset, size_t size) const {
    std::string out(size, '\0');
    // An offset at or past the end leaves the result as all NULs, so short blocks read as empty
    // fields.
    if (offset < b_.size()) {
        const size_t n = std::min(size, b_.size() - offset);
        std::memcpy(out.data(), b_.data() + offset, n);
    }
    return out;
}

std::string PackageView::Text(size_t offset, size_t size) const {
    std::string raw = Raw(offset, size);
    // Raw is zero-padded, so the text ends at the first NUL inside the field or at its padding.
    raw.resize(strnlen(raw.data(), raw.size()));
    return raw;
}

uint64_t PackageView::Number(size_t offset) const {
    uint64_t v = 0;
    for (size_t i = 0; i < pkg::kNumberFieldDigits; ++i) {
        const uint8_t c = Byte(offset + i);
        // Parsing stops at the first non-digit or at the block's end; for example, "12a" reads as
        // 12.
        if (offset + i >= b_.size() || c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
    }
    return v;
}

uint8_t PackageView::OptionByte(int pos) const {
    // Positions are 1-based: pos 1 is the byte at kOptionString itself, the image count.
    if (pos < 1 || static_cast<size_t>(pos) > pkg::kOptionStringSize) return 0;
    return Byte(pkg::kOptionString + static_cast<size_t>(pos - 1));
}

FLSH_RECORD PackageView::Record(size_t k, size_t j) const {
    FLSH_RECORD r{};
    // An index outside the slots gives a zeroed record rather than reading a neighbouring group.
    if (k >= kImageSlots || j >= kRecordsPerImage) return r;
    const std::string raw = Raw(pkg::kRecords + k * pkg::kRecordGroupSize + j * pkg::kRecordSize, sizeof r);
    std::memcpy(&r, raw.data(), sizeof r);
    return r;
}

std::string PackageView::RecordField(const char* field, size_t width) {
    return TrimText(std::string_view(field, strnlen(field, width)));
}

std::string PackageView::NewFwRaw(size_t k) const {
    if (k >= kImageSlots) return std::string(8, '\0');
    return Raw(pkg::kNewFw + pkg::kRevEntrySize * k + pkg::kRevValueOffset, 8);
}

std::string PackageView::FwExtRaw(size_t k) const {
    if (k >= kImageSlots) return std::string(8, '\0');
    return Raw(pkg::kFwExt + pkg::kRevEntrySize * k + pkg::kRevValueOffset, 8);
}

uint64_t PackageView::BIN_START(size_t k) const {
    return k < kImageSlots ? Number(pkg::kBinStart + pkg::kNumEntrySize * k + pkg::kNumValueOffset) : 0;
}

uint64_t PackageView::BIN_SIZE(size_t k) const {
    return k < kImageSlots ? Number(pkg::kBinSize + pkg::kNumEntrySize * k + pkg::kNumValueOffset) : 0;
}

// A count byte larger than the slots (say 200) reads as kImageSlots.
size_t PackageView::ImageCount() const { return std::min<size_t>(static_cast<size_t>(iImageCount()), kImageSlots); }

std::string PackageView::NEW_FW(size_t k) const {
    const std::string raw = NewFwRaw(k);
    return TrimText(std::string_view(raw.data(), strnlen(raw.data(), 8)));
}

std::string PackageView::FW_EXT(size_t k) const {
    const std::string raw = FwExtRaw(k);
    return TrimText(std::string_view(raw.data(), strnlen(raw.data(), 8)));
}

std::span<const uint8_t> PackageView::ImageRegion() const {
    if (b_.size() <= pkg::kImageRegion) return {};
    return b_.subspan(pkg::kImageRegion, std::min(kImageRegionSize, b_.size() - pkg::kImageRegion));
}

uint64_t PackageView::ProgramSize(size_t n) const {
    return n < kProgramSlots ? Number(pkg::ProgramSizeValue(n, slotSize_)) : 0;
}

std::span<const uint8_t> PackageView::Program(size_t n) const {
    if (n >= kProgramSlots) return {};
    const size_t start = pkg::ProgramSlotOffset(n, slotSize_);
    if (start >= b_.size()) return {};
    const uint64_t size = ProgramSize(n);
    // This caps the length to both the slot and the block, so a size entry claiming too much is
    // not followed into the next slot.
    const size_t avail = std::min(b_.size() - start, slotSize_);
    return b_.subspan(start, static_cast<size_t>(std::min<uint64_t>(size, avail)));
}

ImageLoadResult PackageView::LoadImage(size_t k, std::span<uint8_t> buffer, uint32_t& paddedSize) const {
    paddedSize = 0;
    if (k >= ImageCount()) return ImageLoadResult::NoSuchImage;
    const uint64_t size = BIN_SIZE(k);
    const uint64_t start = BIN_START(k);
    // An image of no bytes would "install" nothing and still count as a flash.
    if (size == 0) return ImageLoadResult::Empty;
    if (size > buffer.size() || size > kImageBufferSize) return ImageLoadResult::TooLarge;
    const std::span<const uint8_t> region = ImageRegion();
    // Written as a subtraction so that start + size cannot overflow; for example, a region of 100
    // bytes with start 90 and size 20 is refused because 20 > 10.
    if (start > region.size() || size > region.size() - start) return ImageLoadResult::OutsideRegion;
    // The whole buffer is zeroed so the padding after the image reads as zeros.
    std::fill(buffer.begin(), buffer.end(), uint8_t{0});
    std::memcpy(buffer.data(), region.data() + start, static_cast<size_t>(size));
    // This rounds up to 512; for example, a size of 1000 gives 1511 / 512 = 2, which is 1024.
    paddedSize = static_cast<uint32_t>((size + 511) / 512 * 512);
    return ImageLoadResult::Ok;
}

}  // namespace kestrel
