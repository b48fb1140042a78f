// Answers a standard file dialog from outside, as a user would: finds it by its title, types the
// name into its file name box and presses its OK button.
#pragma once

#include <windows.h>
#include <dlgs.h>

#include <string>

namespace wintest {

inline HWND FindDialog(const char* title)
{
    return FindWindowA("#32770", title);
}

// True when the dialog came within timeoutMs and was answered.
inline bool AnswerFileDialog(const char* title, const std::string& name, DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    HWND dialog = nullptr;
    while (!(dialog = FindDialog(title))) {
        if (GetTickCount() - start > timeoutMs)
            return false;
        Sleep(50);
    }
    // The explorer-style dialog names its box cmb13 (a combo box with an edit); the old style edt1.
    HWND box = GetDlgItem(dialog, cmb13);
    if (!box)
        box = GetDlgItem(dialog, edt1);
    if (!box)
        return false;
    Sleep(200);  // let the dialog finish filling itself first
    SendMessageA(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(name.c_str()));
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
    while (FindDialog(title)) {
        if (GetTickCount() - start > timeoutMs)
            return false;
        Sleep(50);
    }
    return true;
}

}  // namespace wintest
