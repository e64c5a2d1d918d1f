-- Opens a capture in Wireshark's GUI once Wireshark has scanned its
-- capture interfaces, which it skips when it starts with a capture file:
-- tools/with-plugin starts Wireshark without the file, with this script
-- (-X lua_script:) and the file in DORV_OPEN_CAPTURE (its read filter, -R,
-- in DORV_OPEN_READ_FILTER; Decode As rules, -d, as TABLE==VALUE,PROTOCOL
-- lines in DORV_OPEN_DECODE_AS), so that the Capture dialog lists the
-- host's interfaces at once.
--
-- Wireshark applies every module's changed preferences once at start-up,
-- when the window is up but not yet ready to show a capture (its columns
-- come later), and again when it reloads its Lua plugins, which it does
-- only once its event loop runs.  So the script's one preference, set here,
-- brings it to the first, where it asks for the reload, and to the second,
-- where it opens the file; a marker in the run's private TMPDIR tells the
-- two apart (and keeps a later reload from opening the file again).  The
-- preference is set back to its default each time, so that nothing of it
-- is ever written into the preferences file.

local capture = os.getenv("DORV_OPEN_CAPTURE")
if not capture or capture == "" then
    return
end

local marker = (os.getenv("TMPDIR") or "/tmp") .. "/dorv-open-after-scan"
local opener = Proto("dorv_open_after_scan", "Open the capture after the interface scan")
opener.prefs.pending = Pref.bool("Pending", false, "Set by tools/open-after-scan.lua while it opens a capture")

function opener.prefs_changed()
    reset_preference("dorv_open_after_scan.pending")
    local file = io.open(marker, "r")
    local stage = file and file:read("a") or ""
    if file then
        file:close()
    end
    if stage == "" then
        file = io.open(marker, "w")
        file:write("reloading")
        file:close()
        reload_lua_plugins()
    elseif stage == "reloading" then
        file = io.open(marker, "w")
        file:write("opened")   -- a later reload of the Lua plugins opens nothing
        file:close()
        for rule in (os.getenv("DORV_OPEN_DECODE_AS") or ""):gmatch("[^\n]+") do
            local table_name, value, protocol = rule:match("^([^=]+)==([^,]+),(.+)$")
            local dissectors = table_name and DissectorTable.get(table_name)
            local dissector = protocol and Dissector.get(protocol)
            if dissectors and dissector then
                dissectors:add(tonumber(value) or value, dissector)
            end
        end
        open_capture_file(capture, os.getenv("DORV_OPEN_READ_FILTER") or "")
    end
end

set_preference("dorv_open_after_scan.pending", true)
