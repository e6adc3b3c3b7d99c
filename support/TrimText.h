#pragma once
// Texts from drives and from the package are fixed-width byte fields padded with blanks or zeros.
#include <string>
#include <string_view>

namespace kestrel {

// Blanks and control characters (0x00..0x20) off both ends; "!" and "~" stay.
std::string TrimText(std::string_view s);

}  // namespace kestrel
