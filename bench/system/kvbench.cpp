// kvbench: the application side of the system measurements, run under Wine beside Kovelon and
// Kovehub (bench/system/run.sh drives it).
//
//   kvbench window [--seconds N]
//       a bare "FS98MAIN" window titled "Kovenet bench baseline" that answers the IPC protocol
//       with nothing but memcpy from and to its own offset array: the cost of the mechanism itself
//   kvbench echo-server PORT [--seconds N]
//       a plain TCP echo on 127.0.0.1:PORT, for the loopback round trip
//   kvbench rate [--runs N] [--ms M]
//       reads of 10 known offsets in one request, as fast as an application can make them, through
//       Kovelon's window and through the baseline window, runs interleaved
//   kvbench firstread --echo-port P --auto-update MS [--count N] [--base OFFSET]
//       reads of offsets never read before, each timed, beside loopback TCP echo round trips; the
//       i-th offset (OFFSET + 16 i) must hold A5 5A i 01 in the simulator
//   kvbench clients --port P --count N --ranges R --base OFFSET --stride S [--seconds T]
//       N clients of Kovehub in one process, each identified and reading R ranges of 16 bytes
//       (client c's range r at OFFSET + S r + c), taking every block sent; prints the bytes received
//   kvbench propagate --echo-port P --frame-ms F --offset OFFSET [--count N]
//       polls OFFSET, where the simulator host writes its precise time (simhost --stamp), and
//       measures how long each new value took to reach the client's store
//
// The measuring commands print their detail, then one TABLE line per result (tab-separated:
// scenario, figure, baseline, ratio, goal, verdict) for the driver's table.
// Everything connects to 127.0.0.1 only.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/spread.h"
#include "tools/ipcclient/ipc_session.h"
#include "wire/records.h"
#include "wire/text_format.h"

namespace {

using namespace kovenet::ipc;
using kovenet::wire::Format;
using kovenet::bench::Spread;
using kovenet::bench::Summarise;

constexpr char kBaselineTitle[] = "Kovenet bench baseline";
constexpr size_t kOffsetSpace = 0x10000;

// ------------------------------------------------------------------ figures

double Now()  // seconds, monotonic
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(frequency.QuadPart);
}

uint64_t WallTicks()  // 100 ns units, the clock the simulator host stamps with
{
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    return uint64_t{ft.dwHighDateTime} << 32 | ft.dwLowDateTime;
}

// Percentile of a sample (p in 0..1), for the detail lines.
double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

void TableRow(const std::string& scenario, const std::string& figure, const std::string& baseline, const std::string& ratio,
              const std::string& goal, const std::string& verdict)
{
    std::printf("TABLE\t%s\t%s\t%s\t%s\t%s\t%s\n", scenario.c_str(), figure.c_str(), baseline.c_str(), ratio.c_str(),
                goal.c_str(), verdict.c_str());
    std::fflush(stdout);
}

// ------------------------------------------------------------------ the baseline window

struct BaselineWindow {
    UINT message = 0;
    std::vector<uint8_t> offsets = std::vector<uint8_t>(kOffsetSpace);
};

BaselineWindow& Baseline()
{
    static BaselineWindow b;
    return b;
}

uint32_t Get32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

// The whole protocol as a simulator serves it: open the named area, copy each record's bytes, close.
LRESULT AnswerRequest(WPARAM atom, LPARAM viewOffset)
{
    char name[128] = {};
    if (!GlobalGetAtomNameA(static_cast<ATOM>(atom), name, sizeof name)) return 0;
    HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, name);
    if (!mapping) return 0;
    auto* view = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    LRESULT result = 0;
    if (view && static_cast<size_t>(viewOffset) < kAreaSize) {
        std::vector<uint8_t>& space = Baseline().offsets;
        size_t pos = static_cast<size_t>(viewOffset);
        result = 1;
        while (pos + 12 <= kAreaSize) {
            const uint32_t kind = Get32(view + pos);
            const uint32_t offset = Get32(view + pos + 4);
            const uint32_t size = Get32(view + pos + 8);
            const size_t header = kind == kRead ? 16 : kind == kRead64 ? 20 : 12;
            if ((kind != kRead && kind != kRead64 && kind != kWrite) || pos + header + size > kAreaSize ||
                uint64_t{offset} + size > kOffsetSpace)
                break;
            if (kind == kWrite)
                std::memcpy(&space[offset], view + pos + header, size);
            else
                std::memcpy(view + pos + header, &space[offset], size);
            pos += header + size;
        }
    }
    if (view) UnmapViewOfFile(view);
    CloseHandle(mapping);
    return result;
}

