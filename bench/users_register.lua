-- wrk script: registers distinct users ("u<thread>-<n>") on
-- /registerZOLUserSrv; each thread stops after USERS_PER_THREAD replies.
-- The service token comes from the environment (KELVOX_STOKEN).
local token = os.getenv("KELVOX_STOKEN")
local per_thread = tonumber(os.getenv("USERS_PER_THREAD") or "5000")
local threads = {}
local next_id = 0

function setup(thread)
   thread:set("tid", next_id)
   next_id = next_id + 1
   table.insert(threads, thread)
end

function init(args)
   sent = 0
   replies = 0
   failures = 0
   wrk.method = "POST"
   wrk.headers["Content-Type"] = "application/json"
end

function request()
   sent = sent + 1
   local body = string.format('{"sToken": "%s", "clientUserIdStr": "u%d-%d", "email": "u%d-%d@bench.example"}',
                              token, tid, sent, tid, sent)
   return wrk.format(nil, "/registerZOLUserSrv", nil, body)
end

function response(status, headers, body)
   replies = replies + 1
   if status ~= 200 or not string.find(body, '"status": 0', 1, true) then
      failures = failures + 1
   end
   if replies >= per_thread then wrk.thread:stop() end
end

function done(summary, latency, requests)
   local total_failures = 0
   for _, t in ipairs(threads) do total_failures = total_failures + t:get("failures") end
   io.write(string.format("registrations: %d in %.2f s = %.0f/s, failed %d, p50 %.2f ms, p99 %.2f ms\n",
                          summary.requests, summary.duration / 1e6,
                          summary.requests / (summary.duration / 1e6), total_failures,
                          latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
