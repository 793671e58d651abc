-- Sends requests in batches on each connection:
--   PIPELINE_CONNECTIONS=N wrk -cN -s pipeline.lua URL -- DEPTH
-- Every answer counts as one request; latency is per batch.
--
-- wrk corrects its latency histogram for coordinated omission with an interval taken from
-- answers, not batches, so under pipelining it adds DEPTH times too many made-up samples
-- (its 99% line can even read 0). done() undoes that correction and prints the batch
-- percentiles from the recorded samples alone.
local depth

init = function(args)
  depth = tonumber(args[1]) or 16
  local batch = {}
  for i = 1, depth do
    batch[i] = wrk.format(nil, nil)
  end
  req = table.concat(batch)
end

request = function()
  return req
end

done = function(summary, latency, requests)
  -- done() runs in wrk's main state, which init() never saw: the count comes from outside.
  local connections = tonumber(os.getenv("PIPELINE_CONNECTIONS"))
  -- latency(i) is the i-th non-empty bucket: its microseconds and its count.
  local values, d = {}, {}
  for i = 1, #latency do
    local v, c = latency(i)
    values[i] = v
    d[v] = c
  end
  local per_connection = connections and math.floor(summary.requests / connections) or 0
  local e = per_connection > 0 and math.floor(summary.duration / per_connection) or 0
  if e > 0 then
    -- The correction walked buckets upward adding to lower ones; walking downward
    -- removes each bucket's additions once its own count is the recorded one again.
    for i = #values, 1, -1 do
      local n = values[i]
      if n < 2 * e then break end
      local c = d[n]
      if c > 0 then
        local m = n - e
        while m > e do
          d[m] = (d[m] or 0) - c
          m = m - e
        end
      end
    end
  end
  local total = 0
  for _, v in ipairs(values) do
    total = total + d[v]
  end
  local function percentile(p)
    local rank = math.floor(p / 100 * total + 1)
    local sum = 0
    for _, v in ipairs(values) do
      sum = sum + d[v]
      if sum >= rank then return v end
    end
    return values[#values] or 0
  end
  io.write(string.format("batch latency 50%% %dus 99%% %dus over %d batches\n",
    percentile(50), percentile(99), total))
end
