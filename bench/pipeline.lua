-- Sends requests in batches on each connection: wrk -s pipeline.lua URL -- [DEPTH]
-- (default 16). Every answer counts as one request; latency is per batch.
init = function(args)
  local depth = tonumber(args[1]) or 16
  local batch = {}
  for i = 1, depth do
    batch[i] = wrk.format(nil, nil)
  end
  req = table.concat(batch)
end

request = function()
  return req
end
