/*
 * Classifies object owners and builds the two security descriptors the program hands to Windows.
 * The process token's user and default-owner SIDs are read once, on first use, and kept with their
 * string forms. ClassifyOwner compares an owner with them after the well-known SYSTEM and
 * Administrators SIDs. PrivateDescriptor splices the user's string into an SDDL DACL, while the
 * COM descriptor is assembled in absolute form inside the buffers of the caller's struct.
 */
#include "platform/win32/Win32Security.h"

#include <objbase.h>
// After objbase.h.
#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace kestrel::win32 {
namespace {

// The running account's SIDs, read once from the process token.
struct Account {
    std::vector<uint8_t> user, owner;
    std::wstring userText, ownerText;
};

// Asks first with no buffer to learn the size, then reads; a size of zero or above 4096 bytes
// gives an empty result. The SID's bytes are copied out so the token buffer can go.
std::vector<uint8_t> TokenSid(HANDLE token, TOKEN_INFORMATION_CLASS cls) {
    DWORD size = 0;
    ::GetTokenInformation(token, cls, nullptr, 0, &size);
    if (size == 0 || size > 4096) return {};
    std::vector<uint8_t> buf(size);
    if (!::GetTokenInformation(token, cls, buf.data(), size, &size)) return {};
    const PSID sid = cls == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                                      : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
    if (sid == nullptr || !::IsValidSid(sid)) return {};
    const auto* p = static_cast<const uint8_t*>(sid);
    return std::vector<uint8_t>(p, p + ::GetLengthSid(sid));
}

std::wstring SidText(const std::vector<uint8_t>& sid) {
    if (sid.empty()) return {};
    LPWSTR text = nullptr;
    // The string comes back in a LocalAlloc block, so it is copied and then freed; any failure
    // gives empty text.
    if (!::ConvertSidToStringSidW(const_cast<uint8_t*>(sid.data()), &text)) return {};
    std::wstring s(text);
    ::LocalFree(text);
    return s;
}

const Account& RunningAccount() {
    // Built once, on the first call, as a function-local static. When the token cannot be opened,
    // the SIDs and texts stay empty and every later comparison with them is false.
    static const Account account = [] {
        Account a;
        HANDLE token = nullptr;
        if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
            a.user = TokenSid(token, TokenUser);
            a.owner = TokenSid(token, TokenOwner);
            ::CloseHandle(token);
        }
        a.userText = SidText(a.user);
        a.ownerText = SidText(a.owner);
        return a;
    }();
    return account;
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
    BYTE buf[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buf;
    return ::CreateWellKnownSid(type, nullptr, buf, &size) && ::EqualSid(sid, buf);
}

bool Equal(PSID sid, const std::vector<uint8_t>& other) {
    return !other.empty() && ::EqualSid(sid, const_cast<uint8_t*>(other.data()));
}

}  // namespace

OwnerKind ClassifyOwner(PSID owner) {
    if (owner == nullptr || !::IsValidSid(owner)) return OwnerKind::kUnknown;
    // SYSTEM is tested before Administrators and before the running account, so a process running
    // as SYSTEM sees its own objects as kSystem, not kRunningUser.
    if (IsWellKnown(owner, WinLocalSystemSid)) return OwnerKind::kSystem;
    if (IsWellKnown(owner, WinBuiltinAdministratorsSid)) return OwnerKind::kAdministrators;
    const Account& a = RunningAccount();
    if (Equal(owner, a.user) || Equal(owner, a.owner)) return OwnerKind::kRunningUser;
    return OwnerKind::kOther;
}

OwnerKind OwnerOfHandle(HANDLE handle, SE_OBJECT_TYPE type) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return OwnerKind::kUnknown;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The owner points into the descriptor that GetSecurityInfo allocates, so it is classified
    // before that block is freed.
    if (::GetSecurityInfo(handle, type, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return OwnerKind::kUnknown;
    const OwnerKind kind = ClassifyOwner(owner);
    ::LocalFree(sd);
    return kind;
}

bool RunsAsLocalSystem() {
    const Account& a = RunningAccount();
    return !a.user.empty() && IsWellKnown(const_cast<uint8_t*>(a.user.data()), WinLocalSystemSid);
}

PrivateDescriptor::PrivateDescriptor(bool withOwner) {
    const Account& a = RunningAccount();
    // Without the user's SID text nothing is built; Attributes then stays null and Sddl empty.
    if (a.userText.empty()) return;
    // P: protected, nothing inherited from a folder that lets every user in.
    sddl_ = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + a.userText + L")";
    // The owner part is prepended to the DACL text.
    if (withOwner && !a.ownerText.empty()) sddl_ = L"O:" + a.ownerText + sddl_;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl_.c_str(), SDDL_REVISION_1, &sd_, nullptr)) {
        sd_ = nullptr;
        return;
    }
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = sd_;
    sa_.bInheritHandle = FALSE;
}

PrivateDescriptor::~PrivateDescriptor() {
    if (sd_ != nullptr) ::LocalFree(sd_);
}

bool BuildComAccessDescriptor(ComAccessDescriptor& d) {
    // Each SID is built into the struct's own arrays and the descriptor points at them, so d must
    // outlive the CoInitializeSecurity call that uses it.
    DWORD size = sizeof d.system;
    if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, d.system, &size)) return false;
    size = sizeof d.admins;
    if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, d.admins, &size)) return false;
    auto* acl = reinterpret_cast<PACL>(d.acl);
    constexpr DWORD kRights = COM_RIGHTS_EXECUTE | COM_RIGHTS_EXECUTE_LOCAL;
    // The steps run in order and stop at the first failure; the 256-byte ACL holds the two allow
    // entries.
    return ::InitializeSecurityDescriptor(&d.sd, SECURITY_DESCRIPTOR_REVISION) &&
           ::InitializeAcl(acl, sizeof d.acl, ACL_REVISION) && ::AddAccessAllowedAce(acl, ACL_REVISION, kRights, d.system) &&
           ::AddAccessAllowedAce(acl, ACL_REVISION, kRights, d.admins) && ::SetSecurityDescriptorDacl(&d.sd, TRUE, acl, FALSE) &&
           ::SetSecurityDescriptorOwner(&d.sd, d.admins, FALSE) && ::SetSecurityDescriptorGroup(&d.sd, d.admins, FALSE);
}

}  // namespace kestrel::win32
