// The passthrough's two COM ports (keeps their handles, saved line settings and overlapped state).
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>

#include "client/core/client_settings.h"
#include "client/serial/pfc_passthrough.h"

namespace kovenet::client::serial {

struct ComPort {
    HANDLE handle = INVALID_HANDLE_VALUE;
    DCB savedDcb{};
    bool dcbSaved = false;
    COMMTIMEOUTS savedTimeouts{};
    bool timeoutsSaved = false;
    OVERLAPPED writeOv{};
    OVERLAPPED readOv{};
    bool failureLogged = false;
    bool attempted = false;
    uint32_t lastAttempt = 0;
};

struct SerialPorts {
    Passthrough pass;
    std::array<ComPort, kPorts> ports;
    ProfileIo io;
    // The program's log: a line, and a hex dump.
    void* logCtx = nullptr;
    void (*logLine)(void* ctx, const char* text) = nullptr;
    void (*logDump)(void* ctx, const uint8_t* bytes, size_t length) = nullptr;

    SerialPorts() = default;
    SerialPorts(const SerialPorts&) = delete;
    SerialPorts& operator=(const SerialPorts&) = delete;
    ~SerialPorts();
};

// Plugs the Win32 port operations into the passthrough; call once before anything else.
void InitSerialPorts(SerialPorts& s);
// Reads the port's section and opens it: true when open. A port without a Port key is left alone.
bool OpenSerialPort(SerialPorts& s, int index, uint32_t now);
// Restores the line settings found at opening and closes; safe to call twice.
void CloseSerialPort(SerialPorts& s, int index);
bool SerialPortOpen(SerialPorts& s, int index);
// The main timer's part: reopens a configured, closed port kReopenMs after its last attempt.
void ReopenSerialPorts(SerialPorts& s, uint32_t now);

}  // namespace kovenet::client::serial
