// Kovelon's entry point: everything else is in the client core.
#include <windows.h>

#include "client/core/win/kovelon_app.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int show)
{
    return kovenet::client::KovelonMain(instance, commandLine, show);
}
