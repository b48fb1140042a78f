// Kovelon's hot keys: what the main window registers at start it gives back at close, key by key.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>

#include "client/core/win/kovelon_app.h"

namespace {

using kovenet::client::KovelonApp;

HWND PlainWindow()
{
    return CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
}

// A key number as the settings write it: virtual key N mod 1000, thousands digit 1 Shift, 2 Ctrl.
bool TakeKey(HWND w, int number)
{
    const UINT modifiers = ((number / 1000) & 1 ? MOD_SHIFT : 0) | ((number / 1000) & 2 ? MOD_CONTROL : 0);
    return RegisterHotKey(w, number, modifiers, static_cast<UINT>(number % 1000)) != 0;
}

TEST(HotKeysWin, EveryRegisteredKeyIsFreedAtClose)
{
    auto app = std::make_unique<KovelonApp>();
    app->main = PlainWindow();
    ASSERT_NE(app->main, nullptr);
    const int keys[] = {2117, 2118, 3119, 1120, 2121};
    app->log.options.logHotKey = keys[0];
    app->settings.loadFlightKey = keys[1];
    app->settings.saveFlightKey = keys[2];
    app->settings.loadPlanKey = keys[3];
    app->settings.closeSessionKey = keys[4];
    kovenet::client::RegisterHotKeys(*app);
    if (app->settings.closeSessionKey == 0 || app->log.options.logHotKey == 0)
        GTEST_SKIP() << "this desktop gives no hot keys";

    HWND other = PlainWindow();
    ASSERT_NE(other, nullptr);
    // Held by the client: nobody else can have them.
    for (int key : keys)
        EXPECT_FALSE(TakeKey(other, key)) << key;
    kovenet::client::UnregisterHotKeys(*app);
    for (int key : keys)
        EXPECT_TRUE(TakeKey(other, key)) << key << " is still held after the close";
    for (int key : keys)
        UnregisterHotKey(other, key);
    DestroyWindow(other);
    DestroyWindow(app->main);
}

}  // namespace
