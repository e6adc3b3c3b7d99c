/*
 * Simulates the Windows registry for the program's registry calls. Keys live in `keys_` under
 * their root-stripped, lower-cased paths, each keeping its display path and its values by
 * lower-cased name. Values are stored with texts in UTF-8; the A and W calls convert them to
 * Windows-1252 or UTF-16LE as they pass. Callers open or create a key to get a handle, then query,
 * set or delete values through it. Every request is logged, configured faults can fail opens for
 * writing and writes, and each change is saved as JSON when a state file is set, so a later
 * instance can reload it.
 */
#include "sim/SimRegistry.h"

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/Utf16.h"

namespace kestrel::sim {
namespace {

constexpr uint32_t ERROR_FILE_NOT_FOUND_CODE = 2;
constexpr uint32_t ERROR_INVALID_HANDLE_CODE = 6;
constexpr uint32_t ERROR_ACCESS_DENIED_CODE = 5;
constexpr uint32_t ERROR_MORE_DATA_CODE = 234;

std::string Hex(const std::vector<uint8_t>& d) {
    static const char* h = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s += h[b >> 4];
        s += h[b & 15];
    }
    return s;
}

std::vector<uint8_t> Unhex(const std::string& s) {
    std::vector<uint8_t> d;
    // Reads two hex digits at a time; a trailing odd digit is ignored.
    for (size_t i = 0; i + 1 < s.size(); i += 2) d.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return d;
}

uint32_t TypeFromName(const std::string& n) {
    if (n == "REG_SZ") return REG_SZ_TYPE;
    if (n == "REG_EXPAND_SZ") return REG_EXPAND_SZ_TYPE;
    if (n == "REG_BINARY") return REG_BINARY_TYPE;
    if (n == "REG_DWORD") return REG_DWORD_TYPE;
    if (n == "REG_MULTI_SZ") return REG_MULTI_SZ_TYPE;
    // An unknown type name gives 0, which `Set` refuses with access denied.
    return 0;
}

// Texts are kept as UTF-8. The A calls see them in the machine's ANSI code page, Windows-1252, as
// Windows converts them: a character the code page lacks becomes '?'.
bool IsText(uint32_t type) { return type == REG_SZ_TYPE || type == REG_EXPAND_SZ_TYPE || type == REG_MULTI_SZ_TYPE; }

// Entry i is the UTF-16 unit Windows-1252 gives byte 0x80+i; every other byte has the same value
// as its code point.
constexpr char16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                                      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                                      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::vector<uint8_t> FromAnsi(const std::vector<uint8_t>& ansi) {
    std::u16string units;
    // Example: byte 0x80 becomes U+20AC and byte 0xE9 becomes U+00E9, then the units are encoded
    // as UTF-8.
    for (const uint8_t b : ansi) units += (b >= 0x80 && b < 0xA0) ? kCp1252High[b - 0x80] : static_cast<char16_t>(b);
    const std::string utf8 = Utf16ToUtf8(units);
    return std::vector<uint8_t>(utf8.begin(), utf8.end());
}

std::vector<uint8_t> ToAnsi(const std::vector<uint8_t>& stored) {
    std::vector<uint8_t> out;
    for (const char16_t u : Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()))) {
        // Units below 0x80 or in 0xA0-0xFF are the same byte in the code page.
        if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
            out.push_back(static_cast<uint8_t>(u));
            continue;
        }
        uint8_t b = '?';
        // The table is searched for the remaining units, e.g. U+2122 gives 0x99; a unit not found
        // stays '?'.
        for (size_t i = 0; i < 32; ++i)
            if (kCp1252High[i] == u) b = static_cast<uint8_t>(0x80 + i);
        out.push_back(b);
    }
    return out;
}

std::vector<uint8_t> FromWide(const std::vector<uint8_t>& wide) {
    // Bytes are read as UTF-16LE pairs; an odd trailing byte is dropped.
    std::u16string units(wide.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(wide[2 * i] | (wide[2 * i + 1] << 8));
    const std::string utf8 = Utf16ToUtf8(units);
    return std::vector<uint8_t>(utf8.begin(), utf8.end());
}

std::vector<uint8_t> ToWide(const std::vector<uint8_t>& stored) {
    std::vector<uint8_t> out;
    for (const char16_t u : Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()))) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    return out;
}

std::string StripRoot(std::string p) {
    // Only these upper-case roots are removed, matched at the start; e.g. "HKLM\SOFTWARE\X\"
    // becomes "SOFTWARE\X" after the trailing backslashes go too.
    for (const char* root : {"HKEY_LOCAL_MACHINE\\", "HKLM\\"})
        if (p.rfind(root, 0) == 0) p = p.substr(std::char_traits<char>::length(root));
    while (!p.empty() && p.back() == '\\') p.pop_back();
    return p;
}

}  // namespace

SimRegistry::SimRegistry(std::optional<std::filesystem::path> stateFile) : stateFile_(std::move(stateFile)) {
    // Without a state file the registry starts empty and nothing is ever saved.
    if (stateFile_) LoadState();
}