LRESULT CALLBACK BaselineProc(HWND w, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == Baseline().message && m != 0) return AnswerRequest(wp, lp);
    if (m == WM_CLOSE) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(w, m, wp, lp);
}

int RunWindow(int seconds)
{
    Baseline().message = RegisterWindowMessageA("FsasmLib:IPC");
    for (size_t i = 0; i < kOffsetSpace; ++i) Baseline().offsets[i] = static_cast<uint8_t>(i * 7);
    WNDCLASSA wc{};
    wc.lpfnWndProc = BaselineProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "FS98MAIN";
    RegisterClassA(&wc);
    HWND w = CreateWindowA("FS98MAIN", kBaselineTitle, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr, wc.hInstance,
                           nullptr);
    if (!w) {
        std::fprintf(stderr, "kvbench: cannot create the baseline window (error %lu)\n", GetLastError());
        return 3;
    }
    if (seconds > 0) SetTimer(w, 1, static_cast<UINT>(seconds) * 1000, nullptr);
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_TIMER) break;
        DispatchMessageA(&msg);
    }
    return 0;
}

// ------------------------------------------------------------------ loopback echo

SOCKET LoopbackSocket()
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return s;
}

sockaddr_in Loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int RunEchoServer(int port, int seconds)
{
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in a = Loopback(port);
    if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener, 4) != 0) {
        std::fprintf(stderr, "kvbench: cannot listen on 127.0.0.1:%d (error %d)\n", port, WSAGetLastError());
        return 3;
    }
    const double end = seconds > 0 ? Now() + seconds : 1e300;
    while (Now() < end) {
        fd_set r;
        FD_ZERO(&r);
        FD_SET(listener, &r);
        timeval tv{1, 0};
        if (select(0, &r, nullptr, nullptr, &tv) <= 0) continue;
        SOCKET c = accept(listener, nullptr, nullptr);
        if (c == INVALID_SOCKET) continue;
        BOOL on = TRUE;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        char buffer[256];
        for (;;) {
            const int got = recv(c, buffer, sizeof buffer, 0);
            if (got <= 0 || send(c, buffer, got, 0) != got) break;
        }
        closesocket(c);
    }
    closesocket(listener);
    return 0;
}

struct EchoClient {
    SOCKET s = INVALID_SOCKET;
    ~EchoClient()
    {
        if (s != INVALID_SOCKET) closesocket(s);
    }
    bool Connect(int port)
    {
        s = LoopbackSocket();
        const sockaddr_in a = Loopback(port);
        if (s == INVALID_SOCKET || connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            std::fprintf(stderr, "kvbench: no echo server on 127.0.0.1:%d (error %d)\n", port, WSAGetLastError());
            return false;
        }
        return true;
    }
    // One round trip of a small message, in seconds; negative when the echo failed.
    double RoundTrip()
    {
        char out[16] = "kovenet-bench", in[16];
        const double start = Now();
        if (send(s, out, sizeof out, 0) != sizeof out) return -1;
        int got = 0;
        while (got < static_cast<int>(sizeof in)) {
            const int n = recv(s, in + got, static_cast<int>(sizeof in) - got, 0);
            if (n <= 0) return -1;
            got += n;
        }
        return Now() - start;
    }
};

// ------------------------------------------------------------------ applications

struct Windows {
    HWND kovelon = nullptr;
    HWND baseline = nullptr;
};

BOOL CALLBACK CollectWindow(HWND w, LPARAM lp)
{
    char cls[32] = {}, title[128] = {};
    GetClassNameA(w, cls, sizeof cls);
    if (std::strcmp(cls, "FS98MAIN") != 0) return TRUE;
    GetWindowTextA(w, title, sizeof title);
    auto* found = reinterpret_cast<Windows*>(lp);
    if (std::strcmp(title, kBaselineTitle) == 0) found->baseline = w;
    else found->kovelon = w;
    return TRUE;
}

Windows FindWindows()
{
    Windows found;
    EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&found));
    return found;
}

