/*
 * Implements each ISystem call by forwarding it, arguments and result unchanged, to an inner
 * ISystem held by reference. A test derives from it and overrides only the calls it wants to watch
 * or change; every other call behaves as the inner port does. The inner object is not owned and
 * must outlive the forwarder.
 */
#pragma once
// A system port that passes every call on to another (the sim's): a test derives from it and
// overrides only the calls it watches or changes.
#include "platform/System.h"

namespace kestrel::test {

class ForwardingSystem : public ISystem {
public:
    // Keeps a reference to the port; no copy is taken, so changes to the inner port's state show
    // through.
    explicit ForwardingSystem(ISystem& inner) : inner_(inner) {}
    bool GetVersionExA(wire::OSVERSIONINFOEXA& rec) override { return inner_.GetVersionExA(rec); }
    uint64_t VerSetConditionMask(uint64_t m, uint32_t t, uint8_t c) override { return inner_.VerSetConditionMask(m, t, c); }
    bool VerifyVersionInfoA(const wire::OSVERSIONINFOEXA& r, uint32_t t, uint64_t c) override { return inner_.VerifyVersionInfoA(r, t, c); }
    std::optional<int32_t> RtlGetVersion(wire::RTL_OSVERSIONINFOEXW& r) override { return inner_.RtlGetVersion(r); }
    int32_t GetSystemMetrics(int32_t i) override { return inner_.GetSystemMetrics(i); }
    std::optional<bool> IsWow64Process() override { return inner_.IsWow64Process(); }
    bool Is64BitProcess() override { return inner_.Is64BitProcess(); }
    bool IsAdministratorMember() override { return inner_.IsAdministratorMember(); }
    bool IsLocalSystem() override { return inner_.IsLocalSystem(); }
    bool EnableShutdownPrivilege(uint32_t& e) override { return inner_.EnableShutdownPrivilege(e); }
    bool ExitWindowsEx(uint32_t f, uint32_t r) override { return inner_.ExitWindowsEx(f, r); }
    ProcessHandle StartHiddenProcess(const std::string& a, const std::string& c) override { return inner_.StartHiddenProcess(a, c); }
    // The exit code comes back through the reference argument that the inner port fills.
    bool WaitForProcess(ProcessHandle p, uint32_t t, uint32_t& e) override { return inner_.WaitForProcess(p, t, e); }
    void CloseProcess(ProcessHandle p) override { inner_.CloseProcess(p); }
    std::optional<std::string> GetOwnFileVersion() override { return inner_.GetOwnFileVersion(); }
    std::string ErrorMessageText(uint32_t c) override { return inner_.ErrorMessageText(c); }
    uint32_t GetLastError() override { return inner_.GetLastError(); }
    uint32_t SetThreadExecutionState(uint32_t f) override { return inner_.SetThreadExecutionState(f); }
    // The body is moved on, so the inner port decides how the thread is started.
    std::optional<std::thread> StartThread(std::function<void()> body) override { return inner_.StartThread(std::move(body)); }

protected:
    // Protected so that an overriding call can record what it sees and then still pass the call on
    // to the inner port.
    ISystem& inner_;
};

}  // namespace kestrel::test
