-- wrk script piece that the benchmarks put in front of every run's script: after the
-- run, one line with wrk's exact counts, "replies: REQUESTS bytes BYTES status N
-- connect N read N write N timeout N bad N". `status` counts replies of 400 and above;
-- `bad` the replies that response() below found wrong: not of status BENCH_STATUS
-- (200), or not of BENCH_BODY_BYTES bytes of body, or without the text BENCH_BODY_HAS.
-- Only with one of those two set: response() makes wrk hand every body to Lua, which
-- costs the load tool, so bench/run checks its small replies by their count of bytes.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

bad_replies = 0
local want_status = tonumber(os.getenv("BENCH_STATUS") or "200")
local want_body = tonumber(os.getenv("BENCH_BODY_BYTES") or "")
local want_text = os.getenv("BENCH_BODY_HAS")
if want_body or want_text then
  function response(status, headers, body)
    if status ~= want_status or (want_body and #body ~= want_body) or
        (want_text and not string.find(body, want_text, 1, true)) then
      bad_replies = bad_replies + 1
    end
  end
end

function done(summary, latency, requests)
  local bad = 0
  for _, t in ipairs(threads) do
    bad = bad + (t:get("bad_replies") or 0)
  end
  local e = summary.errors
  io.write(string.format("replies: %d bytes %d status %d connect %d read %d write %d timeout %d bad %d\n",
    summary.requests, summary.bytes, e.status, e.connect, e.read, e.write, e.timeout, bad))
end
