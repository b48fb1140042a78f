-- A GoFlight P8 whose lights follow its eight switches, with the number of switches
-- that are on shown on the left display of a GF166.

function switches(model, unit)
  gfd.GetValues(model, unit)
  local on = gfd.Buttons() % 256
  gfd.SetLights(model, unit, on, 255 - on)
  local count = 0
  for b = 0, 7 do
    if gfd.TestButton(b) then count = count + 1 end
  end
  gfd.SetDisplay(GF166, 0, 0, count)
  ipc.log("P8 " .. unit .. ": " .. count .. " switches on")
end

if gfd.GetNumDevices(GFP8) == 0 then
  ipc.log("No GoFlight P8 attached")
else
  event.gfd(GFP8, "switches")
end
