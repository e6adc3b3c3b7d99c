#pragma once
// Whole-file reads and writes of the packaging tool.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrel::pack {

bool ReadAll(const std::filesystem::path& p, std::vector<uint8_t>& out);
// Writes beside the target and renames over it, so a failure never leaves a half-written file.
// permsFrom: a file whose permissions the new one takes (null: the default).
bool WriteAtomically(const std::filesystem::path& out, const std::vector<uint8_t>& bytes, const std::filesystem::path* permsFrom,
                     std::string& why);

}  // namespace kestrel::pack
