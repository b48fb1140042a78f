// Finding the server and hearing the closer: the local mailslots and their UDP stand-ins.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "client/core/win/kovelon_app.h"
#include "client/net/discovery.h"

namespace kovenet::client {

// 1 when an acceptable advertisement supplied the server (read from the advertisement mailslot or
// its UDP port, [Config] AdvertisePort); 0 otherwise, including when it is too soon since the
// last read. Each read takes everything waiting and keeps the newest acceptable advertisement. A
// close request found there closes the client as the server's code 0xABCD would.
int ReadAdvertisement(KovelonApp& app, const AdvertisementQuery& query, AdvertisementFound* found);
// Reads the closer mailslot and its UDP port ([Config] CloserPort), rate-limited; a close request
// closes the client (once per run). Safe from the network thread and the main thread at once.
void ReadCloserMailslot(KovelonApp& app);
// Releases the mailslot handles and sockets (at shut-down); nothing is opened again afterwards.
// Safe to call twice.
void CloseDiscovery(KovelonApp& app);

}  // namespace kovenet::client
