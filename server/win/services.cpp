// Kovehub's services around the socket server: service start, title status and closing lines.
//
// Advertisement, KeySends from buttons, programs, hot keys, shutdown requests, stoppage
// restarts and the two-second statistics come with a later change; their calls are already
// made from the places that drive them, and do nothing yet.
#include "server/log_format.h"
#include "server/win/hub.h"
#include "wire/block.h"
#include "wire/le.h"

namespace kovenet::hub {

using server::Format;

void RunProgramEntry(Hub& h, int index, int number)
{
    (void)h;
    (void)index;
    (void)number;
}

void LogStatistics(Hub& h) { (void)h; }
void CheckShutdownRequest(Hub& h) { (void)h; }
void ScanKeySendButtons(Hub& h) { (void)h; }
void CopyWeatherChange(Hub& h)
{
    if (h.simVersion == 0 || !h.globalData) return;
    if (!h.weatherLooked) {
        h.weatherLooked = true;
        h.weatherWindow = FindWindowA(cordix::kWeatherWindowClass, nullptr);
    }
    if (!h.weatherWindow) return;
    uint8_t* at = h.globalData + cordix::kWeatherWantedWord;
    uint16_t word = wire::LoadU16(at);
    server::CopyWeatherChange(h.core, word);
    wire::StoreU16(at, word);
}
void CheckStoppage(Hub& h) { (void)h; }

void ServiceStartChecks(Hub& h)
{
    if (h.serviceState == 1 || h.stopState != 0 || h.closing) return;
    LogDebug(h, "Starting service in 'MYTIMER' call");
    StartAllServers(h, false);
    if (h.serviceState != 1) {
        LogAt(h, 1, Format("Failed to start TCP/IP Server%s", ""));
        LogAt(h, 1, Format("Failed to start UDP/IP Server%s", ""));
    }
}

void UpdateTitle(Hub& h)
{
    const int clients = ClientCount(h);
    if (h.cordix && h.cordix->dataBlock) {
        uint8_t* flags = h.cordix->dataBlock + (cordix::kOffsetServiceFlags - cordix::kDataBlockBase);
        const uint16_t word = wire::LoadU16(flags);
        wire::StoreU16(flags, static_cast<uint16_t>(clients > 0 ? (word | 2u) : (word & ~2u)));
    }
    std::string status;
    if (clients > 0) status = Format(" with Kovehub: %d connected", clients);
    else if (h.stopState == 2) status = " with Kovehub: getting ready ...";
    else if (h.stopState != 0) status = " with Kovehub: stopped!";
    else if (h.serviceState == 1) status = " with Kovehub: waiting for clients";
    else status = h.status;
    static std::string shown;
    if (!h.simWindow || !h.core.config.titleBarUpdate || h.stopState == 2 || status == shown) return;
    static std::string base;
    if (base.empty()) {
        char title[256] = {};
        GetWindowTextA(h.simWindow, title, sizeof title);
        base = title;
    }
    shown = status;
    SetWindowTextA(h.simWindow, (base + status).c_str());
}

void LogClose(Hub& h)
{
    if (!h.log.file) return;
    h.log.Line("Closing down now ...", server::kNoClient);
    h.log.Raw(Format("Memory managed:  Offset records: %d alloc, %d free\r\n",
                     static_cast<int>(h.core.recordCounts.allocated), static_cast<int>(h.core.recordCounts.freed)));
    h.log.Raw(Format("Write buffer usage: %d alloc, %d free, max in session: %d\r\n", static_cast<int>(h.buffersAlloc),
                     static_cast<int>(h.buffersFreed), h.buffersMax));
    if (h.core.sumFails > 0) h.log.Raw(Format(wire::kTextTotalSumcheckErrors, static_cast<int>(h.core.sumFails)));
    h.log.Raw("********* Log file closed *********\r\n");
}

}  // namespace kovenet::hub
