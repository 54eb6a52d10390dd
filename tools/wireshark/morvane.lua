-- SPDX-License-Identifier: BSD-3-Clause
-- A Wireshark dissector for Morvane frames: a 4-byte little-endian body
-- length, then a QDataStream body (big-endian) with the UTF-8 name, a count
-- byte and that many QVariants. Frames split over TCP segments, or several
-- in one segment, are reassembled. Port 7755 by default (Edit > Preferences >
-- Protocols > Morvane); a heuristic finds frames on any other port.
--
--   wireshark -X lua_script:tools/wireshark/morvane.lua
--   tshark -X lua_script:tools/wireshark/morvane.lua -r capture.pcap -Y morvane
-- or copy the file into ~/.local/lib/wireshark/plugins/.

local morvane = Proto("morvane", "Morvane RPC")

-- The receiver's limits: a longer body drops the peer, deeper nesting too.
local MAXIMUM_FRAME = 16 * 1024 * 1024
local MAXIMUM_DEPTH = 64
local MAXIMUM_VALUES = 8

local TYPE_NAMES = {
    [0] = "invalid", [1] = "bool", [2] = "int", [3] = "uint", [4] = "qlonglong", [5] = "qulonglong",
    [6] = "double", [7] = "QChar", [8] = "QVariantMap", [9] = "QVariantList", [10] = "QString",
    [11] = "QStringList", [12] = "QByteArray", [13] = "QBitArray", [14] = "QDate", [15] = "QTime",
    [16] = "QDateTime", [17] = "QUrl", [18] = "QLocale", [19] = "QRect", [20] = "QRectF", [21] = "QSize",
    [22] = "QSizeF", [23] = "QLine", [24] = "QLineF", [25] = "QPoint", [26] = "QPointF", [27] = "QRegExp",
    [28] = "QVariantHash", [29] = "QEasingCurve", [30] = "QUuid", [32] = "long", [33] = "short",
    [34] = "char", [35] = "ulong", [36] = "ushort", [37] = "uchar", [38] = "float", [40] = "signed char",
    [41] = "QVariant", [44] = "QRegularExpression", [45] = "QJsonValue", [46] = "QJsonObject",
    [47] = "QJsonArray", [48] = "QJsonDocument", [49] = "QByteArrayList", [51] = "std::nullptr_t",
    [52] = "QCborSimpleType", [53] = "QCborValue", [54] = "QCborArray", [55] = "QCborMap", [64] = "QFont",
    [65] = "QPixmap", [66] = "QBrush", [67] = "QColor", [68] = "QPalette", [69] = "QIcon", [70] = "QImage",
    [71] = "QPolygon", [72] = "QRegion", [73] = "QBitmap", [74] = "QCursor", [75] = "QKeySequence",
    [76] = "QPen", [77] = "QTextLength", [78] = "QTextFormat", [79] = "QMatrix", [80] = "QTransform",
    [81] = "QMatrix4x4", [82] = "QVector2D", [83] = "QVector3D", [84] = "QVector4D", [85] = "QQuaternion",
    [86] = "QPolygonF", [87] = "QColorSpace", [1024] = "user type",
}

