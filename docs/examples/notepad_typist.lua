-- notepad_typist.lua: starts Notepad (unless it already runs), puts it on the right half of the
-- main screen, types a line into it with both key methods and closes it again, giving it two
-- seconds before it is ended. Every step shows in Kovelon.log with the prefix "Ext: ".
local notepad = "C:\\Windows\\notepad.exe"
local h, err = ext.runif(notepad, EXT_FOCUS)
if h == 0 then
  ipc.log("Notepad not started, code " .. err)
  return
end
ipc.sleep(1000)
ipc.log("placed: " .. tostring(ext.position(h, 50, 0, 50, 100)))
ipc.log("posted: " .. tostring(ext.postkeys(h, "Hello from Kovelon")))
ipc.log("sent: " .. tostring(ext.sendkeys(h, 13, 0, "Bye", 0)))  -- Enter, then "Bye"
ext.close(h, 2000)
ipc.sleep(500)
ipc.log("running after close: " .. tostring(ext.isrunning(h)))
