#pragma once
// Owners and DACLs of the files and the mutex the program makes in folders and namespaces that
// other accounts share.
#include <string>

#include "platform/Owner.h"
#include "platform/win32/Win32Api.h"

#include <accctrl.h>

namespace kestrel::win32 {

// SYSTEM, Administrators, the running account (its user or its token's default owner) or another.
OwnerKind ClassifyOwner(PSID owner);
// The owner of an object, read on its handle; kUnknown when it cannot be read.
OwnerKind OwnerOfHandle(HANDLE handle, SE_OBJECT_TYPE type);
// The process token's user is LocalSystem.
bool RunsAsLocalSystem();

// A security descriptor whose protected DACL lets only SYSTEM, the Administrators group and the
// running account in (full access each). withOwner: the owner is set to the token's default owner,
// as Windows would set it anyway (Wine leaves an object without one unless asked).
class PrivateDescriptor {
public:
    explicit PrivateDescriptor(bool withOwner);
    ~PrivateDescriptor();
    PrivateDescriptor(const PrivateDescriptor&) = delete;
    PrivateDescriptor& operator=(const PrivateDescriptor&) = delete;
    // Null when the descriptor could not be built: the caller then creates nothing.
    SECURITY_ATTRIBUTES* Attributes() { return sd_ != nullptr ? &sa_ : nullptr; }
    // The descriptor as SDDL text (for the tests).
    const std::wstring& Sddl() const { return sddl_; }

private:
    PSECURITY_DESCRIPTOR sd_ = nullptr;
    SECURITY_ATTRIBUTES sa_{};
    std::wstring sddl_;
};

// The process's COM security, for CoInitializeSecurity: who may call into the process's COM
// objects. Only SYSTEM and the Administrators group, local calls only (never a NULL descriptor,
// which lets every account in). Absolute format, owner and group set, as COM requires.
struct ComAccessDescriptor {
    SECURITY_DESCRIPTOR sd{};
    alignas(DWORD) BYTE acl[256]{};
    BYTE system[SECURITY_MAX_SID_SIZE]{};
    BYTE admins[SECURITY_MAX_SID_SIZE]{};
};
// False when any step fails; the caller then asks COM for nothing.
bool BuildComAccessDescriptor(ComAccessDescriptor& d);

}  // namespace kestrel::win32
