#!lua name=pembrix_@VERSION@
-- The hits of one page in Redis: recorded at the server's clock and counted in
-- three windows, in one call, in time that does not grow with the page's hits.
-- A Redis function library (Redis 7): its helpers are made once, when the
-- library is loaded, not at every call. The version in its names is a hash of
-- this text, so that programs of two versions can share one Redis.
--
-- FCALL pembrix_hits_@VERSION@ 4 KEYS... ARGV...
-- KEYS[1] hash: in field _ the page's figures (n total, f first hit, k first minute of
--         detail, b hits before minute k, o offset, l last minute with hits
--         or -1, r next slot of the id ring) and one field per minute with
--         hits, named by the minute's number (time / 60)
-- KEYS[2] sorted set of those minutes, scored by their number
-- KEYS[3] ring of the last 4096 hit ids, 8 bytes each
-- KEYS[4] marker of a forwarded spool part (forward with ARGV[9] = '1'),
--         else any key of the page
-- ARGV[1] r record, l look, p probe, f forward, x export (the hash's fields
--         and values, for moving the page to a hit log)
-- ARGV[2] database; ARGV[3] '1' when a missing page may be created
-- ARGV[4..6] the three windows, signed seconds
-- ARGV[7] record: the hit's id, 8 bytes; look: the time to count at ('' the
--         server's); forward: the hits' times, 4 bytes each, least
--         significant first
-- ARGV[8] forward: their ids, 8 bytes each ('' none); ARGV[9] '1' when
--         KEYS[4] is a marker
--
-- A minute's field holds B:P. B is the number of the page's hits before the
-- minute, less the offset o (raising o raises every B at once, so a hit that
-- lands before the kept detail costs one write); P holds 4 bytes for each
-- second from 0 up to the minute's last second with hits: the minute's hits up
-- to and including that second, most significant byte first. So the hits up
-- to any time L are B + o + P[second of L] of the last minute at or before L's
-- minute: one sorted-set search and one field. A window's count is the total
-- less the hits up to its limit L = now - w (mod 2^32): the hit log's rule,
-- t > L, unsigned.
--
-- Detail is kept for the page's largest window up to 31 days (plus five
-- minutes for clocks that step back); older minutes are dropped, their hits
-- summed in b. A window whose limit lies before the page's first hit counts
-- every hit; one whose limit lies in the dropped detail counts the hits since
-- the detail kept begins.
--
-- The ids of recorded hits go into a ring: a hit whose answer was lost (a
-- time-out after Redis had recorded it) is spooled with its id, and its
-- forward finds the id and adds nothing.
--
-- Replies: record and look {1, c1, c2, c3, now} or {0} for a missing page that
-- may not be created; probe {1} or {0}; forward {added, already there}.
-- Nothing is written before every argument has been checked.

local detail_cap = 2678400
local detail_slack = 300
local ring_slots = 4096
local trim_batch = 1000
local two32 = 4294967296

local function decimal(v)
  return string.format('%d', v)
end

local function be32(s, i)
  local a, b, c, d = string.byte(s, i, i + 3)
  return ((a * 256 + b) * 256 + c) * 256 + d
end

local function pack32(v)
  return string.char(math.floor(v / 16777216) % 256, math.floor(v / 65536) % 256,
    math.floor(v / 256) % 256, v % 256)
end

-- The minute's hits up to and including second s.
local function upto(p, s)
  local slots = #p / 4
  if slots == 0 then return 0 end
  if s >= slots then s = slots - 1 end
  return be32(p, s * 4 + 1)
end

