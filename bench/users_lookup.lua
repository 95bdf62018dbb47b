-- wrk script: looks up random registered users ("u<t>-<n>", as made by
-- users_register.lua) on /getZOLUserSrv.
local token = os.getenv("KELVOX_STOKEN")
local per_thread = tonumber(os.getenv("USERS_PER_THREAD") or "5000")
local register_threads = tonumber(os.getenv("REGISTER_THREADS") or "2")
local threads = {}

function setup(thread)
   table.insert(threads, thread)
end

function init(args)
   failures = 0
   math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)") or "0", 16))
   wrk.method = "POST"
   wrk.headers["Content-Type"] = "application/json"
end

function request()
   local body = string.format('{"sToken": "%s", "clientUserIdStr": "u%d-%d"}', token,
                              math.random(0, register_threads - 1), math.random(1, per_thread))
   return wrk.format(nil, "/getZOLUserSrv", nil, body)
end

function response(status, headers, body)
   if status ~= 200 or not string.find(body, '"status": 0', 1, true) then
      failures = failures + 1
   end
end

function done(summary, latency, requests)
   local total_failures = 0
   for _, t in ipairs(threads) do total_failures = total_failures + t:get("failures") end
   io.write(string.format("lookups: %d in %.2f s = %.0f/s, failed %d, p50 %.2f ms, p99 %.2f ms\n",
                          summary.requests, summary.duration / 1e6,
                          summary.requests / (summary.duration / 1e6), total_failures,
                          latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
