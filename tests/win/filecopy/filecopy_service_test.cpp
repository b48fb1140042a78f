// The file copy service under Wine on loopback: copies, cut transfers, refused names, job status, stop.
#include <winsock2.h>
#include <windows.h>
#include <winioctl.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "wire/filecopy/filecopy_command.h"
#include "wire/filecopy/filecopy_service.h"
#include "wire/filecopy/filecopy_stream.h"

namespace kovenet::wire {
namespace {

using Clock = std::chrono::steady_clock;

// Collects the service's log lines. Write is the plain function given as FileCopyConfig.log, with
// the sink as logContext. The service calls it from its own threads, so every access holds the
// mutex.
struct LogSink {
    std::mutex lock;
    std::vector<std::string> lines;

    static void Write(void* context, const char* line)
    {
        auto* sink = static_cast<LogSink*>(context);
        std::lock_guard<std::mutex> guard(sink->lock);
        sink->lines.emplace_back(line);
    }
    // Substring match over every line so far. Tests poll it through WaitFor, because lines arrive
    // from service threads after the triggering call returns.
    bool Has(const std::string& part)
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const std::string& l : lines)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
    // Tests take Count before an action and wait for it to grow. Has would already be true from an
    // earlier round with the same text.
    size_t Count(const std::string& part)
    {
        std::lock_guard<std::mutex> guard(lock);
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        }));
    }
    std::string All()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::string s;
        for (const std::string& l : lines)
            s += l + "\n";
        return s;
    }
};

// Checks every 10 ms until the deadline (10 s by default). The last call after the deadline still
// counts a condition that became true during the final sleep.
template <typename F>
bool WaitFor(F condition, int milliseconds = 10000)
{
    auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (Clock::now() < end) {
        if (condition())
            return true;
        Sleep(10);
    }
    return condition();
}

bool Exists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The ASSERTs return from this helper only; the calling test goes on. An empty vector skips
// WriteFile, and the empty file then matches its size of 0.
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE) << path;
    DWORD wrote = 0;
    if (!bytes.empty())
        WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
    CloseHandle(f);
    ASSERT_EQ(wrote, bytes.size());
}

// A file that cannot be opened gives an empty vector, so it compares unequal to any non-empty
// expected content. Reads go in 64 KB chunks until ReadFile reports 0 bytes at end of file.
std::vector<uint8_t> ReadFileBytes(const std::string& path)
{
    std::vector<uint8_t> bytes;
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return bytes;
    uint8_t chunk[65536];
    DWORD got = 0;
    while (ReadFile(f, chunk, sizeof chunk, &got, nullptr) && got > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    CloseHandle(f);
    return bytes;
}

// Linear congruential sequence: each byte is bits 16 to 23 of the next state. The same size and
// seed always rebuild the same bytes, and tests compare received files with them.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return bytes;
}

// Every file and folder beneath root, as relative paths.
void Snapshot(const std::string& root, const std::string& relative, std::set<std::string>* out)
{
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((root + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE)
        return;
    do {
        std::string name = found.cFileName;
        if (name == "." || name == "..")
            continue;
        out->insert(relative + name);
        // Sub-entries are named with a backslash-joined prefix, such as "share\\copy.bin", which
        // is the form of the tests' expected sets.
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            Snapshot(root + "\\" + name, relative + name + "\\", out);
    } while (FindNextFileA(h, &found));
    FindClose(h);
}

std::set<std::string> Snapshot(const std::string& root)
{
    std::set<std::string> out;
    Snapshot(root, "", &out);
    return out;
}

// Deletes depth-first, then removes the folder itself. Failures are ignored, so anything still
// open stays behind.
void RemoveTree(const std::string& root)
{
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((root + "\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::string name = found.cFileName;
            if (name == "." || name == "..")
                continue;
            std::string path = root + "\\" + name;
            // A directory link also carries the directory attribute and would be walked into here.
            // The link test therefore removes its link before TearDown calls this.
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(path);
            else
                DeleteFileA(path.c_str());
        } while (FindNextFileA(h, &found));
        FindClose(h);
    }
    RemoveDirectoryA(root.c_str());
}

// Fixture member that keeps Winsock started for as long as the fixture lives.
class Winsock {
public:
    Winsock() { WSAStartup(MAKEWORD(2, 2), &data_); }
    ~Winsock() { WSACleanup(); }

private:
    WSADATA data_;
};

// A loopback port nothing listens on right now.
uint16_t FreePort()
{
    // Port 0 makes the system pick a free port. The socket is closed before returning, so another
    // process can take the port before it is bound again; StartOrFail retries for that.
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int length = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    closesocket(s);
    return ntohs(a.sin_port);
}

// Returns INVALID_SOCKET when the connect is refused. Tests use that to show nothing listens on a
// port.
SOCKET ConnectLoopback(uint16_t port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Loops because send may accept only part of the buffer. An error or a zero return gives false.
bool SendBytes(SOCKET s, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        int n = send(s, reinterpret_cast<const char*>(bytes.data() + done), static_cast<int>(bytes.size() - done), 0);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// True when the peer closed the connection within the time given.
bool PeerCloses(SOCKET s, int milliseconds)
{
    // Polls in 50 ms select steps. Data the peer sends is read a byte at a time and dropped; only
    // recv returning 0 (orderly close) or an error counts as closed.
    auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (Clock::now() < end) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval step{0, 50000};
        if (select(0, &readable, nullptr, nullptr, &step) > 0) {
            char c;
            int n = recv(s, &c, 1, 0);
            if (n <= 0)
                return true;
        }
    }
    return false;
}

// The full computer name, or empty when GetComputerNameA fails. The by-name test asserts it is not
// empty.
std::string ComputerName()
{
    char name[256];
    DWORD size = sizeof name;
    return GetComputerNameA(name, &size) ? std::string(name) : std::string();
}

// Job command layout: local path, NUL, destination, NUL. Command("C:\\a.txt", "C:\\b.txt") gives 8
// + 1 + 8 + 1 = 18 bytes.
std::vector<uint8_t> Command(const std::string& local, const std::string& destination)
{
    std::vector<uint8_t> bytes(local.begin(), local.end());
    bytes.push_back(0);
    bytes.insert(bytes.end(), destination.begin(), destination.end());
    bytes.push_back(0);
    return bytes;
}

// Each test gets a fresh temporary root with a prog folder and a receive folder path, plus a
// started receiving service on port_. Services a test makes itself go into extra_ so TearDown
// destroys them.
class FileCopyServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char temp[MAX_PATH + 1];
        GetTempPathA(sizeof temp, temp);
        // The process id plus a counter that grows with each test keeps roots apart within one run
        // and across runs. RemoveTree clears whatever an earlier run with the same name left
        // behind.
        static int counter = 0;
        root_ = std::string(temp) + "kvfc-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
        RemoveTree(root_);
        ASSERT_TRUE(CreateDirectoryA(root_.c_str(), nullptr));
        receive_ = root_ + "\\recv";
        program_ = root_ + "\\prog";
        // Only prog is made here. ReceiveFolderMustStayAwayFromTheProgramFolder uses it as the
        // folder the receive folder must keep clear of.
        CreateDirectoryA(program_.c_str(), nullptr);
        service_ = FileCopyCreateService();
        StartOrFail(service_, true);
    }

    void TearDown() override
    {
        // Services are destroyed before RemoveTree, so no service thread is still writing into the
        // folders being removed.
        FileCopyDestroyService(service_);
        for (FileCopyService* s : extra_)
            FileCopyDestroyService(s);
        RemoveTree(root_);
    }

    // Every service in these tests logs to the same sink and uses 5 s as idleTimeoutMs. With
    // receive false a service only sends; its port is then the port its jobs connect to.
    FileCopyConfig Config(uint16_t port, bool receive)
    {
        FileCopyConfig config;
        config.port = port;
        config.receiveFolder = receive_;
        config.programFolder = program_;
        config.log = LogSink::Write;
        config.logContext = &log_;
        config.idleTimeoutMs = 5000;
        config.receive = receive;
        return config;
    }

    // Loopback ports can be taken between the check and the bind: try a few.
    void StartOrFail(FileCopyService* service, bool receive)
    {
        std::string error;
        // Up to five ports. After each failed start the service is stopped before the next try.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = FreePort();
            if (FileCopyStartService(service, Config(port_, receive), &error))
                return;
            FileCopyStopService(service);
        }
        // FAIL returns only from this helper, but it marks the test failed with the last error.
        FAIL() << "service did not start: " << error;
    }

    // Waits up to WaitFor's 10 s. A job still running then returns kFileCopyRunning, which fails
    // the caller's comparison.
    int32_t WaitForJob(FileCopyService* service, uint32_t job)
    {
        WaitFor([&] { return FileCopyStatus(service, job) != kFileCopyRunning; });
        return FileCopyStatus(service, job);
    }

    // Declared first, so Winsock starts before SetUp and is cleaned up only after every other
    // member is gone.
    Winsock winsock_;
    std::string root_, receive_, program_;
    uint16_t port_ = 0;
    LogSink log_;
    FileCopyService* service_ = nullptr;
    std::vector<FileCopyService*> extra_;
};