// Ten offsets an application reads each time round: clock, position, altitude, heading, speed
// and a few more of the simulator's global area.
constexpr uint32_t kTenReads[10][2] = {{0x0238, 3}, {0x0560, 8}, {0x0568, 8}, {0x0570, 8}, {0x0580, 4},
                                       {0x02BC, 4}, {0x0264, 2}, {0x0274, 2}, {0x0366, 2}, {0x3D00, 2}};

struct TenReads {
    std::vector<uint8_t> request;  // the records as the application writes them each time
};

TenReads BuildTenReads()
{
    TenReads t;
    t.request.assign(1024, 0);
    size_t pos = 0;
    for (const auto& r : kTenReads) {
        Put32(&t.request[pos], kRead);
        Put32(&t.request[pos + 4], r[0]);
        Put32(&t.request[pos + 8], r[1]);
        pos += 16 + r[1];
    }
    t.request.resize(pos + 4);
    return t;
}

// Requests made in `seconds` through the session's window, and each one's duration.
bool Hammer(Session& s, const TenReads& t, double seconds, size_t* count, std::vector<double>* durations)
{
    const double end = Now() + seconds;
    size_t n = 0;
    double now = Now();
    while (now < end) {
        std::memcpy(s.view, t.request.data(), t.request.size());
        if (s.Send() != SendResult::Ok) return false;
        const double after = Now();
        if (durations) durations->push_back(after - now);
        now = after;
        ++n;
    }
    *count = n;
    return true;
}

int RunRate(int runs, int ms)
{
    const Windows w = FindWindows();
    if (!w.kovelon || !w.baseline) {
        std::fprintf(stderr, "kvbench: need Kovelon's window and the baseline window (found %s, %s)\n",
                     w.kovelon ? "Kovelon" : "no Kovelon", w.baseline ? "baseline" : "no baseline");
        return 2;
    }
    Session kovelon, baseline;
    kovelon.tool = baseline.tool = "kvbench";
    if (!kovelon.Attach(w.kovelon, 5000, 1) || !baseline.Attach(w.baseline, 5000, 2)) return 5;
    const TenReads t = BuildTenReads();
    size_t n = 0;
    // The first round makes the offsets known to Kovelon; afterwards every read is met locally.
    if (!Hammer(kovelon, t, 1.0, &n, nullptr) || !Hammer(baseline, t, 0.2, &n, nullptr)) return 4;
    std::vector<double> kRates, bRates, kEach, bEach, eachRatios;
    for (int r = 0; r < runs; ++r) {
        size_t kn = 0, bn = 0;
        std::vector<double> kd, bd;
        // The order alternates, so that a load that grows or falls during the run weighs on both sides alike.
        const bool kovelonFirst = r % 2 == 0;
        if (kovelonFirst && !Hammer(kovelon, t, ms / 1000.0, &kn, &kd)) return 4;
        if (!Hammer(baseline, t, ms / 1000.0, &bn, &bd)) return 4;
        if (!kovelonFirst && !Hammer(kovelon, t, ms / 1000.0, &kn, &kd)) return 4;
        kRates.push_back(kn / (ms / 1000.0));
        bRates.push_back(bn / (ms / 1000.0));
        // Each request's own time, paced ones included: the median is a request served straight.
        kEach.push_back(Summarise(kd).median * 1e6);
        bEach.push_back(Summarise(bd).median * 1e6);
        eachRatios.push_back(bEach.back() / kEach.back());
        std::printf("run %d (%s first): Kovelon %.0f req/s (median %.1f us, p90 %.1f us), baseline %.0f req/s "
                    "(median %.1f us): %.2fx\n",
                    r + 1, kovelonFirst ? "Kovelon" : "baseline", kRates.back(), kEach.back(), Percentile(kd, 0.9) * 1e6,
                    bRates.back(), bEach.back(), eachRatios.back());
    }
    const Spread k = Summarise(kRates), b = Summarise(bRates), ke = Summarise(kEach), be = Summarise(bEach);
    const Spread er = Summarise(eachRatios);
    const double ratio = k.median / b.median;
    TableRow("1 locally met request, 10 offsets (req/s)", Format("%.0f [%.0f..%.0f]", k.median, k.low, k.high),
             Format("%.0f [%.0f..%.0f]", b.median, b.low, b.high), Format("%.2fx", ratio), ">= 0.8x",
             ratio >= 0.8 ? "met" : "missed");
    // The ratio of each run (its two sides share the run's load); the spread shows how far one run can stray.
    const int atLeast = static_cast<int>(std::count_if(eachRatios.begin(), eachRatios.end(), [](double x) { return x >= 1.0; }));
    std::printf("time of one unpaced request, baseline / Kovelon per run: median %.2fx [%.2f..%.2f], %d of %d runs at 1.0x or more\n",
                er.median, er.low, er.high, atLeast, runs);
    TableRow("1 the same, time of one unpaced request (us)", Format("%.1f [%.1f..%.1f]", ke.median, ke.low, ke.high),
             Format("%.1f [%.1f..%.1f]", be.median, be.low, be.high),
             Format("%.2fx [%.2f..%.2f]", er.median, er.low, er.high), ">= 1.0x (as a rate)",
             er.median >= 1.0 ? "met" : "missed");
    return 0;
}

