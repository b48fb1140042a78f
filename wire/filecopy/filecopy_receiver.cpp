// Remote file copy receiver: accepts transfers on Port2 and writes each beneath the receive folder.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "wire/filecopy/filecopy_internal.h"
#include "wire/filecopy/filecopy_name.h"
#include "wire/filecopy/filecopy_stream.h"

namespace kovenet::wire {

namespace {

struct Transfer {
    FileCopyService* service;
    SOCKET socket;
    std::string peer;
    uint32_t address;  // as accepted: the key of the per-peer count
};

enum class Wait { kReadable, kIdle, kStopped, kError };

// Waits for bytes in steps of kFileCopyPollMs so a stop is seen quickly. Once
// stopping, only bytes already here are taken, and only for a short while.
Wait WaitReadable(FileCopyService* service, SOCKET s)
{
    const bool stopping = !service->running.load();
    if (stopping && GetTickCount() - service->stopTick.load() >= kFileCopyStopDrainMs)
        return Wait::kStopped;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval step{0, stopping ? 0 : static_cast<long>(kFileCopyPollMs * 1000)};
    int ready = select(0, &readable, nullptr, nullptr, &step);
    if (ready < 0)
        return Wait::kError;
    if (ready == 0)
        return stopping ? Wait::kStopped : Wait::kIdle;
    return Wait::kReadable;
}

std::string Upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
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

// True when a folder between the receive folder and the file exists and is a
// junction or symbolic link: writing through it could land anywhere. Folders
// not made yet are plain ones we create.
bool LinkOnTheWay(const std::string& file, const std::string& receiveFolder)
{
    const size_t last = file.find_last_of('\\');
    if (last == std::string::npos || last <= receiveFolder.size())
        return false;
    for (size_t at = receiveFolder.size() + 1; at <= last; ++at) {
        if (at != last && file[at] != '\\')
            continue;
        DWORD attributes = GetFileAttributesA(file.substr(0, at).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return false;
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
            return true;
    }
    return false;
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

bool IdOf(HANDLE handle, FileCopyFileId* id)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info))
        return false;
    id->volume = info.dwVolumeSerialNumber;
    id->high = info.nFileIndexHigh;
    id->low = info.nFileIndexLow;
    id->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    id->written = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    return true;
}

// The file now at path, without following a link there.
bool IdOfPath(const std::string& path, FileCopyFileId* id)
{
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = IdOf(h, id);
    CloseHandle(h);
    return ok;
}

// Bytes, files and folders held beneath the receive folder, less the
// temporary files of the transfers under way (those count by their
// reservation). Links are not followed: what lies behind one is not the
// folder's. The walk stops once the entries reach their limit, so a folder
// filled with tiny files costs no more than that. Caller holds folderLock.
uint64_t FolderBytes(FileCopyService* service, uint64_t* entries)
{
    uint64_t total = 0;
    *entries = 0;
    const uint32_t limit = service->config.limits.maxFolderEntries;
    std::vector<std::string> folders{service->receiveFolder};
    while (!folders.empty() && *entries < limit) {
        std::string folder = std::move(folders.back());
        folders.pop_back();
        WIN32_FIND_DATAA found;
        HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &found);
        if (h == INVALID_HANDLE_VALUE)
            continue;
        do {
            std::string name = found.cFileName;
            if (name == "." || name == "..")
                continue;
            std::string path = folder + "\\" + name;
            ++*entries;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                if (!(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                    folders.push_back(std::move(path));
                continue;
            }
            const std::string key = Upper(path);
            bool ours = false;
            for (const FileCopyInFlight& f : service->inFlight)
                ours = ours || f.temp == key;
            if (ours)
                --*entries;
            else
                total += (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        } while (*entries < limit && FindNextFileA(h, &found));
        FindClose(h);
    }
    return total;
}

// True when the file now at path is one this receiver made earlier in this run.
bool MadeHere(FileCopyService* service, const std::string& path)
{
    const std::string key = Upper(path);
    const FileCopyMadeFile* made = nullptr;
    for (const FileCopyMadeFile& m : service->madeFiles)
        if (m.path == key)
            made = &m;
    if (made == nullptr)
        return false;
    FileCopyFileId id;
    return IdOfPath(path, &id) && id == made->id;
}

void RememberMade(FileCopyService* service, const std::string& path, const FileCopyFileId& id)
{
    const std::string key = Upper(path);
    auto& made = service->madeFiles;
    made.erase(std::remove_if(made.begin(), made.end(), [&](const FileCopyMadeFile& m) { return m.path == key; }),
               made.end());
    if (made.size() >= kFileCopyMadeFiles)
        made.erase(made.begin());
    made.push_back(FileCopyMadeFile{key, id});
}

void ForgetInFlight(FileCopyService* service, const std::string& temp)
{
    const std::string key = Upper(temp);
    auto& list = service->inFlight;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const FileCopyInFlight& f) { return f.temp == key; }),
               list.end());
}

