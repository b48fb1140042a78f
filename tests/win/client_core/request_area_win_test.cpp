// Windows layer of the request engine under Wine: a real application process, its mapping and atom,
// the view's real size, the Toolhelp lookup and the clock.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/core/request_engine.h"
#include "client/core/win/core_win.h"
#include "tests/win/support/win_test_support.h"

namespace kovenet::client {
namespace {

std::string HelperPath()
{
    return wintest::ExeFolder() + "client_core_app.exe";
}

// One run of the helper application: started with a pipe on its stdout, ended by the test.
struct Helper {
    wintest::PipedProgram program;
    HANDLE done = nullptr;
    // Set from the number the helper prints on its first stdout line; zero means Start failed.
    uint32_t atom = 0;

    // The event is created before the helper starts, so the helper's CreateEventA with the same
    // name opens this manual-reset event rather than making its own.
    bool Start(const char* mode, const char* eventName)
    {
        done = CreateEventA(nullptr, TRUE, FALSE, eventName);
        if (!program.Start("\"" + HelperPath() + "\" " + mode + " " + eventName, nullptr))
            return false;
        // Never block on the pipe: a helper that dies or hangs must fail the test, not stall it.
        char buf[32] = {};
        // Bytes are read one at a time until a newline arrives or 31 bytes are held, so buf always
        // keeps a terminating zero.
        size_t have = 0;
        // The signed difference keeps the deadline check right across a GetTickCount wrap: the
        // LONG value stays positive until 20000 ms have passed.
        const DWORD deadline = GetTickCount() + 20000;
        while (have < sizeof buf - 1 && static_cast<LONG>(deadline - GetTickCount()) > 0) {
            DWORD avail = 0;
            if (!PeekNamedPipe(program.readPipe, nullptr, 0, nullptr, &avail, nullptr))
                break;
            // With nothing to read, a 10 ms wait on the process both paces the poll and notices a
            // helper that has exited.
            if (avail == 0) {
                if (WaitForSingleObject(program.pi.hProcess, 10) == WAIT_OBJECT_0)
                    break;
                continue;
            }
            DWORD got = 0;
            if (!ReadFile(program.readPipe, buf + have, 1, &got, nullptr) || got != 1)
                break;
            if (buf[have] == '\n')
                break;
            ++have;
        }
        // strtoul stops at the newline; an empty or non-numeric line gives 0, which Start reports
        // as failure.
        atom = static_cast<uint32_t>(std::strtoul(buf, nullptr, 10));
        return atom != 0;
    }

    // Lets the helper check its area; returns its exit code.
    DWORD Finish()
    {
        SetEvent(done);
        // 99 is what the caller sees when GetExitCodeProcess fails. A helper still running after
        // 20 s is ended with 98. Otherwise the helper's own codes apply: 0 right answer, 3 wrong,
        // 4 its wait timed out, 2 setup failure.
        DWORD code = 99;
        if (WaitForSingleObject(program.pi.hProcess, 20000) != WAIT_OBJECT_0)
            TerminateProcess(program.pi.hProcess, 98);
        GetExitCodeProcess(program.pi.hProcess, &code);
        return code;
    }

    ~Helper()
    {
        if (program.pi.hProcess) {
            // Only a helper still running (a zero wait times out) is signalled, then given 5 s
            // before it is ended with 97.
            if (WaitForSingleObject(program.pi.hProcess, 0) == WAIT_TIMEOUT) {
                SetEvent(done);
                if (WaitForSingleObject(program.pi.hProcess, 5000) != WAIT_OBJECT_0)
                    TerminateProcess(program.pi.hProcess, 97);
            }
        }
        program.Close();
        if (done)
            CloseHandle(done);
    }
};

class WinRequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        store = CreateOffsetStore();
        ASSERT_TRUE(store);
        engine = CreateRequestEngine(*store);
        ASSERT_TRUE(engine);
        store->log.config.level = 4;
        store->log.config.logApp = true;
        // Every log line the engine emits is collected into lines, which Logged searches for an
        // exact match.
        store->log.seam.ctx = this;
        store->log.seam.line = [](void* ctx, const char* text, unsigned) {
            static_cast<WinRequestTest*>(ctx)->lines.emplace_back(text);
        };
        // The request area, process lookup and clock are the real Windows versions; only the
        // connection state is stubbed.
        InstallWinRequestArea(engine->seams);
        engine->processLookup = WinProcessLookup();
        engine->seams.nowMs = [](void*, bool precise) { return NowMs(precise); };
        engine->seams.connectionState = [](void*) { return 0; };  // nothing to wait for
        const uint8_t status[19] = {};
        // Seeds the store. The helper checks that its read of 0x0238 comes back as 0x04030201, the
        // little-endian value of the bytes 1, 2, 3, 4.
        ProcessRead(*store, true, false, 0x330F, 19, status, 0);
        const uint8_t value[4] = {1, 2, 3, 4};
        ProcessRead(*store, true, false, 0x0238, 4, value, 0);
    }

    bool Logged(const std::string& text) const
    {
        for (const auto& l : lines)
            if (l == text)
                return true;
        return false;
    }

