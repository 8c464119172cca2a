-- wrk script: 60 KB POSTs of /util/b64encode, 4 on each connection at a time
-- (pipelined). velmora_host answers with the base64 of the data in JSON; nginx, the
-- peer, reads the same body and sends a file of the same size.
local depth = 4

init = function(args)
  local r = {}
  for i = 1, depth do
    r[i] = wrk.format("POST", "/util/b64encode",
      { ["Content-Type"] = "application/x-www-form-urlencoded" },
      "data=" .. string.rep("A", 60 * 1024 - 5))
  end
  req = table.concat(r)
end

request = function()
  return req
end
