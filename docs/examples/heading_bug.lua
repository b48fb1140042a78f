-- heading_bug.lua: reads the aircraft's heading once and logs it, then sets the
-- autopilot heading bug to the nearest 10 degrees.
local raw = ipc.readUD(0x0580)            -- heading, 360 degrees = 2^32
local heading = raw * 360 / 4294967296
ipc.log(string.format("heading %.1f", heading))
local bug = math.floor(heading / 10 + 0.5) * 10 % 360
ipc.writeUW(0x07CC, bug * 65536 / 360)    -- autopilot heading bug
ipc.log("heading bug set to " .. bug)