local f = {
    length = ProtoField.uint32("morvane.length", "Body length", base.DEC),
    name_size = ProtoField.uint32("morvane.name_size", "Name size", base.DEC),
    name = ProtoField.string("morvane.name", "Name", base.UNICODE),
    count = ProtoField.uint8("morvane.count", "Values", base.DEC),
    arg = ProtoField.string("morvane.arg", "Value"),
    arg_type = ProtoField.string("morvane.arg_type", "Type of a value of the message"),
    type = ProtoField.uint32("morvane.type", "Type id", base.DEC, TYPE_NAMES),
    type_name = ProtoField.string("morvane.type_name", "Type"),
    null = ProtoField.uint8("morvane.null", "Null flag", base.DEC),
    size = ProtoField.uint32("morvane.size", "Count", base.DEC),
    text = ProtoField.string("morvane.text", "Text", base.UNICODE),
    bytes = ProtoField.bytes("morvane.bytes", "Bytes"),
    number = ProtoField.string("morvane.number", "Number"),
    key = ProtoField.string("morvane.key", "Key", base.UNICODE),
    call = ProtoField.string("morvane.call", "Function called", base.UNICODE),
    call_id = ProtoField.uint32("morvane.call_id", "Call id", base.DEC),
    model = ProtoField.string("morvane.model", "Model", base.UNICODE),
    model_op = ProtoField.string("morvane.model_op", "Model operation"),
    model_seq = ProtoField.int32("morvane.model_seq", "Model sequence", base.DEC),
}
morvane.fields = {f.length, f.name_size, f.name, f.count, f.arg, f.arg_type, f.type, f.type_name, f.null, f.size,
                  f.text, f.bytes, f.number, f.key, f.call, f.call_id, f.model, f.model_op, f.model_seq}

local e_short = ProtoExpert.new("morvane.short", "Body too short for its values", expert.group.MALFORMED,
    expert.severity.ERROR)
local e_oversized = ProtoExpert.new("morvane.oversized", "Length over the 16 MiB limit: the receiver drops the peer",
    expert.group.MALFORMED, expert.severity.ERROR)
local e_refused = ProtoExpert.new("morvane.refused", "A type the receiver refuses: it drops the peer",
    expert.group.PROTOCOL, expert.severity.WARN)
local e_unknown = ProtoExpert.new("morvane.unknown", "A type this dissector cannot read; the rest is not decoded",
    expert.group.UNDECODED, expert.severity.NOTE)
local e_invalid = ProtoExpert.new("morvane.invalid", "Values under an empty name: the receiver drops the peer",
    expert.group.PROTOCOL, expert.severity.WARN)
morvane.experts = {e_short, e_oversized, e_refused, e_unknown, e_invalid}

morvane.prefs.port = Pref.uint("TCP port", 7755, "The TCP port of Morvane traffic (0: the heuristic only)")
morvane.prefs.heuristic = Pref.bool("Find frames on any port", true, "Try the heuristic on TCP traffic of any port")

-- A reader over one frame body; every read fails softly past the end.
local Reader = {}
Reader.__index = Reader

local function new_reader(tvb, offset, stop)
    return setmetatable({ tvb = tvb, pos = offset, stop = stop, ok = true }, Reader)
end

function Reader:has(n)
    if self.pos + n > self.stop then
        self.ok = false
        return false
    end
    return true
end

function Reader:range(n)
    if not self:has(n) then return nil end
    local r = self.tvb(self.pos, n)
    self.pos = self.pos + n
    return r
end

local function fmt(x)
    return string.format("%.17g", x)
end

-- Fixed-size values: their bytes and how to show them.
local FIXED = {
    [1] = { 1, function(r) return r:uint() ~= 0 and "true" or "false" end },
    [2] = { 4, function(r) return tostring(r:int()) end },
    [3] = { 4, function(r) return tostring(r:uint()) end },
    [4] = { 8, function(r) return tostring(r:int64()) end },
    [5] = { 8, function(r) return tostring(r:uint64()) end },
    [6] = { 8, function(r) return fmt(r:float()) end },
    [7] = { 2, function(r) return string.format("U+%04X", r:uint()) end },
    [14] = { 8, function(r) return "Julian day " .. tostring(r:int64()) end },
    [15] = { 4, function(r) return r:uint() == 0xFFFFFFFF and "null" or (tostring(r:uint()) .. " ms") end },
    [30] = { 16, function(r) return tostring(r:bytes()) end },
    [32] = { 8, function(r) return tostring(r:int64()) end },
    [33] = { 2, function(r) return tostring(r:int()) end },
    [34] = { 1, function(r) return tostring(r:int()) end },
    [35] = { 8, function(r) return tostring(r:uint64()) end },
    [36] = { 2, function(r) return tostring(r:uint()) end },
    [37] = { 1, function(r) return tostring(r:uint()) end },
    [38] = { 8, function(r) return fmt(r:float()) end }, -- float travels as a double
    [40] = { 1, function(r) return tostring(r:int()) end },
}

