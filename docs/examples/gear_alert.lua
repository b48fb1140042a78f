-- gear_alert.lua: reacts instead of polling. Logs each movement of the gear lever,
-- warns once a second while the gear is up below 1000 ft, and says goodbye when killed.
local gearDown = true

function gearMoved(offset, value)
  gearDown = value > 0
  ipc.log(string.format("gear lever %s (%d)", gearDown and "down" or "up", value))
end

function check(tick)
  local altitudeFeet = ipc.readSD(0x0574)  -- whole feet
  if not gearDown and altitudeFeet < 1000 then
    ipc.log("GEAR UP below 1000 ft")
  end
end

function goodbye()
  ipc.log("gear alert stopped")
end

event.offset(0x0BE8, "UD", "gearMoved")  -- called now, then on every change
event.timer(1000, "check")
event.terminate("goodbye")