std::mt19937& Rng()
{
    static std::mt19937 rng(20261215);
    return rng;
}

// Kovelon's window and the echo server on the server PC: what the latency measurements use.
struct Probe {
    Session kovelon;
    EchoClient echo;

    int Open(int echoPort)
    {
        const Windows w = FindWindows();
        if (!w.kovelon) {
            std::fprintf(stderr, "kvbench: no Kovelon window\n");
            return 2;
        }
        kovelon.tool = "kvbench";
        return kovelon.Attach(w.kovelon, 5000) && echo.Connect(echoPort) ? 0 : 5;
    }
};

// What run.sh puts into the simulator at the i-th first-read offset.
void FirstReadValue(int i, uint8_t out[4])
{
    out[0] = 0xA5;
    out[1] = 0x5A;
    out[2] = static_cast<uint8_t>(i);
    out[3] = 0x01;
}

int RunFirstRead(int echoPort, int autoUpdateMs, int count, uint32_t base)
{
    Probe probe;
    if (const int rc = probe.Open(echoPort)) return rc;
    Session& kovelon = probe.kovelon;
    EchoClient& echo = probe.echo;
    std::vector<double> reads, trips;
    int unanswered = 0;
    for (int i = 0; i < count; ++i) {
        // Not in step with the server's frames: a read arrives at any moment, as an application's does.
        Sleep(20 + Rng()() % 50);
        const double trip = echo.RoundTrip();
        if (trip < 0) return 4;
        trips.push_back(trip * 1000);
        const uint32_t offset = base + static_cast<uint32_t>(i) * 16;
        const size_t at = kovelon.PrepareRead(kRead, offset, 4);
        const double start = Now();
        if (kovelon.Send() != SendResult::Ok) return 4;
        reads.push_back((Now() - start) * 1000);
        // Kovelon answers from its store when the server's data does not come in time: anything but
        // the simulator's value shows a read the server did not answer.
        uint8_t want[4];
        FirstReadValue(i, want);
        if (std::memcmp(kovelon.view + at, want, 4) != 0) ++unanswered;
    }
    const Spread r = Summarise(reads), t = Summarise(trips);
    const double baseline = t.median + autoUpdateMs / 2.0;
    std::printf("first reads: %d, median %.2f ms, p10 %.2f, p90 %.2f, min %.2f, max %.2f ms; unanswered %d\n", count,
                r.median, Percentile(reads, 0.1), Percentile(reads, 0.9), r.low, r.high, unanswered);
    std::printf("echo round trips: median %.3f ms [%.3f..%.3f]\n", t.median, t.low, t.high);
    TableRow("2 first read of an unseen offset (ms)", Format("%.2f [%.2f..%.2f]", r.median, r.low, r.high),
             Format("%.2f (RTT %.3f + %.1f)", baseline, t.median, autoUpdateMs / 2.0), Format("%+.2f ms", r.median - baseline),
             "<= baseline + 5 ms", r.median <= baseline + 5 && unanswered == 0 ? "met" : "missed");
    return 0;
}