TEST_F(FileCopyServiceTest, CopyOffsetsCopyAFileByteIdentically)
{
    // 100007 bytes: six 16 KB chunks (98304 bytes) plus a 1703-byte tail.
    std::vector<uint8_t> content = Pattern(100000 + 7, 1);  // several 16 KB chunks and a tail
    std::string local = root_ + "\\source.bin";
    WriteFileBytes(local, content);
    // The folder of the destination path exists before the copy.
    CreateDirectoryA((receive_ + "\\share").c_str(), nullptr);

    // As an application does it: write the command to a copy offset, read the status back.
    FileCopyOps ops = FileCopyServiceOps(service_);
    std::vector<uint8_t> command = Command(local, "\\\\127.0.0.1\\share\\copy.bin");
    // Writing a command at offset 0x1000000 starts a job and returns its number. Reading 4 bytes
    // at that offset gives the latest job number; reading at 0x1000000 plus the job number gives
    // that job's int32 status.
    uint32_t job = FileCopyOffsetWrite(ops, 0x1000000, command.data(), command.size());
    ASSERT_GE(job, 1u);
    ASSERT_LT(job, kFileCopyRefusedJob);
    uint8_t latest[4] = {};
    ASSERT_EQ(FileCopyOffsetRead(ops, 0x1000000, latest, 4), 4u);
    // Only the low byte is compared, which holds for the first job of a fresh service.
    EXPECT_EQ(latest[0], job);
    int32_t status = kFileCopyRunning;
    WaitFor([&] {
        uint8_t value[4];
        FileCopyOffsetRead(ops, 0x1000000 + job, value, 4);
        std::memcpy(&status, value, 4);
        return status != kFileCopyRunning;
    });
    EXPECT_EQ(status, kFileCopyDone);

    // The status is the sender's side. The file is read only once the receiver has logged it.
    ASSERT_TRUE(WaitFor([&] { return log_.Has("FileCopy: received"); })) << log_.All();
    EXPECT_EQ(ReadFileBytes(receive_ + "\\share\\copy.bin"), content);
    // The snapshot shows nothing else was left behind, such as a partial file beside the copy.
    EXPECT_EQ(Snapshot(receive_), (std::set<std::string>{"share", "share\\copy.bin"}));
}

// Sends one whole transfer by hand and waits until the receiver has closed it.
void SendTransfer(uint16_t port, const std::string& name, const std::vector<uint8_t>& content)
{
    SOCKET s = ConnectLoopback(port);
    ASSERT_NE(s, INVALID_SOCKET);
    // The header declares the size and name; the content follows on the same stream.
    std::vector<uint8_t> stream = FileCopyEncodeStreamHeader(static_cast<uint32_t>(content.size()), name);
    stream.insert(stream.end(), content.begin(), content.end());
    ASSERT_TRUE(SendBytes(s, stream));
    // Waiting for the receiver to close means it has finished with this transfer before the caller
    // looks at its results.
    EXPECT_TRUE(PeerCloses(s, 5000));
    closesocket(s);
}

