// Remote file copy receiver: accepts transfers on Port2 and writes each beneath the receive folder.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "wire/filecopy/filecopy_internal.h"
#include "wire/filecopy/filecopy_name.h"
#include "wire/filecopy/filecopy_stream.h"

namespace kovenet::wire {

namespace {

struct Transfer {
    FileCopyService* service;
    SOCKET socket;
    std::string peer;
};

enum class Wait { kReadable, kIdle, kStopped, kError };

// Waits for bytes in steps of kFileCopyPollMs so a stop is seen quickly.
Wait WaitReadable(FileCopyService* service, SOCKET s)
{
    if (!service->running.load())
        return Wait::kStopped;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval step{0, static_cast<long>(kFileCopyPollMs * 1000)};
    int ready = select(0, &readable, nullptr, nullptr, &step);
    if (ready < 0)
        return Wait::kError;
    return ready == 0 ? Wait::kIdle : Wait::kReadable;
}

// Creates each missing folder between the receive folder and the file's own folder.
void CreateFoldersFor(const std::string& file, const std::string& receiveFolder)
{
    const size_t last = file.find_last_of('\\');
    if (last == std::string::npos || last <= receiveFolder.size())
        return;
    for (size_t at = receiveFolder.size() + 1; at <= last; ++at) {
        if (at == last || file[at] == '\\')
            CreateDirectoryA(file.substr(0, at).c_str(), nullptr);
    }
}

bool WriteAll(HANDLE file, const uint8_t* data, size_t length)
{
    while (length > 0) {
        DWORD wrote = 0;
        if (!WriteFile(file, data, static_cast<DWORD>(length), &wrote, nullptr) || wrote == 0)
            return false;
        data += wrote;
        length -= wrote;
    }
    return true;
}

// The received data goes to a temporary file beside the target, renamed over
// it only when complete: a transfer cut short leaves neither a partial file
// nor a damaged earlier copy.
void Receive(Transfer* t)
{
    FileCopyService* service = t->service;
    std::vector<uint8_t> buffer(kFileCopyChunk);
    size_t have = 0;
    FileCopyStreamHeader header;
    HANDLE file = INVALID_HANDLE_VALUE;
    std::string target, temp;
    uint32_t written = 0;
    bool complete = false;
    const char* cut = nullptr;
    DWORD lastData = GetTickCount();

    for (;;) {
        Wait w = WaitReadable(service, t->socket);
        if (w == Wait::kStopped) {
            cut = "service stopped";
            break;
        }
        if (w == Wait::kError) {
            cut = "socket error";
            break;
        }
        if (w == Wait::kIdle) {
            if (GetTickCount() - lastData >= service->config.idleTimeoutMs) {
                cut = "no data in time";
                break;
            }
            continue;
        }
        size_t room = file == INVALID_HANDLE_VALUE ? buffer.size() - have
                                                   : std::min<size_t>(buffer.size(), header.size - written);
        uint8_t* into = file == INVALID_HANDLE_VALUE ? buffer.data() + have : buffer.data();
        int got = recv(t->socket, reinterpret_cast<char*>(into), static_cast<int>(room), 0);
        if (got == 0) {
            cut = "peer closed the connection";
            break;
        }
        if (got < 0) {
            if (WSAGetLastError() == WSAEWOULDBLOCK)
                continue;
            cut = "receive error";
            break;
        }
        lastData = GetTickCount();
        if (file != INVALID_HANDLE_VALUE) {
            if (!WriteAll(file, into, static_cast<size_t>(got))) {
                cut = "write error";
                break;
            }
            written += static_cast<uint32_t>(got);
        } else {
            have += static_cast<size_t>(got);
            FileCopyHeaderResult r = FileCopyParseStreamHeader(buffer.data(), have, &header);
            if (r == FileCopyHeaderResult::kNeedMore)
                continue;
            if (r == FileCopyHeaderResult::kAbort)
                break;
            if (r == FileCopyHeaderResult::kNameTooLong) {
                FileCopyLog(service, "FileCopy: refused a name of more than %u characters from %s",
                            static_cast<unsigned>(kFileCopyMaxName), t->peer.c_str());
                break;
            }
            FileCopyNameResult name = FileCopyCheckName(header.name, service->identity, service->receiveFolder);
            if (name.accepted) {
                // What the file system makes of the name must still lie beneath the folder.
                char full[MAX_PATH + 1];
                DWORD n = GetFullPathNameA(name.path.c_str(), sizeof full, full, nullptr);
                if (n == 0 || n >= sizeof full || !FileCopyPathIsInside(std::string(full, n), service->receiveFolder)) {
                    name.accepted = false;
                    name.reason = "lands outside the receive folder";
                }
            }
            if (!name.accepted) {
                FileCopyLog(service, "FileCopy: refused \"%s\" from %s: %s", FileCopyPrintable(header.name).c_str(),
                            t->peer.c_str(), name.reason.c_str());
                break;
            }
            target = name.path;
            // A sender names folders beneath ours as it would on its own share ("\\pc\Logs\x.log"):
            // make the ones missing, each already checked to lie inside the receive folder.
            CreateFoldersFor(target, service->receiveFolder);
            char suffix[32];
            snprintf(suffix, sizeof suffix, ".%08X.part", service->transferCounter.fetch_add(1) + 1);
            temp = target + suffix;
            file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE) {
                unsigned long code = GetLastError();
                FileCopyLog(service, "FileCopy: cannot create \"%s\" (error %lu)", target.c_str(), code);
                break;
            }
            size_t data = std::min<size_t>(have - header.headerLength, header.size);
            if (!WriteAll(file, buffer.data() + header.headerLength, data)) {
                cut = "write error";
                break;
            }
            written = static_cast<uint32_t>(data);
        }
        if (file != INVALID_HANDLE_VALUE && written == header.size) {
            complete = true;
            break;
        }
    }