-- Values that are a row of numbers: how many, of which size, and what they are.
local ROWS = {
    [19] = { 4, 4, "x1, y1, x2, y2" }, [20] = { 4, 8, "x, y, width, height" }, [21] = { 2, 4, "width, height" },
    [22] = { 2, 8, "width, height" }, [23] = { 4, 4, "x1, y1, x2, y2" }, [24] = { 4, 8, "x1, y1, x2, y2" },
    [25] = { 2, 4, "x, y" }, [26] = { 2, 8, "x, y" }, [79] = { 6, 8, "m11, m12, m21, m22, dx, dy" },
    [80] = { 9, 8, "m11 ... m33" }, [81] = { 16, 8, "row by row" }, [82] = { 2, 8, "x, y" },
    [83] = { 3, 8, "x, y, z" }, [84] = { 4, 8, "x, y, z, w" }, [85] = { 4, 8, "scalar, x, y, z" },
}

-- Types whose Qt reader the receiver does not trust.
local REFUSED = { [29] = true, [45] = true, [46] = true, [47] = true, [48] = true, [52] = true, [53] = true,
    [54] = true, [55] = true, [64] = true, [65] = true, [66] = true, [68] = true, [69] = true, [70] = true,
    [72] = true, [73] = true, [74] = true, [75] = true, [76] = true, [78] = true, [87] = true }

local read_variant

local function read_string(rd, tree, field)
    local size_range = rd:range(4)
    if not size_range then return nil end
    local size = size_range:uint()
    if size == 0xFFFFFFFF then
        tree:add(f.size, size_range):append_text(" (null)")
        return "null"
    end
    local r = rd:range(size)
    if not r then return nil end
    local text = size > 0 and r:ustring() or ""
    tree:add(field or f.text, r, text)
    return '"' .. text .. '"'
end

local function read_bytes(rd, tree)
    local size_range = rd:range(4)
    if not size_range then return nil end
    local size = size_range:uint()
    if size == 0xFFFFFFFF then return "null" end
    local r = rd:range(size)
    if not r then return nil end
    if size > 0 then tree:add(f.bytes, r) end
    return size .. " bytes"
end

local function read_numbers(rd, tree, count, width, what)
    local shown = {}
    for i = 1, count do
        local r = rd:range(width)
        if not r then return nil end
        local n = width == 8 and fmt(r:float()) or tostring(r:int())
        tree:add(f.number, r, n)
        shown[i] = n
    end
    return "(" .. table.concat(shown, ", ") .. ")", what
end

local function read_container(rd, tree, type, depth)
    local count_range = rd:range(4)
    if not count_range then return nil end
    local count = count_range:uint()
    tree:add(f.size, count_range)
    for i = 1, count do
        if not rd.ok then return nil end
        if type == 8 or type == 28 then
            local key = read_string(rd, tree, f.key)
            if not key or not read_variant(rd, tree, depth + 1) then return nil end
        elseif type == 11 then
            if not read_string(rd, tree) then return nil end
        elseif type == 49 then
            if not read_bytes(rd, tree) then return nil end
        else
            if not read_variant(rd, tree, depth + 1) then return nil end
        end
    end
    return count .. (((type == 8 or type == 28) and " entries") or " elements")
end

