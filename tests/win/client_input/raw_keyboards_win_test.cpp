// Raw keyboards under Wine: several keyboards simulated through the raw input seam reach their
// program's window or the CDU word; the real registration and the one keyboard Wine has.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/input/win/raw_keyboards_win.h"

namespace kovenet::client::input {
namespace {

// A program's window on a thread of its own, writing down the key messages it gets.
class ProgramWindow {
public:
    // Starts the window thread and spins until Run has created the window and stored this pointer,
    // so Window() and ThreadId() are set once construction returns.
    ProgramWindow()
    {
        thread_ = std::thread([this] { Run(); });
        while (!ready_.load())
            Sleep(5);
    }
    ~ProgramWindow()
    {
        // WM_QUIT makes GetMessageA return zero, which ends Run's loop so it destroys the window.
        // The thread already has a queue, because its window was made before ready_ was set. The
        // join then waits for that end.
        PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
        thread_.join();
    }
    DWORD ThreadId() const { return threadId_; }
    HWND Window() const { return window_; }
    // Returns a copy taken under the lock, since Proc appends from the window's thread while the
    // test thread reads.
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return lines_;
    }
    bool WaitLines(size_t n)
    {
        // Polls every 10 ms, 200 times, so it gives up after roughly two seconds; it returns true
        // as soon as at least n lines exist.
        for (int i = 0; i < 200; ++i) {
            if (Lines().size() >= n)
                return true;
            Sleep(10);
        }
        return false;
    }

private:
    static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
    {
        // Messages sent during CreateWindowExA arrive before Run stores the pointer, so self is
        // null then and they fall through to DefWindowProcA.
        auto* self = reinterpret_cast<ProgramWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
        // The range 0x100 through 0x105 covers key down and up, character and system-key messages.
        if (self && msg >= WM_KEYDOWN && msg <= WM_SYSKEYUP) {
            char text[64];
            // The message goes in three hex digits, wParam in decimal and lParam in eight hex
            // digits: a 'B' key-down with scan code 0x30 and repeat count 1 reads "100 66
            // 00300001".
            std::snprintf(text, sizeof text, "%03X %u %08X", msg, static_cast<unsigned>(wParam),
                          static_cast<unsigned>(lParam));
            std::lock_guard<std::mutex> hold(self->lock_);
            self->lines_.push_back(text);
            return 0;
        }
        return DefWindowProcA(hwnd, msg, wParam, lParam);
    }
    void Run()
    {
        threadId_ = GetCurrentThreadId();
        WNDCLASSA wc{};
        wc.lpfnWndProc = Proc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "KvRawProgram";
        RegisterClassA(&wc);
        // WS_EX_NOACTIVATE keeps this popup from being activated, so it does not take the focus
        // from other windows.
        window_ = CreateWindowExA(WS_EX_NOACTIVATE, "KvRawProgram", "raw", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50,
                                  nullptr, nullptr, wc.hInstance, nullptr);
        SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        ready_ = true;
        MSG m;
        // Runs until WM_QUIT (zero) or an error (minus one); key messages reach Proc through
        // DispatchMessageA.
        while (GetMessageA(&m, nullptr, 0, 0) > 0)
            DispatchMessageA(&m);
        DestroyWindow(window_);
    }
    std::thread thread_;
    std::atomic<bool> ready_{false};
    DWORD threadId_ = 0;
    HWND window_ = nullptr;
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// Three keyboards, and raw input handles that stand for recorded events.
struct FakeRawInput {
    // Device handles 0x101 to 0x103; an event may name another handle, such as 0x104, to stand for
    // a keyboard that was never listed.
    std::vector<RawKeyboardDevice> devices = {
        {0x101, "\\\\?\\HID#KBD_LEFT"}, {0x102, "\\\\?\\HID#KBD_RIGHT"}, {0x103, "\\\\?\\HID#KBD_PROGRAM"}};
    std::map<uintptr_t, RawKeyEvent> events;
    int registrations = 0;
    HWND registeredFor = nullptr;
    int lockKeyCalls = 0;

