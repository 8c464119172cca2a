# Sourced by the benchmarks: the check of one wrk run's replies, as counted by
# bench/replies.lua, and the median their figures of several rounds take.

# median <column>: the median of that column of the lines on stdin.
median() {
  awk -v c="$1" '{ print $c }' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# replies_wrong <wrk output> [<bytes of one reply> <replies in flight at most>]: says
# what is wrong with the run's replies, or nothing. With a size, each reply has that
# size, so the bytes wrk read are that many times the replies it counted, plus the
# part of the replies still coming when the run ended.
replies_wrong() {
  local out=$1 size=${2:-0} inflight=${3:-0}
  echo "$out" | awk -v size="$size" -v inflight="$inflight" '
    /^replies:/ {
      seen = 1; n = $2; bytes = $4; status = $6; bad = $16
      socket = $8 + $10 + $12 + $14
      if (n == 0) { print "no reply"; exit }
      if (status > 0) { printf "%d of %d replies with status 400 or above\n", status, n; exit }
      if (bad > 0) { printf "%d of %d replies with the wrong status or body\n", bad, n; exit }
      if (size > 0 && (bytes < n * size || bytes >= (n + inflight) * size)) {
        printf "%d replies of %.1f bytes on average, not %d\n", n, bytes / n, size; exit }
      if (socket > 0) { printf "socket errors: connect %d, read %d, write %d, timeout %d\n", $8, $10, $12, $14; exit }
    }
    END { if (!seen) print "wrk printed no count of replies" }'
}
