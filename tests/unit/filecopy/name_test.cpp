// Receiver name checks: every sent name either lands beneath the receive folder or is refused.
#include <gtest/gtest.h>

#include <string>

#include "wire/filecopy/filecopy_name.h"
#include "wire/filecopy/filecopy_types.h"

namespace kovenet::wire {
namespace {

// The receive folder used by every name case below. It contains spaces, and the accepted paths
// show the folder copied through unchanged.
const char kFolder[] = "C:\\Users\\pilot\\Documents\\Kovenet Received";

// Builds the receiving PC's own identity: two host names and one IPv4 address. Hosts in the sent
// names are matched against these.
FileCopyIdentity Self()
{
    FileCopyIdentity self;
    self.names = {"SIMPC", "simpc.example.lan"};
    self.addresses = {{{192, 168, 1, 20}}};
    return self;
}

TEST(FileCopyName, Accepted)
{
    const std::string folder = kFolder;
    struct {
        const char* sent;
        std::string path;
    } cases[] = {
        {"\\\\SIMPC\\logs\\Kovehub_SIMPC.Log", folder + "\\logs\\Kovehub_SIMPC.Log"},
        {"\\\\simpc\\f.txt", folder + "\\f.txt"},
        {"\\\\SIMPC.EXAMPLE.LAN\\f.txt", folder + "\\f.txt"},
        {"\\\\127.0.0.1\\share\\a b\\file.name.txt", folder + "\\share\\a b\\file.name.txt"},
        {"\\\\127.45.6.7\\f", folder + "\\f"},
        {"\\\\192.168.1.20\\f", folder + "\\f"},
        {"//127.0.0.1/d/f", folder + "\\d\\f"},
        {"\\\\SIMPC\\.hidden", folder + "\\.hidden"},
        {"\\\\SIMPC\\CONSOLE.txt", folder + "\\CONSOLE.txt"},
        {"\\\\SIMPC\\COM10", folder + "\\COM10"},
        {"\\\\SIMPC\\caf\xE9.txt", folder + "\\caf\xE9.txt"},
    };
    for (const auto& c : cases) {
        FileCopyNameResult r = FileCopyCheckName(c.sent, Self(), kFolder);
        // The failure message shows both the sent name and the refusal reason.
        EXPECT_TRUE(r.accepted) << c.sent << ": " << r.reason;
        EXPECT_EQ(r.path, c.path) << c.sent;
    }
}

// Every refusal must carry a non-empty reason and an empty path, so no caller can pick up a path
// from a refused name.
TEST(FileCopyName, Refused)
{
    const char* cases[] = {
        // not this PC
        "\\\\OTHERPC\\f.txt",
        "\\\\192.168.1.21\\f.txt",
        "\\\\SIMPCX\\f.txt",
        "\\\\127.1\\f.txt",
        "\\\\0x7f000001\\f.txt",
        "\\\\127.0.0.1.\\f.txt",
        "\\\\127.0.0.256\\f.txt",
        "\\\\\\f.txt",
        // not a network name at all
        "C:\\Windows\\evil.dll",
        "\\SIMPC\\f.txt",
        "f.txt",
        "",
        // device namespace and verbatim prefixes
        "\\\\?\\C:\\evil.dll",
        "\\\\.\\C:\\evil.dll",
        "\\\\.\\PhysicalDrive0",
        "//?/C:/evil.dll",
        // climbing out
        "\\\\SIMPC\\..\\evil.dll",
        "\\\\SIMPC\\a\\..\\..\\evil.dll",
        "\\\\SIMPC\\a/../../evil.dll",
        "\\\\SIMPC\\.\\f.txt",
        "\\\\SIMPC\\...\\f.txt",
        "\\\\SIMPC\\.. \\f.txt",
        // drive letters and alternate data streams
        "\\\\SIMPC\\C:\\evil.dll",
        "\\\\SIMPC\\C:evil.dll",
        "\\\\SIMPC\\f.txt:stream",
        "\\\\SIMPC\\f.txt::$DATA",
        // device names, with or without extension, any case
        "\\\\SIMPC\\CON",
        "\\\\SIMPC\\nul.txt",
        "\\\\SIMPC\\d\\com1",
        "\\\\SIMPC\\LPT9.log",
        "\\\\SIMPC\\AUX .txt",
        "\\\\SIMPC\\CONIN$",
        "\\\\SIMPC\\COM\xB9",
        // names Windows would silently change
        "\\\\SIMPC\\f.txt.",
        "\\\\SIMPC\\f.txt ",
        "\\\\SIMPC\\d\\\\f.txt",
        // wildcards and control characters
        "\\\\SIMPC\\*.dll",
        "\\\\SIMPC\\f?.txt",
        "\\\\SIMPC\\a<b",
        "\\\\SIMPC\\a|b",
        "\\\\SIMPC\\a\"b",
        "\\\\SIMPC\\a\tb",
        // nothing to create
        "\\\\SIMPC",
        "\\\\SIMPC\\",
        "\\\\SIMPC\\d\\",
    };
    for (const char* sent : cases) {
        FileCopyNameResult r = FileCopyCheckName(sent, Self(), kFolder);
        EXPECT_FALSE(r.accepted) << sent << " -> " << r.path;
        // An empty reason would leave the sender's user with no explanation of the refusal.
        EXPECT_FALSE(r.reason.empty()) << sent;
        EXPECT_TRUE(r.path.empty()) << sent;
    }
}

TEST(FileCopyName, LengthLimits)
{
    // The final path must leave room for the temporary suffix within MAX_PATH.
    std::string folder = kFolder;
    // The final 1 is the backslash joining folder and name. A name of exactly room characters
    // gives a path of folder.size() + 1 + room = kFileCopyMaxPath - kFileCopyTempSuffixLength,
    // which still leaves room for the temporary suffix.
    size_t room = kFileCopyMaxPath - kFileCopyTempSuffixLength - folder.size() - 1;
    std::string fits = "\\\\SIMPC\\" + std::string(room, 'f');
    EXPECT_TRUE(FileCopyCheckName(fits, Self(), kFolder).accepted);
    // One character more pushes the path past the limit, so the name is refused.
    EXPECT_FALSE(FileCopyCheckName(fits + "f", Self(), kFolder).accepted);
    // The whole sent name here is kFileCopyMaxName characters plus the eight of the "\\\\SIMPC\\"
    // prefix. It is expected to be refused even under the short folder "C:\\R".
    EXPECT_FALSE(FileCopyCheckName("\\\\SIMPC\\" + std::string(kFileCopyMaxName, 'f'), Self(), "C:\\R").accepted);
}

// Containment ignores case and a trailing backslash on the folder, and needs something after the
// folder at a separator boundary ("C:\\Rx" is not inside "C:\\R"). Any "." or ".." part makes the
// answer false rather than being resolved. An empty folder contains nothing.
TEST(FileCopyName, PathIsInside)
{
    struct {
        const char* path;
        const char* folder;
        bool inside;
    } cases[] = {
        {"C:\\R\\f", "C:\\R", true},
        {"c:\\r\\d\\f", "C:\\R\\", true},
        {"C:\\R", "C:\\R", false},
        {"C:\\R\\", "C:\\R", false},
        {"C:\\Rx\\f", "C:\\R", false},
        {"C:\\R\\..\\f", "C:\\R", false},
        {"C:\\R\\d\\..\\..\\f", "C:\\R", false},
        {"C:\\R\\.\\f", "C:\\R", false},
        {"D:\\R\\f", "C:\\R", false},
        {"C:\\f", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileCopyPathIsInside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

TEST(FileCopyName, ReceiveFolderAgainstProgramFolder)
{
    const char* program = "C:\\Program Files\\Kovenet";
    struct {
        const char* folder;
        bool ok;
        const char* normalised;
    } cases[] = {
        {"C:\\Users\\pilot\\Documents\\Kovenet Received", true, "C:\\Users\\pilot\\Documents\\Kovenet Received"},
        {"D:\\Incoming\\", true, "D:\\Incoming"},
        {"C:/Incoming", true, "C:\\Incoming"},
        {"C:\\Program Files\\Kovenet Received", true, "C:\\Program Files\\Kovenet Received"},
        {"C:\\Program Files\\Kovenet", false, ""},
        {"c:\\program files\\kovenet\\", false, ""},
        {"C:\\Program Files\\Kovenet\\Received", false, ""},
        {"C:\\Program Files", false, ""},
        {"C:\\", false, ""},
        {"Received", false, ""},
        {"\\\\PC2\\share", false, ""},
        {"C:\\a\\..\\Program Files\\Kovenet", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        std::string normalised, reason;
        // Only the output that matters for each outcome is checked: the normalised folder on
        // success, the reason on refusal.
        EXPECT_EQ(FileCopyCheckReceiveFolder(c.folder, program, &normalised, &reason), c.ok) << c.folder;
        if (c.ok) {
            EXPECT_EQ(normalised, c.normalised) << c.folder;
        } else {
            EXPECT_FALSE(reason.empty()) << c.folder;
        }
    }
}

}  // namespace
}  // namespace kovenet::wire
