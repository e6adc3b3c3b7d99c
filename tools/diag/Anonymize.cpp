#include "tools/diag/Anonymize.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <random>

namespace kestrel::diag {
namespace {

using Json = nlohmann::ordered_json;

// Shorter values are replaced only in the fields that hold them: searched for everywhere, a short
// text could match bytes that are not it (a model number, a hex digit run).
constexpr size_t kMinSearched = 6;

// IDENTIFY DEVICE: serial words 10-19, World Wide Name words 108-111. Identify Controller: serial at
// 4-23, PPID at 3072-3103. Log 9Ah: the PPID, its first 24 bytes word-swapped.
constexpr size_t kAtaSerial = 20, kAtaSerialWidth = 20, kAtaWwn = 216;
constexpr size_t kNvmeSerial = 4, kNvmeSerialWidth = 20, kNvmePpid = 3072, kPpidWidth = 32;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Unhex(const std::string& s, std::string& out) {
    if (s.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        const int h = HexDigit(s[i]), l = HexDigit(s[i + 1]);
        if (h < 0 || l < 0) return false;
        out += static_cast<char>(h * 16 + l);
    }
    return true;
}

std::string Hex(const std::string& bytes, bool upper = false) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    size_t first = 0;
    while (first < s.size() && (s[first] == ' ' || s[first] == '\0')) ++first;
    return s.substr(first);
}

// Two characters per word swapped; a last odd character keeps its place.
std::string Swapped(std::string s) {
    for (size_t i = 0; i + 1 < s.size(); i += 2) std::swap(s[i], s[i + 1]);
    return s;
}
// The same from the second character on: a field that starts at an odd offset.
std::string SwappedOdd(std::string s) {
    for (size_t i = 1; i + 1 < s.size(); i += 2) std::swap(s[i], s[i + 1]);
    return s;
}

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Every occurrence of `from`, in any letter case, becomes `to` in the case of the occurrence.
void ReplaceAll(std::string& hay, const std::string& from, const std::string& to) {
    if (from.empty() || from.size() != to.size() || hay.size() < from.size()) return;
    for (size_t at = 0; at + from.size() <= hay.size();) {
        bool match = true;
        for (size_t k = 0; k < from.size() && match; ++k) match = Lower(hay[at + k]) == Lower(from[k]);
        if (!match) {
            ++at;
            continue;
        }
        for (size_t k = 0; k < to.size(); ++k) {
            const unsigned char was = static_cast<unsigned char>(hay[at + k]);
            char c = to[k];
            if (std::islower(was)) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            else if (std::isupper(was)) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            hay[at + k] = c;
        }
        at += from.size();
    }
}

class Anonymizer {
public:
    explicit Anonymizer(uint64_t seed) : rng_(seed) {}

    void Note(const std::string& kind, std::string value) {
        if (kind != "sas_address" && kind != "wwn") value = Trim(value);
        if (value.empty() || value.find_first_not_of('0') == std::string::npos) return;
        if (map_.count(value)) return;
        map_[value] = "";
        order_.push_back({kind, value, ""});
    }

    // Chooses every replacement once all originals are known, so none of them contains another's
    // original.
    void Choose() {
        for (Replacement& r : order_) {
            for (int attempt = 0; attempt < 1000; ++attempt) {
                std::string rep = r.original;
                for (char& c : rep) {
                    const bool hex = r.kind == "sas_address" || r.kind == "wwn";
                    if (std::isdigit(static_cast<unsigned char>(c))) c = static_cast<char>('0' + Pick(10));
                    else if (hex && c >= 'a' && c <= 'f') c = static_cast<char>('a' + Pick(6));
                    else if (!hex && std::isupper(static_cast<unsigned char>(c))) c = static_cast<char>('A' + Pick(26));
                    else if (!hex && std::islower(static_cast<unsigned char>(c))) c = static_cast<char>('a' + Pick(26));
                }
                if (Clean(rep)) {
                    r.replacement = rep;
                    break;
                }
            }
            map_[r.original] = r.replacement;
        }
        // Longest first: a value inside a longer one (a serial inside a PPID) goes with the longer.
        sorted_ = order_;
        std::stable_sort(sorted_.begin(), sorted_.end(), [](const Replacement& a, const Replacement& b) { return a.original.size() > b.original.size(); });
    }

    const std::string& Of(const std::string& original) const {
        static const std::string none;
        const auto it = map_.find(original);
        return it == map_.end() ? none : it->second;
    }
    const std::vector<Replacement>& All() const { return order_; }

