--[[
SWUpdate image handler "nandtool": streams an image into a raw NAND slot with
nandtool, which hashes the bytes as they arrive and checks the image's SHA-256
at the end. Nothing is staged: SWUpdate hands the payload over as it reads it out of the
.swu (with installed-directly = true), through a FIFO into nandtool's standard
input.

In sw-description:
    { filename = "rootfs.img"; type = "nandtool"; device = "/dev/mtd7";
      sha256 = "<hex>"; installed-directly = true; }

The handler fails the install when nandtool ends with any status but 0, or is
killed: status 1 means the slot holds no trusted image (a short or altered
stream ends that way), 255 that nandtool refused before touching the flash.
SWUpdate then leaves the boot environment (bootenv) as it was.

Goes to /usr/share/lua/5.3/swupdate_handlers.lua (SWUpdate loads it with
require "swupdate_handlers"; another name there would never be loaded).
]]

local swupdate = require("swupdate")

-- Where nandtool is; the one setting of this file.
local NANDTOOL = "/usr/sbin/nandtool"

-- Only what a device word and a digest can hold reaches the shell.
local function safe(word, pattern)
    return type(word) == "string" and word:match(pattern) ~= nil
end

-- Each line nandtool printed, into SWUpdate's log.
local function log_lines(text, log)
    for line in (text or ""):gmatch("[^\n]+") do log("nandtool: " .. line) end
end

local function nandtool_write(image)
    local device, sha = image.device, image.sha256
    if not safe(device, "^[%w/._-]+$") then
        swupdate.error("nandtool handler: " .. tostring(image.filename) .. " names no device")
        return 1
    end
    if not safe(sha, "^%x+$") or #sha ~= 64 then
        swupdate.error("nandtool handler: " .. tostring(image.filename) .. " has no sha256 in sw-description")
        return 1
    end
    -- SWUpdate's read callback can't be used here (Debian's 2022.12 refuses
    -- it: its I/O buffer is larger than Lua's), so the payload goes through
    -- a FIFO: copy2file writes into it, and the shell that starts nandtool
    -- holds its read end as nandtool's standard input. A FIFO holds no data
    -- in /tmp, only a name.
    local fifo = os.tmpname()
    os.remove(fifo)
    if not os.execute("mkfifo -m 600 " .. fifo) then
        swupdate.error("nandtool handler: mkfifo " .. fifo .. " failed")
        return 1
    end
    local cmd = NANDTOOL .. " write " .. device .. " - " .. sha
    swupdate.info(string.format("nandtool handler: %s (%d bytes)", cmd, math.tointeger(image.size) or -1))
    -- Should nandtool end before the stream does (a refusal, a kill), cat
    -- takes the rest, so that SWUpdate's writes into the FIFO never meet a
    -- closed pipe (SIGPIPE would end SWUpdate itself, with nothing in its log).
    local pipe = io.popen("{ " .. cmd .. "; rc=$?; cat >/dev/null; exit $rc; } <" .. fifo .. " 2>&1", "r")
    if not pipe then
        os.remove(fifo)
        swupdate.error("nandtool handler: cannot start " .. NANDTOOL)
        return 1
    end
    local copied = image:copy2file(fifo)
    local output = pipe:read("a")
    local ok, how, code = pipe:close()
    os.remove(fifo)
    if not ok then
        log_lines(output, swupdate.error)
        -- The shell reports a nandtool killed by signal N as status 128 + N
        -- (nandtool itself ends with 0, 1 or 255).
        if how == "exit" and code > 128 and code < 192 then how, code = "signal", code - 128 end
        swupdate.error(string.format("nandtool handler: %s: nandtool %s %s", device,
            how == "signal" and "killed by signal" or "exit", tostring(code)))
        return 1
    end
    log_lines(output, swupdate.info)
    if copied ~= 0 then
        swupdate.error("nandtool handler: " .. device .. ": the image could not be read whole (" .. tostring(copied) .. ")")
        return 1
    end
    return 0
end

swupdate.register_handler("nandtool", nandtool_write, swupdate.HANDLER_MASK.IMAGE_HANDLER)