-- A command with a long list of arguments, in parts that Lua can unpack.
local function call_in_parts(command, key, list, step)
  for from = 1, #list, step do
    redis.call(command, key, unpack(list, from, math.min(from + step - 1, #list)))
  end
end

-- The page's figures live in one field, '_', as seven decimals.
local function load_meta(c)
  local text = redis.call('HGET', c.M, '_')
  local meta = {n = 0, f = 0, k = 0, b = 0, o = 0, l = -1, r = 0}
  if text then
    local n, f, k, b, o, l, r = string.match(text,
      '^(%d+) (%d+) (%d+) (%-?%d+) (%-?%d+) (%-?%d+) (%d+)$')
    if n then
      meta = {n = tonumber(n), f = tonumber(f), k = tonumber(k), b = tonumber(b), o = tonumber(o),
        l = tonumber(l), r = tonumber(r)}
    end
  end
  return meta
end

local function meta_text(meta)
  return string.format('%d %d %d %d %d %d %d', meta.n, meta.f, meta.k, meta.b, meta.o, meta.l, meta.r)
end

-- The minute whose value gives the hits up to L: the last minute with hits at
-- or before L's minute; -1 when the hits up to L are 0 or b + o.
local function minute_for(c, meta, L)
  if meta.n == 0 or L < meta.f then return -1 end
  local mL = math.floor(L / 60)
  if mL < meta.k or meta.l < 0 then return -1 end
  if mL >= meta.l then return meta.l end
  local found = redis.call('ZREVRANGEBYSCORE', c.Z, mL, '-inf', 'LIMIT', 0, 1)
  if #found == 0 then return -1 end
  return tonumber(found[1])
end

-- Reads the values of the wanted minutes that were not read yet, in one call.
local function fetch_minutes(c, wanted)
  local names, asked = {}, {}
  for _, m in ipairs(wanted) do
    if m >= 0 and c.minutes[m] == nil and not asked[m] then
      asked[m] = true
      names[#names + 1] = decimal(m)
    end
  end
  if #names == 0 then return end
  local texts = redis.call('HMGET', c.M, unpack(names))
  for j = 1, #names do
    local text = texts[j]
    local colon = text and string.find(text, ':', 1, true)
    if colon then
      c.minutes[tonumber(names[j])] = {B = tonumber(string.sub(text, 1, colon - 1)) or 0,
        p = string.sub(text, colon + 1)}
    end
  end
end

-- A minute's value {B, p}; nil when the minute has none.
local function minute_value(c, m)
  fetch_minutes(c, {m})
  return c.minutes[m]
end

-- The three windows' counts at `now`, of the hits recorded so far. Reads the
-- value of minute l as well, which a hit added next needs.
local function counts(c, meta, now)
  local limits, wanted = {}, {}
  for i = 1, 3 do
    limits[i] = (now - c.windows[i]) % two32
    wanted[i] = minute_for(c, meta, limits[i])
  end
  wanted[4] = meta.l
  fetch_minutes(c, wanted)
  local out = {}
  for i = 1, 3 do
    local L, v = limits[i], c.minutes[wanted[i]]
    local upto_L = 0
    if meta.n == 0 or L < meta.f then
      upto_L = 0
    elseif v == nil then
      upto_L = meta.b + meta.o
    elseif wanted[i] == math.floor(L / 60) then
      upto_L = v.B + meta.o + upto(v.p, L % 60)
    else
      upto_L = v.B + meta.o + upto(v.p, 59)
    end
    out[i] = math.max(meta.n - upto_L, 0)
  end
  return out, limits
end

-- Adds per-second hits (second -> hits) to a minute's P.
local function add_seconds(p, seconds)
  local slots = #p / 4
  local only = next(seconds)
  if next(seconds, only) == nil and only >= slots - 1 then
    -- The usual case: hits at or after the minute's last second so far.
    local before = upto(p, 59)
    if only == slots - 1 then
      return string.sub(p, 1, #p - 4) .. pack32(before + seconds[only])
    end
    return p .. string.rep(pack32(before), only - slots) .. pack32(before + seconds[only])
  end
  local last = slots - 1
  for s, _ in pairs(seconds) do
    if s > last then last = s end
  end
  local out = {}
  local running, previous = 0, 0
  for s = 0, last do
    if s < slots then
      local here = be32(p, s * 4 + 1)
      running = running + here - previous
      previous = here
    end
    running = running + (seconds[s] or 0)
    out[#out + 1] = pack32(running)
  end
  return table.concat(out)
end

-- The stored count of hits before minute m (to which o adds): the end of the
-- last kept minute before m, or b when there is none.
local function hits_before(c, meta, m)
  local before = meta.l
  if before < 0 or before >= m then
    local found = redis.call('ZREVRANGEBYSCORE', c.Z, '(' .. decimal(m), '-inf', 'LIMIT', 0, 1)
    before = #found > 0 and tonumber(found[1]) or -1
  end
  local v = before >= 0 and minute_value(c, before)
  if v then return v.B + upto(v.p, 59) end
  return meta.b
end

-- Adds one hit at time t in minute l or later, the usual case: no minute
-- after it to raise, no grouping.
local function add_latest_hit(c, meta, t)
  local m = math.floor(t / 60)
  if meta.n == 0 or t < meta.f then meta.f = t end
  meta.n = meta.n + 1
  local v = c.minutes[m]
  if m > meta.l or v == nil then
    v = {B = hits_before(c, meta, m), p = ''}
    c.minutes[m] = v
    redis.call('ZADD', c.Z, m, decimal(m))
    meta.l = m
  end
  v.p = add_seconds(v.p, {[t % 60] = 1})
  c.writes = {decimal(m), decimal(v.B) .. ':' .. v.p}
end

-- Adds hits (times ascending) to the page's figures and writes the minutes.
local function add_hits(c, meta, times)
  local count = #times
  if count == 0 then return end
  if count == 1 and math.floor(times[1] / 60) >= meta.l and math.floor(times[1] / 60) >= meta.k then
    return add_latest_hit(c, meta, times[1])
  end
  if meta.n == 0 or times[1] < meta.f then meta.f = times[1] end
  meta.n = meta.n + count
  -- Hits before the kept detail raise b and, through o, every kept minute.
  local i = 1
  while i <= count and math.floor(times[i] / 60) < meta.k do i = i + 1 end
  meta.o = meta.o + (i - 1)
  if i > count then return end
  local groups = {}
  while i <= count do
    local m = math.floor(times[i] / 60)
    local seconds, hits = {}, 0
    while i <= count and math.floor(times[i] / 60) == m do
      local s = times[i] % 60
      seconds[s] = (seconds[s] or 0) + 1
      hits = hits + 1
      i = i + 1
    end
    groups[#groups + 1] = {m = m, seconds = seconds, hits = hits}
  end
  -- Kept minutes after the first new hit have their B raised by the new hits
  -- before them; a new minute starts from the hits before it.
  local first = groups[1].m
  local later = {}
  if first < meta.l then
    later = redis.call('ZRANGEBYSCORE', c.Z, '(' .. decimal(first), '+inf')
    local numbers = {}
    for j = 1, #later do numbers[j] = tonumber(later[j]) end
    numbers[#numbers + 1] = first
    for from = 1, #numbers, 1000 do
      fetch_minutes(c, {unpack(numbers, from, math.min(from + 999, #numbers))})
    end
  end
  -- The hits before the minute being written, once a minute has been
  -- written; before that, found when a new minute needs it.
  local base = nil
  local writes, new_minutes = {}, {}
  local added = 0
  local g, e = 1, 1
  while g <= #groups or e <= #later do
    local gm = groups[g] and groups[g].m
    local em = later[e] and tonumber(later[e])
    local m, group
    if em == nil or (gm ~= nil and gm <= em) then
      m, group = gm, groups[g]
      g = g + 1
      if em == gm then e = e + 1 end
    else
      m = em
      e = e + 1
    end
    -- No minute after l has a value yet.
    local v = m <= meta.l and minute_value(c, m) or nil
    if v == nil then
      if base == nil then base = hits_before(c, meta, m) end
      v = {B = base, p = ''}
      c.minutes[m] = v
      new_minutes[#new_minutes + 1] = m
      new_minutes[#new_minutes + 1] = decimal(m)
    else
      v.B = v.B + added
    end
    if group then
      v.p = add_seconds(v.p, group.seconds)
      added = added + group.hits
    end
    base = v.B + upto(v.p, 59)
    writes[#writes + 1] = decimal(m)
    writes[#writes + 1] = decimal(v.B) .. ':' .. v.p
    if m > meta.l then meta.l = m end
  end
  call_in_parts('ZADD', c.Z, new_minutes, 1000)
  c.writes = writes
end

-- Writes the figures, with the minutes that add_hits left to write.
local function save_meta(c, meta)
  local writes = c.writes or {}
  writes[#writes + 1] = '_'
  writes[#writes + 1] = meta_text(meta)
  call_in_parts('HSET', c.M, writes, 1000)
  c.writes = nil
end

-- Drops the detail that no window up to 31 days needs any more.
local function trim(c, meta, now)
  local keep = 0
  for i = 1, 3 do
    local w = c.windows[i]
    if w > 0 and w <= detail_cap and w > keep then keep = w end
  end
  local k = math.floor((now - keep - detail_slack) / 60)
  if k <= meta.k then return end
  local gone = redis.call('ZRANGEBYSCORE', c.Z, '-inf', '(' .. decimal(k), 'LIMIT', 0, trim_batch)
  if #gone > 0 then
    local last = tonumber(gone[#gone])
    local v = minute_value(c, last)
    if v ~= nil then meta.b = v.B + upto(v.p, 59) end
    for j = 1, #gone do c.minutes[tonumber(gone[j])] = nil end
    redis.call('HDEL', c.M, unpack(gone))
    redis.call('ZREMRANGEBYSCORE', c.Z, '-inf', decimal(last))
    if #gone == trim_batch then k = last + 1 end
  end
  meta.k = k
  if meta.l < k then meta.l = -1 end
end

local function server_now()
  return tonumber(redis.call('TIME')[1])
end

local function ring_holds(ring, id)
  local from = 1
  while true do
    local at = string.find(ring, id, from, true)
    if at == nil then return false end
    if (at - 1) % 8 == 0 then return true end
    from = at + 1
  end
end

local function ring_add(c, meta, id)
  redis.call('SETRANGE', c.R, meta.r * 8, id)
  meta.r = (meta.r + 1) % ring_slots
end

local function bad_arguments()
  return redis.error_reply('ERR pembrix: bad arguments')
end

local function hits(keys, args)
  if #keys ~= 4 or #args < 6 then return bad_arguments() end
  local db = tonumber(args[2])
  local windows = {tonumber(args[4]), tonumber(args[5]), tonumber(args[6])}
  if db == nil or windows[1] == nil or windows[2] == nil or windows[3] == nil then return bad_arguments() end
  local op = args[1]
  local may_create = args[3] == '1'
  if op == 'r' and #(args[7] or '') ~= 8 then return bad_arguments() end
  local data, ids = args[7] or '', args[8] or ''
  if op == 'f' and (#data % 4 ~= 0 or (#ids ~= 0 and #ids ~= #data * 2)) then return bad_arguments() end
  if op ~= 'r' and op ~= 'l' and op ~= 'p' and op ~= 'f' and op ~= 'x' then return bad_arguments() end

  if db ~= 0 then redis.call('SELECT', db) end
  if op == 'x' then return redis.call('HGETALL', keys[1]) end
  local c = {M = keys[1], Z = keys[2], R = keys[3], windows = windows, minutes = {}}
  local meta = load_meta(c)
  local exists = meta.n > 0

  if op == 'p' then
    if exists then return {1} end
    return {0}
  end
  if not exists and not may_create then
    if op == 'f' then return {0, #data / 4} end
    return {0}
  end

  if op == 'l' then
    local now = tonumber(data) or server_now()
    local n = counts(c, meta, now)
    return {1, n[1], n[2], n[3], now}
  end

  if op == 'r' then
    local now = server_now()
    trim(c, meta, now)
    local n, limits = counts(c, meta, now)
    add_hits(c, meta, {now})
    ring_add(c, meta, data)
    save_meta(c, meta)
    -- The hit of this call lies inside a window when now > L, unsigned.
    for i = 1, 3 do
      if now > limits[i] then n[i] = n[i] + 1 end
    end
    return {1, n[1], n[2], n[3], now}
  end

  -- forward
  local count = #data / 4
  if args[9] == '1' then
    if redis.call('EXISTS', keys[4]) == 1 then return {0, count} end
    redis.call('SET', keys[4], '1', 'EX', 2592000)
  end
  local ring = nil
  if #ids > 0 then ring = redis.call('GET', c.R) or '' end
  local times, skipped = {}, 0
  for i = 0, count - 1 do
    local a, b, cc, d = string.byte(data, i * 4 + 1, i * 4 + 4)
    local t = ((d * 256 + cc) * 256 + b) * 256 + a
    if ring ~= nil then
      local id = string.sub(ids, i * 8 + 1, i * 8 + 8)
      if ring_holds(ring, id) then
        skipped = skipped + 1
        t = nil
      else
        ring_add(c, meta, id)
      end
    end
    if t ~= nil then times[#times + 1] = t end
  end
  if #times == 0 then return {0, skipped} end
  table.sort(times)
  trim(c, meta, server_now())
  add_hits(c, meta, times)
  save_meta(c, meta)
  return {#times, skipped}
end

redis.register_function('pembrix_hits_@VERSION@', hits)
