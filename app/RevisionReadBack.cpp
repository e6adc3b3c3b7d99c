// An NVMe drive is not scanned again after its update. When its activation answered 0 ("the new
// firmware runs now"), its revision is read back through a fresh Identify Controller, over the
// route it was updated by, so a drive that took the image but runs its old firmware is not
// reported as updated. 32 ("runs after the next reset") cannot be read back in this run.
#include <cstddef>
#include <cstring>
#include <vector>

#include "app/KestrelMain.h"
#include "device/NvmeDecode.h"
#include "package/RevisionRules.h"
#include "support/Format.h"

namespace kestrel {
namespace {

constexpr uint32_t kActivateNeedsReset = 32;
constexpr size_t kIdentifyRevisionOffset = 64;  // Identify Controller: FR, 8 bytes
constexpr size_t kRevisionWidth = 8;

// The revision field against the target text over the text's length (as the rescan compares).
bool RevisionIs(const char* field, const std::string& target) {
    return !target.empty() && target.size() <= kRevisionWidth && std::memcmp(field, target.data(), target.size()) == 0;
}

}  // namespace

bool TKestrelMain::ActiveSlotRevision(const DEV_INFO& d, char (&fw)[8]) {
    TAtaDevice& dev = *pAtaDevice;
    const std::string path = FieldText(d.DevicePath, sizeof d.DevicePath);
    if (!dev.SelectPort(d.order, path.c_str(), -1, SELECT_NVME)) return false;
    std::vector<uint8_t> buffer(wire::kMiniportFirmwareBufferSize, 0);
    if (!dev.DeviceGetFirmwareInfo(buffer.data(), static_cast<uint32_t>(buffer.size()), false)) return false;
    uint32_t returnCode = 0;
    std::memcpy(&returnCode, buffer.data() + offsetof(wire::SRB_IO_CONTROL, ReturnCode), sizeof returnCode);
    constexpr size_t kData = offsetof(wire::MINIPORT_FIRMWARE_REQUEST, Data);
    const FirmwareSlots info = DecodeFirmwareInfoV1(buffer.data() + kData, buffer.size() - kData);
    if (returnCode != 0 || !info.valid) return false;
    for (const FirmwareSlot& s : info.slots)
        if (s.number == info.activeSlot) {
            std::memcpy(fw, s.revision, sizeof fw);
            WriteLog(Fmt("Revision read-back: the identify failed; slot %d runs %.8s\n", s.number, fw));
            return true;
        }
    return false;
}

void TKestrelMain::ReadBackNvmeRevision(UpdateState& st) {
    const DEV_INFO& d = st.drive;
    TAtaDevice* dev = pAtaDevice.get();
    const uint32_t returnCode = dev != nullptr ? dev->dwFwReturnCode : 0;
    if (returnCode == kActivateNeedsReset) {
        WriteLog("The new firmware runs after the next reset: the update is pending, not read back\n");
        return;
    }
    bool read = false;
    char fw[kRevisionWidth] = {};
    if (dev != nullptr) {
        try {
            if (d.bIsNvmeIrstDriver == 1) {
                wire::NVME_COMMAND cmd{};
                cmd.CDW0 = wire::NVME_ADMIN_IDENTIFY;
                cmd.CDW10 = wire::NVME_IDENTIFY_CNS_CONTROLLER;
                read = IrstAdminRead(*dev, d.PathId, cmd, "Revision read-back");
            } else {
                read = dev->DoIdentifyDeviceNVMeStorageQuery(d.order);
            }
        } catch (...) {
            read = false;
        }
        if (read) {
            std::memcpy(fw, dev->GetReadBuffer() + kIdentifyRevisionOffset, sizeof fw);
        } else if (d.bIsNvmeIrstDriver != 1) {
            // A driver that does not answer the protocol query (an Intel RST one before 14.8
            // passes only the firmware request on): the running slot's revision, as the scan read it.
            read = ActiveSlotRevision(d, fw);
        }
    }
    const std::string newFw = lblNewFW.Caption();
    if (!read) {
        st.running = UpdateState::Running::Unreadable;
        WriteLog(Fmt("Revision read-back: the drive's identify failed, %s is not confirmed\n", newFw.c_str()));
        return;
    }
    st.sRunningFw = FieldText(fw, sizeof fw);
    st.running = RevisionIs(fw, newFw) ? UpdateState::Running::Target : UpdateState::Running::Other;
    WriteLog(Fmt("Revision read-back: the drive runs %s, the target is %s\n", st.sRunningFw.c_str(), newFw.c_str()));
}

}  // namespace kestrel
