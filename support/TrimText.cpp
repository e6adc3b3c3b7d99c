/*
 * Strips every byte from 0x00 to 0x20 off both ends and returns a copy of the rest; an all-blank
 * input gives "".
 */
#include "support/TrimText.h"

namespace kestrel {

std::string TrimText(std::string_view s) {
    size_t a = 0, e = s.size();
    while (a < e && static_cast<unsigned char>(s[a]) <= 0x20) ++a;
    while (e > a && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
    return std::string(s.substr(a, e - a));
}

}  // namespace kestrel
