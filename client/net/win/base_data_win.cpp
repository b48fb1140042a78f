// The main window tick's network step: the status title the network thread asked for, then the
// identification, pending-write or poll block.
#include <algorithm>

#include "client/buttons/win/buttons_app_win.h"
#include "client/core/win/core_win.h"
#include "client/net/win/network_side_win.h"

namespace kovenet::client {

void BaseDataAndPolling(KovelonApp& app)
{
    if (app.titleDirty.exchange(false))
        UpdateStatusTitle(app);
    NetworkSide* n = app.net;
    if (!n)
        return;
    net::BaseDataLink link;
    link.connection = app.connection.load();
    if (link.connection <= 0)
        return;
    link.waiting = app.waiting.load();
    link.queueBytes = n->queue.bytesQueued.load();
    link.lastDataSendTime = app.engine->optimiser.lastDataSendTime.load();
    link.pollInterval = static_cast<uint32_t>(std::max(app.settings.pollInterval, 0));
    link.logBaseData = (app.log.options.level & 1) != 0;
    n->base.inputDevices = n->base.inputDevices || ButtonKeysInUse();
    net::NetSeams seams = SendSeams(*n);
    const uint32_t now = NowMs(false);
    net::BaseDataResult r =
        net::BaseDataStep(*app.store, n->base, link, app.computerName, now, seams, &app.engine->buffers);
    if (r.block.empty())
        return;
    if (r.action == net::BaseDataAction::BaseData) {
        // The network thread may have dropped the connection meanwhile: then this block is stale.
        int expected = 3;
        if (!app.connection.compare_exchange_strong(expected, link.connection))
            return;
        app.connectionTime = link.connectionTime;
        app.baseDataRequested = true;
        SerialBaseDataRequested(app);
        StartButtonScanning(app);
        UpdateStatusTitle(app);
    }
    if (link.asksForData)
        n->link.dataRequest = true;
    QueueBlock(*n, std::move(r.block));
}

}  // namespace kovenet::client
