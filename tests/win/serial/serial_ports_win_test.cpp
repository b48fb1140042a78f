// The passthrough's Win32 port layer in the test's own process, on the pseudo-terminal pair of
// pfc_pty_run.sh: the line settings really set, the open that fails once and then succeeds, and
// bytes both ways through the overlapped writes and the immediate reads.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "client/serial/win/serial_ports_win.h"
#include "tests/win/serial/pty_control.h"
#include "tests/win/support/win_test_support.h"

namespace kovenet::client::serial {
namespace {

using Bytes = std::vector<uint8_t>;

bool Sh(const std::string& verb)
{
    return pfctest::PtyRequest(verb);
}

// Gives SerialPorts its settings from `values`, keyed "section/key" such as "PFC/Port", and
// collects every log line it writes. Both callbacks carry `this` as their context, so a copied
// Harness would still feed and log into the original. InitSerialPorts runs only after both
// callbacks are set.
struct Harness {
    std::map<std::string, std::string> values;
    std::vector<std::string> lines;
    SerialPorts ports;

    Harness()
    {
        ports.io.ctx = this;
        ports.io.get = [](void* ctx, const char* section, const char* key, char* value, size_t size) {
            auto& h = *static_cast<Harness*>(ctx);
            auto it = h.values.find(std::string(section) + "/" + key);
            // A missing key answers false; the GPS port relies on this, with no "GPS/Port", to
            // stay closed.
            if (it == h.values.end())
                return false;
            // snprintf cuts the value to `size` bytes and always ends it with a terminator.
            std::snprintf(value, size, "%s", it->second.c_str());
            return true;
        };
        ports.logCtx = this;
        ports.logLine = [](void* ctx, const char* text) { static_cast<Harness*>(ctx)->lines.emplace_back(text); };
        InitSerialPorts(ports);
    }
    // Counts whole lines that match exactly, so a line with extra text is not counted.
    size_t Count(const std::string& text) const
    {
        size_t n = 0;
        for (const std::string& l : lines)
            n += l == text;
        return n;
    }
};

// Opens the device end of the pair. A MAXDWORD read interval with zero totals makes ReadFile
// return at once with whatever is buffered. The timeouts are set only when the open succeeded; a
// failure returns INVALID_HANDLE_VALUE.
HANDLE OpenDevice()
{
    HANDLE h = CreateFileA("\\\\.\\COM46", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = MAXDWORD;
        SetCommTimeouts(h, &t);
    }
    return h;
}

// Polls for up to 5000 ms and returns whatever arrived, even if it is short of n bytes, so a short
// read shows up as a mismatch in the comparison that follows.
Bytes ReadDevice(HANDLE h, size_t n)
{
    Bytes got;
    wintest::WaitUntil(
        [&] {
            uint8_t buffer[1024];
            DWORD read = 0;
            if (ReadFile(h, buffer, sizeof buffer, &read, nullptr) && read > 0)
                got.insert(got.end(), buffer, buffer + read);
            return got.size() >= n;
        },
        5000);
    return got;
}

class SerialPortsWin : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!pfctest::PtyAvailable())
            GTEST_SKIP() << "run through pfc_pty_run.sh, which makes the serial pair";
    }
    void TearDown() override
    {
        // Unplugs after each test; each test then plugs or unplugs the pair itself before it
        // starts.
        if (pfctest::PtyAvailable())
            Sh("unplug");
    }
};

TEST_F(SerialPortsWin, PfcPortWithoutSpeedIsSetTo19200EightNoneOneWithoutHandshake)
{
    ASSERT_TRUE(Sh("plug"));
    Harness h;
    h.values["PFC/Port"] = "COM45";
    // The last argument is the current time in milliseconds; the retry schedule in the next test
    // is measured from it.
    ASSERT_TRUE(OpenSerialPort(h.ports, kPortPfc, 0));
    EXPECT_EQ(h.Count("Opening PFC port COM45, speed=19200 -- OK!"), 1u);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(h.ports.ports[kPortPfc].handle, &dcb));
    EXPECT_EQ(dcb.BaudRate, 19200u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_FALSE(dcb.fOutxCtsFlow);
    EXPECT_FALSE(dcb.fOutxDsrFlow);
    EXPECT_FALSE(dcb.fOutX);
    EXPECT_FALSE(dcb.fInX);
    COMMTIMEOUTS t{};
    ASSERT_TRUE(GetCommTimeouts(h.ports.ports[kPortPfc].handle, &t));
    EXPECT_EQ(t.ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 5000u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 5000u);
    // A port without a Port key is left alone.
    EXPECT_FALSE(OpenSerialPort(h.ports, kPortGps, 0));
    EXPECT_TRUE(h.lines.size() >= 1u);
    CloseSerialPort(h.ports, kPortPfc);
    // The second close finds the port already closed and must leave it that way.
    CloseSerialPort(h.ports, kPortPfc);  // twice is harmless
    EXPECT_FALSE(SerialPortOpen(h.ports, kPortPfc));
}