TEST_F(FileCopyServiceTest, ExistingFileIsKeptAndOnlyItsOwnCopiesAreReplaced)
{
    std::string name = ComputerName();
    ASSERT_FALSE(name.empty());
    // Content of files the receiver did not make. The test writes them directly into the receive
    // folder.
    const std::vector<uint8_t> users = Pattern(5000, 2);
    WriteFileBytes(receive_ + "\\byname.txt", users);
    WriteFileBytes(receive_ + "\\byname (2).txt", users);
    const std::vector<uint8_t> first = Pattern(300, 3), second = Pattern(400, 4), third = Pattern(500, 5);

    // A file the receiver did not make keeps its name and contents; the new one takes the next free number.
    SendTransfer(port_, "\\\\" + name + "\\byname.txt", first);
    ASSERT_TRUE(WaitFor([&] { return log_.Has("under a new name"); })) << log_.All();
    EXPECT_EQ(ReadFileBytes(receive_ + "\\byname.txt"), users);
    EXPECT_EQ(ReadFileBytes(receive_ + "\\byname (2).txt"), users);
    // byname.txt and byname (2).txt both exist, so the new copy takes number 3.
    EXPECT_EQ(ReadFileBytes(receive_ + "\\byname (3).txt"), first);
    EXPECT_TRUE(log_.Has("FileCopy: received \"" + receive_ + "\\byname (3).txt\" (300 bytes) from 127.0.0.1 "
                         "under a new name: \"" + receive_ + "\\byname.txt\" exists"))
        << log_.All();

    // A file this receiver made is replaced by the next copy of the same name, as a sender resending it expects.
    SendTransfer(port_, "\\\\127.0.0.1\\fresh.txt", first);
    // The second "received" line is the first copy of fresh.txt. The next transfer of that name
    // replaces it, because the receiver made it.
    ASSERT_TRUE(WaitFor([&] { return log_.Count("FileCopy: received") == 2; })) << log_.All();
    SendTransfer(port_, "\\\\127.0.0.1\\fresh.txt", second);
    ASSERT_TRUE(WaitFor([&] { return log_.Count("FileCopy: received") == 3; })) << log_.All();
    EXPECT_EQ(ReadFileBytes(receive_ + "\\fresh.txt"), second);

    // Put back by someone else under the same name: no longer the receiver's.
    DeleteFileA((receive_ + "\\fresh.txt").c_str());
    // Rewritten by the test under the same name, the receiver no longer treats it as its own copy.
    // The third transfer goes to fresh (2).txt, and fresh.txt keeps the test's content.
    WriteFileBytes(receive_ + "\\fresh.txt", users);
    SendTransfer(port_, "\\\\127.0.0.1\\fresh.txt", third);
    ASSERT_TRUE(WaitFor([&] { return log_.Count("FileCopy: received") == 4; })) << log_.All();
    EXPECT_EQ(ReadFileBytes(receive_ + "\\fresh.txt"), users);
    EXPECT_EQ(ReadFileBytes(receive_ + "\\fresh (2).txt"), third);
    EXPECT_EQ(Snapshot(receive_), (std::set<std::string>{"byname.txt", "byname (2).txt", "byname (3).txt",
                                                          "fresh.txt", "fresh (2).txt"}));
}

TEST_F(FileCopyServiceTest, TransferCutHalfwayLeavesNoFileAndKeepsTheOldOne)
{
    std::vector<uint8_t> old = Pattern(1000, 4);
    WriteFileBytes(receive_ + "\\kept.bin", old);
    struct {
        const char* name;
        bool existed;
    } cases[] = {{"\\\\127.0.0.1\\cut.bin", false}, {"\\\\127.0.0.1\\kept.bin", true}};
    for (const auto& c : cases) {
        size_t before = log_.Count("cut short");
        SOCKET s = ConnectLoopback(port_);
        ASSERT_NE(s, INVALID_SOCKET);
        // Declares 100000 bytes but sends 50000, then closes the connection.
        std::vector<uint8_t> stream = FileCopyEncodeStreamHeader(100000, c.name);
        std::vector<uint8_t> half = Pattern(50000, 5);
        stream.insert(stream.end(), half.begin(), half.end());
        ASSERT_TRUE(SendBytes(s, stream));
        // A short pause, so the 50000 bytes are sent before the close that cuts the transfer.
        Sleep(100);
        closesocket(s);
        // A "cut short" line for each case, counted from before the case.
        ASSERT_TRUE(WaitFor([&] { return log_.Count("cut short") > before; })) << log_.All();
    }
    EXPECT_FALSE(Exists(receive_ + "\\cut.bin"));
    EXPECT_EQ(ReadFileBytes(receive_ + "\\kept.bin"), old);
    EXPECT_EQ(Snapshot(receive_), (std::set<std::string>{"kept.bin"}));
}

TEST_F(FileCopyServiceTest, RefusedNamesCreateNothingAnywhere)
{
    CreateDirectoryA((receive_ + "\\sub").c_str(), nullptr);
    // GetTempPathA gives a path starting with a drive letter, so the first two characters are the
    // drive.
    std::string drive = root_.substr(0, 2);  // "C:"
    std::string rootTail = root_.substr(2);  // "\users\...\kvfc-..."
    // Names the receiver must refuse: parent steps, forward slashes, drive letters, a stream
    // suffix, device names, device-namespace prefixes, a bare local path, another host, a trailing
    // dot and a 300-character name.
    const std::vector<std::string> names = {
        "\\\\127.0.0.1\\..\\evil.txt",
        "\\\\127.0.0.1\\sub\\..\\..\\evil.txt",
        "\\\\127.0.0.1\\sub/../../prog/evil.txt",
        "\\\\127.0.0.1\\" + drive + rootTail + "\\evil.txt",
        "\\\\127.0.0.1\\" + drive + "evil.txt",
        "\\\\127.0.0.1\\sub\\evil.txt:stream",
        "\\\\127.0.0.1\\NUL",
        "\\\\127.0.0.1\\sub\\com1.txt",
        "\\\\?\\" + root_ + "\\evil.txt",
        "\\\\.\\" + root_ + "\\evil.txt",
        root_ + "\\evil.txt",
        "\\\\NOT-THIS-PC\\evil.txt",
        "\\\\" + ComputerName() + "\\..\\evil.txt",
        "\\\\127.0.0.1\\evil.txt.",
        "\\\\127.0.0.1\\" + std::string(300, 'e'),
    };
    // A snapshot of the whole root, prog included, so a file appearing anywhere beneath it shows
    // up.
    const std::set<std::string> before = Snapshot(root_);
    for (const std::string& name : names) {
        // Counted before each name, so each name must add its own refusal line.
        size_t refusals = log_.Count("FileCopy: refused");
        SOCKET s = ConnectLoopback(port_);
        ASSERT_NE(s, INVALID_SOCKET);
        std::vector<uint8_t> stream = FileCopyEncodeStreamHeader(10, name);
        std::vector<uint8_t> data = Pattern(10, 6);
        stream.insert(stream.end(), data.begin(), data.end());
        // The result is not checked, because the receiver may close before all bytes are sent.
        SendBytes(s, stream);
        EXPECT_TRUE(PeerCloses(s, 5000)) << name;
        closesocket(s);
        EXPECT_TRUE(WaitFor([&] { return log_.Count("FileCopy: refused") > refusals; })) << name;
    }
    EXPECT_EQ(Snapshot(root_), before);
    EXPECT_FALSE(Exists(root_ + "\\evil.txt"));
    // Checks both the drive's root and the drive-relative name "C:evil.txt".
    EXPECT_FALSE(Exists(drive + "\\evil.txt"));
    EXPECT_FALSE(Exists(drive + "evil.txt"));
}

