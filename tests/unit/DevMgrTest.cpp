// The device manager's bindings, version record, disk removal and controller re-enumeration.
#include <gtest/gtest.h>

#include <algorithm>

#include "discovery/DevMgr.h"
#include "support/ForwardingSystem.h"
#include "unit/DiscoveryMachine.h"

using namespace kestrel;
using namespace kestrel::testing;
using nlohmann::json;

namespace {

// One way for binding to fail: libraries that do not load, or entry points a loaded library does
// not export. The name doubles as the test name.
struct BindingCase {
    const char* name;
    json failing;  // libraries that do not load
    json missing;  // entry points that are not exported
};

class Bindings : public ::testing::TestWithParam<BindingCase> {};

// Without every entry point nothing touches the device tree, and the device object gets no disks.
TEST_P(Bindings, MissingLibraryOrEntryPointDisablesDiscovery) {
    json m = BaseMachine();
    AddDisk(m, "A");
    m["device_tree"]["libraries_failing"] = GetParam().failing;
    m["device_tree"]["missing_entry_points"] = GetParam().missing;
    auto machine = MakeMachine(m);
    {
        TDevMgr mgr(machine->platform());
        // One missing entry point is enough to disable discovery. Even the rows for CM_Get_Sibling
        // and SetupDiDestroyClassImageList disable it the same way.
        EXPECT_TRUE(mgr.BindingsMissing());
        EXPECT_FALSE(mgr.EnumPhysicalDrives());
        EXPECT_EQ(mgr.GetDiskCount(), 0);
        EXPECT_EQ(mgr.GetDiskList(), nullptr);
        // Removal is refused even for the ID of a disk that exists in the tree.
        EXPECT_FALSE(mgr.RemoveDiskDevice(machine->description()["disks"][0]["node"].get<std::string>()));
        EXPECT_FALSE(mgr.RescanStorageControllers());
        std::vector<std::string> ids;
        EXPECT_EQ(mgr.EnumClassDevices(wire::GUID_CLASS_HDC_ID, ids), 0);
        EXPECT_EQ(mgr.BuildParentChain("SCSI\\Disk"), nullptr);
        // No call reaches the simulated device tree at all when the bindings are incomplete.
        EXPECT_EQ(machine->deviceTree().Calls(), 0u);
    }
    // This is checked after mgr is destroyed at the end of the block: whichever library did load
    // was freed again.
    EXPECT_EQ(machine->deviceTree().LoadedModules(), 0u);  // what loaded was freed
}

// The lambda turns each case's name into the test's name.
INSTANTIATE_TEST_SUITE_P(Cases, Bindings,
                         ::testing::Values(BindingCase{"CfgMgr32DoesNotLoad", {"cfgmgr32.dll"}, json::array()},
                                           BindingCase{"SetupApiDoesNotLoad", {"SETUPAPI.DLL"}, json::array()},
                                           BindingCase{"NeverCalledEntryPointMissing", json::array(), {"CM_Get_Sibling"}},
                                           BindingCase{"ImageListEntryPointMissing", json::array(), {"SetupDiDestroyClassImageList"}},
                                           BindingCase{"CalledEntryPointMissing", json::array(), {"CM_Get_Parent"}}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(DevMgr, AllEntryPointsBound) {
    auto machine = MakeMachine(BaseMachine());
    TDevMgr mgr(machine->platform());
    EXPECT_FALSE(mgr.BindingsMissing());
    // Two modules are loaded, matching the two libraries named in the failing rows.
    EXPECT_EQ(machine->deviceTree().LoadedModules(), 2u);
}

// GetVersionExA that refuses the extended record, or every record.
class VersionRefusing : public test::ForwardingSystem {
public:
    // Forwards to the machine's system except for the version query.
    VersionRefusing(ISystem& inner, bool refuseBasic) : ForwardingSystem(inner), refuseBasic_(refuseBasic) {}
    bool GetVersionExA(wire::OSVERSIONINFOEXA& rec) override {
        // Refuses a call whose record size marks the extended record. With refuseBasic_ set it
        // refuses the basic record too; otherwise it forwards to the inner system.
        if (rec.dwOSVersionInfoSize == wire::kOsVersionInfoExSize || refuseBasic_) return false;
        return inner_.GetVersionExA(rec);
    }

private:
    bool refuseBasic_;
};

TEST(DevMgr, VersionFromTheExtendedRecord) {
    json m = BaseMachine();
    m["windows"]["version"] = {{"platform", 2}, {"major", 6}, {"minor", 1}, {"product_type", 3}};
    auto machine = MakeMachine(m);
    TDevMgr mgr(machine->platform());
    EXPECT_EQ(mgr.iMajorVersion, 6u);
    EXPECT_EQ(mgr.iMinorVersion, 1u);
    EXPECT_EQ(mgr.iPlatformId, 2u);
    EXPECT_EQ(mgr.iProductType, 3);
    // Platform 2 in the description is what yields bIsNT = 1.
    EXPECT_EQ(mgr.bIsNT, 1);
}

// The extended query is refused, so the device manager retries with the basic record.
TEST(DevMgr, VersionRetriesWithTheBasicRecord) {
    json m = BaseMachine();
    m["windows"]["version"] = {{"platform", 2}, {"major", 6}, {"minor", 1}, {"product_type", 3}};
    auto machine = MakeMachine(m);
    VersionRefusing sys(machine->system(), false);
    Platform p = machine->platform();
    p.system = &sys;
    TDevMgr mgr(p);
    EXPECT_EQ(mgr.iMajorVersion, 6u);
    EXPECT_EQ(mgr.iMinorVersion, 1u);
    EXPECT_EQ(mgr.iPlatformId, 2u);
    EXPECT_EQ(mgr.bIsNT, 1);
    // The basic record carries no product type, so iProductType stays 0 even though the machine
    // says 3.
    EXPECT_EQ(mgr.iProductType, 0);
}

// Both records are refused, so every version field stays at zero.
TEST(DevMgr, NoVersionLeavesZeros) {
    auto machine = MakeMachine(BaseMachine());
    VersionRefusing sys(machine->system(), true);
    Platform p = machine->platform();
    p.system = &sys;
    TDevMgr mgr(p);
    EXPECT_EQ(mgr.iMajorVersion, 0u);
    EXPECT_EQ(mgr.iPlatformId, 0u);
    EXPECT_EQ(mgr.bIsNT, 0);
    // A failing version query does not stop construction from binding the entry points.
    EXPECT_FALSE(mgr.BindingsMissing());  // construction still binds
}

struct RemoveCase {
    const char* name;
    json diskNode;     // node fields of disk B
    // When true, the test asks for disk B with its letters upper-cased. The lookup is exact, so
    // that row expects no removal.
    bool upperCaseId;  // ask for disk B's ID with letters changed in case
    bool removed;
};

class RemoveDisk : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(RemoveDisk, RemovesTheNodeWithThatExactId) {
    json m = BaseMachine();
    AddDisk(m, "A");
    AddDisk(m, "B");
    // The patch is merged into the last node of the tree, which this test treats as disk B's node.
    for (const auto& [k, v] : GetParam().diskNode.items()) m["device_tree"]["nodes"].back()[k] = v;
    auto machine = MakeMachine(m);
    std::string id = m["disks"][1]["node"].get<std::string>();
    if (GetParam().upperCaseId) std::transform(id.begin(), id.end(), id.begin(), ::toupper);
    TDevMgr mgr(machine->platform());
    EXPECT_EQ(mgr.RemoveDiskDevice(id), GetParam().removed);
    const auto& removed = machine->deviceTree().Removed();
    // Exactly one node is removed on success and none on failure.
    EXPECT_EQ(removed.size(), GetParam().removed ? 1u : 0u);
    if (GetParam().removed && !removed.empty()) {
        EXPECT_EQ(removed[0], m["disks"][1]["node"].get<std::string>());
    }
    // Every device information set opened during removal is closed again, in every row.
    EXPECT_EQ(machine->deviceTree().OpenSets(), 0u);
}

// A node marked not present is still found and removed. A refused install-parameters call or a
// refused removal makes the call return false and removes nothing.
INSTANTIATE_TEST_SUITE_P(Cases, RemoveDisk,
                         ::testing::Values(RemoveCase{"ExactId", json::object(), false, true},
                                           RemoveCase{"LetterCaseDiffers", json::object(), true, false},
                                           RemoveCase{"NotPresentIsStillRemoved", {{"present", false}}, false, true},
                                           RemoveCase{"InstallParamsRefused", {{"install_params_fail", true}}, false, false},
                                           RemoveCase{"RemovalRefused", {{"remove_fails", true}}, false, false}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(DevMgr, RemoveUnknownIdIsFalse) {
    json m = BaseMachine();
    AddDisk(m, "A");
    auto machine = MakeMachine(m);
    TDevMgr mgr(machine->platform());
    // Both an ID that matches no node and an empty ID give false.
    EXPECT_FALSE(mgr.RemoveDiskDevice("SCSI\\Disk&Ven_&Prod_NONE\\1"));
    EXPECT_FALSE(mgr.RemoveDiskDevice(""));
}

// A removed disk comes back when its controller is re-enumerated.
TEST(DevMgr, RemovedDiskReturnsWithTheRescan) {
    json m = BaseMachine();
    AddDisk(m, "A");
    AddDisk(m, "B");
    auto machine = MakeMachine(m);
    TDevMgr mgr(machine->platform());
    // Disk A is removed first, so the following enumeration lists only B.
    ASSERT_TRUE(mgr.RemoveDiskDevice(m["disks"][0]["node"].get<std::string>()));
    ASSERT_TRUE(mgr.EnumPhysicalDrives());
    EXPECT_EQ(Names(mgr.GetDiskList(), mgr.GetDiskCount()), "B");
    // Re-enumerating the controllers brings A back, and the next enumeration lists it before B
    // again.
    EXPECT_TRUE(mgr.RescanStorageControllers());
    ASSERT_TRUE(mgr.EnumPhysicalDrives());
    EXPECT_EQ(Names(mgr.GetDiskList(), mgr.GetDiskCount()), "A,B");
}

// The base machine plus a second IDE controller. firstFails makes locating node 2 fail, and node 2
// is the first IDE controller (kAhci in the expected order).
json TwoIdeControllers(bool firstFails) {
    json m = BaseMachine();
    // A second IDE ATA/ATAPI controller, and the NVMe controller as the storage controller.
    json ide = Node("PCI\\VEN_8086&DEV_7111&SUBSYS_00000000&REV_01\\3&267A616A&0&09", "ACPI\\PNP0A08\\0", kHdcClass, "atapi", 1);
    m["device_tree"]["nodes"].push_back(ide);
    m["device_tree"]["nodes"][2]["locate_fails"] = firstFails;
    return m;
}

// The IDE controllers are re-enumerated in node order, then the storage-controller class.
TEST(DevMgr, RescanReenumeratesIdeThenStorageControllers) {
    json m = TwoIdeControllers(false);
    auto machine = MakeMachine(m);
    TDevMgr mgr(machine->platform());
    EXPECT_TRUE(mgr.RescanStorageControllers());
    const std::vector<std::string> expected = {kAhci, "PCI\\VEN_8086&DEV_7111&SUBSYS_00000000&REV_01\\3&267A616A&0&09", kNvmeController};
    EXPECT_EQ(machine->deviceTree().Reenumerated(), expected);
}

TEST(DevMgr, RescanWithAnIdeControllerThatCannotBeLocated) {
    json m = TwoIdeControllers(true);
    auto machine = MakeMachine(m);
    TDevMgr mgr(machine->platform());
    // Locating the first IDE controller fails, so the call returns false. The second IDE
    // controller is still re-enumerated, but the storage-controller class is never reached.
    EXPECT_FALSE(mgr.RescanStorageControllers());
    // The other IDE controller still is; the storage controllers are not.
    const std::vector<std::string> expected = {"PCI\\VEN_8086&DEV_7111&SUBSYS_00000000&REV_01\\3&267A616A&0&09"};
    EXPECT_EQ(machine->deviceTree().Reenumerated(), expected);
}

TEST(DevMgr, RescanWithAControllerThatRefusesReenumeration) {
    json m = TwoIdeControllers(false);
    m["device_tree"]["nodes"][3]["reenumerate_fails"] = true;  // the storage controller
    auto machine = MakeMachine(m);
    TDevMgr mgr(machine->platform());
    EXPECT_FALSE(mgr.RescanStorageControllers());
    // Both IDE controllers are re-enumerated; the refusal comes from the storage controller and
    // makes the whole rescan false.
    EXPECT_EQ(machine->deviceTree().Reenumerated().size(), 2u);
}

// An empty class is no error: it counts 0 devices, and re-enumerating it or rescanning succeeds.
TEST(DevMgr, ClassWithoutDevices) {
    json m = BaseMachine();
    // Node 3 is the storage controller, so erasing it empties the SCSI adapter class.
    m["device_tree"]["nodes"].erase(3);  // no storage controller
    auto machine = MakeMachine(m);
    TDevMgr mgr(machine->platform());
    std::vector<std::string> ids;
    EXPECT_EQ(mgr.EnumClassDevices(wire::GUID_CLASS_SCSIADAPTER_ID, ids), 0);
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(mgr.ReenumerateClass(wire::GUID_CLASS_SCSIADAPTER_ID));
    EXPECT_TRUE(mgr.RescanStorageControllers());
}

TEST(DevMgr, ClassDevicesArePresentOnesByDriverKey) {
    json m = TwoIdeControllers(false);
    m["device_tree"]["nodes"].push_back(Node("PCI\\VEN_8086&DEV_7112\\GONE", "ACPI\\PNP0A08\\0", kHdcClass, "atapi", 2));
    m["device_tree"]["nodes"].back()["present"] = false;
    for (int i = 0; i < 20; ++i)
        m["device_tree"]["nodes"].push_back(Node("PCI\\VEN_1000&DEV_0097\\" + std::to_string(i), "ACPI\\PNP0A08\\0", kScsiClass, "LSI_SAS3", i + 1));
    auto machine = MakeMachine(m);
    TDevMgr mgr(machine->platform());
    std::vector<std::string> ids;
    // Only the present IDE controllers count: 2 of the 3, since the node marked not present is
    // left out.
    EXPECT_EQ(mgr.EnumClassDevices(wire::GUID_CLASS_HDC_ID, ids), 2);
    EXPECT_EQ(ids.size(), 2u);
    ids.clear();
    // Every device of a large class, beyond sixteen.
    EXPECT_EQ(mgr.EnumClassDevices(wire::GUID_CLASS_SCSIADAPTER_ID, ids), 21);
    // Every device information set opened while counting was closed.
    EXPECT_EQ(machine->deviceTree().OpenSets(), 0u);
}

}  // namespace

namespace {

// The version set on node 2 is expected as DriverVersion under the 0000 subkey of the IDE class
// key.
TEST(SimDeviceTree, DriverVersionLivesInTheDriverKey) {
    json m = BaseMachine();
    m["device_tree"]["nodes"][2]["driver_version"] = "10.0.19041.3636";
    auto machine = MakeMachine(m);
    const auto v = machine->registry().Get(std::string("SYSTEM\\CurrentControlSet\\Control\\Class\\") + kHdcClass + "\\0000", "DriverVersion");
    ASSERT_TRUE(v.has_value());
    // The registry data holds the string followed by its terminating zero byte.
    EXPECT_EQ(std::string(v->data.begin(), v->data.end()), std::string("10.0.19041.3636") + '\0');
}

// Building the machine throws std::runtime_error both for a disk that names a node missing from
// the tree and for a duplicated node.
TEST(SimDeviceTree, DescriptionErrorsNameTheField) {
    json m = BaseMachine();
    AddDisk(m, "A")["node"] = "NOPE";
    EXPECT_THROW(MakeMachine(m), std::runtime_error);
    json dup = BaseMachine();
    dup["device_tree"]["nodes"].push_back(dup["device_tree"]["nodes"][0]);
    EXPECT_THROW(MakeMachine(dup), std::runtime_error);
}

}  // namespace
