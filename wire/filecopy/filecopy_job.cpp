// Remote file copy jobs: one thread sends one local file to a receiver on another PC's Port2.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>

#include "wire/filecopy/filecopy_command.h"
#include "wire/filecopy/filecopy_internal.h"
#include "wire/filecopy/filecopy_name.h"
#include "wire/filecopy/filecopy_stream.h"

namespace kovenet::wire {

namespace {

enum class Sent { kAll, kStopped, kError };

bool WaitWritable(SOCKET s, bool* failed)
{
    fd_set writable, failures;
    FD_ZERO(&writable);
    FD_ZERO(&failures);
    FD_SET(s, &writable);
    FD_SET(s, &failures);
    timeval step{0, static_cast<long>(kFileCopyPollMs * 1000)};
    int ready = select(0, nullptr, &writable, &failures, &step);
    *failed = ready < 0 || FD_ISSET(s, &failures);
    return ready > 0 && FD_ISSET(s, &writable);
}

// Sends every byte, continuing partial sends where they stopped; the socket is
// non-blocking so a stop is seen while the receiver is slow to take data.
Sent SendAll(FileCopyService* service, SOCKET s, const uint8_t* data, size_t length)
{
    while (length > 0) {
        if (!service->running.load())
            return Sent::kStopped;
        int n = send(s, reinterpret_cast<const char*>(data), static_cast<int>(length), 0);
        if (n > 0) {
            data += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        if (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK)
            return Sent::kError;
        bool failed = false;
        WaitWritable(s, &failed);
        if (failed)
            return Sent::kError;
    }
    return Sent::kAll;
}

bool Resolve(const std::string& host, in_addr* address)
{
    std::array<uint8_t, 4> dotted{};
    if (FileCopyParseDottedAddress(host, &dotted)) {
        std::memcpy(address, dotted.data(), 4);
        return true;
    }
    // An empty name would resolve to this PC itself; it names no host.
    if (host.empty())
        return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    *address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

// kFileCopyDone when connected; otherwise the job's status.
int32_t Connect(FileCopyService* service, SOCKET s, const in_addr& host)
{
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = host;
    address.sin_port = htons(service->config.port);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return kFileCopyDone;
    if (WSAGetLastError() != WSAEWOULDBLOCK)
        return kFileCopyConnectFailed;
    DWORD start = GetTickCount();
    for (;;) {
        if (!service->running.load())
            return kFileCopyStopped;
        bool failed = false;
        if (WaitWritable(s, &failed))
            return kFileCopyDone;
        if (failed || GetTickCount() - start >= kFileCopyConnectLimitMs)
            return kFileCopyConnectFailed;
    }
}

int32_t SendFile(FileCopyService* service, SOCKET s, HANDLE file, const FileCopyCommand& command)
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0 || size.QuadPart >= 0x100000000LL)
        return kFileCopyBadLocalSize;
    const uint32_t total = static_cast<uint32_t>(size.QuadPart);
    std::vector<uint8_t> header = FileCopyEncodeStreamHeader(total, command.destination);
    Sent sent = SendAll(service, s, header.data(), header.size());
    std::vector<uint8_t> chunk(kFileCopyChunk);
    uint32_t done = 0;
    while (sent == Sent::kAll && done < total) {
        DWORD want = static_cast<DWORD>(std::min<uint32_t>(kFileCopyChunk, total - done));
        DWORD got = 0;
        // The file shrank or cannot be read: the receiver will drop the short transfer.
        if (!ReadFile(file, chunk.data(), want, &got, nullptr) || got == 0)
            return kFileCopyCannotOpenLocal;
        sent = SendAll(service, s, chunk.data(), got);
        done += got;
    }
    if (sent == Sent::kError)
        return kFileCopySendError;
    return sent == Sent::kStopped ? kFileCopyStopped : kFileCopyDone;
}

int32_t RunJob(FileCopyService* service, const std::vector<uint8_t>& bytes)
{
    FileCopyCommand command;
    int32_t status = FileCopyParseCommand(bytes.data(), bytes.size(), &command);
    if (status != kFileCopyDone)
        return status;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return kFileCopySocketFailed;
    std::string host;
    in_addr address{};
    status = FileCopySplitHost(command.destination, &host);
    if (status == kFileCopyDone && !Resolve(host, &address))
        status = kFileCopyHostNotFound;
    if (status == kFileCopyDone)
        status = Connect(service, s, address);
    if (status == kFileCopyDone) {
        HANDLE file = CreateFileA(command.localPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            status = kFileCopyCannotOpenLocal;
        } else {
            status = SendFile(service, s, file, command);
            CloseHandle(file);
        }
    }
    if (status == kFileCopyDone)
        shutdown(s, SD_SEND);
    closesocket(s);
    return status;
}

}  // namespace

DWORD WINAPI FileCopyJobThread(LPVOID parameter)
{
    auto* context = static_cast<FileCopyJobContext*>(parameter);
    int32_t status = RunJob(context->service, context->command);
    FileCopyTableFinish(&context->service->table, context->job, status);
    delete context;
    return 0;
}

}  // namespace kovenet::wire
