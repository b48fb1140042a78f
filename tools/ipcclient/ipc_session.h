// An application's side of the simulator IPC protocol: a named request area, its atom, and one
// message to the window per request. Shared by the IPC client tool and the measuring tools.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kovenet::ipc {

constexpr DWORD kAreaSize = 0x7F00;
constexpr uint32_t kRead = 1;
constexpr uint32_t kWrite = 2;
constexpr uint32_t kRead64 = 4;

// What a request came to; the tools turn these into their exit codes.
enum class SendResult { Ok, Refused, NoAnswer };

inline void Put32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

struct Session {
    HWND window = nullptr;
    UINT message = 0;
    HANDLE mapping = nullptr;
    uint8_t* view = nullptr;
    ATOM atom = 0;
    DWORD timeoutMs = 5000;
    const char* tool = "ipc";  // names the program in its error lines

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session()
    {
        if (atom) GlobalDeleteAtom(atom);
        if (view) UnmapViewOfFile(view);
        if (mapping) CloseHandle(mapping);
    }

    // Sets up the request area (named after this process and `area`, so one process can hold
    // several) for requests to `target`. False, with a line on stderr, when that fails.
    bool Attach(HWND target, DWORD timeout, unsigned area = 1)
    {
        window = target;
        timeoutMs = timeout;
        message = RegisterWindowMessageA("FsasmLib:IPC");
        char name[64];
        std::snprintf(name, sizeof name, "FsasmLib:IPC:%lX:%X", static_cast<unsigned long>(GetCurrentProcessId()), area);
        mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kAreaSize, name);
        if (mapping) view = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
        if (view) atom = GlobalAddAtomA(name);
        if (!message || !view || !atom) {
            std::fprintf(stderr, "%s: could not set up the request area (error %lu)\n", tool, GetLastError());
            return false;
        }
        return true;
    }

    // Sends the records now in the view; the window writes its answers back into it.
    SendResult Send()
    {
        DWORD_PTR result = 0;
        SetLastError(0);
        const LRESULT sent = SendMessageTimeoutA(window, message, atom, 0, SMTO_BLOCK | SMTO_ABORTIFHUNG, timeoutMs, &result);
        if (!sent) {
            const DWORD error = GetLastError();
            if (error == ERROR_TIMEOUT || error == 0)
                std::fprintf(stderr, "%s: the window did not answer within %lu ms\n", tool, static_cast<unsigned long>(timeoutMs));
            else
                std::fprintf(stderr, "%s: sending to the window failed (error %lu)\n", tool, error);
            return SendResult::NoAnswer;
        }
        if (result != 1) {
            std::fprintf(stderr, "%s: the window refused the request (result %lu)\n", tool, static_cast<unsigned long>(result));
            return SendResult::Refused;
        }
        return SendResult::Ok;
    }

    // Appends a read record at `pos` of the view (the list must later be ended with EndList);
    // returns where its data will be.
    size_t AddRead(size_t& pos, uint32_t kind, uint32_t offset, uint32_t size)
    {
        Put32(view + pos, kind);
        Put32(view + pos + 4, offset);
        Put32(view + pos + 8, size);
        const size_t header = kind == kRead64 ? 20 : 16;
        // The destination field is the application's own address: not used by the window.
        std::memset(view + pos + 12, 0, header - 12);
        std::memset(view + pos + header, 0xEE, size);
        const size_t data = pos + header;
        pos = data + size;
        return data;
    }

    void EndList(size_t pos) { Put32(view + pos, 0); }

    // One read as the whole request; returns the position of its data in the view.
    size_t PrepareRead(uint32_t kind, uint32_t offset, uint32_t size)
    {
        std::memset(view, 0, kAreaSize);
        size_t pos = 0;
        const size_t at = AddRead(pos, kind, offset, size);
        EndList(pos);
        return at;
    }

    void PrepareWrite(uint32_t offset, const uint8_t* data, size_t size)
    {
        std::memset(view, 0, kAreaSize);
        Put32(view, kWrite);
        Put32(view + 4, offset);
        Put32(view + 8, static_cast<uint32_t>(size));
        std::memcpy(view + 12, data, size);
    }
};

}  // namespace kovenet::ipc