TEST_F(FileCopyServiceTest, AbortAndEmptyConnectionsCreateNothing)
{
    SOCKET s = ConnectLoopback(port_);
    ASSERT_NE(s, INVALID_SOCKET);
    // A declared size of 0. The receiver closes and creates nothing. A second connection then
    // closes without sending a byte.
    std::vector<uint8_t> abort = FileCopyEncodeStreamHeader(0, "\\\\127.0.0.1\\aborted.txt");
    SendBytes(s, abort);
    EXPECT_TRUE(PeerCloses(s, 5000));
    closesocket(s);
    s = ConnectLoopback(port_);
    ASSERT_NE(s, INVALID_SOCKET);
    closesocket(s);
    // Gives the receiver 200 ms to act on both connections before the folder is checked.
    Sleep(200);
    EXPECT_TRUE(Snapshot(receive_).empty());
}

// Each command gets a job number and then ends in its own status. The cases run one after another
// on the fixture's service.
TEST_F(FileCopyServiceTest, JobStatuses)
{
    std::string local = root_ + "\\small.txt";
    WriteFileBytes(local, Pattern(10, 7));
    std::string empty = root_ + "\\empty.txt";
    WriteFileBytes(empty, {});
    // std::string(1, '\0') is needed because a "\0" literal would add nothing. The destination is
    // left without its final NUL.
    std::string malformed = local + std::string(1, '\0') + "\\\\127.0.0.1\\x";  // no final NUL
    struct {
        const char* what;
        std::vector<uint8_t> command;
        int32_t status;
    } cases[] = {
        {"local drive destination", Command(local, "C:\\copy.txt"), kFileCopyNoDoubleBackslash},
        {"malformed", std::vector<uint8_t>(malformed.begin(), malformed.end()), kFileCopyMalformed},
        {"no backslash after host", Command(local, "\\\\127.0.0.1"), kFileCopyNoBackslashAfterHost},
        {"empty host", Command(local, "\\\\\\x.txt"), kFileCopyHostNotFound},
        {"missing local file", Command(root_ + "\\missing.txt", "\\\\127.0.0.1\\x.txt"), kFileCopyCannotOpenLocal},
        {"empty local file", Command(empty, "\\\\127.0.0.1\\x.txt"), kFileCopyBadLocalSize},
        {"good", Command(local, "\\\\127.0.0.1\\good.txt"), kFileCopyDone},
    };
    for (const auto& c : cases) {
        uint32_t job = FileCopyStartJob(service_, c.command.data(), c.command.size());
        // Even faulty commands get a job number below kFileCopyRefusedJob; their fault shows only
        // in the status.
        ASSERT_LT(job, kFileCopyRefusedJob) << c.what;
        EXPECT_EQ(WaitForJob(service_, job), c.status) << c.what;
    }
    EXPECT_TRUE(WaitFor([&] { return log_.Has("FileCopy: received"); }));
    // Only good.txt arrives; no other case gets as far as writing a file.
    EXPECT_EQ(Snapshot(receive_), (std::set<std::string>{"good.txt"}));

    // Connection failed: a service whose Port2 has no receiver behind it.
    FileCopyService* sender = FileCopyCreateService();
    extra_.push_back(sender);
    // With receive off, nothing listens on this free port. The job's connection to it fails.
    ASSERT_TRUE(FileCopyStartService(sender, Config(FreePort(), false), nullptr));
    std::vector<uint8_t> command = Command(local, "\\\\127.0.0.1\\x.txt");
    uint32_t job = FileCopyStartJob(sender, command.data(), command.size());
    EXPECT_EQ(WaitForJob(sender, job), kFileCopyConnectFailed);
}

TEST_F(FileCopyServiceTest, StatusQueryZeroGivesTheLatestJob)
{
    // Both paths are local, so each job ends in kFileCopyNoDoubleBackslash. They serve only to get
    // job numbers.
    std::vector<uint8_t> command = Command("C:\\a.txt", "C:\\b.txt");
    // Query 0 gives the latest job number, not a status: 0 before any job, 2 after two jobs.
    EXPECT_EQ(FileCopyStatus(service_, 0), 0);
    EXPECT_EQ(FileCopyStartJob(service_, command.data(), command.size()), 1u);
    EXPECT_EQ(FileCopyStartJob(service_, command.data(), command.size()), 2u);
    EXPECT_EQ(FileCopyStatus(service_, 0), 2);
    EXPECT_EQ(WaitForJob(service_, 1), kFileCopyNoDoubleBackslash);
    EXPECT_EQ(WaitForJob(service_, 2), kFileCopyNoDoubleBackslash);
    // Job 257 was never issued, and its status reads as kFileCopyStopped.
    EXPECT_EQ(FileCopyStatus(service_, 257), kFileCopyStopped);
}

TEST_F(FileCopyServiceTest, StoppedServiceStartsNoJob)
{
    FileCopyStopService(service_);
    FileCopyStopService(service_);  // twice is harmless
    std::vector<uint8_t> command = Command("C:\\a.txt", "\\\\127.0.0.1\\b.txt");
    uint32_t job = FileCopyStartJob(service_, command.data(), command.size());
    // A stopped service hands back kFileCopyRefusedJob, whose status reads Stopped. Stopping also
    // closes the listening port.
    EXPECT_EQ(job, kFileCopyRefusedJob);
    EXPECT_EQ(FileCopyStatus(service_, job), kFileCopyStopped);
    EXPECT_EQ(ConnectLoopback(port_), INVALID_SOCKET);
}

