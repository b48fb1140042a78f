// Kovelon's remote file copy: the service (started with the network window) and the copy offsets.
#include "client/core/win/kovelon_app.h"

namespace kovenet::client {

void StartFileCopyService(KovelonApp&) {}
void StopFileCopyService(KovelonApp&) {}

}  // namespace kovenet::client
