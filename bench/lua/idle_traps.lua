-- An idle plug-in: ten offset traps on values that never change, and nothing else to do. Its
-- script thread stays in the event loop; what that costs is measured from outside.
function changed(offset, value) end

for i = 0, 9 do
  event.offset(0x6100 + 4 * i, "UD", "changed")
end
ipc.log("IDLEREADY")
