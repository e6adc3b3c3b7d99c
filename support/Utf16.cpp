/*
 * Converts texts between UTF-16, UTF-8 and Latin-1 by passing every code point through one
 * encoder, PutUtf8, which picks one to four bytes by the code point's range. Utf16ToUtf8 joins
 * each valid surrogate pair into one code point and encodes a lone surrogate as it stands.
 * Utf8ToUtf16 decodes sequence by sequence and does not reject the encoded surrogate range, so
 * those lone surrogates come back as the same code unit. Latin1ToUtf8 takes each byte as a code
 * point below 0x100, so every byte becomes one or two UTF-8 bytes.
 */
#include "support/Utf16.h"

#include <cstdint>

namespace kestrel {
namespace {

// Callers pass at most 0x10FFFF, so four bytes always suffice. Example: 0xE9 takes the two-byte
// branch, giving 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9; a lone 0xD800 takes the three-byte branch and
// gives ED A0 80.
void PutUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string Latin1ToUtf8(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) PutUtf8(out, c);
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        // A pair needs its low half inside the text; a high surrogate at the very end, or one
        // followed by anything else, takes the lone-unit branch.
        if (IsHigh(u) && i + 1 < text.size() && IsLow(text[i + 1])) {
            // Example: 0xD83D followed by 0xDCBE gives 0x10000 + (0x3D << 10) + 0xBE = 0x1F4BE.
            PutUtf8(out, 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00));
            ++i;
        } else {
            // An unpaired surrogate is written as the code unit it is.
            PutUtf8(out, u);
        }
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<uint8_t>(text[i]);
        size_t len = 0;
        uint32_t cp = 0, min = 0;
        if (b0 < 0x80) {
            len = 1, cp = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4, cp = b0 & 0x07, min = 0x10000;
        }
        // len stays 0 for a continuation byte or a byte of 0xF8 or above found in lead position; a
        // sequence cut off by the end of the text also fails here.
        bool ok = len != 0 && i + len <= text.size();
        for (size_t k = 1; ok && k < len; ++k) {
            const auto b = static_cast<uint8_t>(text[i + k]);
            ok = (b & 0xC0) == 0x80;
            cp = (cp << 6) | (b & 0x3F);
        }
        // A failure consumes only the lead byte, so each bad byte gets its own U+FFFD. Example: C0
        // AF decodes to 0x2F, which is below the two-byte minimum 0x80, so it is rejected; AF then
        // fails as a lead byte, giving two replacements.
        if (!ok || cp < min || cp > 0x10FFFF) {
            out += u'\xFFFD';
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // Example: 0x1F4BE - 0x10000 = 0xF4BE; 0xF4BE >> 10 = 0x3D gives 0xD83D, and 0xF4BE &
            // 0x3FF = 0xBE gives 0xDCBE.
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += len;
    }
    return out;
}

}  // namespace kestrel