TEST_F(FileCopyServiceTest, StoppingDuringTransfersReturnsWithinASecond)
{
    // An incoming transfer that stalls halfway.
    SOCKET incoming = ConnectLoopback(port_);
    ASSERT_NE(incoming, INVALID_SOCKET);
    // Declares 1,000,000 bytes but sends 1000, so the incoming transfer stays under way.
    std::vector<uint8_t> stream = FileCopyEncodeStreamHeader(1000000, "\\\\127.0.0.1\\stalled.bin");
    std::vector<uint8_t> part = Pattern(1000, 8);
    stream.insert(stream.end(), part.begin(), part.end());
    ASSERT_TRUE(SendBytes(incoming, stream));

    // An outgoing job to a peer that accepts but never reads, so the job blocks in sending.
    SOCKET sink = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    // The sink listens but never accepts or reads. Connects succeed through the backlog, and the
    // sender's data piles up unread.
    ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(sink, 4);
    int length = sizeof a;
    getsockname(sink, reinterpret_cast<sockaddr*>(&a), &length);
    FileCopyService* sender = FileCopyCreateService();
    extra_.push_back(sender);
    // The sender's port is the sink's, so its job connects to the sink.
    ASSERT_TRUE(FileCopyStartService(sender, Config(ntohs(a.sin_port), false), nullptr));
    std::string local = root_ + "\\big.bin";
    // 32 MB, far more than an unread connection takes in, so the job is still sending when the
    // stop comes.
    WriteFileBytes(local, Pattern(32 * 1024 * 1024, 9));
    std::vector<uint8_t> command = Command(local, "\\\\127.0.0.1\\big.bin");
    uint32_t job = FileCopyStartJob(sender, command.data(), command.size());
    ASSERT_LT(job, kFileCopyRefusedJob);
    // The .part file shows the stalled incoming transfer has begun writing.
    ASSERT_TRUE(WaitFor([&] { return Exists(receive_ + "\\stalled.bin.00000001.part"); }, 5000))
        << "the incoming transfer should be under way";
    Sleep(300);
    // The job is still running, so the stop must cut into an active send.
    ASSERT_EQ(FileCopyStatus(sender, job), kFileCopyRunning);

    // Both stops are timed together. 1500 ms leaves half a second over the second the test's name
    // allows.
    auto start = Clock::now();
    FileCopyStopService(sender);
    FileCopyStopService(service_);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_LT(took, 1500);
    EXPECT_EQ(FileCopyStatus(sender, job), kFileCopyStopped);
    // The stopped incoming transfer's .part file must be gone too.
    EXPECT_TRUE(Snapshot(receive_).empty()) << "a stopped transfer leaves no file";
    closesocket(incoming);
    closesocket(sink);
}

TEST_F(FileCopyServiceTest, StopKeepsAFileThatHadArrivedWhole)
{
    // As the log copy at close: the sender is done, and the service stops right after.
    const std::vector<uint8_t> content = Pattern(300000, 19);
    SOCKET s = ConnectLoopback(port_);
    ASSERT_NE(s, INVALID_SOCKET);
    std::vector<uint8_t> stream = FileCopyEncodeStreamHeader(static_cast<uint32_t>(content.size()),
                                                             "\\\\127.0.0.1\\last.log");
    ASSERT_TRUE(SendBytes(s, stream));
    // Once the header arrives the receiver shows one entry, before any content is sent.
    ASSERT_TRUE(WaitFor([&] { return Snapshot(receive_).size() == 1; }, 5000)) << "the transfer should be under way";
    ASSERT_TRUE(SendBytes(s, content));
    // Stopped right after the last send while bytes may still be in flight. A file that arrived
    // whole must still be kept.
    FileCopyStopService(service_);
    closesocket(s);
    EXPECT_EQ(ReadFileBytes(receive_ + "\\last.log"), content) << log_.All();
    EXPECT_EQ(Snapshot(receive_), (std::set<std::string>{"last.log"}));
}

TEST_F(FileCopyServiceTest, ReceiveFolderMustStayAwayFromTheProgramFolder)
{
    struct {
        std::string folder;
    } cases[] = {{program_}, {program_ + "\\Received"}, {root_}};
    for (const auto& c : cases) {
        FileCopyService* service = FileCopyCreateService();
        extra_.push_back(service);
        FileCopyConfig config = Config(FreePort(), true);
        config.receiveFolder = c.folder;
        std::string error;
        EXPECT_FALSE(FileCopyStartService(service, config, &error)) << c.folder;
        EXPECT_NE(error.find("receive folder"), std::string::npos) << error;
        // A failed receive setup must leave nothing listening on the configured port.
        EXPECT_EQ(ConnectLoopback(config.port), INVALID_SOCKET) << "nothing may listen";
        EXPECT_FALSE(Exists(program_ + "\\Received"));
        // Sending still works: the job table is open.
        std::vector<uint8_t> command = Command("C:\\a.txt", "C:\\b.txt");
        uint32_t job = FileCopyStartJob(service, command.data(), command.size());
        // Sending still works: the job table is open even though receiving failed.
        EXPECT_LT(job, kFileCopyRefusedJob);
    }
    EXPECT_TRUE(log_.Has("receive folder"));
}

TEST_F(FileCopyServiceTest, LogCopyReachesAnAcceptedLogPath)
{
    std::vector<uint8_t> log = Pattern(20000, 10);
    std::string local = root_ + "\\Kovehub.log";
    WriteFileBytes(local, log);
    CreateDirectoryA((receive_ + "\\logs").c_str(), nullptr);
    // Log copy with destination folder "logs", name "Kovehub" and PC "SIMPC". The file arrives as
    // logs\Kovehub_SIMPC.Log.
    uint32_t job = FileCopyStartLogCopy(FileCopyServiceOps(service_), local.c_str(), "\\\\127.0.0.1\\logs",
                                        "Kovehub", "SIMPC");
    ASSERT_LT(job, kFileCopyRefusedJob);
    EXPECT_EQ(WaitForJob(service_, job), kFileCopyDone);
    ASSERT_TRUE(WaitFor([&] { return log_.Has("FileCopy: received"); })) << log_.All();
    EXPECT_EQ(ReadFileBytes(receive_ + "\\logs\\Kovehub_SIMPC.Log"), log);
}

TEST_F(FileCopyServiceTest, SilentPeerIsDroppedAfterTheIdleTime)
{
    FileCopyService* receiver = FileCopyCreateService();
    extra_.push_back(receiver);
    FileCopyConfig config = Config(FreePort(), true);
    // 200 ms idle time. The header promises 100 bytes and one byte follows, so the receiver waits
    // for data that never comes.
    config.idleTimeoutMs = 200;
    ASSERT_TRUE(FileCopyStartService(receiver, config, nullptr));
    SOCKET s = ConnectLoopback(config.port);
    ASSERT_NE(s, INVALID_SOCKET);
    std::vector<uint8_t> stream = FileCopyEncodeStreamHeader(100, "\\\\127.0.0.1\\idle.txt");
    stream.push_back('x');
    SendBytes(s, stream);
    EXPECT_TRUE(PeerCloses(s, 3000));
    closesocket(s);
    EXPECT_TRUE(WaitFor([&] { return log_.Has("no data in time"); })) << log_.All();
    EXPECT_TRUE(Snapshot(receive_).empty());
}

