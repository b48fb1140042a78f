// Raw keyboards inside Kovelon (the start-up, window, timer and program runner's entry points into
// the keyboard table, the CDU key word and the TSR checklist keys).
#pragma once

#include <windows.h>

#include <cstdint>

namespace kovenet::client {

struct KovelonApp;

// Raw keyboard number n (1-16) to a started program's thread (the runner's Keyboard key).
void AttachProgramKeyboard(KovelonApp& app, int n, DWORD thread);
// WM_INPUT on the main window.
void RawInputMessage(KovelonApp& app, LPARAM lParam);
// WM_HOTKEY: true when id is one of the TSR checklist keys (then it has been handled).
bool ChecklistHotKey(KovelonApp& app, int id);
// The main timer: the checklist keys' registration after the first connection, and the pulse step.
void ChecklistTick(KovelonApp& app, uint32_t now, bool connected);

}  // namespace kovenet::client
