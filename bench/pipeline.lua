-- wrk script: the OPTIONS of options.lua, 16 on each connection at a time
-- (pipelined); wrk reads the replies as they come and sends the next 16 after them.
local depth = 16

init = function(args)
  local r = {}
  for i = 1, depth do
    r[i] = wrk.format("OPTIONS", "/", { ["Origin"] = "https://example.test" })
  end
  req = table.concat(r)
end

request = function()
  return req
end
