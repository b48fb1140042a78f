// Error trap: a vectored exception handler that turns a fault inside a guarded operation into the fault report.
//
// mingw has no __try/__except. A guarded operation records a resume point with __builtin_setjmp;
// the vectored handler, on a fault in that thread, copies the fault record and registers, points
// the faulting thread at a small resume function and continues execution there, which jumps back
// to the guard. The report is then written on the guard's own stack, outside the handler. Nothing
// between the fault and the guard is unwound (as with the system's own __except), so the guarded
// operations hold no locks or objects that would need it at the points where they can fault.
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/core/win/kovelon_app.h"

namespace kovenet::client {

namespace {

constexpr int kMaxFrames = 32;

struct Guard {
    const char* name;
    bool fatal;
    uintptr_t args[3];
    int failValue;
    void* resume[5];
    Guard* outer;
};

struct Fault {
    EXCEPTION_RECORD record;
    CONTEXT context;
};

// The armed hidden test fault (a TestFaultPlace), -1 while none is asked for.
std::atomic<int> g_testFault{-1};
// Test fault places that are guards of their own: the guard's entry is the place.
constexpr const char* kNamedFaultPlaces[kFaultPlaces] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "MakeSmallerRequest", "ProcessRead", "ScanResponse", "GetRecv", "SendRequestBlock",
};

thread_local Guard* t_guard = nullptr;
thread_local Guard* t_resume = nullptr;
thread_local Fault t_fault;

bool IsFault(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_BREAKPOINT:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_PRIV_INSTRUCTION:
        return true;
    default:
        // Stack overflow leaves no room to run the report; C++ exceptions and debugger
        // notifications are not faults.
        return false;
    }
}

__attribute__((noreturn, noinline)) void ResumeAtGuard()
{
    __builtin_longjmp(t_resume->resume, 1);
}

LONG CALLBACK TrapHandler(EXCEPTION_POINTERS* ep)
{
    Guard* g = t_guard;
    if (!g || !IsFault(ep->ExceptionRecord->ExceptionCode))
        return EXCEPTION_CONTINUE_SEARCH;
    t_fault.record = *ep->ExceptionRecord;
    t_fault.context = *ep->ContextRecord;
    t_guard = g->outer;
    t_resume = g;
    CONTEXT* c = ep->ContextRecord;
    // Continue in ResumeAtGuard on the faulting stack, a little below where it was, aligned as
    // after a call.
#if defined(_WIN64)
    c->Rsp = ((c->Rsp - 512) & ~DWORD64{15}) - 8;
    c->Rip = reinterpret_cast<DWORD64>(&ResumeAtGuard);
#else
    c->Esp = ((c->Esp - 512) & ~DWORD{15}) - 4;
    c->Eip = reinterpret_cast<DWORD>(&ResumeAtGuard);
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

struct Module {
    uintptr_t start;
    uintptr_t end;
    std::string name;
};

std::vector<Module> Modules()
{
    std::vector<Module> out;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId());
    if (snap == INVALID_HANDLE_VALUE)
        return out;
    MODULEENTRY32 m{};
    m.dwSize = sizeof m;
    for (BOOL more = Module32First(snap, &m); more; more = Module32Next(snap, &m)) {
        const auto start = reinterpret_cast<uintptr_t>(m.modBaseAddr);
        out.push_back(Module{start, start + m.modBaseSize, m.szModule});
    }
    CloseHandle(snap);
    return out;
}

const Module* ModuleOf(const std::vector<Module>& modules, uintptr_t address)
{
    for (const Module& m : modules)
        if (address >= m.start && address < m.end)
            return &m;
    return nullptr;
}

bool Readable(uintptr_t address, size_t size)
{
    MEMORY_BASIC_INFORMATION info{};
    if (address == 0 || VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof info) != sizeof info)
        return false;
    if (info.State != MEM_COMMIT || (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)))
        return false;
    return address + size <= reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
}

bool Executable(uintptr_t address)
{
    MEMORY_BASIC_INFORMATION info{};
    if (address == 0 || VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof info) != sizeof info)
        return false;
    return info.State == MEM_COMMIT && (info.Protect & (PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE |
                                                        PAGE_EXECUTE_WRITECOPY)) != 0;
}

unsigned long long U(uintptr_t v)
{
    return static_cast<unsigned long long>(v);
}

