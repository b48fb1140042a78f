-- A checklist in a window of its own: a bold yellow heading over white items on dark blue.
-- The window opens where the user last left it (Kovelon keeps the place in Kovelon.ini).
local items = {
  "Parking brake   SET",
  "Fuel pumps      ON",
  "Beacon          ON",
  "Flaps           5",
}

local w = wnd.open("Before take-off", 8, 40, 40, 320, 180)
if w == 0 then
  ipc.log("no checklist window")
  return
end
wnd.backcol(w, 0x008)
wnd.textcol(w, 0xFF0)
wnd.font(w, WND_ARIAL, 14, WND_BOLD)
wnd.text(w, "Before take-off")
wnd.textcol(w, 0xFFF)
wnd.font(w, WND_COURIER, 11)
for _, item in ipairs(items) do
  wnd.text(w, item)
end
ipc.log("checklist shown")