int RunPropagate(int echoPort, double frameMs, uint32_t offset, int count)
{
    Probe probe;
    if (const int rc = probe.Open(echoPort)) return rc;
    Session& kovelon = probe.kovelon;
    EchoClient& echo = probe.echo;
    std::vector<double> delays, trips;
    uint64_t last = 0;
    bool first = true;
    const double give_up = Now() + 30.0 + count * 2.0;
    while (static_cast<int>(delays.size()) < count && Now() < give_up) {
        const size_t at = kovelon.PrepareRead(kRead, offset, 8);
        if (kovelon.Send() != SendResult::Ok) return 4;
        uint64_t stamp = 0;
        std::memcpy(&stamp, kovelon.view + at, 8);
        const uint64_t now = WallTicks();
        if (stamp != last && stamp != 0 && stamp != 0xEEEEEEEEEEEEEEEEull) {
            // The value seen at the start may be old: only changes seen while watching count.
            if (!first) {
                delays.push_back(static_cast<double>(static_cast<int64_t>(now - stamp)) / 1e4);
                const double trip = echo.RoundTrip();
                if (trip < 0) return 4;
                trips.push_back(trip * 1000);
            }
            first = false;
            last = stamp;
        }
        // An instrument polling about a thousand times a second: fine enough to see a frame's
        // worth of delay, without taking a core from the programs measured.
        Sleep(1);
    }
    if (delays.empty()) {
        std::fprintf(stderr, "kvbench: no change of %04X reached the client\n", offset);
        return 4;
    }
    const Spread d = Summarise(delays), t = Summarise(trips);
    const double baseline = frameMs + t.median / 2;
    std::printf("changes seen: %zu, delay median %.2f ms, p10 %.2f, p90 %.2f, min %.2f, max %.2f ms\n", delays.size(),
                d.median, Percentile(delays, 0.1), Percentile(delays, 0.9), d.low, d.high);
    std::printf("echo round trips: median %.3f ms [%.3f..%.3f]\n", t.median, t.low, t.high);
    TableRow("3 change propagation, simulator to client store (ms)", Format("%.2f [%.2f..%.2f]", d.median, d.low, d.high),
             Format("%.2f (frame %.1f + one-way %.3f)", baseline, frameMs, t.median / 2),
             Format("%+.2f ms", d.median - baseline), "<= baseline + 1 frame",
             d.median <= baseline + frameMs ? "met" : "missed");
    return 0;
}

