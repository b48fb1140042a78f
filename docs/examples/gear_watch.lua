-- gear_watch.lua: logs the gear lever and the flaps together, three times a second,
-- for ten seconds, using one request for both values.
for i = 1, 30 do
  local gear, flaps = ipc.readStruct(0x0BE8, "UD", 0x0BDC, "UD")
  ipc.log(string.format("gear %d flaps %d", gear, flaps))
  ipc.sleep(333)
end
