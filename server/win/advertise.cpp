// The service advertisement: a thread that tells clients on the LAN where this server is.
#include "server/win/hub.h"

namespace kovenet::hub {

void StartAdvertisement(Hub& h) { (void)h; }
void StopAdvertisement(Hub& h) { (void)h; }

}  // namespace kovenet::hub
