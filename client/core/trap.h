// Error trap seam (lets portable code run an operation under the platform's error trap, reported by name).
#pragma once

#include <cstdint>
#include <type_traits>

namespace kovenet::client {

// run: executes op(opCtx) under a guard named `name`; returns op's result, or failValue after a
// fault (which the platform has reported). Null: the operation runs unguarded (native tests).
struct TrapSeam {
    void* ctx = nullptr;
    int (*run)(void* ctx, const char* name, bool fatal, uintptr_t a1, uintptr_t a2, uintptr_t a3,
               int (*op)(void* opCtx), void* opCtx, int failValue) = nullptr;
};

template <typename F>
int RunTrapped(const TrapSeam& trap, const char* name, bool fatal, uintptr_t a1, uintptr_t a2, uintptr_t a3, F&& f,
               int failValue)
{
    using Fn = typename std::remove_reference<F>::type;
    if (!trap.run)
        return f();
    return trap.run(
        trap.ctx, name, fatal, a1, a2, a3, [](void* p) -> int { return (*static_cast<Fn*>(p))(); },
        const_cast<void*>(static_cast<const void*>(&f)), failValue);
}

}  // namespace kovenet::client
