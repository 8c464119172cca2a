-- wrk script: 60 KB requests, 4 on each connection at a time (pipelined). For
-- velmora_host a POST of /util/b64encode with 60 KB of data; with the argument "get",
-- a GET of /large, which nginx answers with a 60 KB body.
local depth = 4

init = function(args)
  local r = {}
  for i = 1, depth do
    if args[1] == "get" then
      r[i] = wrk.format("GET", "/large")
    else
      r[i] = wrk.format("POST", "/util/b64encode",
        { ["Content-Type"] = "application/x-www-form-urlencoded" },
        "data=" .. string.rep("A", 60 * 1024 - 5))
    end
  end
  req = table.concat(r)
end

request = function()
  return req
end
