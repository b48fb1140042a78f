-- value_display.lua: a "Lua Value Display" window with three lines: the next waypoint (from the
-- simulator's message text), the gear lever and the flaps, refreshed twice a second for five
-- seconds; then the window closes.
local w = display.create("Approach values", 3, 20, 20, DSP_TOPMOST)
if w == 0 then
  ipc.log("no display window")
  return
end
for i = 1, 10 do
  display.show(w, 1, 1)  -- the waypoint line
  local gear, flaps = ipc.readStruct(0x0BE8, "UD", 0x0BDC, "UD")
  display.show(w, 2, gear == 16383 and "Gear down" or "Gear up")
  display.show(w, 3, string.format("Flaps %d%%", flaps * 100 / 16383))
  ipc.sleep(500)
end
display.close(w)
ipc.log("display closed")