    HRAWINPUT Event(uintptr_t device, uint16_t make, uint16_t vk, uint32_t message)
    {
        // Handles count up from 0x5000 by map size, so each of the eight events below gets its own
        // handle (0x5000 to 0x5007) and 0x9999 stays unknown.
        const uintptr_t h = 0x5000 + events.size();
        events[h] = RawKeyEvent{device, make, vk, message};
        return reinterpret_cast<HRAWINPUT>(h);
    }
    RawInputApi Api()
    {
        RawInputApi api;
        api.ctx = this;
        api.listKeyboards = [](void* ctx) { return static_cast<FakeRawInput*>(ctx)->devices; };
        api.registerSink = [](void* ctx, HWND w) {
            auto* f = static_cast<FakeRawInput*>(ctx);
            ++f->registrations;
            f->registeredFor = w;
            return true;
        };
        api.read = [](void* ctx, HRAWINPUT input, RawKeyEvent* e) {
            auto* f = static_cast<FakeRawInput*>(ctx);
            auto it = f->events.find(reinterpret_cast<uintptr_t>(input));
            // An unknown handle makes the read fail and leaves e untouched.
            if (it == f->events.end())
                return false;
            *e = it->second;
            return true;
        };
        api.lockKeysOff = [](void* ctx) { ++static_cast<FakeRawInput*>(ctx)->lockKeyCalls; };
        return api;
    }
};

struct Ini {
    std::map<std::string, std::string> keys;
    // Keys live in one map as "section/key", so "Keyboards/2" is key 2 of the Keyboards section.
    ProfileIo Io()
    {
        ProfileIo p;
        p.ctx = this;
        p.get = [](void* ctx, const char* section, const char* key, char* value, size_t size) {
            auto& m = static_cast<Ini*>(ctx)->keys;
            auto it = m.find(std::string(section) + "/" + key);
            if (it == m.end())
                return false;
            // snprintf truncates to the caller's size and terminates the string.
            std::snprintf(value, size, "%s", it->second.c_str());
            return true;
        };
        p.put = [](void* ctx, const char* section, const char* key, const char* value) {
            // A null value is stored as an empty string rather than erasing the key.
            static_cast<Ini*>(ctx)->keys[std::string(section) + "/" + key] = value ? value : "";
        };
        return p;
    }
};

TEST(RawKeyboardsWin, EachKeyboardReachesItsOwnTarget)
{
    FakeRawInput fake;
    Ini ini;
    ini.keys["Keyboards/2"] = "\\\\?\\HID#KBD_PROGRAM";  // numbered in an earlier run
    std::vector<std::string> words;
    RawKeyboards k;
    k.api = fake.Api();
    k.profile = ini.Io();
    k.writeCtx = &words;
    k.writeWord = [](void* ctx, uint32_t offset, uint16_t value) {
        char t[32];
        std::snprintf(t, sizeof t, "%04X=%04X", static_cast<unsigned>(offset), static_cast<unsigned>(value));
        static_cast<std::vector<std::string>*>(ctx)->push_back(t);
    };
    ProgramWindow program;
    const HWND client = program.Window();  // any window will do as the sink

    // Three keyboards are listed. The preset number 2 keeps its name, so the other two take the
    // free numbers 1 and 3 in listing order.
    EXPECT_EQ(ListRawKeyboards(k), 3);
    EXPECT_EQ(ini.keys["Keyboards/1"], "\\\\?\\HID#KBD_LEFT");
    EXPECT_EQ(ini.keys["Keyboards/3"], "\\\\?\\HID#KBD_RIGHT");
    EXPECT_TRUE(AttachKeyboard(k, client, 1, kTargetLeftCdu));
    EXPECT_TRUE(AttachKeyboard(k, client, 3, kTargetRightCdu));
    // With a thread id as the target, this keyboard's keys go to the program's window on that
    // thread rather than to a CDU word.
    EXPECT_TRUE(AttachKeyboard(k, client, 2, static_cast<int64_t>(program.ThreadId())));
    EXPECT_FALSE(AttachKeyboard(k, client, 4, kTargetLeftCdu));  // no such keyboard
    EXPECT_FALSE(AttachKeyboard(k, client, 17, kTargetLeftCdu));
    EXPECT_EQ(fake.registrations, 1);  // registered once, for the client window
    EXPECT_EQ(fake.registeredFor, client);
    EXPECT_EQ(fake.lockKeyCalls, 5);

    const std::vector<HRAWINPUT> inputs = {
        fake.Event(0x101, 0x2A, VK_SHIFT, WM_KEYDOWN),  // left CDU: Shift, then A twice
        fake.Event(0x101, 0x1E, 'A', WM_KEYDOWN),
        fake.Event(0x101, 0x1E, 'A', WM_KEYUP),
        fake.Event(0x101, 0x1E, 'A', WM_KEYDOWN),
        fake.Event(0x102, 0x1E, 'A', WM_KEYDOWN),   // right CDU: its own modifiers, bit 14
        fake.Event(0x103, 0x30, 'B', WM_KEYDOWN),   // the program's keyboard
        fake.Event(0x103, 0x30, 'B', WM_KEYUP),
        fake.Event(0x104, 0x30, 'C', WM_KEYDOWN),   // a keyboard without a slot: dropped
        reinterpret_cast<HRAWINPUT>(0x9999),        // unreadable: nothing
    };
    for (HRAWINPUT in : inputs)
        OnRawInput(k, in);
    // Only the left and right keyboards produce words, all at offset 0x5428 here; the 0x104 device
    // and the unreadable handle add nothing.
    EXPECT_EQ(words, (std::vector<std::string>{"5428=8141", "5428=0141", "5428=C041"}));
    ASSERT_TRUE(program.WaitLines(2));
    // The extra wait lets any stray message arrive, so the exact comparison below would catch it.
    Sleep(100);
    // The scan code 0x30 sits in bits 16 to 23 of lParam. Key-up also sets bits 30 and 31, so
    // 0x00300001 becomes 0xC0300001.
    EXPECT_EQ(program.Lines(), (std::vector<std::string>{"100 66 00300001", "101 66 C0300001"}));
}

TEST(RawKeyboardsWin, RealRegistrationAndTheOneKeyboard)
{
    const RawInputApi real = RealRawInput();
    const std::vector<RawKeyboardDevice> list = real.listKeyboards(nullptr);
    for (const RawKeyboardDevice& d : list) {
        EXPECT_NE(d.handle, 0u);
        EXPECT_FALSE(d.name.empty());
        EXPECT_LE(d.name.size(), kKeyboardNameMax);
    }
    std::printf("raw keyboards seen: %zu\n", list.size());

    // The client window: on this thread, as Kovelon's main window is on the thread that registers.
    const HWND client = CreateWindowExA(0, "STATIC", "client", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                        GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(client, nullptr);
    RawKeyboards k;
    k.api = real;
    k.api.lockKeysOff = nullptr;  // leave this session's lock keys alone
    Ini ini;
    k.profile = ini.Io();
    const int listed = ListRawKeyboards(k);
    // Listing is capped at 16: twenty keyboards would give 16, and two give 2.
    EXPECT_EQ(listed, static_cast<int>(list.size() < 16 ? list.size() : 16));
    if (listed > 0) {
        EXPECT_EQ(ini.keys["Keyboards/1"], list[0].name);
        EXPECT_TRUE(AttachKeyboard(k, client, 1, kTargetLeftCdu));
        EXPECT_TRUE(k.table.registered);
    }
    // A WM_INPUT handle that names nothing: the read fails and nothing happens.
    OnRawInput(k, reinterpret_cast<HRAWINPUT>(0x1234));
    // A null handle takes the same failed-read path as the unknown one above.
    OnRawInput(k, nullptr);
    DestroyWindow(client);
}

}  // namespace
}  // namespace kovenet::client::input
