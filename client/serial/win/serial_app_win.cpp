// Kovelon's serial passthrough: the ports opened at start-up, the main timer's read, send and
// reopen, the network thread's server data and queue pushes, and the close at exit.
#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "client/core/win/kovelon_app.h"
#include "client/net/win/network_side_win.h"
#include "client/serial/win/serial_ports_win.h"

namespace kovenet::client {

namespace {

// Made once at start-up and kept to the end of the process: the network thread may still deliver
// server data while the program closes.
serial::SerialPorts* ports = nullptr;

void LogLine(void*, const char* text)
{
    AppLog("%s", text);
}

void LogDump(void* ctx, const uint8_t* bytes, size_t length)
{
    const std::string text = FormatBlockBytes(bytes, length);
    ClientLogWrite(static_cast<KovelonApp*>(ctx)->log, text.data(), text.size());
}

}  // namespace

void StartSerialPassthrough(KovelonApp& app)
{
    if (!ports) {
        ports = new serial::SerialPorts;
        serial::InitSerialPorts(*ports);
    }
    ports->io = app.profile;
    ports->logCtx = &app;
    ports->logLine = LogLine;
    ports->logDump = LogDump;
    ports->pass.logSerial = app.log.options.serial;
    const uint32_t now = AppNow();
    for (int i = 0; i < serial::kPorts; ++i)
        serial::OpenSerialPort(*ports, i, now);
}

void CloseSerialPorts(KovelonApp&)
{
    if (!ports)
        return;
    for (int i = 0; i < serial::kPorts; ++i)
        serial::CloseSerialPort(*ports, i);
}

void SerialTimerTick(KovelonApp& app)
{
    if (!ports)
        return;
    const int connection = app.connection.load();
    if (connection <= 0)
        serial::SetForwarding(ports->pass, serial::kForwardIdle);
    if (app.net) {
        std::lock_guard<std::mutex> hold(ports->pass.lock);
        app.net->base.serialFlags = serial::SerialFlags(ports->pass.configs);
    }
    if (app.closing.load())
        return;
    serial::ReopenSerialPorts(*ports, AppNow());
    if (!serial::SerialPortOpen(*ports, serial::kPortPfc))
        return;
    serial::PollPfcInput(ports->pass);
    if (connection > 0 && app.dataSinceConnection.load()) {
        std::vector<uint8_t> block = serial::SendPfcBlock(ports->pass, app.engine ? &app.engine->buffers : nullptr);
        if (!block.empty())
            NetSendBytes(app, std::move(block));
    }
}

void SerialNetworkTick(KovelonApp&)
{
    if (ports && serial::PfcWritesQueued(ports->pass))
        serial::WritePort(ports->pass, nullptr, 0, serial::kPortPfc);
}

void SerialServerData(KovelonApp&, uint32_t extraType, const uint8_t* data, uint32_t length)
{
    if (ports)
        serial::ServerPfcData(ports->pass, extraType, data, length);
}

void SerialBaseDataRequested(KovelonApp&)
{
    if (ports)
        serial::SetForwarding(ports->pass, serial::kForwardRequested);
}

}  // namespace kovenet::client
