/*
 * Passes service-control-manager calls straight to Windows, with SC handles carried as integers,
 * and counts the objects a WMI query returns. WmiCountInstances runs a whole COM session within
 * one call. It enters an apartment, sets the process's COM security and connects to ROOT\CIMV2. It
 * then runs the WQL query forward-only, counts the results one at a time, releases everything and
 * leaves the apartment.
 */
#include "platform/win32/Win32Services.h"

#include "platform/win32/Win32Security.h"

#include <windows.h>
// COM and WMI after windows.h.
#include <objbase.h>
#include <wbemidl.h>
#include <winsvc.h>

#include <string>

namespace kestrel::win32 {
namespace {

SC_HANDLE ToSc(ScHandle h) { return reinterpret_cast<SC_HANDLE>(static_cast<uintptr_t>(h)); }
ScHandle FromSc(SC_HANDLE h) { return static_cast<ScHandle>(reinterpret_cast<uintptr_t>(h)); }

// Widens each char on its own, which gives the right text only for ASCII.
std::wstring Wide(const std::string& s) {
    // The query is the program's own ASCII text.
    return std::wstring(s.begin(), s.end());
}

// Nulls the pointer after releasing it, so a second Release on the same variable does nothing.
template <class T>
void Release(T*& p) {
    if (p != nullptr) p->Release();
    p = nullptr;
}

}  // namespace

ScHandle Win32Services::OpenSCManagerA(uint32_t access) { return FromSc(::OpenSCManagerA(nullptr, nullptr, access)); }

ScHandle Win32Services::OpenServiceA(ScHandle manager, const std::string& name, uint32_t access) {
    return FromSc(::OpenServiceA(ToSc(manager), name.c_str(), access));
}

bool Win32Services::QueryServiceStatus(ScHandle service, wire::SERVICE_STATUS& status) {
    // Same layout as the SDK's record (platform/wire/sdkcheck).
    return ::QueryServiceStatus(ToSc(service), reinterpret_cast<LPSERVICE_STATUS>(&status)) != FALSE;
}

bool Win32Services::StartServiceA(ScHandle service) { return ::StartServiceA(ToSc(service), 0, nullptr) != FALSE; }

bool Win32Services::CloseServiceHandle(ScHandle handle) { return ::CloseServiceHandle(ToSc(handle)) != FALSE; }

uint32_t Win32Services::GetLastError() { return ::GetLastError(); }

bool Win32Services::WmiCountInstances(const std::string& query, uint32_t connectFlags, uint32_t& count) {
    // Reset first; whenever false is returned, count is still zero.
    count = 0;
    // The single-threaded apartment; a thread already in it is fine (S_FALSE), and is uninitialised
    // again like any other.
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return false;
    // Only SYSTEM and administrators may call into the process's COM objects. Fails harmlessly when
    // the process already set its security.
    ComAccessDescriptor access;
    if (!BuildComAccessDescriptor(access)) {
        ::CoUninitialize();
        return false;
    }
    ::CoInitializeSecurity(&access.sd, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                           EOAC_NONE, nullptr);

    IWbemLocator* locator = nullptr;
    IWbemServices* services = nullptr;
    IEnumWbemClassObject* instances = nullptr;
    bool ok = false;
    BSTR ns = ::SysAllocString(L"ROOT\\CIMV2");
    BSTR lang = ::SysAllocString(L"WQL");
    const std::wstring wq = Wide(query);
    BSTR text = ::SysAllocString(wq.c_str());
    // The do/while(false) lets each failing step break to the single cleanup below. That cleanup
    // releases whatever was obtained, frees the strings and balances CoInitializeEx.
    do {
        if (ns == nullptr || lang == nullptr || text == nullptr) break;
        if (FAILED(::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                      reinterpret_cast<void**>(&locator))))
            break;
        // connectFlags are passed as ConnectServer's security-flags argument, unchanged.
        if (FAILED(locator->ConnectServer(ns, nullptr, nullptr, nullptr, static_cast<long>(connectFlags), nullptr, nullptr, &services)))
            break;
        // Sets authentication and impersonation on the services proxy, which the query made
        // through it then uses.
        if (FAILED(::CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                       RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE)))
            break;
        if (FAILED(services->ExecQuery(lang, text, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &instances)))
            break;
        for (;;) {
            IWbemClassObject* object = nullptr;
            ULONG returned = 0;
            // Asks for one object at a time and waits as long as that takes. The loop ends on
            // anything but S_OK with an object, including WBEM_S_FALSE at the end of the results.
            // Three matching instances give a count of 3.
            const HRESULT hr = instances->Next(static_cast<long>(WBEM_INFINITE), 1, &object, &returned);
            if (hr != S_OK || returned == 0 || object == nullptr) {
                Release(object);
                break;
            }
            ++count;
            Release(object);
        }
        // Reached once the query has run, whatever ended the loop.
        ok = true;
    } while (false);
    Release(instances);
    Release(services);
    Release(locator);
    ::SysFreeString(text);
    ::SysFreeString(lang);
    ::SysFreeString(ns);
    ::CoUninitialize();
    return ok;
}

}  // namespace kestrel::win32
