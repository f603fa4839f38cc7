-- Wireshark dissector for the printers' control protocol ("VELDO") on UDP 3289.
--
-- Every datagram, request or reply, is a 14-byte big-endian header followed
-- by data:
--   0  5  magic   "VELDO"
--   5  1  type    request: 'Q' query, 'C' command; reply: the request's letter + 0x20
--   6  4  command code, repeated by the reply
--  10  2  result  0 in requests; the printer's result code in replies
--  12  2  length  number of data bytes after the header
-- A datagram is at most 512 bytes. Replies are matched to requests by the
-- command code and the type letter (there is no sequence number).
--
-- Install: copy this file into Wireshark's personal plugin folder
-- (~/.local/lib/wireshark/plugins/), or load it for one run with
--   tshark -X lua_script:veldo.lua -r capture.pcapng
-- Display filter: veldo

local veldo = Proto("veldo", "Printer control protocol")

local HEADER_SIZE = 14
local MAX_DATAGRAM = 512
local PORT = 3289

local CMD_IDENTIFICATION = 0x00000000
local CMD_DEVICE_INFO = 0x03000000
local CMD_STATUS = 0x03000010
local CMD_RESET = 0x03000012
local CMD_BUFFER_STATE = 0x03000014
local CMD_SEND_MODE = 0x03000015
local CMD_KEEP_ALIVE = 0x03000016
local CMD_LOCK_OWNER = 0x03000017

local command_names = {
    [CMD_IDENTIFICATION] = "Identification",
    [CMD_DEVICE_INFO] = "Device information",
    [CMD_STATUS] = "Status",
    [CMD_RESET] = "Reset",
    [CMD_BUFFER_STATE] = "Buffer state",
    [CMD_SEND_MODE] = "Send mode",
    [CMD_KEEP_ALIVE] = "Keep-alive",
    [CMD_LOCK_OWNER] = "Lock owner",
}

local type_names = {
    [0x51] = "Query",          -- 'Q'
    [0x43] = "Command",        -- 'C'
    [0x71] = "Query reply",    -- 'q'
    [0x63] = "Command reply",  -- 'c'
}

local f = {
    magic = ProtoField.string("veldo.magic", "Magic"),
    type = ProtoField.uint8("veldo.type", "Type", base.HEX, type_names),
    type_letter = ProtoField.string("veldo.type_letter", "Type letter"),
    reply = ProtoField.bool("veldo.reply", "Reply"),
    request_type = ProtoField.string("veldo.request_type", "Request type"),
    command = ProtoField.uint32("veldo.command", "Command", base.HEX, command_names),
    command_name = ProtoField.string("veldo.command_name", "Command name"),
    result = ProtoField.uint16("veldo.result", "Result", base.HEX),
    result_error = ProtoField.bool("veldo.result_error", "Error answer"),
    length = ProtoField.uint16("veldo.length", "Data length", base.DEC),
    data = ProtoField.bytes("veldo.data", "Data"),
    trailer = ProtoField.bytes("veldo.trailer", "Bytes after the data"),
    request_in = ProtoField.framenum("veldo.request_in", "Request in", base.NONE, frametype.REQUEST),
    response_in = ProtoField.framenum("veldo.response_in", "Response in", base.NONE, frametype.RESPONSE),

    ident_text = ProtoField.string("veldo.ident.text", "Interface"),
    ident_rest = ProtoField.bytes("veldo.ident.rest", "Identification data"),
    devinfo_level = ProtoField.uint8("veldo.devinfo.level", "Level", base.DEC),
    devinfo_extended = ProtoField.bool("veldo.devinfo.extended", "Extended status"),
    status_flags = ProtoField.uint8("veldo.status.flags", "Flags", base.HEX),
    status_busy = ProtoField.bool("veldo.status.busy", "Busy", 8, nil, 0x10),
    status_word1 = ProtoField.uint32("veldo.status.word1", "Status word 1", base.HEX),
    status_word2 = ProtoField.uint32("veldo.status.word2", "Status word 2", base.HEX),
    status_word3 = ProtoField.uint32("veldo.status.word3", "Status word 3", base.HEX),
    buffer_pending = ProtoField.uint32("veldo.buffer.pending", "Pending bytes", base.DEC),
    buffer_capacity = ProtoField.uint32("veldo.buffer.capacity", "Capacity", base.DEC),
    buffer_free = ProtoField.uint32("veldo.buffer.free", "Free bytes", base.DEC),
    send_mode = ProtoField.uint8("veldo.send_mode", "Send mode", base.DEC),
    lock_owner = ProtoField.ipv4("veldo.lock_owner", "Lock owner"),
    lock_free = ProtoField.bool("veldo.lock_free", "Nobody holds the printer"),
}
veldo.fields = f

