// The fixed file information of the version resource against the SDK's VS_FIXEDFILEINFO.
#include "platform/wire/VersionInfo.h"

#include <windows.h>

#include <cstddef>

namespace {

using Ours = kestrel::wire::VS_FIXEDFILEINFO;
using Sdk = ::VS_FIXEDFILEINFO;

// Two members agree only when both their offset and their size match; a mismatch stops the build
// with the struct and member named in the message.
#define KESTREL_SDK_SAME_OFFSET(A, B, m) \
    static_assert(offsetof(A, m) == offsetof(B, m) && sizeof(A::m) == sizeof(B::m), #A "::" #m " differs from the SDK")

// The total size is checked first, so an extra member or padding fails even where every listed
// member lines up.
static_assert(sizeof(Ours) == sizeof(Sdk));
KESTREL_SDK_SAME_OFFSET(Ours, Sdk, dwSignature);
KESTREL_SDK_SAME_OFFSET(Ours, Sdk, dwStrucVersion);
KESTREL_SDK_SAME_OFFSET(Ours, Sdk, dwFileVersionMS);
KESTREL_SDK_SAME_OFFSET(Ours, Sdk, dwFileVersionLS);
KESTREL_SDK_SAME_OFFSET(Ours, Sdk, dwProductVersionMS);
KESTREL_SDK_SAME_OFFSET(Ours, Sdk, dwProductVersionLS);
KESTREL_SDK_SAME_OFFSET(Ours, Sdk, dwFileFlagsMask);
KESTREL_SDK_SAME_OFFSET(Ours, Sdk, dwFileFlags);
KESTREL_SDK_SAME_OFFSET(Ours, Sdk, dwFileOS);
KESTREL_SDK_SAME_OFFSET(Ours, Sdk, dwFileType);
KESTREL_SDK_SAME_OFFSET(Ours, Sdk, dwFileSubtype);
KESTREL_SDK_SAME_OFFSET(Ours, Sdk, dwFileDateMS);
KESTREL_SDK_SAME_OFFSET(Ours, Sdk, dwFileDateLS);
// The signature the parser demands must be the SDK's own value.
static_assert(kestrel::wire::kFixedFileInfoSignature == VS_FFI_SIGNATURE);

}  // namespace
