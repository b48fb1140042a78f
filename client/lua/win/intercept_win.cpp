// The device-intercept component's entries and the callback it is given.
#include "client/lua/win/intercept_win.h"

#include <mutex>

#include "client/lua/event_traps.h"
#include "client/lua/intercept_lib.h"

namespace kovenet::lua {

namespace {

// The component's own calling convention: 32-bit ints, standard calls.
using RequestFn = int(WINAPI*)(int handle, int vendor, int product);
using CloseFn = void(WINAPI*)(int handle);
using CallbackFn = int(WINAPI*)(int32_t* result, int handle, uint8_t* data, int length);
using SetCallbackFn = void(WINAPI*)(CallbackFn callback);

struct LibraryEntries {
    RequestFn request = nullptr;
    CloseFn close = nullptr;
    SetCallbackFn setCallback = nullptr;
};

// Entry points as GetProcAddress gives them, in the component's own types.
template <typename Fn>
Fn Entry(HMODULE library, const char* name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

}  // namespace

int WINAPI KovelonInterceptCallback(int32_t* result, int handle, uint8_t* data, int length)
{
    if (handle <= 0 || handle > static_cast<int>(kInterceptHandles) || length < 0)
        return 0;
    return AnswerDeviceIntercept(ProgramEvents(), result, static_cast<uint32_t>(handle), data,
                                 static_cast<uint32_t>(length), kInterceptAnswerMs)
               ? 1
               : 0;
}

void SetInterceptLibrary(HMODULE library)
{
    LibraryEntries found;
    found.request = Entry<RequestFn>(library, "SendInterceptRequest");
    found.close = Entry<CloseFn>(library, "SendInterceptClose");
    found.setCallback = Entry<SetCallbackFn>(library, "SetInterceptCallback");
    // A library loaded again (its program restarted) is the same component: it keeps its handles
    // and our callback. Programs may be started from more than one thread.
    static std::mutex guard;
    static LibraryEntries* last = nullptr;
    std::lock_guard<std::mutex> hold(guard);
    if (last && last->request == found.request && last->close == found.close &&
        last->setCallback == found.setCallback)
        return;
    // Kept for good: the table's component points at it, and a loaded library stays loaded.
    auto* e = new LibraryEntries(found);
    last = e;
    InterceptComponent c;
    c.ctx = e;
    if (e->request)
        c.request = [](void* ctx, uint32_t handle, uint32_t vendor, uint32_t product) {
            return static_cast<LibraryEntries*>(ctx)->request(static_cast<int>(handle), static_cast<int>(vendor),
                                                              static_cast<int>(product));
        };
    if (e->close)
        c.close = [](void* ctx, uint32_t handle) { static_cast<LibraryEntries*>(ctx)->close(static_cast<int>(handle)); };
    if (e->setCallback)
        c.setCallback = [](void* ctx) { static_cast<LibraryEntries*>(ctx)->setCallback(KovelonInterceptCallback); };
    SetInterceptComponent(ProgramIntercepts(), c);
}

InterceptTable* InitIntercepts()
{
    EventSources& src = ProgramEvents().sources;
    src.devIntOpen = [](void*, uint32_t handle) { return InterceptHandleOpen(ProgramIntercepts(), handle); };
    src.devIntRegistered = [](void*) { GiveInterceptCallback(ProgramIntercepts()); };
    return &ProgramIntercepts();
}

}  // namespace kovenet::lua