// A connection to the receiver from the loopback address 127.0.0.<last>, so a
// test can play several PCs.
SOCKET ConnectFrom(uint8_t last, uint16_t port)
{
    // Binding the source to 127.0.0.last before the connect makes the receiver see that address.
    // last = 3 gives 0x7F000003, which is 127.0.0.3.
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000000u | last);
    if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// True when the receiver has closed (or reset) the connection by now.
bool ClosedByPeer(SOCKET s)
{
    // A zero timeout makes select return at once. Readable with recv at 0 or below means closed or
    // reset. Idle peers never send, so a readable socket here is a close.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval now{0, 0};
    if (select(0, &readable, nullptr, nullptr, &now) <= 0)
        return false;
    char c;
    return recv(s, &c, 1, 0) <= 0;
}

// Records closes in *closed, so a socket already seen closed is not read again. Returns how many
// are still open.
size_t OpenCount(const std::vector<SOCKET>& sockets, std::vector<bool>* closed)
{
    size_t open = 0;
    for (size_t k = 0; k < sockets.size(); ++k) {
        if (!(*closed)[k] && ClosedByPeer(sockets[k]))
            (*closed)[k] = true;
        open += (*closed)[k] ? 0 : 1;
    }
    return open;
}

size_t ThreadCount()
{
    // Counts the threads of this process from a system-wide snapshot. Gives 0 when the snapshot
    // fails, which the flood test asserts against.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    size_t count = 0;
    for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry))
        count += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
    CloseHandle(snap);
    return count;
}

TEST_F(FileCopyServiceTest, FloodOfIdleConnectionsStaysUnderTheCapsWhileAnHonestCopyArrives)
{
    FileCopyService* receiver = FileCopyCreateService();
    extra_.push_back(receiver);
    FileCopyConfig config = Config(FreePort(), true);
    // 2000 ms lets held connections that send no name go within two seconds. logWindowMs groups
    // the flood's log lines.
    config.limits.headerTimeoutMs = 2000;
    config.logWindowMs = 1000;
    ASSERT_TRUE(FileCopyStartService(receiver, config, nullptr));
    // Read back after the start, so these are the defaults that Config leaves untouched.
    const FileCopyLimits limits = config.limits;  // the default caps
    ASSERT_EQ(limits.maxTransfers, 16u);
    ASSERT_EQ(limits.maxTransfersPerPeer, 4u);
    const size_t baseline = ThreadCount();
    ASSERT_GT(baseline, 0u);
    size_t peak = baseline;

    // 300 connections that never send a byte, from three PCs.
    std::vector<SOCKET> idle;
    for (int k = 0; k < 300; ++k) {
        SOCKET s = ConnectFrom(static_cast<uint8_t>(2 + k % 3), config.port);
        if (s != INVALID_SOCKET)
            idle.push_back(s);
        // The thread count is sampled every 25 connections to catch the peak while the flood
        // builds.
        if (k % 25 == 0)
            peak = std::max(peak, ThreadCount());
    }
    // Some connects may fail under the flood; more than 250 is enough to exceed every cap.
    ASSERT_GT(idle.size(), 250u);
    std::vector<bool> closed(idle.size(), false);
    Sleep(300);
    peak = std::max(peak, ThreadCount());
    // Each PC keeps at most its share; every other connection was closed at once.
    EXPECT_LE(OpenCount(idle, &closed), 3 * limits.maxTransfersPerPeer);

    // Meanwhile an honest PC copies a file, as a job does it.
    const std::vector<uint8_t> content = Pattern(200000, 11);
    std::string local = root_ + "\\honest.bin";
    WriteFileBytes(local, content);
    FileCopyService* sender = FileCopyCreateService();
    extra_.push_back(sender);
    // The sender's port is the receiver's, so the honest job reaches the flooded receiver.
    ASSERT_TRUE(FileCopyStartService(sender, Config(config.port, false), nullptr));
    std::vector<uint8_t> command = Command(local, "\\\\127.0.0.1\\honest.bin");
    uint32_t job = FileCopyStartJob(sender, command.data(), command.size());
    ASSERT_LT(job, kFileCopyRefusedJob);
    EXPECT_EQ(WaitForJob(sender, job), kFileCopyDone);
    EXPECT_TRUE(WaitFor([&] { return ReadFileBytes(receive_ + "\\honest.bin") == content; })) << log_.All();
    peak = std::max(peak, ThreadCount());

    // The held ones are dropped soon after, since none sent a name.
    EXPECT_TRUE(WaitFor([&] { return OpenCount(idle, &closed) == 0; }, 8000));
    for (SOCKET s : idle)
        closesocket(s);
    EXPECT_TRUE(log_.Has("FileCopy: refused a connection from 127.0.0.3: 4 transfers from that PC under way"));

    // More PCs than the total allows: the receiver holds no more than its total.
    std::vector<SOCKET> many;
    for (int k = 0; k < 60; ++k) {
        // Ten addresses, .20 to .29, six connections each. Four per PC would allow 40, above the
        // total of 16, so the total cap decides.
        SOCKET s = ConnectFrom(static_cast<uint8_t>(20 + k % 10), config.port);
        if (s != INVALID_SOCKET)
            many.push_back(s);
    }
    std::vector<bool> manyClosed(many.size(), false);
    Sleep(300);
    peak = std::max(peak, ThreadCount());
    EXPECT_LE(OpenCount(many, &manyClosed), limits.maxTransfers);
    // A refusal line naming the total of 16 confirms the total cap, not the per-PC one, refused
    // these.
    EXPECT_TRUE(WaitFor([&] { return log_.Has("transfers under way") && log_.Has(": 16 transfers under way"); }));
    EXPECT_TRUE(WaitFor([&] { return OpenCount(many, &manyClosed) == 0; }, 8000));
    for (SOCKET s : many)
        closesocket(s);

    // One thread per held transfer at most, beside the sender's job thread.
    EXPECT_LE(peak, baseline + limits.maxTransfers + 2) << "threads before: " << baseline;
    // 360 refusals were not 360 log lines; the rest were counted.
    EXPECT_TRUE(WaitFor([&] { return log_.Has("more line(s) about incoming transfers left out"); }, 3000));
    // The flood's 360 connections, minus those held, are refused. Fewer than 150 lines means the
    // log window summarised the rest.
    EXPECT_LT(log_.Count("refused a connection"), 150u);
    // Which of the drops get a line depends on the flood around them; some do.
    EXPECT_TRUE(log_.Has("FileCopy: dropped a connection from 127.0.0.")) << log_.All();
    // 2000 ms is the headerTimeoutMs set above.
    EXPECT_TRUE(log_.Has(": no file name within 2000 ms"));
    EXPECT_EQ(Snapshot(receive_), (std::set<std::string>{"honest.bin"}));
}

