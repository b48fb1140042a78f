// Job command validation: the statuses a job ends with before it touches the network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/filecopy/filecopy_command.h"

namespace kovenet::wire {
namespace {

// Copies the string's bytes, embedded NULs included, into the buffer the parser takes.
std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

struct CommandCase {
    const char* what;
    std::string bytes;
    int32_t status;
};

TEST(FileCopyCommand, StatusTable)
{
    // The prefix is 7 characters, so longDest is exactly kFileCopyMaxDestination long and
    // tooLongDest is one longer.
    const std::string longDest = "\\\\host\\" + std::string(kFileCopyMaxDestination - 7, 'a');
    const std::string tooLongDest = longDest + "b";
    // A command is the local path, a NUL, the destination and a NUL. A destination without a
    // leading double backslash, even an empty one, gives kFileCopyNoDoubleBackslash. A missing
    // NUL, an empty local path or an overlong destination gives kFileCopyMalformed.
    const CommandCase cases[] = {
        {"good", std::string("C:\\a.txt\0\\\\host\\share\\a.txt\0", 29), kFileCopyDone},
        {"local drive destination", std::string("C:\\a.txt\0C:\\b.txt\0", 18), kFileCopyNoDoubleBackslash},
        {"one backslash", std::string("a\0\\host\\b\0", 10), kFileCopyNoDoubleBackslash},
        {"empty destination", std::string("a\0\0", 3), kFileCopyNoDoubleBackslash},
        {"no NUL at all", "C:\\a.txt", kFileCopyMalformed},
        {"destination without NUL", "a" + std::string(1, '\0') + "\\\\h\\x", kFileCopyMalformed},
        {"empty local path", std::string("\0\\\\h\\x\0", 7), kFileCopyMalformed},
        {"empty command", "", kFileCopyMalformed},
        {"longest destination", "a" + std::string(1, '\0') + longDest + std::string(1, '\0'), kFileCopyDone},
        {"destination too long", "a" + std::string(1, '\0') + tooLongDest + std::string(1, '\0'),
         kFileCopyMalformed},
        // Only the first 536 bytes count: a destination NUL beyond them is missing.
        {"NUL beyond 536 bytes", std::string(300, 'a') + std::string(1, '\0') + "\\\\h\\" + std::string(240, 'b') +
                                     std::string(1, '\0'),
         kFileCopyMalformed},
    };
    for (const CommandCase& c : cases) {
        FileCopyCommand command;
        std::vector<uint8_t> bytes = Bytes(c.bytes);
        EXPECT_EQ(FileCopyParseCommand(bytes.data(), bytes.size(), &command), c.status) << c.what;
    }
}

TEST(FileCopyCommand, ParsedParts)
{
    // The bytes after the destination's NUL are ignored by the parser.
    std::vector<uint8_t> bytes = Bytes(std::string("C:\\logs\\K.log\0\\\\PC2\\logs\\K.log\0trailing", 40));
    FileCopyCommand command;
    ASSERT_EQ(FileCopyParseCommand(bytes.data(), bytes.size(), &command), kFileCopyDone);
    EXPECT_EQ(command.localPath, "C:\\logs\\K.log");
    EXPECT_EQ(command.destination, "\\\\PC2\\logs\\K.log");
}

TEST(FileCopyCommand, SplitHost)
{
    struct {
        const char* destination;
        int32_t status;
        const char* host;
    } cases[] = {
        {"\\\\PC2\\share\\f", kFileCopyDone, "PC2"},
        {"\\\\127.0.0.1\\f", kFileCopyDone, "127.0.0.1"},
        {"\\\\\\f", kFileCopyDone, ""},
        {"\\\\PC2", kFileCopyNoBackslashAfterHost, ""},
        {"\\\\", kFileCopyNoBackslashAfterHost, ""},
    };
    for (const auto& c : cases) {
        std::string host;
        EXPECT_EQ(FileCopySplitHost(c.destination, &host), c.status) << c.destination;
        // The host is only compared when the split succeeds.
        if (c.status == kFileCopyDone) {
            EXPECT_EQ(host, c.host) << c.destination;
        }
    }
}

TEST(FileCopyCommand, BuildRoundTripsAndRefusesWhatJobsRefuse)
{
    std::vector<uint8_t> bytes;
    // A built command parses back into the same two paths.
    ASSERT_TRUE(FileCopyBuildCommand("C:\\k.log", "\\\\PC2\\logs\\k.log", &bytes));
    FileCopyCommand command;
    ASSERT_EQ(FileCopyParseCommand(bytes.data(), bytes.size(), &command), kFileCopyDone);
    EXPECT_EQ(command.localPath, "C:\\k.log");
    EXPECT_EQ(command.destination, "\\\\PC2\\logs\\k.log");

    EXPECT_FALSE(FileCopyBuildCommand("", "\\\\PC2\\x", &bytes));
    EXPECT_FALSE(FileCopyBuildCommand("a", "\\\\PC2\\" + std::string(kFileCopyMaxDestination, 'x'), &bytes));
    // 300 + 1 + 256 + 1 = 558 bytes exceed the 536-byte command, so the build is refused just as a
    // job would refuse it.
    EXPECT_FALSE(FileCopyBuildCommand(std::string(300, 'a'), "\\\\PC2\\" + std::string(250, 'x'), &bytes));
}

TEST(FileCopyCommand, LogDestination)
{
    EXPECT_EQ(FileCopyLogDestination("\\\\PC2\\logs", "Kovehub", "SIMPC"), "\\\\PC2\\logs\\Kovehub_SIMPC.Log");
    // A trailing backslash on the log folder is not doubled.
    EXPECT_EQ(FileCopyLogDestination("\\\\PC2\\logs\\", "Kovehub", "SIMPC"), "\\\\PC2\\logs\\Kovehub_SIMPC.Log");
}

}  // namespace
}  // namespace kovenet::wire
