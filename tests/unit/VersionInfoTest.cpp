// The program's own version resource, read from its bytes (the adapter hands over the resource as
// the module holds it; VERSION.dll is not used).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/wire/VersionInfo.h"

using namespace kestrel::wire;

namespace {

void PutWord(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void PutDword(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    PutWord(b, at, static_cast<uint16_t>(v));
    PutWord(b, at + 2, static_cast<uint16_t>(v >> 16));
}

// A VS_VERSIONINFO block as windres writes it: header, key, padding, the fixed information, and a
// string table after it (here only bytes).
std::vector<uint8_t> Block(uint32_t ms, uint32_t ls) {
    std::vector<uint8_t> b(40 + 52 + 24, 0);
    PutWord(b, 0, static_cast<uint16_t>(b.size()));
    PutWord(b, 2, 52);
    PutWord(b, 4, 0);
    const std::string key = "VS_VERSION_INFO";
    for (size_t i = 0; i < key.size(); ++i) PutWord(b, 6 + 2 * i, static_cast<uint16_t>(key[i]));
    PutDword(b, 40, 0xFEEF04BD);
    PutDword(b, 44, 0x00010000);
    PutDword(b, 48, ms);
    PutDword(b, 52, ls);
    return b;
}

}  // namespace

TEST(VersionInfo, FixedFileInformationOfTheResource) {
    const auto good = Block(0x00010000, 0x00000001);
    const auto info = ParseFixedFileInfo(good);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(info->dwFileVersionLS, 0x00000001u);

    struct Bad {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Bad> bad;
    bad.push_back({"empty", {}});
    bad.push_back({"cut inside the header", std::vector<uint8_t>(good.begin(), good.begin() + 39)});
    bad.push_back({"cut inside the fixed information", std::vector<uint8_t>(good.begin(), good.begin() + 80)});
    auto b = good;
    PutWord(b, 0, static_cast<uint16_t>(good.size() + 1));
    bad.push_back({"its length beyond the bytes", b});
    b = good;
    PutWord(b, 0, 60);
    bad.push_back({"its length too short for the value", b});
    b = good;
    PutWord(b, 2, 51);
    bad.push_back({"a value shorter than the fixed information", b});
    b = good;
    PutWord(b, 6, 'W');
    bad.push_back({"another key", b});
    b = good;
    PutWord(b, 36, 'X');
    bad.push_back({"the key without its terminating zero", b});
    b = good;
    PutDword(b, 40, 0xFEEF04BC);
    bad.push_back({"no signature", b});
    for (const Bad& c : bad) EXPECT_FALSE(ParseFixedFileInfo(c.bytes).has_value()) << c.name;
}
