// ButtonScreen painting on a real window: pixel probes under a virtual X display (scripts/screenshots),
// and a picture for the documentation.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "client/buttons/win/button_paint_win.h"
#include "tests/win/support/win_test_support.h"

namespace {

using namespace kovenet::client;
using namespace kovenet::client::buttons;

// Key/value pairs of the ButtonScreen section, filled by the test from the documentation and
// served to the screen code by KeysIo's getter.
std::map<std::string, std::string> gKeys;
// One screen shared by the test, which reads and builds it, and by ScreenProc, which paints it on
// WM_PAINT.
ButtonScreen gScreen;

// The getter answers only keys of section ButtonScreen. A missing key or any other section gives
// false, and a found value is copied by snprintf, cut to size and NUL-terminated.
ProfileIo KeysIo()
{
    ProfileIo io;
    io.get = [](void*, const char* section, const char* key, char* value, size_t size) {
        auto it = gKeys.find(key);
        if (std::string(section) != "ButtonScreen" || it == gKeys.end())
            return false;
        std::snprintf(value, size, "%s", it->second.c_str());
        return true;
    };
    return io;
}

// BeginPaint and EndPaint bracket the painting so the update region is validated; every other
// message takes the default path.
LRESULT CALLBACK ScreenProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        PaintButtonScreen(dc, gScreen, nullptr, true);
        EndPaint(hwnd, &ps);
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// Dispatches messages for about ms milliseconds so the requested paint is carried out. Unsigned
// subtraction keeps the elapsed time right across a GetTickCount wrap, and Sleep spares the CPU
// between polls.
void Pump(DWORD ms)
{
    const DWORD start = GetTickCount();
    MSG m;
    while (GetTickCount() - start < ms) {
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
        Sleep(10);
    }
}

// The minimal PNG (stored deflate blocks) of 0xRRGGBB pixels.
std::string Png(int width, int height, const std::vector<uint32_t>& pixels)
{
    // CRC-32 with the reflected polynomial 0xEDB88320, taken over a chunk's type and data as PNG
    // requires.
    auto crc = [](const std::string& s) {
        uint32_t c = 0xFFFFFFFFu;
        for (unsigned char ch : s) {
            c ^= ch;
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return c ^ 0xFFFFFFFFu;
    };
    // Big-endian, the byte order of PNG integers and of the Adler-32 trailer.
    auto be = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // A chunk is its data length, then its type and data, then the CRC of type and data.
    auto chunk = [&](std::string& out, const char* kind, const std::string& body) {
        out += be(static_cast<uint32_t>(body.size()));
        const std::string kb = std::string(kind) + body;
        out += kb;
        out += be(crc(kb));
    };
    std::string raw;
    for (int y = 0; y < height; ++y) {
        // Every scanline starts with filter byte 0 (no filtering), then R, G, B of each pixel, so
        // a row takes 1 + 3 × width bytes.
        raw += '\0';
        for (int x = 0; x < width; ++x) {
            const uint32_t p = pixels[static_cast<size_t>(y * width + x)];
            raw += static_cast<char>(p >> 16);
            raw += static_cast<char>(p >> 8);
            raw += static_cast<char>(p);
        }
    }
    // The zlib header 0x78 0x01 gives deflate with a 32K window; 0x7801 is a multiple of 31 as the
    // header check requires.
    std::string z = "\x78\x01";
    // Adler-32 of the uncompressed rows, both sums taken modulo 65521.
    uint32_t a = 1, b = 0;
    for (unsigned char ch : raw) {
        a = (a + ch) % 65521;
        b = (b + a) % 65521;
    }
    // Stored blocks hold at most 65535 bytes. Each has a header byte with BFINAL set only on the
    // last block, then LEN and its ones' complement NLEN, both little-endian, then the bytes as
    // they are.
    for (size_t at = 0; at < raw.size(); at += 65535) {
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        z += static_cast<char>(at + n == raw.size() ? 1 : 0);
        z += static_cast<char>(n & 0xFF);
        z += static_cast<char>(n >> 8);
        z += static_cast<char>(~n & 0xFF);
        z += static_cast<char>((~n >> 8) & 0xFF);
        z += raw.substr(at, n);
    }
    z += be(b << 16 | a);
    std::string png = "\x89PNG\r\n\x1a\n";
    // IHDR holds width, height, bit depth 8 and colour type 2 (RGB), with compression, filter and
    // interlace methods 0.
    chunk(png, "IHDR", be(static_cast<uint32_t>(width)) + be(static_cast<uint32_t>(height)) + std::string("\x08\x02\0\0\0", 5));
    chunk(png, "IDAT", z);
    chunk(png, "IEND", "");
    return png;
}

TEST(ButtonScreenPicture, VisualCheckOfAPage)
{
    const char* shot = std::getenv("KOVENET_BUTTONSCREEN_SHOT");
    if (!shot || !*shot)
        GTEST_SKIP() << "no display to draw on (scripts/screenshots runs this under Xvfb)";
    // The example of docs/settings.md as it stands.
    const std::string doc = wintest::SlurpShared(std::string("Z:") + KOVENET_SOURCE_DIR + "/docs/settings.md");
    // Takes the example from its ButtonScreen header up to the closing code fence. Each line is
    // split at its first '=', and lines without one, such as the header, are skipped.
    const size_t section = doc.find("[ButtonScreen]\nSize=");
    ASSERT_NE(section, std::string::npos);
    const size_t end = doc.find("```", section);
    ASSERT_NE(end, std::string::npos);
    gKeys.clear();
    std::istringstream lines(doc.substr(section, end - section));
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            gKeys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Confirms the example still defines the cell whose colour the probes below expect.
    ASSERT_EQ(gKeys["2"], "3BA\"Fire\"");
    ReadScreenConfig(gScreen, KeysIo());
    WNDCLASSA wc{};
    wc.lpfnWndProc = ScreenProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "KvButtonScreenTest";
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    RegisterClassA(&wc);
    HWND hwnd = CreateWindowExA(0, wc.lpszClassName, "ButtonScreen", WS_POPUP | WS_VISIBLE, 10, 10, 480, 300, nullptr,
                                nullptr, wc.hInstance, nullptr);
    ASSERT_NE(hwnd, nullptr);
    RECT rc{};
    GetClientRect(hwnd, &rc);
    HDC dc = GetDC(hwnd);
    // Cells are laid out for the client size with a DC of the window, which is released before
    // painting.
    BuildScreenForDc(gScreen, dc, nullptr, KeysIo(), rc.right, rc.bottom);
    ReleaseDC(hwnd, dc);
    // The paint runs through ScreenProc, and pumping gives it time before pixels are read.
    RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ERASE);
    Pump(300);

    const int width = rc.right, height = rc.bottom;
    // Screen pixels packed as 0xRRGGBB, the layout Png expects.
    std::vector<uint32_t> pixels(static_cast<size_t>(width * height));
    dc = GetDC(hwnd);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const COLORREF c = GetPixel(dc, x, y);
            pixels[static_cast<size_t>(y * width + x)] = GetRValue(c) << 16 | GetGValue(c) << 8 | GetBValue(c);
        }
    ReleaseDC(hwnd, dc);
    auto pixel = [&](int x, int y) { return pixels[static_cast<size_t>(y * width + x)]; };
    // A spot of each cell's fill: just inside its top-left corner, clear of frames and label.
    auto fillOf = [&](int cell) {
        const auto r = CellRect(gScreen, cell);
        return pixel(r[0] + 6, r[1] + 6);
    };
    EXPECT_EQ(pixel(width / 2 + 100, 3), 0x7878FFu);  // title bar, colour 8
    EXPECT_EQ(fillOf(0), 0xC0C0C0u);                  // released push button, colour 0
    EXPECT_EQ(fillOf(1), 0x808080u);                  // coloured toggle, on: grey
    EXPECT_EQ(fillOf(2), 0xFF5050u);                  // colour 3 (inside its thick border)
    EXPECT_EQ(fillOf(3), 0x789678u);                  // toggle off, colour 2
    EXPECT_EQ(fillOf(4), 0x8080C0u);                  // colour 1
    EXPECT_EQ(fillOf(5), 0x808080u);                  // blank-labelled, colour 10
    const auto border = CellRect(gScreen, 2);
    EXPECT_EQ(pixel(border[0] + 2, border[1] + 10), 0x000000u);  // the thick left border
    // The label in black text somewhere on cell 0's middle line.
    const auto r0 = CellRect(gScreen, 0);
    // Counts pixels that are exactly black, keeping a 5-pixel margin from the cell edges; more
    // than 20 passes.
    int dark = 0;
    for (int y = r0[1] + 5; y < r0[3] - 5; ++y)
        for (int x = r0[0] + 5; x < r0[2] - 5; ++x)
            dark += pixel(x, y) == 0;
    EXPECT_GT(dark, 20);
    // The picture goes to the path named by KOVENET_BUTTONSCREEN_SHOT.
    wintest::WriteText(shot, Png(width, height, pixels));
    DestroyWindow(hwnd);
}

}  // namespace
