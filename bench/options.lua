-- wrk script: OPTIONS on "/" answers with a fixed empty reply and keeps the
-- connection; it needs no route and does no work in a handler.
wrk.method = "OPTIONS"
wrk.headers["Origin"] = "https://example.test"
