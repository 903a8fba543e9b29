-- wrk script for bench/webui/load.py: GET "/" and GET "/api/profiles" in turn on every
-- connection, the token in the header the page sends (passed after "--"), and a count of the
-- answers by status, with the body of the first answer of each status that is not 200.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  wrk.headers["X-FerroGlyph-Token"] = args[1]
  paths = { "/", "/api/profiles" }
  turn = 0
  statuses = {}
  samples = {}
end

function request()
  turn = turn + 1
  return wrk.format("GET", paths[turn % 2 + 1])
end

function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
  if status ~= 200 and samples[status] == nil then
    samples[status] = body
  end
end

function done(summary, latency, requests)
  local total, sample = {}, {}
  for _, t in ipairs(threads) do
    for code, n in pairs(t:get("statuses")) do
      total[code] = (total[code] or 0) + n
    end
    for code, body in pairs(t:get("samples")) do
      sample[code] = sample[code] or body
    end
  end
  for code, n in pairs(total) do
    io.write(string.format("status %d %d\n", code, n))
    if sample[code] then
      io.write(string.format("sample %d %q\n", code, sample[code]))
    end
  end
  io.write(string.format("p99us %d\n", latency:percentile(99)))
  io.write(string.format("p50us %d\n", latency:percentile(50)))
end
