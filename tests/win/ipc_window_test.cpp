// Proves the headless Wine path: a window of the simulator's class can be
// found by name and receives a registered message sent from another thread.
#include <windows.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace {

UINT g_ipcMessage = 0;
std::atomic<LPARAM> g_receivedAtom{0};

LRESULT CALLBACK TestWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == g_ipcMessage && g_ipcMessage != 0) {
    g_receivedAtom = lParam;
    return 1;  // applications take 1 as "request served"
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

struct ClassRegistration {
  ATOM atom = 0;
  explicit ClassRegistration(const char* name) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = TestWndProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = name;
    atom = RegisterClassA(&wc);
  }
  ~ClassRegistration() {
    if (atom != 0) UnregisterClassA(MAKEINTATOM(atom), GetModuleHandleA(nullptr));
  }
};

TEST(IpcWindow, FoundByClassAndAnswersRegisteredMessageFromAnotherThread) {
  g_ipcMessage = RegisterWindowMessageA("FsasmLib:IPC");
  ASSERT_GE(g_ipcMessage, 0xC000u) << "registered messages live in 0xC000-0xFFFF";
  ASSERT_EQ(g_ipcMessage, RegisterWindowMessageA("FsasmLib:IPC")) << "same name, same number";

  ClassRegistration cls("FS98MAIN");
  ASSERT_NE(cls.atom, 0) << GetLastError();
  HWND hwnd = CreateWindowExA(0, "FS98MAIN", "test", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10,
                              nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
  ASSERT_NE(hwnd, nullptr) << GetLastError();
  ASSERT_EQ(FindWindowA("FS98MAIN", nullptr), hwnd);

  ATOM mapping = GlobalAddAtomA("FsasmLib:IPC:test:1");
  ASSERT_NE(mapping, 0);

  // The application side: another thread, as an application would be another
  // process; SendMessage blocks until our loop has dispatched it.
  std::atomic<LRESULT> answer{-1};
  std::thread app([&] {
    HWND target = FindWindowA("FS98MAIN", nullptr);
    DWORD_PTR result = 0;
    if (SendMessageTimeoutA(target, g_ipcMessage, 0, static_cast<LPARAM>(mapping), SMTO_BLOCK, 5000,
                            &result) != 0) {
      answer = static_cast<LRESULT>(result);
    } else {
      answer = -2;
    }
  });

  DWORD start = GetTickCount();
  while (answer == -1 && GetTickCount() - start < 10000) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  app.join();

  EXPECT_EQ(answer.load(), 1);
  EXPECT_EQ(g_receivedAtom.load(), static_cast<LPARAM>(mapping));
  char name[64] = {};
  EXPECT_GT(GlobalGetAtomNameA(static_cast<ATOM>(g_receivedAtom.load()), name, sizeof name), 0u);
  EXPECT_STREQ(name, "FsasmLib:IPC:test:1");

  GlobalDeleteAtom(mapping);
  DestroyWindow(hwnd);
}

}  // namespace
