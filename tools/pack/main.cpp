// kestrel-pack: fills the package block of a template executable from a manifest, shows what a
// packed executable holds, and makes firmware images for the simulated drives.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim/SimImage.h"
#include "tools/pack/Pack.h"
#include "tools/pack/PackFiles.h"
#include "tools/pack/Rehearse.h"

namespace fs = std::filesystem;
using namespace kestrel;

namespace {

using pack::ReadAll;
using pack::WriteAtomically;

// Build and Show return this 1 directly. The rehearse paths call it only for the message and
// return kRehearsalRefused instead.
int Fail(const std::string& what) {
    std::fprintf(stderr, "kestrel-pack: %s\n", what.c_str());
    return 1;
}

// 0 with at set when there is exactly one block, otherwise a message and 1, so callers can write
// `if (int rc = ...) return rc`.
int LocateBlock(const std::vector<uint8_t>& file, const std::string& name, pack::BlockLocation& at) {
    const std::vector<pack::BlockLocation> found = pack::LocateBlocks(file);
    if (found.size() != 1)
        return Fail(found.empty() ? "'" + name + "': no package block found (not a Kestrel template)"
                                  : "'" + name + "': " + std::to_string(found.size()) + " package blocks found, expected exactly one");
    at = found[0];
    return 0;
}

int Build(const std::string& templ, const std::string& manifestPath, const std::string& outPath, bool force, bool stripSignature) {
    // The template first: its program slots decide which programs fit.
    std::vector<uint8_t> file;
    if (!ReadAll(templ, file)) return Fail("cannot read template '" + templ + "'");
    // Filling the block changes the signed bytes: the signature would no longer verify, and Windows
    // would show the package as tampered with. Sign the packed file instead.
    bool stripped = false;
    // The signature is stripped before the block is located, so the block is found in the same
    // byte vector that is later written.
    if (const auto sig = pack::FindSignature(file)) {
        if (!stripSignature)
            return Fail("'" + templ + "' carries an Authenticode signature, which packing would break; "
                        "pack an unsigned template (or give --strip-signature) and sign the packed file");
        std::string why;
        if (!pack::StripSignature(file, *sig, why)) return Fail("cannot strip the signature of '" + templ + "': " + why);
        stripped = true;
    }
    pack::BlockLocation at;
    if (int rc = LocateBlock(file, templ, at)) return rc;
    std::vector<std::string> errors;
    // Programs are checked against the slot size of this template's block, not the default.
    const auto manifest = pack::LoadManifest(manifestPath, errors, at.slotSize);
    if (!manifest) {
        for (const std::string& e : errors) std::fprintf(stderr, "kestrel-pack: %s\n", e.c_str());
        return Fail("manifest refused; nothing written");
    }
    // The span points into file, so FillBlock writes straight into the bytes that WriteAtomically
    // saves.
    const std::span<uint8_t> block(file.data() + at.offset, at.size());
    // The already-packed check runs after the manifest is validated, so a bad manifest is reported
    // even for a packed template.
    if (pack::IsPacked(PackageView(block, at.slotSize)) && !force)
        return Fail("'" + templ + "' is already packed (use --force to pack it again)");
    pack::FillBlock(block, *manifest, at.slotSize);
    std::string why;
    const fs::path tp(templ);
    // The output takes the template's permissions. When --out names the template itself, the
    // rename replaces it.
    if (!WriteAtomically(outPath, file, &tp, why)) return Fail(why);
    if (stripped)
        std::fprintf(stderr, "kestrel-pack: '%s': Authenticode signature removed; sign '%s' after packing\n", templ.c_str(),
                     outPath.c_str());
    // The summary goes to standard output, while the signature notice above goes to standard
    // error.
    std::printf("kestrel-pack: %s: %zu image(s) packed at file offset 0x%zX (program slots of %zu bytes)\n", outPath.c_str(),
                manifest->images.size(), at.offset, at.slotSize);
    return 0;
}

int Show(const std::string& exe, bool asJson) {
    std::vector<uint8_t> file;
    if (!ReadAll(exe, file)) return Fail("cannot read '" + exe + "'");
    pack::BlockLocation at;
    if (int rc = LocateBlock(file, exe, at)) return rc;
    const PackageView v(std::span<const uint8_t>(file.data() + at.offset, at.size()), at.slotSize);
    if (asJson) std::cout << pack::DescribeJson(v).dump(2) << "\n";
    else std::cout << "file offset of the block: 0x" << std::hex << at.offset << std::dec << "\n" << pack::DescribeText(v);
    return 0;
}

// "0,11" -> {0, 11}.
bool ParseExpect(const std::string& text, std::vector<int>& out) {
    out.clear();
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (item.empty() || item.size() > 3 || item.find_first_not_of("0123456789") != std::string::npos) return false;
        const int code = std::stoi(item);
        if (code > 255) return false;
        out.push_back(code);
    }
    return !out.empty();
}

