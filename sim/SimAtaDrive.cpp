/*
 * Simulates an ATA drive behind the Windows ioctl interfaces, so the program's drive access can
 * run without hardware. Ioctl and SimCsmiPort::Ioctl decode a request block in one of four wire
 * forms (ATA pass-through, SCSI pass-through with a 0xCC or ATA PASS-THROUGH(12) CDB, CSMI STP
 * pass-through), turn it into seven task-file registers and hand them to Execute. Execute applies
 * the configured faults, timing and timeouts, and Run then acts on the command. Run keeps state
 * across calls: a two-step arm for vendor 0xFF commands, a query flag for buffer commands, and a
 * segmented firmware download that Validate and Activate complete. Every delay is slept on the
 * SimClock, and the revision, DEF and erase count can be kept per serial in a state directory.
 */
#include "sim/SimAtaDrive.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim/SimDriveSupport.h"
#include "sim/SimImage.h"

// Layouts here are read from the published definitions by byte offset, on purpose independent of
// the program's own structures: a wrong layout in the program then fails against this drive.
namespace kestrel::sim {
namespace {

using nlohmann::json;

// The pass-through structures contain a pointer-sized field, so their sizes and the offsets after
// it differ between builds; the drive takes the caller's layout to be that of its own build.
constexpr bool k64 = sizeof(void*) == 8;
// ATA_PASS_THROUGH_EX / _DIRECT
constexpr uint32_t kAptSize = k64 ? 48 : 40;
constexpr uint32_t kAptBufferField = k64 ? 24 : 20;
constexpr uint32_t kAptCurrentTf = k64 ? 40 : 32;
// SCSI_PASS_THROUGH / _DIRECT
constexpr uint32_t kSptSize = k64 ? 56 : 44;
constexpr uint32_t kSptBufferField = k64 ? 24 : 20;
constexpr uint32_t kSptSenseOffset = k64 ? 32 : 24;
constexpr uint32_t kSptCdb = k64 ? 36 : 28;

// Win32 error codes returned as an ioctl's failure; 0 stands for a request that went through,
// whatever status the drive answered.
constexpr uint32_t ERROR_INVALID_FUNCTION_ = 1;
constexpr uint32_t ERROR_FILE_NOT_FOUND_ = 2;
constexpr uint32_t ERROR_INVALID_PARAMETER_ = 87;
constexpr uint32_t ERROR_SEM_TIMEOUT_ = 121;
constexpr uint32_t ERROR_DEVICE_NOT_CONNECTED_ = 1167;

// The largest image a download may build up: 4 MiB, or 8192 blocks of 512 bytes.
constexpr uint32_t kMaxImage = 4u << 20;

using bytes::Rd16;
using bytes::Rd32;
using bytes::Wr32;
using drive::Bad;
using drive::Number;

// Reads a pointer-sized little-endian value, 8 bytes in a 64-bit build and 4 in a 32-bit one, as a
// pass-through header's buffer field holds it.
uint64_t RdPtr(const uint8_t* p) {
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(void*); ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}
// The fallback when the key is missing; any value other than a string is rejected through Bad.
std::string Str(const json& c, const char* key, const std::string& fallback) {
    if (!c.contains(key)) return fallback;
    if (!c[key].is_string()) Bad(key, "must be a text");
    return c[key].get<std::string>();
}

// An ATA string field: blank-padded, two characters per word swapped.
void PutAtaString(uint8_t* dst, const std::string& s, size_t width) {
    // Cut to width, blank-filled, then each pair swapped: "KS1.00A" at width 8 becomes "KS1.00A "
    // and is stored as "SK.100 A".
    std::string padded = s.substr(0, width);
    padded.resize(width, ' ');
    for (size_t i = 0; i + 1 < width; i += 2) {
        dst[i] = static_cast<uint8_t>(padded[i + 1]);
        dst[i + 1] = static_cast<uint8_t>(padded[i]);
    }
}

}  // namespace

// Configuration is read in this order, and the state directory last, so its saved revision, DEF
// and erase count override what the configuration says.
SimAtaDrive::SimAtaDrive(const json& c, SimClock& clock, std::optional<std::filesystem::path> stateDir)
    : clock_(clock), stateDir_(std::move(stateDir)) {
    if (!c.is_object()) Bad("", "must be an object");
    model_ = Str(c, "model", "KESTREL SATA SSD 512GB");
    revision_ = Str(c, "revision", "KS1.00A");
    serial_ = Str(c, "serial", "KS00000001");
    def_ = Str(c, "def", "");
    ppid_ = Str(c, "ppid", "");
    // The limits are the byte widths of the fields these texts fill: identify serial 20, revision
    // 8, model 40, and the DEF and PPID replies.
    if (model_.size() > 40 || revision_.size() > 8 || serial_.size() > 20 || def_.size() > 8 || ppid_.size() > 32)
        Bad("model", "model, revision, serial, def and ppid are at most 40, 8, 20, 8 and 32 characters");
    // Numbers are cut to the field's width without a range check, so a security value of 0x12345
    // is stored as 0x2345.
    if (c.contains("specific_configuration")) specificConfig_ = static_cast<uint16_t>(Number(c["specific_configuration"], "specific_configuration"));
    if (c.contains("security")) security_ = static_cast<uint16_t>(Number(c["security"], "security"));
    if (c.contains("enterprise_flags")) enterpriseFlags_ = static_cast<uint8_t>(Number(c["enterprise_flags"], "enterprise_flags"));
    auto flag = [&](const char* k, bool d) {
        if (!c.contains(k)) return d;
        if (!c[k].is_boolean()) Bad(k, "must be true or false");
        return c[k].get<bool>();
    };
    // Also reads latency_us, in microseconds; negative or fractional values are rejected.
    auto ms = [&](const char* k, int64_t d) {
        if (!c.contains(k)) return d;
        if (!c[k].is_number_integer() || c[k].get<int64_t>() < 0) Bad(k, "must be a non-negative whole number");
        return c[k].get<int64_t>();
    };
    vendorFf_ = flag("vendor_commands", true);
    newErase_ = flag("new_erase", true);
    satRegisters_ = flag("sat_registers", false);
    activateAfterDownload_ = flag("activate_after_download", false);
    rejectImages_ = flag("reject_images", false);
    keepsOldFirmware_ = flag("keeps_old_firmware", false);
    eraseMs_ = ms("erase_ms", 45000);
    activateMs_ = ms("activate_ms", 2000);
    restartMs_ = ms("restart_ms", 8000);
    latencyUs_ = ms("latency_us", 0);
    // Without a list the drive takes only the native ATA pass-through; a non-string entry or a
    // name outside the four is rejected.
    if (c.contains("transports")) {
        if (!c["transports"].is_array()) Bad("transports", "must be a list");
        for (const auto& t : c["transports"]) {
            const std::string s = t.is_string() ? t.get<std::string>() : "";
            if (s != "ata" && s != "scsi_cc" && s != "sat" && s != "csmi") Bad("transports", "each is one of ata, scsi_cc, sat, csmi");
            transports_.push_back(s);
        }
    } else {
        transports_ = {"ata"};
    }
    // What each transport the drive does not take should answer; see Refusal.
    refuse_ = c.value("refuse", json::object());
    if (!refuse_.is_object()) Bad("refuse", "must be an object");
    vendorBuffer_.assign(512, 0);
    if (c.contains("vendor_buffer")) {
        const std::string hex = Str(c, "vendor_buffer", "");
        // Two hex digits per byte; a shorter text fills the buffer from its start and leaves the
        // rest zero.
        if (hex.size() % 2 || hex.size() > 1024) Bad("vendor_buffer", "hex text of at most 512 bytes");
        for (size_t i = 0; i < hex.size(); i += 2) vendorBuffer_[i / 2] = static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16));
    } else {
        // Without a configured buffer the bytes follow i*7+3 cut to a byte (3, 10, 17, ...), so a
        // read can be checked byte by byte.
        for (size_t i = 0; i < 512; ++i) vendorBuffer_[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    if (c.contains("faults")) {
        if (!c["faults"].is_array()) Bad("faults", "must be a list");
        // Keys left out keep Fault's defaults; Execute treats a negative command, features or
        // status as not set.
        for (const auto& f : c["faults"]) {
            Fault x;
            if (f.contains("command")) x.command = Number(f["command"], "faults.command");
            if (f.contains("features")) x.features = Number(f["features"], "faults.features");
            x.transport = f.value("transport", "");
            x.failFirst = f.value("fail_first", 0);
            if (f.contains("status")) x.status = Number(f["status"], "faults.status");
            if (f.contains("error")) x.error = Number(f["error"], "faults.error");
            x.winError = f.value("win_error", 0u);
            x.lateMs = f.value("late_ms", int64_t{0});
            x.withData = f.value("with_data", false);
            x.executed = f.value("executed", false);
            faults_.push_back(x);
        }
    }
    LoadRawReplies(c);
    // Saved state wins over the configuration, so an installed revision outlives a restart of the
    // simulation; saved texts are cut to the 8-character field.
    if (stateDir_) {
        const json d = drive::LoadState(*stateDir_, serial_);
        if (d.contains("revision") && d["revision"].is_string()) revision_ = d["revision"].get<std::string>().substr(0, 8);
        if (d.contains("def") && d["def"].is_string()) def_ = d["def"].get<std::string>().substr(0, 8);
        if (d.contains("erases") && d["erases"].is_number_integer()) erasesTotal_ = d["erases"].get<int>();
    }
}

// Writes the whole state, revision and DEF always and the erase count once there has been one;
// called after each activation.
void SimAtaDrive::Persist() {
    if (!stateDir_) return;
    json d = {{"revision", revision_}, {"def", def_}};
    if (erasesTotal_ > 0) d["erases"] = erasesTotal_;
    drive::SaveState(*stateDir_, serial_, d);
}

// erases_ counts this object's erases, erasesTotal_ also those loaded from the state.
void SimAtaDrive::Erased() {
    ++erases_;
    ++erasesTotal_;
    if (!stateDir_) return;
    // Only the count: a drive that never installed an image keeps no revision in the state.
    json d = drive::LoadState(*stateDir_, serial_);
    d["erases"] = erasesTotal_;
    drive::SaveState(*stateDir_, serial_, d);
}

// An absentUntilNs_ of 0 means the drive never left; otherwise it is gone until the clock reaches
// that time, as during a restart after activation.
bool SimAtaDrive::Absent() { return absentUntilNs_ != 0 && clock_.NowNs() < absentUntilNs_; }

uint32_t SimAtaDrive::OpenError() { return Absent() ? ERROR_FILE_NOT_FOUND_ : 0; }

bool SimAtaDrive::Takes(const std::string& t) const { return std::find(transports_.begin(), transports_.end(), t) != transports_.end(); }

// A positive configured code is returned as the ioctl's error; "check_condition" gives 0, which
// the SCSI path turns into invalid-opcode sense.
uint32_t SimAtaDrive::Refusal(const std::string& t) const {
    if (refuse_.contains(t)) {
        const json& v = refuse_[t];
        if (v.is_string() && v.get<std::string>() == "check_condition") return 0;
        if (v.is_number_integer() && v.get<int64_t>() > 0) return v.get<uint32_t>();
    }
    // Defaults: the ATA port and CSMI drivers do not know the request; SCSI stacks reject the block.
    return (t == "scsi_cc" || t == "sat") ? 0 : ERROR_INVALID_FUNCTION_;
}

// ---------------------------------------------------------------- the drive

std::vector<uint8_t> SimAtaDrive::IdentifyData() const {
    // Raw replies loaded from the configuration replace the built page whole.
    if (rawIdentify_) return RawIdentify();
    std::vector<uint8_t> d(512, 0);
    // Byte offsets are twice the word numbers: word 2 at byte 4, serial at word 10, revision at
    // word 23, model at word 27, security at word 128, and byte 318 is word 159's low byte.
    d[0] = 0x40;  // fixed device
    d[4] = static_cast<uint8_t>(specificConfig_);
    d[5] = static_cast<uint8_t>(specificConfig_ >> 8);
    PutAtaString(&d[20], serial_, 20);
    PutAtaString(&d[46], revision_, 8);
    PutAtaString(&d[54], model_, 40);
    d[256] = static_cast<uint8_t>(security_);
    d[257] = static_cast<uint8_t>(security_ >> 8);
    d[318] = enterpriseFlags_;
    return d;
}

SimAtaDrive::Result SimAtaDrive::Abort(uint8_t error) {
    Result r;
    // 0x51 has the error bit (0x01) set, which every transport tests before handing back read
    // data.
    r.status = 0x51;
    r.error = error;
    return r;
}

// The first matching fault that carries an error wins, otherwise Run executes; the command's time
// plus latency is then slept on the clock, or becomes a timeout when it exceeds the caller's
// limit, and read data is cut to inLen.
SimAtaDrive::Result SimAtaDrive::Execute(const std::string& transport, const uint8_t regs[7], const uint8_t* dataOut, uint32_t outLen,
                                         uint32_t inLen, uint32_t timeoutS) {
    Result r;
    int64_t durationMs = 0;
    bool faulted = false;
    // Faults are tried in order; every match counts a hit even after the fault stops firing, and a
    // fault with neither win_error nor status only delays and lets later faults and Run go on.
    for (auto& f : faults_) {
        if (f.command >= 0 && f.command != regs[6]) continue;
        if (f.features >= 0 && f.features != regs[0]) continue;
        if (!f.transport.empty() && f.transport != transport) continue;
        ++f.hits;
        // fail_first 2 fails the first two matching commands; the third has hits 3 and passes
        // through. With 0 every match fails.
        if (f.failFirst > 0 && f.hits > f.failFirst) continue;
        if (f.winError) {
            // A timeout takes the whole request time before the driver gives up.
            if (f.winError == ERROR_SEM_TIMEOUT_) clock_.SleepUntilNs(clock_.NowNs() + int64_t{timeoutS} * 1'000'000'000);
            r.winError = f.winError;
            return r;
        }
        if (f.lateMs) clock_.SleepUntilNs(clock_.NowNs() + f.lateMs * 1'000'000);
        // The command's state change, such as an erase or a download block, still happens and its
        // time is counted.
        if (f.status >= 0 && f.executed) {
            // The drive carries the command out and still answers with the error.
            Run(regs, dataOut, outLen, durationMs);
            r = Abort(static_cast<uint8_t>(f.error));
            r.status = static_cast<uint8_t>(f.status);
            faulted = true;
            break;
        }
        if (f.status >= 0) {
            // with_data on IDENTIFY returns the page together with the error registers;
            // dataWithError lets ScsiPassThrough hand the page over despite the error bit.
            r = f.withData && regs[6] == 0xEC ? Result{} : Abort(static_cast<uint8_t>(f.error));
            if (f.withData && regs[6] == 0xEC) {
                r.data = IdentifyData();
                r.status = static_cast<uint8_t>(f.status);
                r.error = static_cast<uint8_t>(f.error);
                r.dataWithError = true;
            } else {
                r.status = static_cast<uint8_t>(f.status);
            }
            faulted = true;
            break;
        }
    }
    if (!faulted) r = Run(regs, dataOut, outLen, durationMs);
    // Example: latency_us 2500 adds 2 ms here and 500 µs to the sleep below. With timeoutS 10, a
    // 45000 ms erase exceeds 10000 ms, so the caller waits 10 s and gets ERROR_SEM_TIMEOUT
    // although the erase has already counted. timeoutS 0 never times out.
    durationMs += latencyUs_ / 1000;
    if (timeoutS != 0 && durationMs > int64_t{timeoutS} * 1000) {
        clock_.SleepUntilNs(clock_.NowNs() + int64_t{timeoutS} * 1'000'000'000);
        Result t;
        t.winError = ERROR_SEM_TIMEOUT_;
        return t;
    }
    if (latencyUs_ % 1000 || durationMs) clock_.SleepUntilNs(clock_.NowNs() + durationMs * 1'000'000 + (latencyUs_ % 1000) * 1000);
    if (r.data.size() > inLen) r.data.resize(inLen);
    return r;
}

// durationMs collects the time the command takes; Execute decides whether that fits the timeout.
SimAtaDrive::Result SimAtaDrive::Run(const uint8_t regs[7], const uint8_t* out, uint32_t outLen, int64_t& durationMs) {
    const uint8_t fr = regs[0], sc = regs[1], lo = regs[2], mid = regs[3], hi = regs[4], cmd = regs[6];
    Result r;
    switch (cmd) {
        case 0xEC:
            r.data = IdentifyData();
            return r;
        case 0x2F: {
            // Only this log address with a nonzero count is served; the reply is count pages of
            // 512 bytes with the PPID text, blank-padded to 32 bytes, at the start.
            if (lo != 0x9A || sc == 0 || mid != 0) return Abort();
            if (rawPpidLog_) {
                r.data = RawPpidLog(sc);
                return r;
            }
            std::vector<uint8_t> page(512u * sc, 0);
            std::string text = ppid_;
            text.resize(32, ' ');
            std::memcpy(page.data(), text.data(), 32);
            // Only the first 24 bytes are swapped in pairs; the last 8 of the 32 stay in text
            // order.
            for (size_t i = 0; i < 24; i += 2) std::swap(page[i], page[i + 1]);
            r.data = page;
            return r;
        }
        // Two steps: a write with features 0xFC, count 1 and a 512-byte block whose first two
        // bytes pick a mode arms the drive; then features 0xFD reads the DEF with count 1 (mode 1)
        // or erases with count 0 (mode 2). Any other 0xFF command disarms and aborts.
        case 0xFF:
            if (!vendorFf_) return Abort();
            if (fr == 0xFC && sc == 1) {
                if (outLen < 512 || out == nullptr) return Abort();
                if (out[0] == 0x0A && out[1] == 0x07) armedFf_ = 1;
                else if (out[0] == 0x07 && out[1] == 0xBE) armedFf_ = 2;
                else return Abort();
                return r;
            }
            if (fr == 0xFD && sc == 1 && armedFf_ == 1) {
                armedFf_ = 0;
                if (rawDef_) {
                    r.data = RawDef();
                    return r;
                }
                r.data.assign(512, 0);
                if (!def_.empty()) std::memcpy(r.data.data(), def_.data(), def_.size());
                return r;
            }
            if (fr == 0xFD && sc == 0 && armedFf_ == 2) {
                armedFf_ = 0;
                Erased();
                durationMs += eraseMs_;
                return r;
            }
            armedFf_ = 0;
            return Abort();
        // A buffer write to this LBA needs the 4-byte check at bytes 28 to 31; a first byte of
        // 0x51 opens a query for the next buffer read, and the erase key erases only on drives
        // with new_erase.
        case 0xE8: {
            if (lo != 0x4B || mid != 0x51 || hi != 0x44 || outLen < 512 || out == nullptr) return Abort();
            if (!(out[28] == 0x9A && out[29] == 0x3C && out[30] == 0x71 && out[31] == 0xE5)) return Abort();
            if (out[0] == 0x51) {
                eraseQueried_ = true;
                return r;
            }
            if (out[0] == 0x07 && out[1] == 0xBE && newErase_) {
                Erased();
                durationMs += eraseMs_;
                return r;
            }
            return Abort();
        }
        // At the query LBA a read needs an open query: features 0x80 reports new-erase support as
        // a 32-bit word, and features 0 closes the query and, with support, returns the signature
        // text. A second LBA returns the vendor buffer.
        case 0xE4: {
            r.data.assign(512, 0);
            if (lo == 0x4B && mid == 0x51 && hi == 0x44) {
                if (!eraseQueried_) return Abort();
                if (fr == 0x80) {
                    Wr32(r.data.data(), newErase_ ? 1u : 0u);
                    return r;
                }
                if (fr == 0x00) {
                    eraseQueried_ = false;
                    if (newErase_) {
                        const char sig[] = "AEP NEWSupport";
                        // The 14 characters land on every fourth byte, 0 to 52; the rest of the
                        // page stays zero.
                        for (size_t i = 0; i < 14; ++i) r.data[i * 4] = static_cast<uint8_t>(sig[i]);
                    }
                    return r;
                }
                return Abort();
            }
            if (lo == 0x51 && mid == 0x5A && hi == 0x56) {
                r.data = vendorBuffer_;
                return r;
            }
            return Abort();
        }
        case 0x92: return Download(regs, out, outLen, durationMs);
        default: return Abort();
    }
}

// Checks the image built up in dl_ (parse, model, reject_images); on success returns its revision
// and keeps its extended revision for Activate.
bool SimAtaDrive::Validate(std::string& revision, std::string& why) {
    const auto info = ParseSimImage(dl_, why);
    if (!info) return false;
    if (!SimImageFits(*info, model_)) {
        why = "image is not for this model";
        return false;
    }
    if (rejectImages_) {
        why = "the drive rejects images";
        return false;
    }
    revision = info->revision;
    validatedExt_ = info->extRevision;
    return true;
}

// With keeps_old_firmware the drive reports success but keeps its revision. A restart makes the
// drive absent for the time counted so far plus restart_ms: with the defaults, 2000 + 8000 ms, it
// is gone for 10 s. The download is then cleared and the state saved.
void SimAtaDrive::Activate(const std::string& revision, bool restart, int64_t& durationMs) {
    if (!keepsOldFirmware_) {
        revision_ = revision;
        // The extended revision (DEF) comes with the firmware when the image names one.
        if (!validatedExt_.empty()) def_ = validatedExt_.substr(0, 8);
    }
    pending_.clear();
    durationMs += activateMs_;
    if (restart && restartMs_ > 0) absentUntilNs_ = clock_.NowNs() + (durationMs + restartMs_) * 1'000'000;
    dl_.clear();
    nextBlock_ = 0;
    dlMode_ = 0;
    Persist();
}

// The subcommand comes in features, the block count in count and LBA low, the block offset in LBA
// mid and high; 0x03 and 0x0E send segments and 0x07 and 0x0F activate them.
SimAtaDrive::Result SimAtaDrive::Download(const uint8_t regs[7], const uint8_t* out, uint32_t outLen, int64_t& durationMs) {
    const uint8_t sub = regs[0];
    // Example: count 0x40 and LBA low 0 give 64 blocks, so outLen must be 32768 and the next
    // segment must start at offset 64.
    const uint32_t blocks = regs[1] | (static_cast<uint32_t>(regs[2]) << 8);
    const uint32_t offset = regs[3] | (static_cast<uint32_t>(regs[4]) << 8);
    auto reset = [&] {
        dl_.clear();
        nextBlock_ = 0;
        dlMode_ = 0;
    };
    Result r;
    // Segments must arrive in order in one mode: offset 0 starts over, any other must equal the
    // blocks received, and a gap, repeat or mode change discards the image.
    if ((sub == 0x03 || sub == 0x0E) && blocks > 0) {
        if (offset == 0) {
            reset();
            dlMode_ = sub;
        } else if (dlMode_ != sub || offset != nextBlock_) {
            reset();
            return Abort();
        }
        if (out == nullptr || outLen != blocks * 512 || (offset + blocks) * 512 > kMaxImage) {
            reset();
            return Abort();
        }
        dl_.insert(dl_.end(), out, out + outLen);
        nextBlock_ += blocks;
        // With activate_after_download, once 128 bytes are in, the drive activates by itself as
        // soon as kSimImageHeaderSize plus the 32-bit value at byte 12 bytes have arrived.
        if (sub == 0x03 && activateAfterDownload_ && dl_.size() >= 128) {
            const uint32_t total = kSimImageHeaderSize + Rd32(&dl_[12]);
            if (dl_.size() >= total) {
                std::string rev, why;
                if (!Validate(rev, why)) {
                    reset();
                    return Abort();
                }
                Activate(rev, true, durationMs);
            }
        }
        return r;
    }
    if (sub == 0x0E && blocks == 0 && offset == 0x414C) {
        bootMarker_ = true;
        return r;
    }
    // Activation must follow a download in the matching mode; a failed validation discards the
    // image.
    if ((sub == 0x07 && blocks == 0 && dlMode_ == 0x03) || (sub == 0x0F && blocks == 0 && dlMode_ == 0x0E)) {
        std::string rev, why;
        if (!Validate(rev, why)) {
            reset();
            return Abort();
        }
        if (sub == 0x07 && offset == 1) {
            // Saved for the next power cycle: the running revision stays until then.
            pending_ = rev;
            reset();
            return r;
        }
        // For 0x07 only offsets 0, 1 and 0x414C are accepted.
        if (sub == 0x07 && offset != 0 && offset != 0x414C) {
            reset();
            return Abort();
        }
        // The marker, set by a 0x0E with no blocks, counts only for the 0x0F activation that
        // follows; it is cleared either way.
        bootUpdated_ = (sub == 0x07 && offset == 0x414C) || (sub == 0x0F && bootMarker_);
        bootMarker_ = false;
        Activate(rev, true, durationMs);
        return r;
    }
    // Any other combination aborts and discards a download in progress.
    reset();
    return Abort();
}

// ---------------------------------------------------------------- transports

uint32_t SimAtaDrive::Ioctl(uint32_t code, const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t outSize, uint32_t& returned) {
    returned = 0;
    // A restarting drive fails every code.
    if (Absent()) return ERROR_DEVICE_NOT_CONNECTED_;
    switch (code) {
        case 0x0004D02C: return AtaPassThrough(false, in, inSize, out, outSize, returned);
        case 0x0004D030: return AtaPassThrough(true, in, inSize, out, outSize, returned);
        case 0x0004D004: return ScsiPassThrough(false, in, inSize, out, outSize, returned);
        case 0x0004D014: return ScsiPassThrough(true, in, inSize, out, outSize, returned);
        case 0x0004D008:
            // CSMI requests are answered in place, so input and output must be one buffer.
            if (in != out) return ERROR_INVALID_PARAMETER_;
            return CsmiRequest(out, inSize, outSize, returned);
        default: return ERROR_INVALID_FUNCTION_;
    }
}

// Flags 0x02 and 0x04 are data in and out; a length needs one of them. Buffered requests hold the
// data at an offset in the same buffer, direct ones a pointer to caller memory.
uint32_t SimAtaDrive::AtaPassThrough(bool direct, const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t outSize,
                                     uint32_t& returned) {
    if (!Takes("ata")) return Refusal("ata");
    if (in == nullptr || out == nullptr || inSize < kAptSize || outSize < kAptSize || Rd16(in) != kAptSize) return ERROR_INVALID_PARAMETER_;
    const uint16_t flags = Rd16(in + 2);
    const uint32_t len = Rd32(in + 8);
    const uint32_t timeout = Rd32(in + 12);
    const bool dataIn = flags & 0x02, dataOut = flags & 0x04;
    if (dataIn && dataOut) return ERROR_INVALID_PARAMETER_;
    if ((dataIn || dataOut) && len == 0) return ERROR_INVALID_PARAMETER_;
    uint8_t* data = nullptr;
    if (len) {
        if (!dataIn && !dataOut) return ERROR_INVALID_PARAMETER_;
        if (direct) {
            data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(RdPtr(in + kAptBufferField)));
            if (data == nullptr) return ERROR_INVALID_PARAMETER_;
        } else {
            const uint64_t off = RdPtr(in + kAptBufferField);
            // Example: with a 48-byte header, offset 48 and length 512 need in and out sizes of at
            // least 560.
            if (off < kAptSize || off + len > inSize || off + len > outSize) return ERROR_INVALID_PARAMETER_;
            data = out + off;
        }
    }
    uint8_t regs[7];
    std::memcpy(regs, in + kAptCurrentTf, 7);
    std::vector<uint8_t> outCopy;
    if (dataOut) outCopy.assign(data, data + len);
    const Result res = Execute(direct ? "ata-direct" : "ata", regs, dataOut ? outCopy.data() : nullptr, dataOut ? len : 0,
                               dataIn ? len : 0, timeout);
    // When recording, each command that reached the drive is logged with its registers, length and
    // final status.
    if (record_) commands_.push_back({direct ? "ata-direct" : "ata", regs[0], regs[1], regs[2], regs[3], regs[4], regs[5], regs[6], len, res.status});
    if (res.winError) return res.winError;
    // The reply is the request header with the task file replaced by the drive's registers and the
    // length by the bytes moved.
    if (in != out) std::memcpy(out, in, kAptSize);
    uint8_t* tf = out + kAptCurrentTf;
    tf[0] = res.error;
    tf[1] = res.count;
    tf[2] = res.lbaLow;
    tf[3] = res.lbaMid;
    tf[4] = res.lbaHigh;
    tf[5] = res.device;
    tf[6] = res.status;
    uint32_t moved = dataOut ? len : 0;
    // A read whose status has the error bit returns no data, even when a fault supplied some.
    if (dataIn && !(res.status & 0x01)) {
        moved = static_cast<uint32_t>(std::min<size_t>(res.data.size(), len));
        if (moved) std::memcpy(data, res.data.data(), moved);
    } else if (dataIn) {
        moved = 0;
    }
    Wr32(out + 8, moved);
    // A buffered read reports the header up to the data's end (offset plus bytes moved); all else
    // reports the header alone, capped at outSize.
    returned = direct ? kAptSize : (dataIn ? static_cast<uint32_t>(RdPtr(in + kAptBufferField)) + moved : kAptSize);
    if (returned > outSize) returned = outSize;
    return 0;
}

// The reply uses out[2] for the SCSI status, out[7] for the sense length and out+12 for the
// transfer length. Direction 0 is data out, 1 data in, 2 moves nothing.
uint32_t SimAtaDrive::ScsiPassThrough(bool direct, const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t outSize,
                                      uint32_t& returned) {
    if (in == nullptr || out == nullptr || inSize < kSptSize || outSize < kSptSize || Rd16(in) != kSptSize) return ERROR_INVALID_PARAMETER_;
    const uint8_t cdbLen = in[6], senseLen = in[7], dir = in[8];
    const uint32_t len = Rd32(in + 12);
    const uint32_t timeout = Rd32(in + 16);
    const uint32_t senseOff = Rd32(in + kSptSenseOffset);
    if (cdbLen == 0 || cdbLen > 16 || dir > 2) return ERROR_INVALID_PARAMETER_;
    // Sense bytes must lie past the header and within both buffers; without a sense length the
    // offset is not checked.
    if (senseLen && (senseOff < kSptSize || uint64_t{senseOff} + senseLen > inSize || uint64_t{senseOff} + senseLen > outSize))
        return ERROR_INVALID_PARAMETER_;
    uint8_t* data = nullptr;
    if (len) {
        if (direct) {
            data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(RdPtr(in + kSptBufferField)));
            if (data == nullptr) return ERROR_INVALID_PARAMETER_;
        } else {
            const uint64_t off = RdPtr(in + kSptBufferField);
            if (off < kSptSize || off + len > inSize || off + len > outSize) return ERROR_INVALID_PARAMETER_;
            data = out + off;
        }
    }
    uint8_t cdb[16] = {};
    std::memcpy(cdb, in + kSptCdb, cdbLen);
    if (in != out) std::memcpy(out, in, kSptSize);
    uint8_t* sense = out + senseOff;
    if (senseLen) std::memset(sense, 0, senseLen);
    auto setSense = [&](const uint8_t* bytes, size_t n) {
        std::memcpy(sense, bytes, std::min<size_t>(n, senseLen));
        out[7] = static_cast<uint8_t>(std::min<size_t>(n, senseLen));
    };
    // CHECK CONDITION with fixed-format sense and no data moved; returned counts the header alone
    // for direct requests, the whole input for buffered ones.
    auto checkCondition = [&](uint8_t key, uint8_t asc, uint8_t ascq) {
        const uint8_t fixed[18] = {0x70, 0, key, 0, 0, 0, 0, 10, 0, 0, 0, 0, asc, ascq, 0, 0, 0, 0};
        out[2] = 0x02;
        setSense(fixed, sizeof fixed);
        Wr32(out + 12, 0);
        returned = std::min(outSize, direct ? kSptSize : inSize);
        return 0u;
    };
    const bool isCc = cdb[0] == 0xCC, isSat = cdb[0] == 0xA1;
    const std::string transport = isCc ? "scsi_cc" : isSat ? "sat" : "";
    if (transport.empty()) return checkCondition(0x05, 0x20, 0x00);  // invalid command operation code
    if (!Takes(transport)) {
        const uint32_t e = Refusal(transport);
        if (e) return e;
        return checkCondition(0x05, 0x20, 0x00);
    }
    uint8_t regs[7];
    bool wantIn = dir == 1, wantOut = dir == 0 && len > 0;
    if (isCc) {
        // 0x24 marks an invalid field in the CDB. The 0xCC form needs 10 bytes and carries the
        // registers, features to command, in bytes 2 to 8.
        if (cdbLen < 10) return checkCondition(0x05, 0x24, 0x00);
        std::memcpy(regs, cdb + 2, 7);
    } else {
        if (cdbLen != 12) return checkCondition(0x05, 0x24, 0x00);
        // Only non-data (3), PIO data-in (4) and PIO data-out (5) are taken; the registers follow
        // from byte 3.
        const uint8_t protocol = (cdb[1] >> 1) & 0x0F;
        const uint8_t flags = cdb[2];
        const bool tDirIn = flags & 0x08;
        const uint8_t tLength = flags & 0x03;
        std::memcpy(regs, cdb + 3, 7);
        if (protocol == 3) {
            if (len != 0 || tLength != 0) return checkCondition(0x05, 0x24, 0x00);
            wantIn = wantOut = false;
        } else if (protocol == 4 || protocol == 5) {
            const bool pioIn = protocol == 4;
            // PIO needs T_DIR, the protocol and the SCSI direction to agree, and the length given
            // in the count field (T_LENGTH 2) in blocks (BYT_BLOK).
            if (pioIn != tDirIn || pioIn != (dir == 1) || (!pioIn && dir != 0) || tLength != 2 || !(flags & 0x04))
                return checkCondition(0x05, 0x24, 0x00);
            // Transfers whose length the ATA command carries in its count must match it.
            if ((regs[6] == 0x92 || regs[6] == 0x2F) && len != uint32_t{regs[1]} * 512) return checkCondition(0x05, 0x24, 0x00);
        } else {
            return checkCondition(0x05, 0x24, 0x00);
        }
    }
    std::vector<uint8_t> outCopy;
    if (wantOut) outCopy.assign(data, data + len);
    const Result res = Execute(transport, regs, wantOut ? outCopy.data() : nullptr, wantOut ? len : 0, wantIn ? len : 0, timeout);
    if (record_) commands_.push_back({transport, regs[0], regs[1], regs[2], regs[3], regs[4], regs[5], regs[6], len, res.status});
    if (res.winError) return res.winError;
    uint32_t moved = wantOut ? len : 0;
    // Read data reach the caller unless the status has the error bit, or a with_data fault made
    // the drive answer with both.
    if (wantIn && (!(res.status & 0x01) || res.dataWithError)) {
        moved = static_cast<uint32_t>(std::min<size_t>(res.data.size(), len));
        if (moved) std::memcpy(data, res.data.data(), moved);
    } else if (wantIn) {
        moved = 0;
    }
    Wr32(out + 12, moved);
    out[2] = 0;
    returned = std::min(outSize, direct ? kSptSize : inSize);
    const bool error = res.status & 0x01;
    if (isCc) {
        // The 0xCC form returns no registers: an error becomes ABORTED COMMAND sense, and the
        // length is written back because checkCondition zeroed it.
        if (error) {
            checkCondition(0x0B, 0x00, 0x00);  // aborted command
            Wr32(out + 12, moved);
        }
        return 0;
    }
    // SAT hands the registers back as descriptor sense when the command failed, and on every
    // command with sat_registers; a success then carries key 0 with codes 0x00/0x1D.
    if (error || satRegisters_) {
        // Descriptor sense with the ATA status return descriptor.
        uint8_t d[22] = {0x72, static_cast<uint8_t>(error ? 0x0B : 0x00), 0x00, static_cast<uint8_t>(error ? 0x00 : 0x1D), 0, 0, 0, 14,
                         0x09, 0x0C, 0x00, res.error, 0, res.count, 0, res.lbaLow, 0, res.lbaMid, 0, res.lbaHigh, res.device, res.status};
        out[2] = 0x02;
        setSense(d, sizeof d);
    }
    return 0;
}

// One in-place buffer: a 28-byte header, the FIS at 44, flags at 64, data length at 68, status at
// 76, moved length at 160, data from 164. A malformed request fails in the return code at 20, the
// ioctl itself succeeding.
uint32_t SimAtaDrive::CsmiRequest(uint8_t* buf, uint32_t inSize, uint32_t outSize, uint32_t& returned) {
    returned = 0;
    if (Absent()) return ERROR_DEVICE_NOT_CONNECTED_;
    if (!Takes("csmi")) return Refusal("csmi");
    constexpr uint32_t kHdr = 28, kData = 164;
    if (buf == nullptr || inSize < kData || outSize < kData) return ERROR_INVALID_PARAMETER_;
    if (Rd32(buf) != kHdr || std::memcmp(buf + 4, "CSMISAS", 7) != 0) return ERROR_INVALID_PARAMETER_;
    const uint32_t control = Rd32(buf + 16);
    const uint32_t length = Rd32(buf + 24);
    returned = outSize;
    if (control != 25) {
        Wr32(buf + 20, 1);  // CSMI_SAS_STATUS_FAILED
        return 0;
    }
    const uint32_t timeout = Rd32(buf + 12);
    const uint8_t* fis = buf + 44;
    const uint32_t uFlags = Rd32(buf + 64);
    const uint32_t dataLen = Rd32(buf + 68);
    // length counts the bytes after the header and must hold 140 bytes of parameters plus the
    // data; the FIS must be host-to-device (0x27) with its command bit set.
    if (uint64_t{length} + kHdr > inSize || dataLen > inSize - kData || length < 140 || dataLen > length - 140 || fis[0] != 0x27 ||
        !(fis[1] & 0x80)) {
        Wr32(buf + 20, 3);  // CSMI_SAS_STATUS_INVALID_PARAMETER
        return 0;
    }
    const bool rd = uFlags & 0x01, wr = uFlags & 0x02;
    // Task file from the FIS: features at byte 3, count at 12, LBA at 4 to 6, device at 7, command
    // at 2.
    const uint8_t regs[7] = {fis[3], fis[12], fis[4], fis[5], fis[6], fis[7], fis[2]};
    std::vector<uint8_t> outCopy;
    if (wr) outCopy.assign(buf + kData, buf + kData + dataLen);
    const Result res = Execute("csmi", regs, wr ? outCopy.data() : nullptr, wr ? dataLen : 0, rd ? dataLen : 0, timeout);
    if (record_) commands_.push_back({"csmi", regs[0], regs[1], regs[2], regs[3], regs[4], regs[5], regs[6], dataLen, res.status});
    if (res.winError) {
        returned = 0;
        return res.winError;
    }
    Wr32(buf + 20, 0);
    uint8_t* st = buf + 76;
    std::memset(st, 0, 20);
    st[0] = 0x34;
    st[2] = res.status;
    st[3] = res.error;
    st[4] = res.lbaLow;
    st[5] = res.lbaMid;
    st[6] = res.lbaHigh;
    st[7] = res.device;
    st[12] = res.count;
    uint32_t moved = wr ? dataLen : 0;
    if (rd) {
        // As on the ATA path, an error status returns no read data.
        moved = (res.status & 0x01) ? 0 : static_cast<uint32_t>(std::min<size_t>(res.data.size(), dataLen));
        if (moved) std::memcpy(buf + kData, res.data.data(), moved);
    }
    Wr32(buf + 160, moved);
    return 0;
}

// A controller port that passes CSMI requests to its one drive only when byte 28 of the buffer
// names its phy; a buffer too short to hold that byte goes straight through.
uint32_t SimCsmiPort::Ioctl(uint32_t code, const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t outSize, uint32_t& returned) {
    returned = 0;
    if (code != 0x0004D008 || in != out) return ERROR_INVALID_FUNCTION_;
    // A mismatch fails in the return code without reaching the drive, so nothing is recorded,
    // faulted or timed.
    if (inSize >= 29 && out[28] != phy_) {
        // No device on that phy.
        Wr32(out + 20, 1);
        returned = outSize;
        return 0;
    }
    return drive_->CsmiRequest(out, inSize, outSize, returned);
}

}  // namespace kestrel::sim
