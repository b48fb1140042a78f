-- sound_loop.lua: sounds a looped warning tone for three seconds, then stops it.
-- Put a wave file named warning.wav in Kovelon's sound folder (see [Sounds] Path).
-- Volume 80 (-2 dB), direction 90: from the right.
local ref = sound.playloop("warning", 0, 80, 90)
if ref == 0 then
  ipc.log("no sound could be started")
  return
end
ipc.sleep(3000)
ipc.log("warning tone playing: " .. tostring(sound.query(ref)))
sound.stop(ref)
ipc.log("warning tone playing after stop: " .. tostring(sound.query(ref)))