void Report(const Guard& g, const Fault& f)
{
    const EXCEPTION_RECORD& r = f.record;
    const CONTEXT& c = f.context;
#if defined(_WIN64)
    const uintptr_t ip = c.Rip, fp = c.Rbp;
#else
    const uintptr_t ip = c.Eip, fp = c.Ebp;
#endif
    // Frame pointer chain while it stays readable (frames compiled without one end it early).
    struct Frame {
        uintptr_t fp, ret;
    };
    std::vector<Frame> frames;
    for (uintptr_t at = fp; frames.size() < kMaxFrames && Readable(at, 2 * sizeof(uintptr_t));) {
        uintptr_t next = 0, ret = 0;
        std::memcpy(&next, reinterpret_cast<const void*>(at), sizeof next);
        std::memcpy(&ret, reinterpret_cast<const void*>(at + sizeof(uintptr_t)), sizeof ret);
        frames.push_back(Frame{at, ret});
        if (next <= at)
            break;
        at = next;
    }
    if (r.ExceptionCode != EXCEPTION_BREAKPOINT)
        AppLog("***ERROR %08lX at %08llX %s(0x%08llX, 0x%08llX, 0x%08llX)", static_cast<unsigned long>(r.ExceptionCode),
               U(reinterpret_cast<uintptr_t>(r.ExceptionAddress)), g.name, U(g.args[0]), U(g.args[1]), U(g.args[2]));
    if (r.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && r.NumberParameters >= 2)
        AppLog("***      Access violation trying to %s address %08llX", r.ExceptionInformation[0] == 1 ? "write" : "read",
               U(r.ExceptionInformation[1]));
#if defined(_WIN64)
    AppLog("***      RAX %08llX  RBX %08llX  RCX %08llX  RDX %08llX  RDI %08llX  RSI %08llX", U(c.Rax), U(c.Rbx),
           U(c.Rcx), U(c.Rdx), U(c.Rdi), U(c.Rsi));
    AppLog("***      RIP %08llX  RBP %08llX  RSP %08llX", U(ip), U(fp), U(c.Rsp));
#else
    AppLog("***      EAX %08lX  EBX %08lX  ECX %08lX  EDX %08lX  EDI %08lX  ESI %08lX", c.Eax, c.Ebx, c.Ecx, c.Edx,
           c.Edi, c.Esi);
    AppLog("***      EIP %08lX  EBP %08lX  ESP %08lX", c.Eip, c.Ebp, c.Esp);
#endif
    const std::vector<Module> modules = Modules();
    AppLog("********** Modules List ***********");
    for (const Module& m : modules)
        AppLog("%08llX-%08llX %s", U(m.start), U(m.end), m.name.c_str());
    AppLog("***********************************");
    const Module* at = ModuleOf(modules, ip);
    AppLog("EIP %08llX is in %s, Base=%08llX", U(ip), at ? at->name.c_str() : "?", U(at ? at->start : 0));
    for (const Frame& frame : frames) {
        const Module* m = ModuleOf(modules, frame.ret);
        const bool good = Executable(frame.ret);
        AppLog("Stack EBP %08llX->%08llX, which is %s (Base=%08llX)", U(frame.fp), U(frame.ret),
               good ? (m ? m->name.c_str() : "?") : " (BAD)", U(m ? m->start : 0));
    }
}

void Fatal()
{
    KovelonApp& app = App();
    app.closing = true;
    app.connection = 0;
    UpdateStatusTitle(app);
    if (!app.trapBoxShown.exchange(true)) {
        MessageBeep(MB_ICONEXCLAMATION);
        AppMessageBox("Please see Log.\rKovelon is now terminating", "KOVELON ERROR TRAP", MB_OK | MB_ICONSTOP);
    }
    if (app.main)
        PostMessageA(app.main, WM_CLOSE, 0, 0);
}

}  // namespace

void InstallErrorTrap(KovelonApp&)
{
    static PVOID handler = nullptr;
    if (!handler)
        handler = AddVectoredExceptionHandler(1, TrapHandler);
}

int Guarded(const char* name, bool fatal, uintptr_t a1, uintptr_t a2, uintptr_t a3, int (*op)(void* ctx), void* ctx,
            int failValue)
{
    Guard g{name, fatal, {a1, a2, a3}, failValue, {}, t_guard};
    if (__builtin_setjmp(g.resume)) {
        // Back from a fault: t_resume is the guard that caught it (this one).
        Guard* caught = t_resume;
        const Fault fault = t_fault;
        Report(*caught, fault);
        if (caught->fatal)
            Fatal();
        return caught->failValue;
    }
    t_guard = &g;
    if (g_testFault.load(std::memory_order_relaxed) >= kFaultMakeSmallerRequest) {
        for (int place = kFaultMakeSmallerRequest; place < kFaultPlaces; ++place)
            if (std::strcmp(name, kNamedFaultPlaces[place]) == 0)
                TestFaultPoint(place);
    }
    const int result = op(ctx);
    t_guard = g.outer;
    return result;
}

TrapSeam WinTrapSeam()
{
    TrapSeam t;
    t.run = [](void*, const char* name, bool fatal, uintptr_t a1, uintptr_t a2, uintptr_t a3, int (*op)(void*),
               void* opCtx, int failValue) { return Guarded(name, fatal, a1, a2, a3, op, opCtx, failValue); };
    return t;
}

void ArmTestFault(KovelonApp& app, int place)
{
    if (app.unattended && place >= 0 && place < kFaultPlaces)
        g_testFault = place;
}

void TestFaultPoint(int place)
{
    if (g_testFault.load(std::memory_order_relaxed) != place)
        return;
    int armed = place;
    if (!g_testFault.compare_exchange_strong(armed, -1))
        return;
    // Never mapped: the write faults as a stray pointer would.
    volatile uintptr_t address = 0x10;
    *reinterpret_cast<volatile int*>(address) = 1;
}

}  // namespace kovenet::client
