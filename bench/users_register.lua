-- wrk script: registers distinct users ("r<run>-<thread>-<n>") on
-- /registerZOLUserSrv for the whole run. The service token comes from the
-- environment (KELVOX_STOKEN), the run number from RUN so that successive
-- runs register new users.
local token = os.getenv("KELVOX_STOKEN")
local run = os.getenv("RUN") or "0"
local threads = {}
local next_id = 0

function setup(thread)
   thread:set("tid", next_id)
   next_id = next_id + 1
   table.insert(threads, thread)
end

function init(args)
   sent = 0
   failures = 0
   wrk.method = "POST"
   wrk.headers["Content-Type"] = "application/json"
end

function request()
   sent = sent + 1
   local body = string.format('{"sToken": "%s", "clientUserIdStr": "r%s-%d-%d", "email": "r%s-%d-%d@bench.example"}',
                              token, run, tid, sent, run, tid, sent)
   return wrk.format(nil, "/registerZOLUserSrv", nil, body)
end

function response(status, headers, body)
   if status ~= 200 or not string.find(body, '"status": 0', 1, true) then
      failures = failures + 1
   end
end

-- One line for the driving script: requests, microseconds, failures,
-- p50 and p99 latency in microseconds.
function done(summary, latency, requests)
   local total_failures = 0
   for _, t in ipairs(threads) do total_failures = total_failures + t:get("failures") end
   io.write(string.format("register %d %d %d %d %d\n", summary.requests, summary.duration,
                          total_failures + summary.errors.connect + summary.errors.read +
                          summary.errors.write + summary.errors.timeout,
                          latency:percentile(50), latency:percentile(99)))
end
