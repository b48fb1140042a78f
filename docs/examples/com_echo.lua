-- com_echo.lua: a serial device's lines come back to it. Opens COM5 at 115200 baud without
-- handshake, logs each line (ended by a carriage return, 13) and writes it back to the device.
local port = com.open("COM5", 115200, 0)
if port == 0 then
  ipc.log("COM5 could not be opened")
  ipc.exit()
end

function lineIn(handle, line, length)
  if length == 0 then return end  -- also called while only part of a line has come
  ipc.log(string.format("got %d bytes: %s", length, line:sub(1, -2)))
  com.write(handle, line)
end

-- Whole lines of at most 200 bytes: the minimum -1 waits for the terminator.
event.com(port, 200, -1, 13, "lineIn")
