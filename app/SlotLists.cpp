// The hidden NVMe slot and commit-action lists of the window, as the identify operations fill them.
#include "app/KestrelMain.h"

namespace kestrel {

void TKestrelMain::SetSlotLists(const std::vector<std::string>& slots, const std::vector<std::string>& actions) {
    cboFwSlot.Clear();
    for (const std::string& s : slots) cboFwSlot.AddItem(s);
    cboCommitAction.Clear();
    for (const std::string& a : actions) cboCommitAction.AddItem(a);
    cboFwSlot.SetItemIndex(slots.empty() ? -1 : 0);
    cboCommitAction.SetItemIndex(actions.size() > 3 ? 3 : -1);
}

void TKestrelMain::KeepSlotLists(int32_t element) {
    if (element < 0 || element >= static_cast<int32_t>(kMaxDrives)) return;
    driveSlots_[static_cast<size_t>(element)] = DriveSlotLists{cboFwSlot.Items(), cboCommitAction.Items()};
}

void TKestrelMain::ForgetSlotLists() {
    for (DriveSlotLists& l : driveSlots_) l = DriveSlotLists{};
    SetSlotLists({}, {});
}

}  // namespace kestrel
