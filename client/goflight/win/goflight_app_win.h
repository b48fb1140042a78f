// GoFlight panels in Kovelon: loading with the button scanning, the trace written before each change block.
#pragma once

namespace kovenet::client {

struct KovelonApp;

// With StartButtonScanning: loads the panel library once (nothing happens when there is none).
void StartGoFlight(KovelonApp& app);
// With StopButtonScanning: blanks the panels and lets the library go. Safe to call twice.
void StopGoFlight();
// First thing of the button change block: the report lines collected since the last block.
void WriteGoFlightTrace(KovelonApp& app);

}  // namespace kovenet::client