local function read_datetime(rd, tree)
    local date, time, spec = rd:range(8), rd:range(4), rd:range(1)
    if not spec then return nil end
    local specs = { [0] = "local time", [1] = "UTC", [2] = "offset from UTC", [3] = "time zone" }
    local shown = "Julian day " .. tostring(date:int64()) .. ", " .. time:uint() .. " ms, " ..
        (specs[spec:uint()] or "spec " .. spec:uint())
    tree:add(f.number, date, tostring(date:int64())):prepend_text("Julian day: ")
    tree:add(f.number, time, tostring(time:uint())):prepend_text("Milliseconds of the day: ")
    tree:add(f.number, spec, specs[spec:uint()] or tostring(spec:uint())):prepend_text("Time spec: ")
    if spec:uint() == 2 then
        local offset = rd:range(4)
        if not offset then return nil end
        shown = shown .. " " .. offset:int() .. " s"
    elseif spec:uint() == 3 then
        local zone = read_string(rd, tree)
        if not zone then return nil end
        shown = shown .. " " .. zone
    end
    return shown
end

local function read_color(rd, tree)
    local spec = rd:range(1)
    if not spec then return nil end
    local parts = {}
    for i, what in ipairs({ "alpha", "red", "green", "blue", "pad" }) do
        local r = rd:range(2)
        if not r then return nil end
        tree:add(f.number, r, tostring(r:uint())):prepend_text(what .. ": ")
        parts[i] = r:uint()
    end
    return string.format("spec %d, argb %04x %04x %04x %04x", spec:int(), parts[1], parts[2], parts[3], parts[4])
end

-- The value of one type; nil when it cannot be read (short or unknown).
local function read_value(rd, tree, type, depth)
    local fixed = FIXED[type]
    if fixed then
        local r = rd:range(fixed[1])
        if not r then return nil end
        local shown = fixed[2](r)
        tree:add(f.number, r, shown)
        return shown
    end
    local row = ROWS[type]
    if row then
        return read_numbers(rd, tree, row[1], row[2], row[3])
    end
    if type == 0 or type == 51 then return type == 0 and "invalid" or "null" end
    if type == 10 then return read_string(rd, tree) end
    if type == 12 or type == 17 then
        if type == 17 then
            local size = rd:has(4) and rd.tvb(rd.pos, 4):uint() or 0
            if size ~= 0xFFFFFFFF and rd:has(4 + size) then
                local r = rd.tvb(rd.pos + 4, size)
                tree:add(f.text, r, size > 0 and r:string() or "")
            end
        end
        return read_bytes(rd, tree)
    end
    if type == 8 or type == 9 or type == 11 or type == 28 or type == 49 then
        if depth >= MAXIMUM_DEPTH then return nil end
        return read_container(rd, tree, type, depth)
    end
    if type == 41 then
        if depth >= MAXIMUM_DEPTH then return nil end
        return read_variant(rd, tree, depth + 1)
    end
    if type == 16 then return read_datetime(rd, tree) end
    if type == 67 then return read_color(rd, tree) end
    if type == 18 then return read_string(rd, tree) end
    return nil
end

-- One QVariant: type id, null flag, value. Returns its summary, or nil.
read_variant = function(rd, parent, depth, top)
    local start = rd.pos
    local type_range = rd:range(4)
    local null_range = rd:range(1)
    if not null_range then return nil end
    local type = type_range:uint()
    local type_name = TYPE_NAMES[type] or (type >= 1024 and "user type" or "type " .. type)
    local tree = parent:add(morvane, rd.tvb(start, 5), type_name)
    tree:add(f.type, type_range)
    tree:add(f.type_name, type_range, type_name):set_generated()
    tree:add(f.null, null_range)
    if top then parent:add(f.arg_type, type_range, type_name):set_generated() end
    if REFUSED[type] then
        tree:add_proto_expert_info(e_refused)
        return nil
    end
    if type >= 1024 then
        local name = read_bytes(rd, tree)
        tree:add_proto_expert_info(e_unknown)
        return nil
    end
    local shown, what = read_value(rd, tree, type, depth)
    tree:set_len(rd.pos - start)
    if not shown then
        if rd.ok then tree:add_proto_expert_info(e_unknown) else tree:add_proto_expert_info(e_short) end
        return nil
    end
    tree:set_text(type_name .. ": " .. shown .. (what and (" " .. what) or ""))
    if top then parent:add(f.arg, rd.tvb(start, rd.pos - start), type_name .. " " .. shown):set_generated() end
    return shown