// Gives the complete temporary file its name. A file of that name that this
// receiver did not make is never replaced: the new one takes the first free
// numbered name instead. Caller holds folderLock. Returns the name given, or
// empty when the file was not kept (then it is logged and deleted).
std::string KeepFile(FileCopyService* service, const std::string& temp, const std::string& target)
{
    if (MoveFileExA(temp.c_str(), target.c_str(), 0))
        return target;
    unsigned long code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) {
        FileCopyLogLimited(service, "FileCopy: cannot keep \"%s\" (error %lu); nothing kept", target.c_str(), code);
        DeleteFileA(temp.c_str());
        return std::string();
    }
    if (MadeHere(service, target)) {
        if (MoveFileExA(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
            return target;
        code = GetLastError();
        FileCopyLogLimited(service, "FileCopy: cannot replace \"%s\" (error %lu); nothing kept", target.c_str(), code);
        DeleteFileA(temp.c_str());
        return std::string();
    }
    for (uint32_t n = 2; n <= kFileCopyLastNumberedName; ++n) {
        std::string other = FileCopyNumberedName(target, n, kFileCopyMaxPath);
        if (other.empty())
            break;
        if (MoveFileExA(temp.c_str(), other.c_str(), 0))
            return other;
        code = GetLastError();
        if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS)
            break;
    }
    FileCopyLogLimited(service, "FileCopy: cannot keep \"%s\": a file of that name exists and no other name is free; "
                       "nothing kept", target.c_str());
    DeleteFileA(temp.c_str());
    return std::string();
}

// Why a transfer of size bytes may not start, or empty when it may. Caller
// holds folderLock.
// A byte limit as the settings give it (whole MB), else in bytes.
std::string LimitText(uint64_t bytes)
{
    char text[48];
    if (bytes % (1024 * 1024) == 0)
        snprintf(text, sizeof text, "%llu MB", static_cast<unsigned long long>(bytes >> 20));
    else
        snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    return text;
}

std::string QuotaRefusal(FileCopyService* service, uint32_t size)
{
    const FileCopyLimits& limits = service->config.limits;
    if (FileCopyCheckQuota(limits, 0, 0, size) == FileCopyQuotaResult::kFileTooLarge)
        return std::to_string(size) + " bytes is more than the " + LimitText(limits.maxFileBytes) +
               " allowed for one file";
    uint64_t reserved = 0;
    for (const FileCopyInFlight& f : service->inFlight)
        reserved += f.size;
    uint64_t entries = 0;
    const uint64_t bytes = FolderBytes(service, &entries);
    switch (FileCopyCheckQuota(limits, bytes, reserved, size, entries, service->inFlight.size())) {
    case FileCopyQuotaResult::kFits:
        return std::string();
    case FileCopyQuotaResult::kTooManyFiles:
        return "the receive folder holds " + std::to_string(limits.maxFolderEntries) + " files and folders already";
    default:
        return "the receive folder would hold more than its " + LimitText(limits.maxFolderBytes);
    }
}