int SimImage(const sim::SimImageSpec& spec, const std::string& outPath) {
    std::string why;
    const std::vector<uint8_t> img = sim::BuildSimImage(spec, why);
    // An empty image signals failure, with the reason in why.
    if (img.empty()) return Fail("sim-image: " + why);
    if (!WriteAtomically(outPath, img, nullptr, why)) return Fail(why);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"kestrel-pack: the Kestrel packaging tool"};
    // Exactly one subcommand is required, which is why the final return can assume sim-image.
    app.require_subcommand(1);

    std::string templ, manifest, out;
    bool force = false;
    CLI::App* build = app.add_subcommand("build", "fill a template's package block from a manifest");
    build->add_option("--template", templ, "kestrel.exe (either width) or kestrel-sim")->required()->check(CLI::ExistingFile);
    build->add_option("--manifest", manifest, "the manifest (JSON)")->required()->check(CLI::ExistingFile);
    build->add_option("--out", out, "the packed executable to write")->required();
    build->add_flag("--force", force, "pack a file that is already packed");
    bool stripSignature = false;
    build->add_flag("--strip-signature", stripSignature, "remove the template's Authenticode signature (sign the packed file)");

    std::string exe;
    bool asJson = false;
    CLI::App* show = app.add_subcommand("show", "show what an executable's package block holds");
    show->add_option("exe", exe, "a packed or template executable")->required()->check(CLI::ExistingFile);
    show->add_flag("--json", asJson, "print the manifest's keys as JSON");

    std::string rehearseMachine, expectText;
    pack::FleetOptions fleet;
    CLI::App* rehearse = app.add_subcommand("rehearse", "run a packed package's block in the sim template on described machines");
    rehearse->add_option("--package", fleet.package, "the packed kestrel.exe (either width) or kestrel-sim")
        ->required()
        ->check(CLI::ExistingFile);
    CLI::Option* one = rehearse->add_option("--machine", rehearseMachine, "one machine description (JSON, docs/sim-machine.md): ends with its run's exit code")
                           ->check(CLI::ExistingFile);
    CLI::Option* many = rehearse->add_option("--machines", fleet.machines, "a folder of machine descriptions (*.json): one row each and a total")
                            ->check(CLI::ExistingDirectory);
    // --machine and --machines exclude each other, and --jobs, --json and --expect below require
    // --machines. Giving neither is caught after parsing.
    one->excludes(many);
    rehearse->add_option("--state", fleet.stateDir,
                         "a state folder to keep (one machine: a later rehearsal sees what this one left; a folder: one state per machine)");
    rehearse->add_option("--sim", fleet.simPath, "the sim template (default: kestrel-sim of the package's layout beside this tool)");
    rehearse->add_option("--jobs", fleet.jobs, "machines rehearsed at once (default: one per processor)")->needs(many)->check(CLI::Range(1, 256));
    rehearse->add_flag("--json", fleet.json, "the table as JSON")->needs(many);
    rehearse->add_option("--expect", expectText, "the exit codes that count as expected, comma-separated (default 0)")->needs(many);
    rehearse->add_option("args", fleet.args, "the program's command line, after --");

    sim::SimImageSpec spec;
    std::string imageOut;
    CLI::App* simImage = app.add_subcommand("sim-image", "make a firmware image for the simulated drives");
    simImage->add_option("--model", spec.models, "a model the image fits (repeatable; a trailing '*' matches by prefix)")->required();
    simImage->add_option("--revision", spec.revision, "the revision it installs (1 to 8 characters)")->required();
    simImage->add_option("--ext-revision", spec.extRevision, "the extended revision it installs (at most 8 characters)");
    simImage->add_option("--payload-size", spec.payloadSize, "payload bytes after the 128-byte header")
        ->capture_default_str()
        ->check(CLI::Range(0u, static_cast<uint32_t>(kImageBufferSize - sim::kSimImageHeaderSize)));
    simImage->add_option("--seed", spec.seed, "seed of the payload's pseudo-random bytes")->capture_default_str();
    simImage->add_option("--out", imageOut, "the image file to write")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help or parse error and returns the matching exit code.
        return app.exit(e);
    }
    if (*build) return Build(templ, manifest, out, force, stripSignature);
    if (*show) return Show(exe, asJson);
    if (*rehearse) {
        if (!fleet.machines.empty()) {
            // The default expected set {0} from FleetOptions is replaced only when --expect is
            // given, and a bad list refuses with kRehearsalRefused, not 1.
            if (!expectText.empty() && !ParseExpect(expectText, fleet.expect)) {
                Fail("--expect: exit codes from 0 to 255, comma-separated (e.g. 0,11)");
                return pack::kRehearsalRefused;
            }
            return pack::RehearseFleet(fleet);
        }
        // Reached when neither --machine nor --machines was given.
        if (rehearseMachine.empty()) {
            Fail("rehearse: give --machine FILE or --machines FOLDER");
            return pack::kRehearsalRefused;
        }
        return pack::RehearseMachine(fleet.package, rehearseMachine, fleet.stateDir, fleet.simPath, fleet.args);
    }
    return SimImage(spec, imageOut);
}
