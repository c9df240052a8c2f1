-- wrk script of bench/fastcgi_run.sh: checks every answer and prints one line
-- of figures when the run ends.
--
--   wrk ... -s badge_check.lua URL -- MIN_BYTES MAX_BYTES
--
-- An answer is right when its status is 200, its Content-Type is image/gif,
-- it carries the no-cache field that the site's configuration adds, and its
-- body is a GIF89a of 160x40 that ends with the GIF trailer and whose size
-- lies within [MIN_BYTES, MAX_BYTES] (the badge's size moves by a few bytes
-- with its digits; another image, an error badge or a cut answer falls
-- outside). Answers that are not a 200 are counted apart from the wrong 200s.
-- Byte-for-byte checks of sampled answers are the caller's (fastcgi_run.sh).
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  min_bytes = tonumber(args[1]) or 0
  max_bytes = tonumber(args[2]) or math.huge
  not_ok = 0
  wrong = 0
end

function response(status, headers, body)
  if status ~= 200 then
    not_ok = not_ok + 1
    return
  end
  local type = headers["Content-Type"] or headers["Content-type"]
  local cache = headers["Cache-Control"] or headers["Cache-control"]
  if type ~= "image/gif" or cache ~= "no-cache, no-store, must-revalidate" or #body < min_bytes
    or #body > max_bytes or body:sub(1, 10) ~= "GIF89a\160\0\40\0" or body:sub(-1) ~= ";" then
    wrong = wrong + 1
  end
end

function done(summary, latency, requests)
  local total_not_ok, total_wrong = 0, 0
  for _, thread in ipairs(threads) do
    total_not_ok = total_not_ok + thread:get("not_ok")
    total_wrong = total_wrong + thread:get("wrong")
  end
  local e = summary.errors
  io.write(string.format("requests %d errors %d not_200 %d wrong %d rps %.1f p50 %.3f p99 %.3f\n",
    summary.requests, e.connect + e.read + e.write + e.timeout, total_not_ok, total_wrong,
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000,
    latency:percentile(99) / 1000))
end