// The received data goes to a temporary file beside the target, given its
// name only when complete: a transfer cut short leaves no partial file, and
// an earlier file of that name is left as it was.
void Receive(Transfer* t)
{
    FileCopyService* service = t->service;
    const FileCopyLimits& limits = service->config.limits;
    std::vector<uint8_t> buffer(kFileCopyChunk);
    size_t have = 0;
    FileCopyStreamHeader header;
    HANDLE file = INVALID_HANDLE_VALUE;
    FileCopyFileId fileId;
    std::string target, temp;
    uint32_t written = 0;
    bool complete = false;
    const char* cut = nullptr;
    const DWORD connected = GetTickCount();
    DWORD lastData = connected;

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
            // Until the header is in, a connection holds a slot and has shown nothing: give it little time.
            if (file == INVALID_HANDLE_VALUE && GetTickCount() - connected >= limits.headerTimeoutMs) {
                FileCopyLogLimited(service, "FileCopy: dropped a connection from %s: no file name within %lu ms",
                                   t->peer.c_str(), static_cast<unsigned long>(limits.headerTimeoutMs));
                break;
            }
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
                FileCopyLogLimited(service, "FileCopy: refused a name of more than %u characters from %s",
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
                } else if (LinkOnTheWay(name.path, service->receiveFolder)) {
                    name.accepted = false;
                    name.reason = "a folder on its way is a link (junction or symbolic link)";
                }
            }
            if (name.accepted) {
                std::lock_guard<std::mutex> lock(service->folderLock);
                name.reason = QuotaRefusal(service, header.size);
                name.accepted = name.reason.empty();
                if (name.accepted) {
                    target = name.path;
                    // A sender names folders beneath ours as it would on its own share ("\\pc\Logs\x.log"):
                    // make the ones missing, each already checked to lie inside the receive folder.
                    CreateFoldersFor(target, service->receiveFolder);
                    char suffix[32];
                    snprintf(suffix, sizeof suffix, ".%08X.part", service->transferCounter.fetch_add(1) + 1);
                    temp = target + suffix;
                    file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                       nullptr);
                    if (file != INVALID_HANDLE_VALUE)
                        service->inFlight.push_back(FileCopyInFlight{Upper(temp), header.size});
                }
            }
            if (!name.accepted) {
                FileCopyLogLimited(service, "FileCopy: refused \"%s\" from %s: %s",
                                   FileCopyPrintable(header.name).c_str(), t->peer.c_str(), name.reason.c_str());
                break;
            }
            if (file == INVALID_HANDLE_VALUE) {
                unsigned long code = GetLastError();
                FileCopyLogLimited(service, "FileCopy: cannot create \"%s\" (error %lu)", target.c_str(), code);
                break;
            }
            // The names were checked; this checks where the file really is, which a link swapped in
            // since the check (or one the checks cannot see) would change.
            if (!service->receiveFinal.empty() &&
                !FileCopyFinalPathInside(FileCopyFinalPathOf(file), service->receiveFinal)) {
                CloseHandle(file);
                file = INVALID_HANDLE_VALUE;
                DeleteFileA(temp.c_str());
                {
                    std::lock_guard<std::mutex> lock(service->folderLock);
                    ForgetInFlight(service, temp);
                }
                FileCopyLogLimited(service, "FileCopy: refused \"%s\" from %s: lands outside the receive folder",
                                   FileCopyPrintable(header.name).c_str(), t->peer.c_str());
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
    std::lock_guard<std::mutex> lock(service->folderLock);
    ForgetInFlight(service, temp);
    if (complete) {
        std::string kept = KeepFile(service, temp, target);
        if (kept.empty())
            return;
        // As it stands now, written and closed: what a later copy compares against. Should that
        // fail, the file counts as someone else's (a later copy then takes a new name).
        if (!IdOfPath(kept, &fileId))
            fileId.size = ~uint64_t{0};
        RememberMade(service, kept, fileId);
        if (kept == target)
            FileCopyLogLimited(service, "FileCopy: received \"%s\" (%lu bytes) from %s", kept.c_str(),
                               static_cast<unsigned long>(header.size), t->peer.c_str());
        else
            FileCopyLogLimited(service, "FileCopy: received \"%s\" (%lu bytes) from %s under a new name: \"%s\" exists",
                               kept.c_str(), static_cast<unsigned long>(header.size), t->peer.c_str(),
                               target.c_str());
        return;
    }
    DeleteFileA(temp.c_str());
    FileCopyLogLimited(service, "FileCopy: transfer of \"%s\" from %s cut short (%lu of %lu bytes): %s; nothing kept",
                       target.c_str(), t->peer.c_str(), static_cast<unsigned long>(written),
                       static_cast<unsigned long>(header.size), cut ? cut : "unknown");
}

