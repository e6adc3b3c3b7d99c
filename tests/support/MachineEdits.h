#pragma once
// Edits of machine descriptions that tests share: one more disk like an existing one.
#include <string>

#include <nlohmann/json.hpp>

namespace kestrel::test {

// A copy of disk `from` (its device node too) as a further disk: another instance ID and interface
// path (`suffix` replaces the last six digits of both), SCSI target, disk number and serial number;
// `drive` is merged into the copy's drive.
inline void AddDiskLike(nlohmann::json& m, size_t from, const std::string& suffix, int target, int deviceNumber,
                        const std::string& serial, const nlohmann::json& drive = nlohmann::json::object()) {
    nlohmann::json disk = m["disks"][from];
    const std::string oldNode = disk["node"].get<std::string>();
    nlohmann::json node;
    for (const auto& n : m["device_tree"]["nodes"])
        if (n["id"] == oldNode) node = n;
    const auto replaceTail = [&suffix](std::string s, size_t at) { return s.replace(at, suffix.size(), suffix); };
    node["id"] = replaceTail(oldNode, oldNode.size() - suffix.size());
    m["device_tree"]["nodes"].push_back(node);
    std::string path = disk["path"].get<std::string>();
    const size_t hash = path.rfind("#{");
    disk["node"] = node["id"];
    disk["path"] = replaceTail(path, hash - suffix.size());
    disk["scsi_address"]["target"] = target;
    disk["device_number"] = deviceNumber;
    disk["serial_number"] = serial;
    disk["drive"]["serial"] = serial;
    disk["drive"].merge_patch(drive);
    m["disks"].push_back(disk);
}

}  // namespace kestrel::test
