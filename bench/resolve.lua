-- wrk script: POST /v1/files/resolve, spreading the requests over the
-- accounts bench-0 .. bench-(ACCOUNTS-1), whose links are already cached.
local accounts = tonumber(os.getenv("ACCOUNTS") or "4")
local sent = 0

request = function()
  sent = sent + 1
  local body = string.format(
    '{"account_id":"bench-%d","file_id":"/movie.mkv","purpose":"play"}', sent % accounts)
  return wrk.format("POST", "/v1/files/resolve", nil, body)
end
