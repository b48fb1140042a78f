-- radio_intercept.lua: watches what the radio program (started by Kovelon with its Intercept
-- library) sends to a USB radio panel, and turns the panel's test pattern (reports starting with
-- byte 7) into a blank display. Put your panel's vendor and product ids (or its manufacturer and
-- product texts) in the com.OpenIntercept call; the HID log option lists them.
local panel = 0
-- The library is loaded when the radio program has started: ask for a while.
for i = 1, 60 do
  panel = com.OpenIntercept(0x1234, 0x5678)
  if panel ~= 0 then break end
  ipc.sleep(500)
end
if panel == 0 then
  ipc.log("radio panel not intercepted")
  ipc.exit()
end

function traffic(handle, data, length)
  if string.byte(data, 1) == 7 then
    -- Same report number, then zeros to the report's end.
    com.WriteIntercept(handle, string.char(7), length)
    ipc.log("test pattern blanked")
  else
    ipc.log(string.format("report %d, %d bytes", string.byte(data, 1), length))
  end
end

event.devint(panel, "traffic")
