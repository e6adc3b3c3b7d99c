#pragma once
// Who owns a file or a kernel object, as far as the program's trust goes.
#include <cstdint>

namespace kestrel {

enum class OwnerKind : uint8_t {
    kUnknown,         // no owner could be read
    kSystem,          // LocalSystem
    kAdministrators,  // the BUILTIN\Administrators group
    kRunningUser,     // the account running this program (its user or its token's default owner)
    kOther,           // any other account
};

// SYSTEM, the Administrators group or the account that runs the program: owners that a user
// without administrator rights cannot give an object.
inline bool TrustedOwner(OwnerKind owner) {
    return owner == OwnerKind::kSystem || owner == OwnerKind::kAdministrators || owner == OwnerKind::kRunningUser;
}

}  // namespace kestrel
