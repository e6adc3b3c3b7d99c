// kestrel-diag capture over every machine file of sim/machines: what it sends (each request named
// by the simulated stack from its own decoding), what it writes, and that the simulated machine it
// describes makes the program conclude what the original does, anonymized or not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/KestrelMain.h"
#include "sim/SimMachine.h"
#include "tools/diag/Anonymize.h"
#include "tools/diag/Capture.h"
#include "tools/diag/ScanReport.h"
#include "tools/diag/SlotsReport.h"

using namespace kestrel;
using nlohmann::json;

namespace {

std::vector<std::filesystem::path> MachineFiles() {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(KESTREL_SIM_MACHINES))
        if (e.path().extension() == ".json") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

json Load(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream text;
    text << in.rdbuf();
    return sim::SimMachine::ParseDescription(text.str());
}

std::unique_ptr<sim::SimMachine> Machine(const json& desc) { return std::make_unique<sim::SimMachine>(desc, sim::SimOptions{}); }

// A capture's output as kestrel-diag writes it, read back as a description.
json Described(const nlohmann::ordered_json& capture) { return sim::SimMachine::ParseDescription(capture.dump()); }

struct Reports {
    std::string scan, slots, csmi;
};
Reports ReportsOf(const json& desc) {
    Reports r;
    r.scan = diag::ScanReport(Machine(desc)->platform(), true, -1);
    r.slots = diag::SlotsReport(Machine(desc)->platform(), true);
    r.csmi = diag::CsmiReport(Machine(desc)->platform(), true);
    return r;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The requests the scan itself sends and a capture may send too, as the simulated stack names
// them. The vendor FFh exchange counts only with the DEF read's payload.
bool OnReadList(const sim::SimRequest& r) {
    static const std::set<std::string> ata = {"ECh identify", "2Fh read-log 9Ah count 1", "FFh/FCh payload 0A07", "FFh/FDh count 1"};
    static const std::set<std::string> other = {"path scsi-address",  "path device-number",       "path query device",
                                                "path query nvme identify cns 1", "firmware get-info", "intelnvm admin 06h cns 01h",
                                                "intelnvm admin 02h log 03h",     "csmi driver-info",  "csmi phy-info"};
    static const std::set<std::string> ataTransports = {"ata", "ata-direct", "scsi-cc", "sat", "csmi"};
    if (ataTransports.count(r.transport) && ata.count(r.what)) return true;
    return other.count(r.Name()) != 0;
}

std::set<std::string> Kinds(const std::vector<sim::SimRequest>& list) {
    std::set<std::string> s;
    for (const auto& r : list) s.insert(Lower(r.path) + " | " + r.Name());
    return s;
}

// Every value the description gives as a serial number, PPID or SAS address.
std::set<std::string> Originals(const json& desc) {
    std::set<std::string> out;
    auto text = [&](const json& o, const char* k) {
        if (o.contains(k) && o[k].is_string()) {
            std::string v = o[k].get<std::string>();
            while (!v.empty() && v.back() == ' ') v.pop_back();
            if (!v.empty() && v.find_first_not_of('0') != std::string::npos) out.insert(v);
        }
    };
    for (const auto& d : desc.value("disks", json::array())) {
        text(d, "serial_number");
        if (d.contains("drive") && d["drive"].is_object()) {
            text(d["drive"], "serial");
            text(d["drive"], "ppid");
        }
    }
    for (const auto& c : desc.value("csmi_controllers", json::array()))
        for (const auto& p : c.value("phys", json::array())) {
            text(p, "sas_address");
            text(p, "attached_sas_address");
            if (p.contains("drive")) {
                text(p["drive"], "serial");
                text(p["drive"], "ppid");
            }
        }
    return out;
}

std::string HexOf(const std::string& s) {
    std::string h;
    for (unsigned char c : s) {
        static const char* d = "0123456789abcdef";
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}
std::string SwappedPairs(std::string s) {
    s.resize(s.size() & ~size_t{1});
    for (size_t i = 0; i + 1 < s.size(); i += 2) std::swap(s[i], s[i + 1]);
    return s;
}

// The reports of the original with each replaced value put in, in the letter case it has there:
// what the reports of the anonymized capture must read.
std::string Replaced(std::string text, const std::vector<diag::Replacement>& map) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& r : map) {
        pairs.push_back({r.original, r.replacement});
        if (r.kind == "sas_address") {
            std::string a, b;
            for (size_t i = r.original.size(); i >= 2; i -= 2) {
                a += r.original.substr(i - 2, 2);
                b += r.replacement.substr(i - 2, 2);
            }
            pairs.push_back({a, b});
        }
    }
    std::sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return x.first.size() > y.first.size(); });
    for (const auto& [from, to] : pairs) {
        const std::string lf = Lower(from);
        std::string low = Lower(text);
        for (size_t at = low.find(lf); at != std::string::npos; at = low.find(lf, at + to.size())) {
            for (size_t k = 0; k < to.size(); ++k) {
                const unsigned char was = static_cast<unsigned char>(text[at + k]);
                char c = to[k];
                if (std::islower(was)) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                else if (std::isupper(was)) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                text[at + k] = c;
                low[at + k] = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        }
    }
    return text;
}

}  // namespace

