// Copy offsets and Linkage requests: what reaches the service and what callers read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/filecopy/filecopy_adapters.h"
#include "wire/filecopy/filecopy_types.h"

namespace kovenet::wire {
namespace {

// Stands in for the copy service. It records the bytes of each job command and each queried job
// number, and answers every status query with answer.
struct FakeService {
    std::vector<std::vector<uint8_t>> commands;
    std::vector<uint32_t> queries;
    int32_t answer = 0;
};

FileCopyOps Ops(FakeService* fake)
{
    FileCopyOps ops;
    ops.context = fake;
    // Job numbers are the count of commands so far, so the first job is 1 and the second is 2.
    ops.startJob = [](void* c, const uint8_t* data, size_t size) -> uint32_t {
        auto* f = static_cast<FakeService*>(c);
        f->commands.emplace_back(data, data + size);
        return static_cast<uint32_t>(f->commands.size());
    };
    ops.status = [](void* c, uint32_t n) -> int32_t {
        auto* f = static_cast<FakeService*>(c);
        f->queries.push_back(n);
        return f->answer;
    };
    return ops;
}

TEST(FileCopyAdapters, OffsetWriteStartsJobFromAtMost536Bytes)
{
    FakeService fake;
    std::vector<uint8_t> record(600, 'x');
    // A 20-byte write at the start of the range starts job 1 from exactly those 20 bytes.
    EXPECT_EQ(FileCopyOffsetWrite(Ops(&fake), 0x1000000, record.data(), 20), 1u);
    // The last offset of the range, 0x10000FF, still starts a job, and the 600 bytes are cut to
    // kFileCopyMaxCommand.
    EXPECT_EQ(FileCopyOffsetWrite(Ops(&fake), 0x10000FF, record.data(), record.size()), 2u);
    ASSERT_EQ(fake.commands.size(), 2u);
    EXPECT_EQ(fake.commands[0].size(), 20u);
    EXPECT_EQ(fake.commands[1].size(), kFileCopyMaxCommand);
    // Outside the copy range nothing starts.
    EXPECT_EQ(FileCopyOffsetWrite(Ops(&fake), 0x1000100, record.data(), 20), 0u);
    // 0xFFFFFF lies just below the range and 0x1000100 just past it, so neither adds a command.
    EXPECT_EQ(FileCopyOffsetWrite(Ops(&fake), 0xFFFFFF, record.data(), 20), 0u);
    EXPECT_EQ(fake.commands.size(), 2u);
}

TEST(FileCopyAdapters, OffsetReadFillsStatusLittleEndianCutToSize)
{
    FakeService fake;
    // The offset minus 0x1000000 is the job whose status is read, so 0x1000005 reads job 5. The
    // status comes back as little-endian bytes, no more than 4 and no more than size.
    struct {
        uint32_t offset;
        size_t size;
        int32_t answer;
        uint32_t job;
        std::vector<uint8_t> expected;
    } cases[] = {
        {0x1000000, 4, 2, 0, {2, 0, 0, 0}},                        // latest job number
        {0x1000005, 4, kFileCopyRunning, 5, {0xFF, 0xFF, 0xFF, 0xFF}},
        {0x10000FF, 2, kFileCopyStopped, 255, {11, 0}},
        {0x1000003, 8, 0x01020304, 3, {4, 3, 2, 1}},               // never more than 4 bytes
    };
    for (const auto& c : cases) {
        fake.answer = c.answer;
        // Prefilled with 0xEE so bytes past the filled count can be checked as untouched.
        std::vector<uint8_t> data(8, 0xEE);
        size_t filled = FileCopyOffsetRead(Ops(&fake), c.offset, data.data(), c.size);
        ASSERT_EQ(filled, c.expected.size()) << std::hex << c.offset;
        EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + static_cast<long>(filled)), c.expected);
        EXPECT_EQ(data[filled], 0xEE) << "wrote past the record's data";
        EXPECT_EQ(fake.queries.back(), c.job);
    }
    uint8_t untouched[4] = {1, 2, 3, 4};
    // Offset 0x3000 is outside the range, so nothing is filled and untouched[0] keeps its value.
    EXPECT_EQ(FileCopyOffsetRead(Ops(&fake), 0x3000, untouched, 4), 0u);
    EXPECT_EQ(untouched[0], 1);
}

TEST(FileCopyAdapters, Linkage)
{
    FakeService fake;
    // The length 13 keeps the embedded NULs that separate the local path from the destination; a
    // plain C string would stop at the first one.
    std::string command("C:\\a\0\\\\PC2\\b\0", 13);
    std::vector<uint8_t> bytes(command.begin(), command.end());
    // A Start linkage hands the bytes to the service unchanged and returns the new job number, 1.
    EXPECT_EQ(FileCopyLinkage(Ops(&fake), kFileCopyLinkageStart, 0x1000000, bytes.data(),
                              static_cast<uint32_t>(bytes.size())),
              1);
    ASSERT_EQ(fake.commands.size(), 1u);
    EXPECT_EQ(fake.commands[0], bytes);

    fake.answer = kFileCopyHostNotFound;
    uint8_t status[4] = {};
    // A Status linkage at 0x1000001 queries job 1, writes the 4-byte status and returns 4.
    EXPECT_EQ(FileCopyLinkage(Ops(&fake), kFileCopyLinkageStatus, 0x1000001, status, 4), 4);
    EXPECT_EQ(status[0], kFileCopyHostNotFound);
    EXPECT_EQ(fake.queries.back(), 1u);

    // Not ours: other kinds, codes outside the range, or a length without data.
    EXPECT_EQ(FileCopyLinkage(Ops(&fake), 3, 0x1000000, status, 4), -1);
    EXPECT_EQ(FileCopyLinkage(Ops(&fake), kFileCopyLinkageStart, 0x2000, bytes.data(), 13), -1);
    EXPECT_EQ(FileCopyLinkage(Ops(&fake), kFileCopyLinkageStatus, 0x1000000, nullptr, 4), -1);
    // None of the refused requests started a job.
    EXPECT_EQ(fake.commands.size(), 1u);
}

TEST(FileCopyAdapters, LogCopyAtClose)
{
    FakeService fake;
    // The command is the log path and a NUL, then LogPath, a backslash, the module name, an
    // underscore, the computer name, .Log and a final NUL. That gives 27 plus 29 bytes, the 56
    // expected.
    EXPECT_EQ(FileCopyStartLogCopy(Ops(&fake), "C:\\Sim\\Modules\\Kovehub.log", "\\\\PC2\\logs", "Kovehub", "SIMPC"),
              1u);
    ASSERT_EQ(fake.commands.size(), 1u);
    std::string expected("C:\\Sim\\Modules\\Kovehub.log\0\\\\PC2\\logs\\Kovehub_SIMPC.Log\0", 56);
    EXPECT_EQ(fake.commands[0], std::vector<uint8_t>(expected.begin(), expected.end()));
    // A LogPath too long for a command starts nothing.
    std::string longPath = "\\\\PC2\\" + std::string(kFileCopyMaxDestination, 'x');
    EXPECT_EQ(FileCopyStartLogCopy(Ops(&fake), "C:\\k.log", longPath.c_str(), "Kovehub", "SIMPC"), kFileCopyRefusedJob);
    EXPECT_EQ(fake.commands.size(), 1u);
}

}  // namespace
}  // namespace kovenet::wire
