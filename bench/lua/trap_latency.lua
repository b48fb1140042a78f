-- An offset trap on the host stand-in's time stamp (a FILETIME it writes at 0x7000 at random
-- moments between frames): each call logs how long after the stamp it came ("TRAPLAT <ms>"), by
-- the same clock. The first call is the registration's own and is not counted.
local socket = require("socket.core")
local samples = 40
local calls = 0

function stamped(offset, value)
  calls = calls + 1
  if calls == 1 or value <= 0 then return end
  local stampSeconds = value / 1e7 - 11644473600
  ipc.log(string.format("TRAPLAT %.3f", (socket.gettime() - stampSeconds) * 1000))
  if calls > samples then
    ipc.log("TRAPDONE")
    event.cancel("stamped")
  end
end

event.offset(0x7000, "DD", "stamped")