// The reports the updater's own code makes of a captured machine are those of the original: the
// drive table of the scan (routes, texts, addresses, slot lists), the NVMe slots and the CSMI phy
// tables. A drive the original answers only on its fourth try is captured answering.
TEST(Capture, EveryMachineFileRoundTrips) {
    for (const auto& file : MachineFiles()) {
        SCOPED_TRACE(file.filename().string());
        const json original = Load(file);
        const diag::CaptureResult cap = diag::CaptureMachine(Machine(original)->platform());
        EXPECT_TRUE(cap.refused.empty()) << cap.refused.front();
        const Reports want = ReportsOf(original), got = ReportsOf(Described(cap.machine));
        EXPECT_EQ(got.scan, want.scan);
        EXPECT_EQ(got.slots, want.slots);
        EXPECT_EQ(got.csmi, want.csmi);
    }
}

// Anonymized, the reports are the same but for the replaced values, and no original serial number,
// PPID or SAS address is left in the capture in any encoding: as text in either case, word-swapped,
// or as hex inside the raw reply blocks (plain or word-swapped), SAS addresses in either byte order.
TEST(Capture, AnonymizedCaptureHoldsNoOriginalValue) {
    for (const auto& file : MachineFiles()) {
        SCOPED_TRACE(file.filename().string());
        const json original = Load(file);
        diag::CaptureResult cap = diag::CaptureMachine(Machine(original)->platform());
        const std::vector<diag::Replacement> map = diag::Anonymize(cap.machine, 20261210);
        const std::string text = Lower(cap.machine.dump());
        for (const std::string& v : Originals(original)) {
            const std::string low = Lower(v);
            std::vector<std::string> forms = {low, Lower(SwappedPairs(v)), HexOf(v), HexOf(SwappedPairs(v))};
            if (v.size() == 16 && v.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
                std::string reversed;
                for (size_t i = 16; i >= 2; i -= 2) reversed += low.substr(i - 2, 2);
                forms.push_back(reversed);
            }
            for (const std::string& f : forms) EXPECT_EQ(text.find(f), std::string::npos) << "\"" << v << "\" survives as \"" << f << "\"";
        }
        // Replacements keep the length and the kind of each character.
        for (const auto& r : map) {
            ASSERT_EQ(r.original.size(), r.replacement.size()) << r.original;
            EXPECT_NE(Lower(r.original), Lower(r.replacement));
            for (size_t i = 0; i < r.original.size(); ++i) {
                const unsigned char o = static_cast<unsigned char>(r.original[i]), n = static_cast<unsigned char>(r.replacement[i]);
                EXPECT_TRUE((std::isdigit(o) && std::isdigit(n)) || (std::isupper(o) && std::isupper(n)) || (std::islower(o) && std::islower(n)) ||
                            (!std::isalnum(o) && o == n))
                    << r.original << " -> " << r.replacement;
            }
        }
        const Reports want = ReportsOf(original), got = ReportsOf(Described(cap.machine));
        EXPECT_EQ(got.scan, Replaced(want.scan, map));
        EXPECT_EQ(got.slots, Replaced(want.slots, map));
        EXPECT_EQ(got.csmi, Replaced(want.csmi, map));
        EXPECT_TRUE(cap.machine["capture"]["anonymized"].get<bool>());
    }
}

// Every request a capture sends is on the read list, named from the simulated stack's own decoding
// of it, and is one the scan itself sends to the same path (both scan kinds).
TEST(Capture, SendsOnlyReadsTheScanSends) {
    for (const auto& file : MachineFiles()) {
        SCOPED_TRACE(file.filename().string());
        const json original = Load(file);
        auto captured = Machine(original);
        const diag::CaptureResult cap = diag::CaptureMachine(captured->platform());
        EXPECT_TRUE(cap.refused.empty());
        const auto& sent = captured->storage().Requests();
        ASSERT_FALSE(sent.empty());
        for (const auto& r : sent) EXPECT_TRUE(OnReadList(r)) << r.path << ": " << r.Name();

        auto scanned = Machine(original);
        {
            Platform p = scanned->platform();
            p.ui = nullptr;
            TKestrelMain m(p, PackageView(), {});
            m.pAtaDevice = std::make_unique<TAtaDevice>(p);
            m.ScanSSDDrive(0);
            m.ScanSSDDrive(1);
            // A deployment's "/T:" scan also asks every listed disk for its device number.
            for (int32_t i = 0; i < m.pAtaDevice->GetDriveCount(); ++i) {
                m.DEV_PATH = m.pAtaDevice->GetDriveRecord(i)->DevicePath;
                m.ScanSSDDrive(0);
            }
        }
        const std::set<std::string> scan = Kinds(scanned->storage().Requests());
        for (const std::string& k : Kinds(sent)) EXPECT_TRUE(scan.count(k)) << "the scan never sends " << k;
    }
}

// The capture writes nothing where it runs: no debug log, no registry key, no drive state.
TEST(Capture, LeavesTheMachineAsItFoundIt) {
    const auto state = std::filesystem::temp_directory_path() / "kestrel-capture-test-state";
    std::filesystem::remove_all(state);
    std::filesystem::create_directories(state);
    sim::SimOptions o;
    o.stateDir = state;
    {
        sim::SimMachine m(Load(std::filesystem::path(KESTREL_SIM_MACHINES) / "nvme-inbox.json"), o);
        const diag::CaptureResult cap = diag::CaptureMachine(m.platform());
        EXPECT_EQ(cap.machine["disks"].size(), 2u);
        EXPECT_FALSE(m.files().FileExists(m.files().GetTempPath() + "KestrelLog.txt"));
    }
    EXPECT_FALSE(std::filesystem::exists(state / "files"));
    EXPECT_FALSE(std::filesystem::exists(state / "registry.json"));
    EXPECT_FALSE(std::filesystem::exists(state / "drives.json"));
    std::filesystem::remove_all(state);
}
