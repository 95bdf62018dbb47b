-- wrk script: looks up random registered users on /getZOLUserSrv by their
-- clientUserIdStr, drawn from the file named by USER_IDS (one per line).
local token = os.getenv("KELVOX_STOKEN")
local threads = {}

function setup(thread)
   table.insert(threads, thread)
end

function init(args)
   failures = 0
   ids = {}
   for line in io.lines(os.getenv("USER_IDS")) do ids[#ids + 1] = line end
   math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)") or "0", 16))
   wrk.method = "POST"
   wrk.headers["Content-Type"] = "application/json"
end

function request()
   local body = string.format('{"sToken": "%s", "clientUserIdStr": "%s"}', token,
                              ids[math.random(1, #ids)])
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
                          summary.requests / (summary.duration / 1e6),
                          total_failures + summary.errors.connect + summary.errors.read +
                          summary.errors.write + summary.errors.timeout,
                          latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
