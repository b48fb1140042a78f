-- atc_text.lua: writes what the simulator puts up as texts and menus, and what the ATC program
-- writes into the text file named by [User] TextFileforDisplay, into this plug-in's log.
-- Menu entries and text-file lines end in a zero byte; plain texts do not.
local kinds = { [1] = "text", [2] = "menu", [4] = "text", [8] = "list", [16] = "file" }

function shown(kind, subtype, scrolling, number, unsigned, count, entries)
  if count == 0 then
    ipc.log(kinds[kind] .. ": cleared")
    return
  end
  for i = 1, count do
    local entry = entries[i]:gsub("%z$", "")
    if entry ~= "" then
      ipc.log(string.format("%s %d: %s", kinds[kind], i, entry))
    end
  end
end

-- Texts (1), menus (2) and the text file (16); the file's number words arrive as digits.
event.textmenu(1 + 2 + 16, "shown")
