-- Two loops that time themselves, run as a Kovelon plug-in (Initial.LUA) and by the stand-alone
-- interpreter, the same file: a tight arithmetic loop ("LOOPTIME <seconds> <check>") and one
-- that makes short-lived tables and strings, so that memory comes and goes ("ALLOCTIME ...").
local rounds = 5
local say = ipc and ipc.log or print
for r = 1, rounds do
  local t0 = os.clock()
  local x = 0
  for i = 1, 20000000 do
    x = (x + i * 3) % 1000003
  end
  say(string.format("LOOPTIME %.3f %d", os.clock() - t0, x))
  t0 = os.clock()
  local n = 0
  for i = 1, 1000000 do
    local t = {i, i + 1, name = "v" .. i}
    n = n + #t + #t.name
  end
  say(string.format("ALLOCTIME %.3f %d", os.clock() - t0, n))
end
say("LOOPDONE")