end

-- The protocol frames of calls, told as what they do: "@call add #7 (2, 3)",
-- "reply #7 → 5", "error #7 unbound: ...", "cancel #7". The first value is
-- the call id. nil for any other frame.
local function call_summary(tree, range, name, shown)
    local id = tonumber(shown[1])
    if not id or name:sub(1, 1) ~= "@" then return nil end
    local rest = {}
    for i = 2, #shown do rest[#rest + 1] = shown[i] end
    local text
    if name:sub(1, 6) == "@call:" then
        tree:add(f.call, range, name:sub(7)):set_generated()
        text = "@call " .. name:sub(7) .. " #" .. id .. " (" .. table.concat(rest, ", ") .. ")"
    elseif name == "@reply" then
        text = "reply #" .. id .. (#rest > 0 and (" → " .. rest[1]) or " (no result)")
    elseif name == "@error" then
        local code = (rest[1] or ""):gsub('^"(.*)"$', "%1")
        text = "error #" .. id .. " " .. code .. (rest[2] and (": " .. rest[2]) or "")
    elseif name == "@cancel" then
        text = "cancel #" .. id
    else
        return nil
    end
    tree:add(f.call_id, range, id):set_generated()
    return text
end

-- A list model's frames, told as what they do: "@model chat insert #1 (2, 1,
-- [...])": the model, the operation, the sequence number, then the values
-- after them. nil for any other frame.
local MODEL_OPS = {[0] = "absent", [1] = "reset", [2] = "rows", [3] = "insert", [4] = "remove", [5] = "move",
                   [6] = "set", [16] = "request", [17] = "leave"}
local function model_summary(tree, range, name, shown)
    if name:sub(1, 7) ~= "@model:" then return nil end
    local op = tonumber(shown[1])
    local seq = tonumber(shown[2])
    if not op or not seq then return nil end
    local op_name = MODEL_OPS[op] or ("op " .. op)
    local rest = {}
    for i = 3, #shown do rest[#rest + 1] = shown[i] end
    tree:add(f.model, range, name:sub(8)):set_generated()
    tree:add(f.model_op, range, op_name):set_generated()
    tree:add(f.model_seq, range, seq):set_generated()
    return "@model " .. name:sub(8) .. " " .. op_name .. " #" .. seq .. " (" .. table.concat(rest, ", ") .. ")"
end

