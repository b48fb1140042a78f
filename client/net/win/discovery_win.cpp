#include "client/net/win/discovery_win.h"

namespace kovenet::client {

int ReadAdvertisement(KovelonApp&, const AdvertisementQuery&, AdvertisementFound*)
{
    return 0;
}
void ReadCloserMailslot(KovelonApp&) {}
void CloseDiscovery(KovelonApp&) {}
void CheckCloserMailslot(KovelonApp& app)
{
    ReadCloserMailslot(app);
}

}  // namespace kovenet::client
