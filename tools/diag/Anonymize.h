#pragma once
// kestrel-diag capture --anonymize: serial numbers, PPIDs, SAS addresses and the drives' World Wide
// Names in a capture are replaced, so a customer can send one. The same value always gets the same
// replacement, of the same length and character class (a digit for a digit, a capital for a
// capital, a hex digit for a hex digit); every encoding of a value the capture holds is replaced: as
// text in any letter case, word-swapped (ATA strings), as hex text, and inside the raw reply blocks.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrel::diag {

struct Replacement {
    std::string kind;  // "serial", "ppid", "sas_address", "wwn"
    std::string original, replacement;
};

// Replaces in place and returns what was replaced (for tests; never printed). seed: the random
// choice of the replacements; a capture takes a fresh one, so a replacement tells nothing of its
// original.
std::vector<Replacement> Anonymize(nlohmann::ordered_json& machine, uint64_t seed);

}  // namespace kestrel::diag
