// Kovelon's network side: the network thread and its KovelonLanThread window, the connection
// manager, the SendReq thread, and the base-data and poll step of the main window's tick.
#include "client/core/win/kovelon_app.h"

namespace kovenet::client {

// Until the network side exists the client stays "not connected" (connection state 0).
void StartNetworkThread(KovelonApp&) {}
void PostCloseToNetworkThread(KovelonApp&) {}
void StopNetworkAndButtons(KovelonApp&) {}
void BaseDataAndPolling(KovelonApp&) {}

}  // namespace kovenet::client
