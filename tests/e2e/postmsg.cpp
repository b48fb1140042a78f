// e2e_postmsg: posts one message to the first window of a class, as a key press or a program on
// that PC would make it happen. Used by the two-PC tests to press Kovehub's hot keys.
//
//   e2e_postmsg CLASS MESSAGE WPARAM LPARAM     (numbers: decimal, or hexadecimal with 0x)
//
// Exit codes: 0 posted, 1 bad command line, 2 no such window, 3 PostMessage failed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: e2e_postmsg CLASS MESSAGE WPARAM LPARAM\n");
        return 1;
    }
    HWND w = FindWindowA(argv[1], nullptr);
    if (!w) {
        std::fprintf(stderr, "e2e_postmsg: no window of class %s\n", argv[1]);
        return 2;
    }
    const UINT message = static_cast<UINT>(std::strtoul(argv[2], nullptr, 0));
    const WPARAM wp = static_cast<WPARAM>(std::strtoull(argv[3], nullptr, 0));
    const LPARAM lp = static_cast<LPARAM>(std::strtoll(argv[4], nullptr, 0));
    if (!PostMessageA(w, message, wp, lp)) {
        std::fprintf(stderr, "e2e_postmsg: PostMessage failed (error %lu)\n", GetLastError());
        return 3;
    }
    return 0;
}