local e = {
    short = ProtoExpert.new("veldo.short", "Datagram shorter than the 14-byte header",
        expert.group.MALFORMED, expert.severity.ERROR),
    too_long = ProtoExpert.new("veldo.too_long", "Datagram longer than 512 bytes",
        expert.group.MALFORMED, expert.severity.ERROR),
    bad_length = ProtoExpert.new("veldo.bad_length", "Length field runs past the datagram or past 512 bytes",
        expert.group.MALFORMED, expert.severity.ERROR),
    bad_type = ProtoExpert.new("veldo.bad_type", "Unknown type letter",
        expert.group.PROTOCOL, expert.severity.WARN),
    bad_size = ProtoExpert.new("veldo.bad_size", "Reply data of an unexpected size for this command",
        expert.group.MALFORMED, expert.severity.WARN),
    error_answer = ProtoExpert.new("veldo.error_answer", "Error answer",
        expert.group.RESPONSE_CODE, expert.severity.NOTE),
    unanswered = ProtoExpert.new("veldo.unmatched", "Reply without a matching request",
        expert.group.SEQUENCE, expert.severity.NOTE),
}
veldo.experts = { e.short, e.too_long, e.bad_length, e.bad_type, e.bad_size, e.error_answer, e.unanswered }

-- Request/reply pairs found on the first pass: frame number -> partner's frame.
local request_of = {}
local reply_of = {}
-- Requests still waiting, keyed by endpoints, command and request letter.
local waiting = {}

function veldo.init()
    request_of = {}
    reply_of = {}
    waiting = {}
end

local function pair_key(client_addr, client_port, printer_addr, printer_port, command, letter)
    return string.format("%s:%d>%s:%d/%08x/%s", tostring(client_addr), client_port,
        tostring(printer_addr), printer_port, command, letter)
end

local function track(pinfo, is_reply, command, letter, tree)
    local frame = pinfo.number
    if not pinfo.visited then
        if is_reply then
            local key = pair_key(pinfo.dst, pinfo.dst_port, pinfo.src, pinfo.src_port, command, letter)
            local req = waiting[key]
            if req then
                request_of[frame] = req
                reply_of[req] = frame
                waiting[key] = nil
            end
        else
            local key = pair_key(pinfo.src, pinfo.src_port, pinfo.dst, pinfo.dst_port, command, letter)
            waiting[key] = frame
        end
    end
    if is_reply then
        if request_of[frame] then
            tree:add(f.request_in, request_of[frame]):set_generated()
        else
            tree:add_proto_expert_info(e.unanswered)
        end
    elseif reply_of[frame] then
        tree:add(f.response_in, reply_of[frame]):set_generated()
    end
end

local function ip_text(tvb)
    return string.format("%d.%d.%d.%d", tvb(0, 1):uint(), tvb(1, 1):uint(), tvb(2, 1):uint(), tvb(3, 1):uint())
end

-- Decodes the data of a reply by its command; returns a short summary.
local function dissect_reply_data(command, data, tree)
    local n = data:len()
    local function wrong_size()
        tree:add_proto_expert_info(e.bad_size)
        return nil
    end
    if command == CMD_IDENTIFICATION then
        if n < 54 then return wrong_size() end
        local text = data(0, 32):stringz()
        tree:add(f.ident_text, data(0, 32), text)
        tree:add(f.ident_rest, data(32, n - 32))
        return "\"" .. text .. "\""
    elseif command == CMD_DEVICE_INFO then
        if n ~= 133 then return wrong_size() end
        local level = data(1, 1):uint()
        local item = tree:add(f.devinfo_level, data(1, 1))
        if level == 0xFF then
            item:append_text(" (not available)")
            return "level not available"
        end
        tree:add(f.devinfo_extended, level > 3):set_generated()
        return "level " .. level
    elseif command == CMD_STATUS then
        if n ~= 13 then return wrong_size() end
        local flags = tree:add(f.status_flags, data(0, 1))
        flags:add(f.status_busy, data(0, 1))
        tree:add(f.status_word1, data(1, 4))
        tree:add(f.status_word2, data(5, 4))
        tree:add(f.status_word3, data(9, 4))
        return string.format("flags 0x%02x%s, words %08x %08x %08x", data(0, 1):uint(),
            (bit32.band(data(0, 1):uint(), 0x10) ~= 0) and " (busy)" or "",
            data(1, 4):uint(), data(5, 4):uint(), data(9, 4):uint())
    elseif command == CMD_BUFFER_STATE then
        if n ~= 8 then return wrong_size() end
        local pending = data(0, 4):uint()
        local capacity = data(4, 4):uint()
        tree:add(f.buffer_pending, data(0, 4))
        tree:add(f.buffer_capacity, data(4, 4))
        if pending <= capacity then
            tree:add(f.buffer_free, capacity - pending):set_generated()
        end
        return string.format("pending %d of %d", pending, capacity)
    elseif command == CMD_SEND_MODE then
        if n ~= 1 then return wrong_size() end
        tree:add(f.send_mode, data(0, 1))
        return "mode " .. data(0, 1):uint()
    elseif command == CMD_LOCK_OWNER then
        if n ~= 4 then return wrong_size() end
        tree:add(f.lock_owner, data(0, 4))
        local owner = ip_text(data(0, 4))
        local free = data(0, 4):uint() == 0
        tree:add(f.lock_free, free):set_generated()
        return free and "owner none" or ("owner " .. owner)
    end
    return nil
