-- hid_throttle.lua: logs the throttle lever and the first button of a USB throttle quadrant each
-- time it sends a report. Put your device's manufacturer and product texts (or its vendor and
-- product ids as numbers) in the com.openhid call; the HID log option lists them.
local dev, inlen = com.openhid("Acme Controls", "Throttle Quadrant")
if dev == 0 then
  ipc.log("no throttle quadrant found")
  ipc.exit()
end

local count, range = com.gethidcount(dev, "throttle")

function report(handle, data, length)
  local lever = com.gethidvalue(handle, "throttle", data)
  local pressed = com.testhidbutton(handle, 0, data) and "down" or "up"
  ipc.log(string.format("throttle %d of %d, button 1 %s", lever, range, pressed))
end

-- One whole input report per call.
event.com(dev, inlen, inlen, "report")
