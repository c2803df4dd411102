-- wrk: posts the page path's form, and prints one line of figures at the end:
-- "figures REQUESTS MICROSECONDS P50_US P99_US ERRORS" (errors: socket errors and non-2xx).
wrk.method = "POST"
wrk.body = "value=hello"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"

done = function(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("figures %d %d %d %d %d\n", summary.requests, summary.duration,
        latency:percentile(50), latency:percentile(99),
        e.connect + e.read + e.write + e.status + e.timeout))
end