    std::unique_ptr<OffsetStore> store;
    std::unique_ptr<RequestEngine> engine;
    std::vector<std::string> lines;
};

TEST_F(WinRequestTest, AnswersAnApplicationThroughItsMappingAndAtom)
{
    Helper app;
    ASSERT_TRUE(app.Start("good", "KovenetTestDoneGood"));
    RequestSlot* slot = AllocSlot(engine->slots);
    ASSERT_NE(slot, nullptr);
    // The helper's write record (0x5000 <- 11 22) must land in the local store, and its process
    // must be recorded as a new application.
    EXPECT_EQ(ProcessRequest(*engine, slot, app.atom, 0, false), 1);
    EXPECT_EQ(store->Data[0x5000], 0x11);  // the write was applied locally
    EXPECT_EQ(engine->apps.entries[0].id, app.program.pi.dwProcessId);
    EXPECT_TRUE(Logged("New Client Application: \"client_core_app\" (Id=" + std::to_string(app.program.pi.dwProcessId) + ")"));
    EXPECT_EQ(engine->slots.highWater, 0);
    EXPECT_EQ(app.Finish(), 0u);
}

TEST_F(WinRequestTest, LyingSizesStayInsideTheMappedView)
{
    Helper app;
    ASSERT_TRUE(app.Start("liar", "KovenetTestDoneLiar"));
    RequestSlot* slot = AllocSlot(engine->slots);
    // The last record claims 0x00FFFFF0 bytes, far beyond the mapping. The engine must log the bad
    // size and still answer the read before it.
    EXPECT_EQ(ProcessRequest(*engine, slot, app.atom, 0, false), 1);
    EXPECT_TRUE(Logged("READSTATEDATA received with bad data size!"));
    EXPECT_EQ(app.Finish(), 0u);  // the good read before the liar was still answered
}

TEST_F(WinRequestTest, RefusesUnknownAtomsAndHighViewOffsets)
{
    RequestSlot* slot = AllocSlot(engine->slots);
    // 0xBEEF was never added as an atom. The orphan atom names no mapping, with offset 0 and again
    // with 0xFFFE; each request must return 0.
    EXPECT_EQ(ProcessRequest(*engine, slot, 0xBEEF, 0, false), 0);
    const ATOM orphan = GlobalAddAtomA("KovenetNoSuchMapping:1:1");
    slot = AllocSlot(engine->slots);
    EXPECT_EQ(ProcessRequest(*engine, slot, orphan, 0, false), 0);
    slot = AllocSlot(engine->slots);
    EXPECT_EQ(ProcessRequest(*engine, slot, orphan, 0xFFFE, false), 0);
    GlobalDeleteAtom(orphan);
    EXPECT_EQ(engine->slots.highWater, 0);
}

TEST(WinRequestArea, ViewSizeIsTheMappedPages)
{
    // 5000 bytes is not a whole number of pages, so the view's reported size is expected to be
    // rounded up, yet stay under 64 KiB.
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 5000, "KovenetViewSizeTest");
    ASSERT_NE(mapping, nullptr);
    void* opened = WinOpenMapping("KovenetViewSizeTest");
    ASSERT_NE(opened, nullptr);
    size_t size = 0;
    uint8_t* view = WinMapView(opened, &size);
    ASSERT_NE(view, nullptr);
    EXPECT_GE(size, 5000u);
    EXPECT_LT(size, 65536u);
    view[size - 1] = 1;  // every byte of the reported size is really there
    WinUnmapView(view);
    WinCloseMapping(opened);
    CloseHandle(mapping);
    // With this handle and the opened one both closed, the name no longer opens a mapping.
    EXPECT_EQ(WinOpenMapping("KovenetViewSizeTest"), nullptr);
}

TEST(WinProcessLookup, FindsThisProcessByFullOrLow16Id)
{
    char exe[MAX_PATH];
    const DWORD pid = GetCurrentProcessId();
    // The name comes back without its extension. Passing true matches on the low 16 bits of the
    // id.
    ASSERT_TRUE(WinFindProcess(pid, false, exe, sizeof exe));
    EXPECT_STREQ(exe, "client_core_win_tests");
    ASSERT_TRUE(WinFindProcess(pid & 0xFFFF, true, exe, sizeof exe));
    EXPECT_FALSE(WinFindProcess(0xFFFFFFF0u, false, exe, sizeof exe));
}

TEST(WinClock, PreciseAndTickClocksAdvance)
{
    // The tick count moves in steps of about 16 ms; the counter is exact.
    const uint32_t t0 = NowMs(false);
    const uint32_t p0 = NowMs(true);
    Sleep(100);
    // After a 100 ms sleep the margins allow for tick granularity (at least 60) and for the
    // counter (at least 90). The upper bound catches a counter that returns nonsense.
    EXPECT_GE(NowMs(false) - t0, 60u);
    EXPECT_GE(NowMs(true) - p0, 90u);
    EXPECT_LT(NowMs(true) - p0, 10000u);
}

}  // namespace
}  // namespace kovenet::client