TEST_F(FileCopyServiceTest, TransfersBeyondTheQuotasAreRefusedAndLeaveNothing)
{
    FileCopyService* receiver = FileCopyCreateService();
    extra_.push_back(receiver);
    FileCopyConfig config = Config(FreePort(), true);
    // Quotas of 100000 bytes per file and 250000 bytes for the whole receive folder.
    config.limits.maxFileBytes = 100000;
    config.limits.maxFolderBytes = 250000;
    ASSERT_TRUE(FileCopyStartService(receiver, config, nullptr));
    const uint16_t port = config.port;

    // Sends a header declaring size and the first bytes; the receiver must refuse before any file appears.
    auto refused = [&](const std::string& file, uint32_t size, const std::string& why) {
        // ASSERTs inside the lambda return only from the lambda; the test goes on with the next
        // step.
        size_t before = log_.Count("FileCopy: refused");
        SOCKET s = ConnectLoopback(port);
        ASSERT_NE(s, INVALID_SOCKET);
        std::vector<uint8_t> stream = FileCopyEncodeStreamHeader(size, "\\\\127.0.0.1\\" + file);
        std::vector<uint8_t> data = Pattern(1000, 12);
        stream.insert(stream.end(), data.begin(), data.end());
        SendBytes(s, stream);
        EXPECT_TRUE(PeerCloses(s, 5000)) << file;
        closesocket(s);
        ASSERT_TRUE(WaitFor([&] { return log_.Count("FileCopy: refused") > before; })) << file;
        EXPECT_TRUE(log_.Has("FileCopy: refused \"\\\\127.0.0.1\\" + file + "\" from 127.0.0.1: " + why))
            << log_.All();
        EXPECT_FALSE(Exists(receive_ + "\\" + file));
    };
    const std::string full = "the receive folder would hold more than its 250000 bytes";
    // 0xFFFFFFFF, the largest 32-bit size, is reported as 4294967295.
    refused("huge.bin", 0xFFFFFFFFu, "4294967295 bytes is more than the 100000 bytes allowed for one file");
    refused("big.bin", 100001, "100001 bytes is more than the 100000 bytes allowed for one file");

    // A transfer under way holds its whole size, however little of it has arrived.
    SOCKET slow = ConnectLoopback(port);
    ASSERT_NE(slow, INVALID_SOCKET);
    const std::vector<uint8_t> x = Pattern(100000, 13);
    std::vector<uint8_t> stream = FileCopyEncodeStreamHeader(100000, "\\\\127.0.0.1\\x.bin");
    stream.insert(stream.end(), x.begin(), x.begin() + 1000);
    ASSERT_TRUE(SendBytes(slow, stream));
    // x.bin now counts its whole 100000 bytes against the quota, though only 1000 have arrived.
    ASSERT_TRUE(WaitFor([&] { return Snapshot(receive_).size() == 1; }));
    // x and y now hold 200000. Adding z's 60000 would make 260000, over 250000, so z is refused.
    SendTransfer(port, "\\\\127.0.0.1\\y.bin", Pattern(100000, 14));
    ASSERT_TRUE(WaitFor([&] { return Exists(receive_ + "\\y.bin"); })) << log_.All();
    refused("z.bin", 60000, full);
    // The rest of x finishes the slow transfer, and the receiver closes it.
    ASSERT_TRUE(SendBytes(slow, std::vector<uint8_t>(x.begin() + 1000, x.end())));
    EXPECT_TRUE(PeerCloses(slow, 5000));
    closesocket(slow);
    ASSERT_TRUE(WaitFor([&] { return ReadFileBytes(receive_ + "\\x.bin") == x; })) << log_.All();

    // Up to the last byte of the quota, then nothing more until the folder holds less.
    SendTransfer(port, "\\\\127.0.0.1\\w.bin", Pattern(50000, 15));
    // x, y and w make exactly 250000. One more byte (v) is refused until deleting y frees 100000.
    ASSERT_TRUE(WaitFor([&] { return Exists(receive_ + "\\w.bin"); })) << log_.All();
    refused("v.bin", 1, full);
    ASSERT_TRUE(DeleteFileA((receive_ + "\\y.bin").c_str()));
    SendTransfer(port, "\\\\127.0.0.1\\v.bin", Pattern(1, 16));
    ASSERT_TRUE(WaitFor([&] { return Exists(receive_ + "\\v.bin"); })) << log_.All();
    EXPECT_EQ(Snapshot(receive_), (std::set<std::string>{"x.bin", "w.bin", "v.bin"}));
}

std::string UnixName(const std::string& path)
{
    using UnixNameFn = char*(CDECL*)(const WCHAR*);
    // Looks up Wine's own kernel32 export. It is missing outside Wine, and an empty string is
    // returned then.
    auto fn = reinterpret_cast<UnixNameFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (fn == nullptr)
        return std::string();
    WCHAR wide[MAX_PATH + 1];
    if (MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH + 1) == 0)
        return std::string();
    char* unix = fn(wide);
    if (unix == nullptr)
        return std::string();
    std::string result = unix;
    // The returned Unix path is freed from the process heap.
    HeapFree(GetProcessHeap(), 0, unix);
    return result;
}