// Many clients of the server at once, each an ordinary TCP connection with its identification
// and reads, as Kovelon would make them; what they receive is counted and dropped.
int RunClients(int port, int count, uint32_t ranges, uint32_t base, uint32_t stride, int seconds)
{
    if (count < 1 || count > 200 || ranges < 1 || ranges > 1000 || stride < 16 ||
        base + uint64_t{stride} * (ranges - 1) + static_cast<uint32_t>(count) + 16 > kOffsetSpace) {
        std::fprintf(stderr, "kvbench: the clients' ranges do not fit below FFFF\n");
        return 1;
    }
    std::vector<SOCKET> sockets;
    std::vector<uint8_t> block(0x7E00);
    for (int c = 0; c < count; ++c) {
        SOCKET s = LoopbackSocket();
        const sockaddr_in a = Loopback(port);
        if (s == INVALID_SOCKET || connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            std::fprintf(stderr, "kvbench: client %d cannot connect to 127.0.0.1:%d (error %d)\n", c, port, WSAGetLastError());
            return 4;
        }
        std::vector<kovenet::wire::BaseRead> reads(ranges);
        for (uint32_t r = 0; r < ranges; ++r) reads[r] = {base + stride * r + static_cast<uint32_t>(c), 16};
        char name[16];
        std::snprintf(name, sizeof name, "BENCH%03d", c);
        const uint8_t capability = kovenet::wire::kCapabilityEncoding | kovenet::wire::kCapabilityCompact;
        const size_t len = kovenet::wire::BuildIdentificationBlock(block.data(), block.size(), name, capability, 0x6995,
                                                                  reads.data(), reads.size());
        if (len == 0 || send(s, reinterpret_cast<const char*>(block.data()), static_cast<int>(len), 0) != static_cast<int>(len)) {
            std::fprintf(stderr, "kvbench: client %d could not identify itself\n", c);
            return 4;
        }
        u_long nonBlocking = 1;
        ioctlsocket(s, FIONBIO, &nonBlocking);
        sockets.push_back(s);
    }
    // The server drops a client that has said nothing for 20 s: each says something every 5 s
    // (a read of its own first range again, which adds nothing to what it reads).
    const auto keepAlive = [&](SOCKET s, int c) {
        kovenet::wire::BlockWriter keep(block.data(), block.size());
        keep.AppendCompactRead(kovenet::wire::kTypeCompactReadHeaders, base + static_cast<uint32_t>(c), 16);
        const size_t keepLength = keep.Finish(0, 0);
        send(s, reinterpret_cast<const char*>(block.data()), static_cast<int>(keepLength), 0);
    };
    uint64_t received = 0;
    const double start = Now();
    double nextKeep = start + 5;
    std::vector<char> sink(65536);
    while (seconds <= 0 || Now() - start < seconds) {
        fd_set r;
        FD_ZERO(&r);
        for (SOCKET s : sockets) FD_SET(s, &r);
        timeval tv{0, 100000};
        if (select(0, &r, nullptr, nullptr, &tv) > 0) {
            for (SOCKET s : sockets) {
                if (!FD_ISSET(s, &r)) continue;
                const int n = recv(s, sink.data(), static_cast<int>(sink.size()), 0);
                if (n == 0 || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK)) {
                    std::fprintf(stderr, "kvbench: the server closed a client's connection\n");
                    return 4;
                }
                if (n > 0) received += static_cast<uint64_t>(n);
            }
        }
        if (Now() >= nextKeep) {
            nextKeep += 5;
            for (size_t c = 0; c < sockets.size(); ++c) keepAlive(sockets[c], static_cast<int>(c));
        }
    }
    const double elapsed = Now() - start;
    std::printf("clients: %d, received %.0f bytes/s per client\n", count,
                static_cast<double>(received) / elapsed / count);
    for (SOCKET s : sockets) closesocket(s);
    return 0;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: kvbench window [--seconds N]\n"
                 "       kvbench echo-server PORT [--seconds N]\n"
                 "       kvbench rate [--runs N] [--ms M]\n"
                 "       kvbench firstread --echo-port P --auto-update MS [--count N] [--base OFFSET]\n"
                 "       kvbench clients --port P --count N --ranges R --base OFFSET --stride S [--seconds T]\n"
                 "       kvbench propagate --echo-port P --frame-ms F --offset OFFSET [--count N]\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    int seconds = 0, runs = 7, ms = 1000, echoPort = 0, autoUpdate = 13, count = 40, port = 0, ranges = 200, stride = 150;
    double frameMs = 0;
    uint32_t base = 0x6000, offset = 0;
    int i = 2;
    if (command == "echo-server") {
        if (argc < 3) return Usage();
        port = std::atoi(argv[2]);
        i = 3;
    }
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return Usage();
        const char* v = argv[++i];
        if (a == "--seconds") seconds = std::atoi(v);
        else if (a == "--runs") runs = std::max(1, std::atoi(v));
        else if (a == "--ms") ms = std::max(50, std::atoi(v));
        else if (a == "--echo-port") echoPort = std::atoi(v);
        else if (a == "--auto-update") autoUpdate = std::atoi(v);
        else if (a == "--count") count = std::max(1, std::atoi(v));
        else if (a == "--port") port = std::atoi(v);
        else if (a == "--ranges") ranges = std::atoi(v);
        else if (a == "--stride") stride = std::atoi(v);
        else if (a == "--frame-ms") frameMs = std::atof(v);
        else if (a == "--base") base = static_cast<uint32_t>(std::strtoul(v, nullptr, 16));
        else if (a == "--offset") offset = static_cast<uint32_t>(std::strtoul(v, nullptr, 16));
        else return Usage();
    }
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        std::fprintf(stderr, "kvbench: no Winsock\n");
        return 5;
    }
    if (command == "window") return RunWindow(seconds);
    if (command == "echo-server") return port > 0 && port < 65536 ? RunEchoServer(port, seconds) : Usage();
    if (command == "rate") return RunRate(runs, ms);
    if (command == "firstread")
        return echoPort > 0 && base + uint64_t{static_cast<uint32_t>(count)} * 16 <= kOffsetSpace
                   ? RunFirstRead(echoPort, autoUpdate, count, base)
                   : Usage();
    if (command == "clients")
        return port > 0 && port < 65536 && ranges > 0 && stride > 0
                   ? RunClients(port, count, static_cast<uint32_t>(ranges), base, static_cast<uint32_t>(stride), seconds)
                   : Usage();
    if (command == "propagate")
        return echoPort > 0 && frameMs > 0 && offset != 0 ? RunPropagate(echoPort, frameMs, offset, count) : Usage();
    return Usage();
}