end

local function dissect_request_data(command, data, tree)
    if command == CMD_SEND_MODE and data:len() == 1 then
        tree:add(f.send_mode, data(0, 1))
        return "mode " .. data(0, 1):uint()
    end
    return nil
end

local function dissect(tvb, pinfo, root)
    local size = tvb:len()
    if size < 5 or tvb(0, 5):string() ~= "VELDO" then
        return 0
    end
    pinfo.cols.protocol = "VELDO"
    local tree = root:add(veldo, tvb())
    tree:add(f.magic, tvb(0, 5))
    if size < HEADER_SIZE then
        tree:add_proto_expert_info(e.short)
        pinfo.cols.info = string.format("Malformed: %d-byte datagram", size)
        return size
    end
    if size > MAX_DATAGRAM then
        tree:add_proto_expert_info(e.too_long)
    end

    local type_byte = tvb(5, 1):uint()
    local letter = string.char(type_byte)
    local is_reply = type_byte == 0x71 or type_byte == 0x63
    local type_item = tree:add(f.type, tvb(5, 1))
    tree:add(f.type_letter, tvb(5, 1), letter):set_generated()
    tree:add(f.reply, is_reply):set_generated()
    if not type_names[type_byte] then
        type_item:add_proto_expert_info(e.bad_type)
    end
    local request_letter = letter
    if is_reply then
        request_letter = string.char(type_byte - 0x20)
        tree:add(f.request_type, tvb(5, 1), request_letter):set_generated()
    end

    local command = tvb(6, 4):uint()
    local name = command_names[command] or string.format("Unknown 0x%08x", command)
    tree:add(f.command, tvb(6, 4))
    tree:add(f.command_name, tvb(6, 4), name):set_generated()

    local result = tvb(10, 2):uint()
    local result_item = tree:add(f.result, tvb(10, 2))
    local error_answer = false
    if is_reply then
        -- Queries fail from 0xF000 on, every other request from 0x1000 on.
        local limit = (request_letter == "Q") and 0xF000 or 0x1000
        error_answer = result >= limit
        tree:add(f.result_error, error_answer):set_generated()
        if error_answer then
            result_item:add_proto_expert_info(e.error_answer)
        end
    end

    local length = tvb(12, 2):uint()
    local length_item = tree:add(f.length, tvb(12, 2))
    local available = size - HEADER_SIZE
    local usable = length
    if HEADER_SIZE + length > size or HEADER_SIZE + length > MAX_DATAGRAM then
        length_item:add_proto_expert_info(e.bad_length)
        usable = math.min(available, MAX_DATAGRAM - HEADER_SIZE)
    end

    local summary
    if usable > 0 then
        local data = tvb(HEADER_SIZE, usable):tvb()
        local data_tree = tree:add(f.data, tvb(HEADER_SIZE, usable))
        if usable == length then
            if is_reply then
                summary = dissect_reply_data(command, data, data_tree)
            else
                summary = dissect_request_data(command, data, data_tree)
            end
        end
    elseif is_reply and length == 0 and usable == length then
        -- Only commands without reply data may answer with none.
        if command == CMD_IDENTIFICATION or command == CMD_DEVICE_INFO or command == CMD_STATUS
            or command == CMD_BUFFER_STATE or command == CMD_SEND_MODE or command == CMD_LOCK_OWNER then
            if not error_answer then tree:add_proto_expert_info(e.bad_size) end
        end
    end
    if HEADER_SIZE + usable < size then
        tree:add(f.trailer, tvb(HEADER_SIZE + usable, size - HEADER_SIZE - usable))
    end

    track(pinfo, is_reply, command, request_letter, tree)

    local info = string.format("%s %s", type_names[type_byte] or ("Type " .. letter), name)
    if is_reply then
        info = info .. string.format(", result 0x%04x", result)
        if error_answer then info = info .. " (error)" end
    end
    if summary then info = info .. ", " .. summary end
    pinfo.cols.info = info
    tree:append_text(string.format(", %s %s", letter, name))
    return size
end

function veldo.dissector(tvb, pinfo, root)
    return dissect(tvb, pinfo, root)
end

DissectorTable.get("udp.port"):add(PORT, veldo)

-- Printers answering on other ports (a simulator, a forwarded port) are found
-- by the magic and a header that fits.
local function heuristic(tvb, pinfo, root)
    if tvb:len() < HEADER_SIZE or tvb(0, 5):string() ~= "VELDO" then
        return false
    end
    local type_byte = tvb(5, 1):uint()
    if not type_names[type_byte] then
        return false
    end
    dissect(tvb, pinfo, root)
    return true
end
veldo:register_heuristic("udp", heuristic)