TEST_F(SerialPortsWin, MissingPortFailsOnceRetriesEveryFiveSecondsAndOpensWhenItAppears)
{
    ASSERT_TRUE(Sh("unplug"));
    Harness h;
    h.values["PFC/Port"] = "COM45";
    const char failed[] = "Opening PFC port COM45, speed=19200 -- FAILED!";
    // Retries are five seconds apart: the failure at 1000 makes 6000 the next due time, so 3000 is
    // skipped. 6000 and 11000 are tried, 14000 is only 3000 after 11000, and 16000 is due.
    EXPECT_FALSE(OpenSerialPort(h.ports, kPortPfc, 1000));
    ReopenSerialPorts(h.ports, 3000);  // too early: not tried
    ReopenSerialPorts(h.ports, 6000);  // tried, silently
    ReopenSerialPorts(h.ports, 11000);
    EXPECT_EQ(h.Count(failed), 1u);
    // Only the first failure is logged; the retries add no lines at all.
    EXPECT_EQ(h.lines.size(), 1u);
    ASSERT_TRUE(Sh("plug"));
    ReopenSerialPorts(h.ports, 14000);  // not yet due
    EXPECT_FALSE(SerialPortOpen(h.ports, kPortPfc));
    ReopenSerialPorts(h.ports, 16000);
    EXPECT_TRUE(SerialPortOpen(h.ports, kPortPfc));
    EXPECT_EQ(h.Count("Opening PFC port COM45, speed=19200 -- OK!"), 1u);
}

TEST_F(SerialPortsWin, BytesBothWaysThroughTheRealPort)
{
    ASSERT_TRUE(Sh("plug"));
    Harness h;
    h.values["PFC/Port"] = "COM45";
    ASSERT_TRUE(OpenSerialPort(h.ports, kPortPfc, 0));
    HANDLE device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    Bytes down;
    for (int i = 0; i < 5; ++i) {
        Bytes part(700, static_cast<uint8_t>(0xA0 + i));
        part[0] = static_cast<uint8_t>(i);
        SetForwarding(h.ports.pass, kForwardRequested);
        ServerPfcData(h.ports.pass, kServerCodePfc, part.data(), part.size());
        down.insert(down.end(), part.begin(), part.end());
    }
    // Five 700-byte parts are 3500 bytes, more than one write takes. An empty WritePort call moves
    // the queue on, for up to 100 rounds of 20 ms each.
    for (int i = 0; i < 100 && PfcWritesQueued(h.ports.pass); ++i) {
        WritePort(h.ports.pass, nullptr, 0, kPortPfc);
        Sleep(20);
    }
    EXPECT_EQ(ReadDevice(device, down.size()), down);

    const Bytes up = {'P', 'F', 'C', 0x00, 0xFF, 0x10};
    DWORD wrote = 0;
    WriteFile(device, up.data(), static_cast<DWORD>(up.size()), &wrote, nullptr);
    ASSERT_TRUE(wintest::WaitUntil(
        [&] {
            // Each poll reads what the port holds into the ring; the wait ends once all six bytes
            // are there.
            PollPfcInput(h.ports.pass);
            return h.ports.pass.ring.Count() >= up.size();
        },
        5000));
    const Bytes block = SendPfcBlock(h.ports.pass, nullptr);
    // Six data bytes follow an 11-byte block header and a 16-byte record header: 11 + 16 + 6 = 33
    // bytes, with the data starting at offset 27.
    ASSERT_EQ(block.size(), 11u + 16 + up.size());
    EXPECT_EQ(Bytes(block.begin() + 27, block.end()), up);
    CloseHandle(device);
}

}  // namespace
}  // namespace kovenet::client::serial