    shutdown(t->socket, SD_BOTH);
    closesocket(t->socket);
    if (file == INVALID_HANDLE_VALUE)
        return;
    CloseHandle(file);
    if (complete) {
        if (MoveFileExA(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            FileCopyLog(service, "FileCopy: received \"%s\" (%lu bytes) from %s", target.c_str(),
                        static_cast<unsigned long>(header.size), t->peer.c_str());
            return;
        }
        unsigned long code = GetLastError();
        FileCopyLog(service, "FileCopy: cannot replace \"%s\" (error %lu); nothing kept", target.c_str(), code);
        DeleteFileA(temp.c_str());
        return;
    }
    DeleteFileA(temp.c_str());
    FileCopyLog(service, "FileCopy: transfer of \"%s\" from %s cut short (%lu of %lu bytes): %s; nothing kept",
                target.c_str(), t->peer.c_str(), static_cast<unsigned long>(written),
                static_cast<unsigned long>(header.size), cut ? cut : "unknown");
}

DWORD WINAPI ReceiveThread(LPVOID parameter)
{
    auto* t = static_cast<Transfer*>(parameter);
    Receive(t);
    delete t;
    return 0;
}

std::string PeerText(const sockaddr_in& address)
{
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&address.sin_addr);
    char text[32];
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

}  // namespace

DWORD WINAPI FileCopyListenThread(LPVOID parameter)
{
    auto* service = static_cast<FileCopyService*>(parameter);
    while (service->running.load()) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(service->listener, &readable);
        timeval step{0, static_cast<long>(kFileCopyPollMs * 1000)};
        int ready = select(0, &readable, nullptr, nullptr, &step);
        if (ready <= 0) {
            if (ready < 0)
                Sleep(kFileCopyPollMs);
            continue;
        }
        sockaddr_in address{};
        int length = sizeof address;
        SOCKET s = accept(service->listener, reinterpret_cast<sockaddr*>(&address), &length);
        if (s == INVALID_SOCKET)
            continue;
        auto* t = new Transfer{service, s, PeerText(address)};
        std::lock_guard<std::mutex> lock(service->receiversLock);
        // Forget transfers that have ended, so the list holds only live ones.
        auto& threads = service->receiverThreads;
        threads.erase(std::remove_if(threads.begin(), threads.end(),
                                     [](HANDLE h) {
                                         if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0)
                                             return false;
                                         CloseHandle(h);
                                         return true;
                                     }),
                      threads.end());
        HANDLE thread = CreateThread(nullptr, 0, ReceiveThread, t, 0, nullptr);
        if (thread == nullptr) {
            FileCopyLog(service, "FileCopy: cannot start a transfer thread for %s", t->peer.c_str());
            closesocket(s);
            delete t;
            continue;
        }
        threads.push_back(thread);
    }
    return 0;
}

}  // namespace kovenet::wire