DWORD WINAPI ReceiveThread(LPVOID parameter)
{
    auto* t = static_cast<Transfer*>(parameter);
    Receive(t);
    {
        std::lock_guard<std::mutex> lock(t->service->admissionLock);
        FileCopyRelease(&t->service->admission, t->address);
    }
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

// Ends a connection over the caps at once, with a reset: a flood then leaves
// no closing connections behind on this side either.
void Refuse(FileCopyService* service, SOCKET s, const std::string& peer, FileCopyAdmitResult why)
{
    linger abortive{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
    closesocket(s);
    const FileCopyLimits& limits = service->config.limits;
    if (why == FileCopyAdmitResult::kTooManyFromPeer)
        FileCopyLogLimited(service, "FileCopy: refused a connection from %s: %lu transfers from that PC under way",
                           peer.c_str(), static_cast<unsigned long>(limits.maxTransfersPerPeer));
    else
        FileCopyLogLimited(service, "FileCopy: refused a connection from %s: %lu transfers under way", peer.c_str(),
                           static_cast<unsigned long>(limits.maxTransfers));
}

}  // namespace

std::string FileCopyFinalPathOf(HANDLE handle)
{
    // Looked up rather than imported, so the programs still load where the call is missing.
    using FinalPathFn = DWORD(WINAPI*)(HANDLE, LPSTR, DWORD, DWORD);
    static const FinalPathFn finalPath = reinterpret_cast<FinalPathFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetFinalPathNameByHandleA")));
    if (finalPath == nullptr)
        return std::string();
    char path[1024];
    DWORD n = finalPath(handle, path, sizeof path, 0);
    if (n == 0 || n >= sizeof path)
        return std::string();
    return std::string(path, n);
}

std::string FileCopyFinalPathOf(const std::string& path, bool folder)
{
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, folder ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::string();
    std::string final = FileCopyFinalPathOf(h);
    CloseHandle(h);
    return final;
}

DWORD WINAPI FileCopyListenThread(LPVOID parameter)
{
    auto* service = static_cast<FileCopyService*>(parameter);
    while (service->running.load()) {
        FileCopyFlushLogGate(service);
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
        const uint32_t peer = address.sin_addr.s_addr;
        FileCopyAdmitResult admitted;
        {
            std::lock_guard<std::mutex> lock(service->admissionLock);
            admitted = FileCopyAdmit(&service->admission, service->config.limits, peer);
        }
        if (admitted != FileCopyAdmitResult::kAdmitted) {
            Refuse(service, s, PeerText(address), admitted);
            continue;
        }
        auto* t = new Transfer{service, s, PeerText(address), peer};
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
        HANDLE thread =
            CreateThread(nullptr, kFileCopyReceiverStack, ReceiveThread, t, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (thread == nullptr) {
            FileCopyLogLimited(service, "FileCopy: cannot start a transfer thread for %s", t->peer.c_str());
            closesocket(s);
            {
                std::lock_guard<std::mutex> admission(service->admissionLock);
                FileCopyRelease(&service->admission, peer);
            }
            delete t;
            continue;
        }
        threads.push_back(thread);
    }
    return 0;
}

}  // namespace kovenet::wire
