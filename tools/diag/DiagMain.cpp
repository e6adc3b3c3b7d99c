// kestrel-diag: what the updater's device discovery sees on this machine.
//   kestrel-diag disks [--json]
//   kestrel-diag slots [--json]   firmware slots of every NVMe drive (inbox driver and Intel RST)
//   kestrel-diag csmi [--json]    driver information and phy table of every CSMI controller port 0-15
//   kestrel-diag scan [--json] [--kind 0|1]   the drive table as the updater's scan fills it
//   kestrel-diag capture [--anonymize] [--out FILE]   this machine as a simulated machine description
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "support/Format.h"
#include "tools/diag/Anonymize.h"
#include "tools/diag/Capture.h"
#include "tools/diag/DiagPlatform.h"
#include "tools/diag/DiskReport.h"
#include "tools/diag/ScanReport.h"
#include "tools/diag/SlotsReport.h"

namespace {
int Usage() {
    std::fputs("usage: kestrel-diag disks|slots|csmi [--json]\n       kestrel-diag scan [--json] [--kind 0|1]\n"
               "       kestrel-diag capture [--anonymize] [--out FILE]\n",
               stderr);
    return 2;
}

// Written beside the target and renamed over it: an interrupted capture leaves no half file.
bool WriteFile(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << text;
        out.close();
        if (!out) return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::filesystem::remove(path, ec);
        std::filesystem::rename(tmp, path, ec);
    }
    if (ec) std::filesystem::remove(tmp, ec);
    return !ec;
}

int Capture(int argc, char** argv) {
    bool anonymize = false;
    std::string out;
    uint64_t seed = std::random_device{}();
    seed = (seed << 32) ^ std::random_device{}();
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--anonymize") == 0) anonymize = true;
        else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) out = argv[++i];
        else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);  // reproducible tests
        else return Usage();
    }
    std::unique_ptr<kestrel::diag::DiagPlatform> host = kestrel::diag::MakeDiagPlatform();
    kestrel::diag::CaptureResult r = kestrel::diag::CaptureMachine(host->platform());
    size_t replaced = 0;
    if (anonymize) replaced = kestrel::diag::Anonymize(r.machine, seed).size();
    const std::string text = r.machine.dump(2) + "\n";
    for (const std::string& n : r.notes) std::fprintf(stderr, "kestrel-diag capture: note: %s\n", n.c_str());
    if (out.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
    } else if (!WriteFile(out, text)) {
        std::fprintf(stderr, "kestrel-diag capture: cannot write '%s'\n", out.c_str());
        return 1;
    }
    size_t drives = 0;
    for (const auto& d : r.machine["disks"]) drives += d["drive"].is_null() ? 0 : 1;
    const size_t controllers = r.machine.contains("csmi_controllers") ? r.machine["csmi_controllers"].size() : 0;
    std::fprintf(stderr, "kestrel-diag capture: %zu disk(s), %zu drive(s) behind them, %zu CSMI controller(s)%s%s%s\n",
                 r.machine["disks"].size(), drives, controllers,
                 anonymize ? kestrel::Fmt("; %zu value(s) anonymized", replaced).c_str() : "", out.empty() ? "" : " -> ", out.c_str());
    if (!r.refused.empty()) {
        // The guard stopped it before any driver saw it; the capture itself is at fault.
        for (const std::string& what : r.refused) std::fprintf(stderr, "kestrel-diag capture: refused a request off the read list: %s\n", what.c_str());
        return 1;
    }
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    if (command == "capture") {
        try {
            return Capture(argc, argv);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kestrel-diag: %s\n", e.what());
            return 1;
        }
    }
    if (command != "disks" && command != "slots" && command != "csmi" && command != "scan") return Usage();
    bool json = false;
    int kind = -1;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) json = true;
        else if (command == "scan" && std::strcmp(argv[i], "--kind") == 0 && i + 1 < argc &&
                 (std::strcmp(argv[i + 1], "0") == 0 || std::strcmp(argv[i + 1], "1") == 0))
            kind = argv[++i][0] - '0';
        else return Usage();
    }
    try {
        std::unique_ptr<kestrel::diag::DiagPlatform> host = kestrel::diag::MakeDiagPlatform();
        const std::string report = command == "disks"   ? kestrel::diag::DisksReport(host->platform(), json)
                                   : command == "slots" ? kestrel::diag::SlotsReport(host->platform(), json)
                                   : command == "scan"  ? kestrel::diag::ScanReport(host->platform(), json, kind)
                                                        : kestrel::diag::CsmiReport(host->platform(), json);
        std::fwrite(report.data(), 1, report.size(), stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrel-diag: %s\n", e.what());
        return 1;
    }
}
