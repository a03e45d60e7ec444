-- wrk script for the BBS-path benchmarks: one URL in absolute form through
-- the proxy (or a path, straight to the origin), with a browser's User-Agent.
--   BENCH_PATH  request target
--   BENCH_HOST  Host header
--   BENCH_UA    User-Agent (default a Firefox one)
wrk.path = os.getenv("BENCH_PATH")
wrk.headers["Host"] = os.getenv("BENCH_HOST")
wrk.headers["User-Agent"] = os.getenv("BENCH_UA") or "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d bytes=%d errors=%d non2xx=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.duration, summary.bytes,
    e.connect + e.read + e.write + e.timeout, e.status,
    latency:percentile(50), latency:percentile(99)))
end