-- One whole frame at offset; returns the message's name for the info column.
local function dissect_frame(tvb, pinfo, root, offset, length)
    local tree = root:add(morvane, tvb(offset, 4 + length))
    tree:add_le(f.length, tvb(offset, 4))
    if length == 0 then
        -- Shown as the receiver takes it: no name, no values.
        tree:add(f.name, tvb(offset, 4), ""):set_generated()
        tree:add(f.count, tvb(offset, 4), 0):set_generated()
        tree:set_text("Morvane: empty frame (skipped)")
        return "(empty)"
    end
    local rd = new_reader(tvb, offset + 4, offset + 4 + length)
    local size_range = rd:range(4)
    if not size_range then
        tree:add_proto_expert_info(e_short)
        return "(short)"
    end
    local size = size_range:uint()
    tree:add(f.name_size, size_range)
    local name = ""
    if size ~= 0xFFFFFFFF then
        local r = rd:range(size)
        if not r then
            tree:add_proto_expert_info(e_short)
            return "(short)"
        end
        name = size > 0 and r:string(ENC_UTF_8) or ""
        tree:add(f.name, r, name)
    else
        tree:add(f.name, size_range, ""):append_text(" (null)")
    end
    local count_range = rd:range(1)
    if not count_range then
        tree:add_proto_expert_info(e_short)
        return "(short)"
    end
    local count = count_range:uint()
    tree:add(f.count, count_range)
    local shown = {}
    for i = 1, count do
        if rd.pos >= rd.stop then
            tree:add_proto_expert_info(e_short)
            break
        end
        local value = read_variant(rd, tree, 0, true)
        if not value then break end
        if i <= MAXIMUM_VALUES then shown[#shown + 1] = value end
    end
    if name == "" and count > 0 then tree:add_proto_expert_info(e_invalid) end
    local text = call_summary(tree, tvb(offset, 4 + length), name, shown) or
        model_summary(tree, tvb(offset, 4 + length), name, shown) or
        (name .. "(" .. table.concat(shown, ", ") .. ")")
    tree:set_text("Morvane: " .. text)
    return text
end

-- Every frame in the segment; asks TCP for more bytes where one is cut.
local function dissect(tvb, pinfo, root)
    local total = tvb:len()
    local offset = 0
    local names = {}
    while offset < total do
        -- TCP wants the whole segment claimed when it is asked for more.
        if total - offset < 4 then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
            offset = total
            break
        end
        local length = tvb(offset, 4):le_int()
        if length < 0 or length > MAXIMUM_FRAME then
            local tree = root:add(morvane, tvb(offset, 4))
            tree:add_le(f.length, tvb(offset, 4))
            tree:add_proto_expert_info(e_oversized)
            offset = total
            break
        end
        if total - offset < 4 + length then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = 4 + length - (total - offset)
            offset = total
            break
        end
        names[#names + 1] = dissect_frame(tvb, pinfo, root, offset, length)
        offset = offset + 4 + length
    end
    if #names > 0 then
        pinfo.cols.protocol = "Morvane"
        pinfo.cols.info = table.concat(names, "; ")
    end
    return offset
end

function morvane.dissector(tvb, pinfo, root)
    return dissect(tvb, pinfo, root)
end

-- A frame's start: a sane length, a name that fits and reads as text, and a
-- count of at most eight values that the body has room for.
local function looks_like_frame(tvb)
    if tvb:len() < 9 then return false end
    local length = tvb(0, 4):le_uint()
    if length < 5 or length > MAXIMUM_FRAME then return false end
    local size = tvb(4, 4):uint()
    if size == 0xFFFFFFFF then size = 0 end
    if size > length - 5 or 9 + size > tvb:len() then return false end
    for i = 0, size - 1 do
        local c = tvb(8 + i, 1):uint()
        if c < 0x20 or c == 0x7F then return false end
    end
    local count = tvb(8 + size, 1):uint()
    if count > MAXIMUM_VALUES then return false end
    if count == 0 then return length == 5 + size end
    if length < 5 + size + 5 * count then return false end
    -- The first value's type id, when it is there, must be one Qt knows.
    if tvb:len() >= 13 + size then
        local type = tvb(9 + size, 4):uint()
        if not TYPE_NAMES[type] and type < 1024 then return false end
    end
    return true
end

local function heuristic(tvb, pinfo, root)
    if not morvane.prefs.heuristic or not looks_like_frame(tvb) then return false end
    pinfo.conversation = morvane
    dissect(tvb, pinfo, root)
    return true
end

local registered_port = 0
function morvane.prefs_changed()
    local tcp = DissectorTable.get("tcp.port")
    if registered_port ~= 0 then tcp:remove(registered_port, morvane) end
    registered_port = morvane.prefs.port
    if registered_port ~= 0 then tcp:add(registered_port, morvane) end
end

registered_port = morvane.prefs.port
DissectorTable.get("tcp.port"):add(registered_port, morvane)
morvane:register_heuristic("tcp", heuristic)
