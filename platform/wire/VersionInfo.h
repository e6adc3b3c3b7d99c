#pragma once
// The program's own VERSIONINFO resource as the resource section holds it: a VS_VERSIONINFO block
// (wLength, wValueLength, wType, the key L"VS_VERSION_INFO", padding to 32 bits) whose value is a
// VS_FIXEDFILEINFO (52 bytes). Read here rather than through VERSION.dll, which is no KnownDLL: a
// copy of it beside the executable would load with the program's rights.
#include <cstring>
#include <optional>
#include <span>

#include "platform/wire/Layout.h"

namespace kestrel::wire {

struct VS_FIXEDFILEINFO {
    uint32_t dwSignature;  // 0xFEEF04BD
    uint32_t dwStrucVersion;
    uint32_t dwFileVersionMS;
    uint32_t dwFileVersionLS;
    uint32_t dwProductVersionMS;
    uint32_t dwProductVersionLS;
    uint32_t dwFileFlagsMask;
    uint32_t dwFileFlags;
    uint32_t dwFileOS;
    uint32_t dwFileType;
    uint32_t dwFileSubtype;
    uint32_t dwFileDateMS;
    uint32_t dwFileDateLS;
};
KESTREL_WIRE_SIZE(VS_FIXEDFILEINFO, 52, 52);
KESTREL_WIRE_OFFSET(VS_FIXEDFILEINFO, dwFileVersionMS, 8, 8);

constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
// wLength, wValueLength, wType, 16 UTF-16 code units of L"VS_VERSION_INFO\0", padded to 4 bytes.
constexpr size_t kVersionInfoValueOffset = 40;

// The fixed file information of a VS_VERSIONINFO block; nothing when the block is not one (too
// short, its own length beyond the bytes, another key, a value too small or without the signature).
inline std::optional<VS_FIXEDFILEINFO> ParseFixedFileInfo(std::span<const uint8_t> block) {
    const auto word = [&](size_t at) { return static_cast<uint16_t>(block[at] | (block[at + 1] << 8)); };
    if (block.size() < kVersionInfoValueOffset) return std::nullopt;
    const size_t length = word(0), valueLength = word(2);
    if (length < kVersionInfoValueOffset || length > block.size()) return std::nullopt;
    static constexpr char kKey[] = "VS_VERSION_INFO";
    for (size_t i = 0; i < sizeof kKey; ++i)
        if (word(6 + 2 * i) != static_cast<uint16_t>(kKey[i])) return std::nullopt;
    if (valueLength < sizeof(VS_FIXEDFILEINFO) || kVersionInfoValueOffset + sizeof(VS_FIXEDFILEINFO) > length) return std::nullopt;
    VS_FIXEDFILEINFO info;
    std::memcpy(&info, block.data() + kVersionInfoValueOffset, sizeof info);
    if (info.dwSignature != kFixedFileInfoSignature) return std::nullopt;
    return info;
}

}  // namespace kestrel::wire