    // A raw reply block: the values as the bytes hold them, as they are and word-swapped at either
    // alignment.
    void InBlock(std::string& bytes) const {
        for (int view = 0; view < 3; ++view) {
            std::string v = view == 0 ? bytes : view == 1 ? Swapped(bytes) : SwappedOdd(bytes);
            for (const Replacement& r : sorted_)
                if (r.kind != "sas_address" && r.kind != "wwn" && r.original.size() >= kMinSearched) ReplaceAll(v, r.original, r.replacement);
            bytes = view == 0 ? v : view == 1 ? Swapped(v) : SwappedOdd(v);
        }
    }

    // A text: the values as text and word-swapped, as hex text of their bytes, and the SAS
    // addresses as hex in either byte order.
    void InText(std::string& text) const {
        for (const Replacement& r : sorted_) {
            if (r.kind == "sas_address" || r.kind == "wwn") {
                ReplaceAll(text, r.original, r.replacement);
                ReplaceAll(text, Reversed(r.original), Reversed(r.replacement));
                continue;
            }
            if (r.original.size() < kMinSearched) continue;
            ReplaceAll(text, r.original, r.replacement);
            const std::string even = r.original.substr(0, r.original.size() & ~size_t{1});
            const std::string evenRep = r.replacement.substr(0, even.size());
            ReplaceAll(text, Hex(r.original), Hex(r.replacement));
            ReplaceAll(text, Hex(Swapped(even)), Hex(Swapped(evenRep)));
            ReplaceAll(text, Swapped(even), Swapped(evenRep));
        }
    }

private:
    uint64_t Pick(uint64_t n) { return rng_() % n; }
    static std::string Reversed(const std::string& hex16) {
        std::string r;
        for (size_t i = hex16.size(); i >= 2; i -= 2) r += hex16.substr(i - 2, 2);
        return r;
    }
    bool Clean(const std::string& rep) const {
        if (rep.find_first_not_of('0') == std::string::npos) return false;
        std::string low = rep;
        for (char& c : low) c = Lower(c);
        for (const Replacement& o : order_) {
            std::string ol = o.original;
            for (char& c : ol) c = Lower(c);
            if (low.find(ol) != std::string::npos || ol == low) return false;
        }
        for (const auto& [orig, chosen] : map_)
            if (!chosen.empty() && chosen == rep) return false;
        return true;
    }

    std::mt19937_64 rng_;
    std::map<std::string, std::string> map_;
    std::vector<Replacement> order_, sorted_;
};

// The fields of one drive that hold values: each as a place in a block (offset, width, swapped).
struct Place {
    const char* block;
    size_t at, width;
    bool swapped;
    const char* kind;
};

std::vector<Place> PlacesOf(const Json& drive) {
    const bool nvme = drive.value("kind", std::string("sata")) == "nvme";
    if (nvme) return {{"identify_hex", kNvmeSerial, kNvmeSerialWidth, false, "serial"}, {"identify_hex", kNvmePpid, kPpidWidth, false, "ppid"}};
    return {{"identify_hex", kAtaSerial, kAtaSerialWidth, true, "serial"}, {"ppid_log_hex", 0, 24, true, "ppid"}};
}

std::string Read(const std::string& block, const Place& p) {
    if (block.size() < p.at + p.width) return "";
    const std::string s = block.substr(p.at, p.width);
    return p.swapped ? Swapped(s) : s;
}

// The PPID of log 9Ah: 24 swapped bytes, then 8 as they are.
std::string AtaPpid(const std::string& log) { return log.size() < 32 ? "" : Swapped(log.substr(0, 24)) + log.substr(24, 8); }

// Each drive object of the description, with its place.
void ForEachDrive(Json& m, const std::function<void(Json&)>& f) {
    if (m.contains("disks") && m["disks"].is_array())
        for (Json& d : m["disks"])
            if (d.is_object() && d.contains("drive") && d["drive"].is_object()) f(d["drive"]);
    if (m.contains("csmi_controllers") && m["csmi_controllers"].is_array())
        for (Json& c : m["csmi_controllers"])
            if (c.is_object() && c.contains("phys") && c["phys"].is_array())
                for (Json& p : c["phys"])
                    if (p.is_object() && p.contains("drive") && p["drive"].is_object()) f(p["drive"]);
}

void Walk(Json& j, const std::string& key, const Anonymizer& a) {
    if (j.is_object()) {
        for (auto& [k, v] : j.items()) Walk(v, k, a);
    } else if (j.is_array()) {
        for (Json& v : j) Walk(v, key, a);
    } else if (j.is_string()) {
        std::string s = j.get<std::string>();
        std::string bytes;
        if (key.size() > 4 && key.compare(key.size() - 4, 4, "_hex") == 0 && Unhex(s, bytes)) {
            a.InBlock(bytes);
            // IDENTIFY DEVICE's integrity word stays true to the block.
            if (key == "identify_hex" && bytes.size() == 512 && static_cast<uint8_t>(bytes[510]) == 0xA5) {
                uint8_t sum = 0;
                for (size_t i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(bytes[i]));
                bytes[511] = static_cast<char>(static_cast<uint8_t>(0x100 - sum));
            }
            j = Hex(bytes);
        } else {
            a.InText(s);
            j = s;
        }
    }
}

}  // namespace

