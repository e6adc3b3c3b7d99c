#pragma once
// UTF-16 (as Windows keeps texts) and the program's 8-bit UTF-8 texts. Both directions are lossless
// for any UTF-16 text, also one with an unpaired surrogate, which Windows accepts in a registry value:
// such a code unit travels as its three-byte generalised UTF-8 form (WTF-8) and comes back unchanged.
#include <string>
#include <string_view>

namespace kestrel {

std::string Utf16ToUtf8(std::u16string_view text);
// A byte that starts no valid sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
// Bytes read as Latin-1 (a drive's or a file's 8-bit text), each as its code point in UTF-8, so any
// byte survives a JSON text and comes back with Utf8ToUtf16.
std::string Latin1ToUtf8(std::string_view bytes);

}  // namespace kestrel