std::string SimRegistry::Lower(const std::string& s) {
    std::string r = s;
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return r;
}

void SimRegistry::Load(const nlohmann::json& keys) {
    for (const auto& [path, values] : keys.items()) {
        // The map key is case-folded so lookups ignore case, while `path` keeps the spelling given
        // for `Save`.
        Key& k = keys_[Lower(StripRoot(path))];
        k.path = StripRoot(path);
        for (const auto& [name, v] : values.items()) {
            RegValue rv;
            if (v.is_string()) {
                rv.type = REG_SZ_TYPE;
                const std::string s = v.get<std::string>();
                rv.data.assign(s.begin(), s.end());
                rv.data.push_back(0);
            } else if (v.is_array()) {
                // A list of strings is REG_MULTI_SZ: each string with its zero, and the closing zero.
                rv.type = REG_MULTI_SZ_TYPE;
                for (const auto& item : v) {
                    const std::string s = item.get<std::string>();
                    rv.data.insert(rv.data.end(), s.begin(), s.end());
                    rv.data.push_back(0);
                }
                rv.data.push_back(0);
            } else if (v.is_number_integer()) {
                rv.type = REG_DWORD_TYPE;
                // An integer becomes a little-endian REG_DWORD.
                const uint32_t d = v.get<uint32_t>();
                for (int i = 0; i < 4; ++i) rv.data.push_back(static_cast<uint8_t>(d >> (8 * i)));
            } else {
                // An object names its type (REG_BINARY by default) and gives its bytes as "hex",
                // or as "text", which wins when both are given and gets a closing zero.
                rv.type = TypeFromName(v.value("type", "REG_BINARY"));
                if (v.contains("hex")) rv.data = Unhex(v["hex"].get<std::string>());
                if (v.contains("text")) {
                    const std::string s = v["text"].get<std::string>();
                    rv.data.assign(s.begin(), s.end());
                    rv.data.push_back(0);
                }
            }
            // A value loaded twice under names differing only in case keeps the last one, under
            // its last spelling.
            k.values[Lower(name)] = {name, rv};
        }
    }
}

void SimRegistry::LoadState() {
    std::ifstream in(*stateFile_);
    if (!in) return;
    // Parsing without exceptions: a missing, unreadable or non-object file leaves the registry as
    // it is.
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return;
    for (const auto& [path, values] : j.items()) {
        Key& k = keys_[Lower(path)];
        k.path = path;
        for (const auto& [name, v] : values.items()) {
            RegValue rv;
            rv.type = v.value("type", 0u);
            rv.data = Unhex(v.value("hex", std::string()));
            // A saved value replaces any value already held under the same name.
            k.values[Lower(name)] = {name, rv};
        }
    }
}

void SimRegistry::Save() const {
    if (!stateFile_) return;
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [lk, k] : keys_) {
        nlohmann::json vals = nlohmann::json::object();
        // Every value is saved by its stored type and bytes in hex, so texts are written in their
        // UTF-8 form.
        for (const auto& [ln, nv] : k.values) vals[nv.first] = {{"type", nv.second.type}, {"hex", Hex(nv.second.data)}};
        j[k.path] = vals;
    }
    std::error_code ec;
    // A missing directory is created; failures are not reported here.
    std::filesystem::create_directories(stateFile_->parent_path(), ec);
    std::ofstream(*stateFile_) << j.dump(2) << "\n";
}

uint32_t SimRegistry::CreateKey(const std::string& path, uint32_t access, RegKey& key) {
    // Every request is logged, including `Put`'s own calls.
    requests_.emplace_back(path, access);
    const std::string p = StripRoot(path);
    // Faults are skipped while `Put` seeds a value.
    if (!seeding_) {
        if (const uint32_t e = WriteFault(p, "create key")) return e;
    }
    // Every key on the way is created too, as RegCreateKeyEx does.
    std::string sofar;
    size_t pos = 0;
    // Each prefix is made a key, e.g. "A\B\C" creates "a", "a\b" and "a\b\c"; a key already there
    // keeps its stored spelling.
    while (pos <= p.size()) {
        size_t next = p.find('\\', pos);
        if (next == std::string::npos) next = p.size();
        sofar = p.substr(0, next);
        Key& k = keys_[Lower(sofar)];
        if (k.path.empty()) k.path = sofar;
        pos = next + 1;
    }
    // Handles are never reused; each open or create takes the next number.
    key = next_++;
    handles_[key] = Lower(p);
    Save();
    return 0;
}

void SimRegistry::SetFault(const std::string& path, uint32_t openError, uint32_t setError) {
    // `openError` fails opens for writing; `setError` fails `Set` on any handle to this key.
    faults_[Lower(StripRoot(path))] = {openError, setError};
}