std::vector<Replacement> Anonymize(Json& m, uint64_t seed) {
    Anonymizer a(seed);
    // The originals: the descriptors' serial numbers, each drive's serial and PPID (its fields and
    // its raw blocks), the drives' World Wide Names and the CSMI phys' SAS addresses.
    if (m.contains("disks") && m["disks"].is_array())
        for (const Json& d : m["disks"])
            if (d.is_object() && d.contains("serial_number") && d["serial_number"].is_string()) a.Note("serial", d["serial_number"].get<std::string>());
    ForEachDrive(m, [&](Json& drive) {
        for (const char* k : {"serial", "ppid"})
            if (drive.contains(k) && drive[k].is_string()) a.Note(k, drive[k].get<std::string>());
        for (const Place& p : PlacesOf(drive)) {
            std::string block;
            if (!drive.contains(p.block) || !drive[p.block].is_string() || !Unhex(drive[p.block].get<std::string>(), block)) continue;
            a.Note(p.kind, std::string(p.block) == "ppid_log_hex" ? AtaPpid(block) : Read(block, p));
            if (std::string(p.block) == "identify_hex" && p.swapped && block.size() >= kAtaWwn + 8)
                a.Note("wwn", Hex(block.substr(kAtaWwn, 8)));
        }
    });
    if (m.contains("csmi_controllers") && m["csmi_controllers"].is_array())
        for (const Json& c : m["csmi_controllers"])
            if (c.is_object() && c.contains("phys") && c["phys"].is_array())
                for (const Json& p : c["phys"])
                    for (const char* k : {"sas_address", "attached_sas_address"})
                        if (p.is_object() && p.contains(k) && p[k].is_string()) a.Note("sas_address", p[k].get<std::string>());
    a.Choose();

    // The fields themselves first, whatever the values' length; then every encoding everywhere.
    ForEachDrive(m, [&](Json& drive) {
        for (const char* k : {"serial", "ppid"})
            if (drive.contains(k) && drive[k].is_string()) {
                std::string s = drive[k].get<std::string>();
                const std::string t = Trim(s);
                if (!a.Of(t).empty()) ReplaceAll(s, t, a.Of(t));
                drive[k] = s;
            }
        for (const Place& p : PlacesOf(drive)) {
            std::string block;
            if (!drive.contains(p.block) || !drive[p.block].is_string() || !Unhex(drive[p.block].get<std::string>(), block)) continue;
            const bool log = std::string(p.block) == "ppid_log_hex";
            std::string text = log ? AtaPpid(block) : Read(block, p);
            const std::string t = Trim(text);
            if (!a.Of(t).empty()) ReplaceAll(text, t, a.Of(t));
            if (log) {
                const std::string stored = Swapped(text.substr(0, 24)) + text.substr(24, 8);
                block.replace(0, 32, stored);
            } else {
                block.replace(p.at, p.width, p.swapped ? Swapped(text) : text);
            }
            if (std::string(p.block) == "identify_hex" && p.swapped && block.size() >= kAtaWwn + 8) {
                const std::string rep = a.Of(Hex(block.substr(kAtaWwn, 8)));
                std::string raw;
                // The NAA and the maker's OUI stay (word 108 and the top 12 bits of word 109); the
                // 36 bits after them are the drive's own number.
                if (!rep.empty() && Unhex(rep, raw)) {
                    block[kAtaWwn + 2] = static_cast<char>((block[kAtaWwn + 2] & 0xF0) | (raw[2] & 0x0F));
                    block.replace(kAtaWwn + 4, 4, raw.substr(4, 4));
                }
            }
            drive[p.block] = Hex(block);
        }
    });
    if (m.contains("disks") && m["disks"].is_array())
        for (Json& d : m["disks"])
            if (d.is_object() && d.contains("serial_number") && d["serial_number"].is_string()) {
                std::string s = d["serial_number"].get<std::string>();
                const std::string t = Trim(s);
                if (!a.Of(t).empty()) ReplaceAll(s, t, a.Of(t));
                d["serial_number"] = s;
            }
    Walk(m, "", a);
    if (m.contains("capture") && m["capture"].is_object()) {
        m["capture"]["anonymized"] = true;
        Json counts = Json::object();
        for (const Replacement& r : a.All()) counts[r.kind] = counts.value(r.kind, 0) + 1;
        m["capture"]["replaced"] = counts;
    }
    return a.All();
}

}  // namespace kestrel::diag
