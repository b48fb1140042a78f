// Entry points of subsystems that later work fills in (network, scripts, devices, sound): called in
// their place in the start-up, timer and shut-down order, and doing nothing yet.
#include "client/core/win/kovelon_app.h"

namespace kovenet::client {

void StartActionKeys(KovelonApp&) {}
void SetUpRawKeyboards(KovelonApp&) {}

}  // namespace kovenet::client
