// Kovehub's error trap: a processor fault inside block assembly or confirmation is reported
// and survived instead of ending the simulator.
//
// mingw has no __try, so a vectored handler does the catching: for a fault on the trapping
// thread while a trapped call runs, it notes what happened and resumes the thread in Recover,
// which jumps back to where the call started. GCC's builtin setjmp/longjmp pair is used
// because it only restores the stack and frame: no unwinding runs through frames that the
// fault left half done, and nothing they held is released (a fault leaks rather than
// corrupts).
#include "server/log_format.h"
#include "server/win/hub.h"

namespace kovenet::hub {

namespace {

struct Trap {
    PVOID handler = nullptr;
    void* jump[5] = {};
    volatile bool active = false;
    DWORD thread = 0;
    FaultInfo* info = nullptr;
};

Trap g_trap;

__attribute__((noinline, noreturn)) void Recover()
{
    __builtin_longjmp(g_trap.jump, 1);
}

bool Trappable(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
        return true;
    default:  // a stack overflow cannot be survived this way; others are not ours
        return false;
    }
}

LONG CALLBACK OnException(EXCEPTION_POINTERS* e)
{
    if (!g_trap.active || GetCurrentThreadId() != g_trap.thread) return EXCEPTION_CONTINUE_SEARCH;
    const EXCEPTION_RECORD& r = *e->ExceptionRecord;
    if (!Trappable(r.ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
    g_trap.active = false;

    FaultInfo& info = *g_trap.info;
    info.code = r.ExceptionCode;
    info.at = reinterpret_cast<uintptr_t>(r.ExceptionAddress);
    info.accessViolation = r.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && r.NumberParameters >= 2;
    if (info.accessViolation) {
        info.write = r.ExceptionInformation[0] == 1;
        info.target = static_cast<uintptr_t>(r.ExceptionInformation[1]);
    }
    CONTEXT& c = *e->ContextRecord;
#if defined(_WIN64)
    info.registers = {c.Rax, c.Rbx, c.Rcx, c.Rdx, c.Rdi, c.Rsi};
    // Resume in Recover as if it had been called: an aligned stack below the faulting frame.
    c.Rsp = (c.Rsp & ~DWORD64{15}) - 8;
    c.Rip = reinterpret_cast<DWORD64>(&Recover);
#else
    info.registers = {c.Eax, c.Ebx, c.Ecx, c.Edx, c.Edi, c.Esi};
    c.Esp = (c.Esp & ~DWORD{15}) - 4;
    c.Eip = reinterpret_cast<DWORD>(&Recover);
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

void StartFaultTrap()
{
    if (!g_trap.handler) g_trap.handler = AddVectoredExceptionHandler(1, OnException);
}

void StopFaultTrap()
{
    if (g_trap.handler) RemoveVectoredExceptionHandler(g_trap.handler);
    g_trap.handler = nullptr;
}

__attribute__((noinline)) bool RunTrapped(void (*call)(void*), void* context, FaultInfo& info)
{
    // Not nested (a message box inside a trapped call can dispatch another), and not without
    // the handler: then the call simply runs.
    if (!g_trap.handler || g_trap.active) {
        call(context);
        return true;
    }
    info = FaultInfo();
    g_trap.info = &info;
    g_trap.thread = GetCurrentThreadId();
    if (__builtin_setjmp(g_trap.jump) == 0) {
        g_trap.active = true;
        call(context);
        g_trap.active = false;
        return true;
    }
    g_trap.active = false;
    return false;
}

void LogFault(Hub& h, const FaultInfo& f, const char* doing, int ul, const server::OffsetRecord* record)
{
    using server::Format;
    LogAt(h, 1, Format("***ERROR %08lX at %08llX %s, ul=%d:", static_cast<unsigned long>(f.code),
                       static_cast<unsigned long long>(f.at), doing, ul));
    if (f.accessViolation)
        LogAt(h, 1, Format("***      Access violation trying to %s address %08llX", f.write ? "write" : "read",
                           static_cast<unsigned long long>(f.target)));
    if (record)
        LogAt(h, 1, Format("***      Block addr %08lX, extaddr %08lX, size %d", static_cast<unsigned long>(record->address),
                           static_cast<unsigned long>(record->offset), static_cast<int>(record->size)));
#if defined(_WIN64)
    LogAt(h, 1, Format("***      RAX %016llX  RBX %016llX  RCX %016llX  RDX %016llX  RDI %016llX  RSI %016llX",
                       static_cast<unsigned long long>(f.registers[0]), static_cast<unsigned long long>(f.registers[1]),
                       static_cast<unsigned long long>(f.registers[2]), static_cast<unsigned long long>(f.registers[3]),
                       static_cast<unsigned long long>(f.registers[4]), static_cast<unsigned long long>(f.registers[5])));
#else
    LogAt(h, 1, Format("***      EAX %08lX  EBX %08lX  ECX %08lX  EDX %08lX  EDI %08lX  ESI %08lX",
                       static_cast<unsigned long>(f.registers[0]), static_cast<unsigned long>(f.registers[1]),
                       static_cast<unsigned long>(f.registers[2]), static_cast<unsigned long>(f.registers[3]),
                       static_cast<unsigned long>(f.registers[4]), static_cast<unsigned long>(f.registers[5])));
#endif
}

}  // namespace kovenet::hub
