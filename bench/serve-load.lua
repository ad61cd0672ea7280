-- wrk script of bench/serve-load.sh: every request posts one query record, taken in turn
-- from the file named by the environment variable QUERIES (one JSON record per line), to
-- /query; at the end it prints the figures the driver reads.
local queries = {}

function init(args)
    for line in io.lines(os.getenv("QUERIES")) do
        if #line > 0 then
            queries[#queries + 1] = wrk.format("POST", "/query",
                {["Content-Type"] = "application/json"}, line)
        end
    end
    -- Each thread starts at another place in the list.
    next_query = math.random(#queries)
end

function request()
    next_query = next_query % #queries + 1
    return queries[next_query]
end

function done(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("requests %d\nseconds %.3f\n", summary.requests,
        summary.duration / 1e6))
    io.write(string.format("errors connect %d read %d write %d status %d timeout %d\n",
        e.connect, e.read, e.write, e.status, e.timeout))
    io.write(string.format("latency_ms p50 %.2f p90 %.2f p99 %.2f max %.2f mean %.2f\n",
        latency:percentile(50) / 1e3, latency:percentile(90) / 1e3,
        latency:percentile(99) / 1e3, latency.max / 1e3, latency.mean / 1e3))
end