uint32_t SimRegistry::OpenKey(const std::string& path, uint32_t access, RegKey& key) {
    requests_.emplace_back(path, access);
    const std::string lp = Lower(StripRoot(path));
    // A missing key fails before any fault is checked, since opening never creates a key.
    if (!keys_.count(lp)) return ERROR_FILE_NOT_FOUND_CODE;
    // KEY_SET_VALUE, KEY_CREATE_SUB_KEY, KEY_CREATE_LINK, DELETE, WRITE_DAC, WRITE_OWNER.
    constexpr uint32_t kWriteBits = 0x0002 | 0x0004 | 0x0020 | 0x10000 | 0x40000 | 0x80000;
    // A configured open error applies only to opens asking for a write right; read-only opens
    // never fail here.
    if (const auto f = faults_.find(lp); f != faults_.end() && f->second.first != 0 && (access & kWriteBits) != 0)
        return f->second.first;
    if ((access & kWriteBits) != 0) {
        if (const uint32_t e = WriteFault(StripRoot(path), "open key for writing")) return e;
    }
    key = next_++;
    handles_[key] = lp;
    return 0;
}

uint32_t SimRegistry::Query(RegKey key, const std::string& name, size_t capacity, RegValue& value, bool wide) {
    const auto h = handles_.find(key);
    if (h == handles_.end()) return ERROR_INVALID_HANDLE_CODE;
    const Key& k = keys_[h->second];
    const auto v = k.values.find(Lower(name));
    if (v == k.values.end()) return ERROR_FILE_NOT_FOUND_CODE;
    RegValue answer = v->second.second;
    // The capacity is checked against the converted size; e.g. a 4-character REG_SZ with its zero
    // is 5 bytes for the A call and 10 for the W call.
    if (IsText(answer.type)) answer.data = wide ? ToWide(answer.data) : ToAnsi(answer.data);
    // On ERROR_MORE_DATA `value` is left unchanged.
    if (answer.data.size() > capacity) return ERROR_MORE_DATA_CODE;
    value = std::move(answer);
    return 0;
}

uint32_t SimRegistry::Set(RegKey key, const std::string& name, const RegValue& value, bool wide) {
    const auto h = handles_.find(key);
    if (h == handles_.end()) return ERROR_INVALID_HANDLE_CODE;
    // Type 0, as `TypeFromName` gives for an unknown name, is refused before any fault check.
    if (value.type == 0) return ERROR_ACCESS_DENIED_CODE;
    if (const auto f = faults_.find(h->second); f != faults_.end() && f->second.second != 0) return f->second.second;
    if (const uint32_t e = WriteFault(keys_[h->second].path, "set " + name)) return e;
    RegValue stored = value;
    // Texts are converted back to UTF-8 so the store holds one form whichever call wrote them.
    if (IsText(stored.type)) stored.data = wide ? FromWide(stored.data) : FromAnsi(stored.data);
    // The name keeps the spelling of its latest write.
    keys_[h->second].values[Lower(name)] = {name, stored};
    Save();
    return 0;
}

uint32_t SimRegistry::QueryValue(RegKey key, const std::string& name, size_t capacity, RegValue& value) {
    return Query(key, name, capacity, value, false);
}

uint32_t SimRegistry::SetValue(RegKey key, const std::string& name, const RegValue& value) { return Set(key, name, value, false); }

uint32_t SimRegistry::QueryValueW(RegKey key, const std::string& name, size_t capacity, RegValue& value) {
    return Query(key, name, capacity, value, true);
}

uint32_t SimRegistry::SetValueW(RegKey key, const std::string& name, const RegValue& value) { return Set(key, name, value, true); }

uint32_t SimRegistry::DeleteValue(RegKey key, const std::string& name) {
    const auto h = handles_.find(key);
    if (h == handles_.end()) return ERROR_INVALID_HANDLE_CODE;
    // The write fault is checked before the value's existence, so a faulted delete fails even for
    // a missing value.
    if (const uint32_t e = WriteFault(keys_[h->second].path, "delete " + name)) return e;
    if (keys_[h->second].values.erase(Lower(name)) == 0) return ERROR_FILE_NOT_FOUND_CODE;
    Save();
    return 0;
}

// An unknown handle is ignored.
void SimRegistry::CloseKey(RegKey key) { handles_.erase(key); }

bool SimRegistry::KeyExists(const std::string& path) const { return keys_.count(Lower(StripRoot(path))) != 0; }

std::optional<RegValue> SimRegistry::Get(const std::string& path, const std::string& name) const {
    const auto k = keys_.find(Lower(StripRoot(path)));
    if (k == keys_.end()) return std::nullopt;
    const auto v = k->second.values.find(Lower(name));
    if (v == k->second.values.end()) return std::nullopt;
    // The value as stored, texts still in UTF-8, without a call's conversion.
    return v->second.second;
}

void SimRegistry::Put(const std::string& path, const std::string& name, const RegValue& value) {
    RegKey h = 0;
    // A test's or the description's own value: no call of the program, no fault.
    seeding_ = true;
    // `seeding_` must be cleared right after, or later program calls would skip their faults.
    CreateKey(path, KEY_ALL_ACCESS_MASK, h);
    seeding_ = false;
    // As stored (texts in UTF-8), not through a call's conversion.
    keys_[handles_[h]].values[Lower(name)] = {name, value};
    Save();
    CloseKey(h);
}

}  // namespace kestrel::sim