bool IsLink(const std::string& path)
{
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Runs a program of the host system (Wine starts those too).
bool RunHostProgram(std::string line)
{
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    // Waits at most 5 s. True means the program started, not that it finished.
    WaitForSingleObject(process.hProcess, 5000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

// Makes link a directory link to target: a junction where the file system
// takes one; under Wine, which does not, a symbolic link on the host, which
// Wine shows as a reparse point and follows like a junction.
bool MakeDirectoryLink(const std::string& link, const std::string& target)
{
    // First tries a native junction: the new empty folder is opened with backup semantics and a
    // mount-point reparse point is set on it.
    if (CreateDirectoryA(link.c_str(), nullptr)) {
        HANDLE h = CreateFileA(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            std::wstring substitute = L"\\??\\", print;
            for (char c : target)
                print += static_cast<wchar_t>(c);
            substitute += print;
            // Mount-point layout: an 8-byte header (tag, data length, reserved), four 16-bit
            // offsets and lengths, then substitute, NUL, print, NUL. For target "C:\t", substitute
            // has 8 characters, so the buffer is 16 + (8 + 4 + 2) * 2 = 44 bytes.
            std::vector<uint8_t> buffer(16 + (substitute.size() + print.size() + 2) * 2, 0);
            auto put16 = [&](size_t at, size_t v) {
                buffer[at] = static_cast<uint8_t>(v);
                buffer[at + 1] = static_cast<uint8_t>(v >> 8);
            };
            const uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
            std::memcpy(buffer.data(), &tag, 4);
            // The data length excludes the 8-byte header: 36 in the 44-byte example.
            put16(4, buffer.size() - 8);
            put16(8, 0);
            put16(10, substitute.size() * 2);
            // The print name starts after the substitute and its NUL, in bytes.
            put16(12, (substitute.size() + 1) * 2);
            put16(14, print.size() * 2);
            std::memcpy(buffer.data() + 16, substitute.c_str(), substitute.size() * 2);
            std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * 2, print.c_str(), print.size() * 2);
            DWORD returned = 0;
            BOOL set = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                       nullptr, 0, &returned, nullptr);
            CloseHandle(h);
            // Success counts only when the folder now shows the reparse attribute.
            if (set && IsLink(link))
                return true;
        }
        // The empty folder from a failed attempt is removed, so the host link can take its name.
        RemoveDirectoryA(link.c_str());
    }
    // Fallback: ln -s on the host, with both paths turned into Unix paths.
    const std::string from = UnixName(target), to = UnixName(link);
    if (from.empty() || to.empty() || !RunHostProgram("Z:\\bin\\ln -s \"" + from + "\" \"" + to + "\""))
        return false;
    // The host program may still be running when its handle signals.
    return WaitFor([&] { return IsLink(link); }, 5000);
}

// Removes the link itself, never what it leads to.
void RemoveDirectoryLink(const std::string& link)
{
    RemoveDirectoryA(link.c_str());
    // Under Wine the call above may report success and leave a host symbolic link in place.
    const std::string name = UnixName(link);
    // rm -f on the host path removes the symbolic link itself, not the folder it points to.
    if (name.empty() || !RunHostProgram("Z:\\bin\\rm -f \"" + name + "\""))
        return;
    const size_t slash = link.find_last_of('\\');
    const std::string folder = link.substr(0, slash), leaf = link.substr(slash + 1);
    // Waits until the link is gone from its folder's listing.
    WaitFor([&] { return Snapshot(folder).count(leaf) == 0; }, 5000);
}

TEST_F(FileCopyServiceTest, LinkInsideTheReceiveFolderIsNotFollowed)
{
    const std::string outside = root_ + "\\outside";
    ASSERT_TRUE(CreateDirectoryA(outside.c_str(), nullptr));
    CreateDirectoryA((receive_ + "\\plain").c_str(), nullptr);
    // Skipped when neither a junction nor a host link can be made.
    if (!MakeDirectoryLink(receive_ + "\\plain\\link", outside))
        GTEST_SKIP() << "no directory link can be made here";

    // A file right behind the link and one a folder deeper; both must be refused.
    for (const char* name : {"\\\\127.0.0.1\\plain\\link\\evil.txt", "\\\\127.0.0.1\\plain\\link\\deeper\\evil.txt"}) {
        size_t before = log_.Count("FileCopy: refused");
        SendTransfer(port_, name, Pattern(100, 17));
        ASSERT_TRUE(WaitFor([&] { return log_.Count("FileCopy: refused") > before; })) << name;
        EXPECT_TRUE(log_.Has(std::string("FileCopy: refused \"") + name +
                             "\" from 127.0.0.1: a folder on its way is a link (junction or symbolic link)"))
            << log_.All();
    }
    EXPECT_TRUE(Snapshot(outside).empty()) << "nothing may land behind the link";
    // Beside the link all works as before.
    SendTransfer(port_, "\\\\127.0.0.1\\plain\\ok.txt", Pattern(100, 18));
    EXPECT_TRUE(WaitFor([&] { return Exists(receive_ + "\\plain\\ok.txt"); })) << log_.All();
    // The link goes before the folders are removed, so nothing behind it is touched.
    RemoveDirectoryLink(receive_ + "\\plain\\link");
    EXPECT_EQ(Snapshot(receive_ + "\\plain"), (std::set<std::string>{"ok.txt"}));
}

// The program-wide calls take no service argument and work on a single service for the whole
// program.
TEST(FileCopyProgram, OneServicePerProgram)
{
    Winsock winsock;
    FileCopyConfig config;
    config.port = FreePort();
    config.receive = false;
    ASSERT_TRUE(FileCopyStartService(config, nullptr));
    // No backslash after the host, so the job ends in kFileCopyNoBackslashAfterHost.
    std::vector<uint8_t> command = Command("C:\\a.txt", "\\\\127.0.0.1");
    uint32_t job = FileCopyStartJob(command.data(), command.size());
    ASSERT_LT(job, kFileCopyRefusedJob);
    // Status query 0 returns the latest job number, as with a service of its own.
    EXPECT_EQ(FileCopyStatus(0), static_cast<int32_t>(job));
    WaitFor([&] { return FileCopyStatus(job) != kFileCopyRunning; });
    EXPECT_EQ(FileCopyStatus(job), kFileCopyNoBackslashAfterHost);
    FileCopyStopService();
    // After stopping, new jobs get kFileCopyRefusedJob.
    EXPECT_EQ(FileCopyStartJob(command.data(), command.size()), kFileCopyRefusedJob);
}

TEST(FileCopyProgram, DefaultReceiveFolderIsNotTheProgramFolder)
{
    std::string folder = FileCopyDefaultReceiveFolder();
    ASSERT_FALSE(folder.empty());
    std::string normalised, reason;
    // The default folder is checked against the module's folder by the same rule that refuses a
    // receive folder near the program folder.
    EXPECT_TRUE(FileCopyCheckReceiveFolder(folder, FileCopyModuleFolder(nullptr), &normalised, &reason))
        << folder << ": " << reason;
    FileCopyIdentity self = FileCopyLocalIdentity();
    EXPECT_TRUE(FileCopyHostIsSelf(ComputerName(), self));
    EXPECT_TRUE(FileCopyHostIsSelf("127.0.0.1", self));
}

}  // namespace
}  // namespace kovenet::wire
