/*
 * Reads a whole file into a byte vector, and writes one through a temporary file beside the target
 * that is then renamed over it. ReadAll sizes the buffer from the file system's reported size.
 * WriteAtomically reports each failure in why and removes the temporary file it made.
 */
#include "tools/pack/PackFiles.h"

#include <fstream>
#include <system_error>

namespace kestrel::pack {

namespace fs = std::filesystem;

bool ReadAll(const fs::path& p, std::vector<uint8_t>& out) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(p, ec);
    if (ec) return false;
    std::ifstream f(p, std::ios::binary);
    if (!f) return false;
    out.resize(static_cast<size_t>(size));
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    // Succeeds only when exactly the reported size was read; a file that shrank between the size
    // query and the read gives false, with out still at the queried length.
    return static_cast<uintmax_t>(f.gcount()) == size;
}

bool WriteAtomically(const fs::path& out, const std::vector<uint8_t>& bytes, const fs::path* permsFrom, std::string& why) {
    std::error_code ec;
    fs::path tmp = out;
    // The temporary name is the target's full path plus a suffix, so it lies in the same folder
    // and the rename stays within one file system.
    tmp += ".kestrel-pack.tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) {
            why = "cannot create '" + tmp.string() + "'";
            return false;
        }
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        f.close();
        if (!f) {
            why = "cannot write '" + tmp.string() + "'";
            fs::remove(tmp, ec);
            return false;
        }
    }
    // Permissions are set before the rename, so the target never appears with default permissions;
    // errors here are ignored.
    if (permsFrom) fs::permissions(tmp, fs::status(*permsFrom, ec).permissions(), ec);
    fs::rename(tmp, out, ec);
    // The fallback deletes the target first and renames again.
    if (ec && fs::exists(out)) {  // a platform whose rename does not replace
        std::error_code ec2;
        fs::remove(out, ec2);
        ec.clear();
        fs::rename(tmp, out, ec);
    }
    if (ec) {
        why = "cannot rename '" + tmp.string() + "' to '" + out.string() + "': " + ec.message();
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

}  // namespace kestrel::pack
