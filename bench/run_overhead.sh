#!/usr/bin/env bash
# Wall time of the same workloads bare and under `quorvance run`, as ratios.
# Usage: bench/run_overhead.sh [path/to/quorvance]   (a release build is best)
set -euo pipefail
bin=${1:-build/release/quorvance}
work=$(mktemp -d)
trap 'kill "$broker_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

# A minimal stand-in broker: accepts every registration, trusts nothing extra.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 - "$port" <<'PY' &
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        body = b'{}'
        self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers(); self.wfile.write(body)
    def do_POST(self):
        n = int(self.headers.get('Content-Length', 0)); self.rfile.read(n)
        if self.path == '/v0/permission':
            body = json.dumps({"approved": True, "reason": "bench"}).encode()
            self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers(); self.wfile.write(body)
        else:
            self.send_response(204); self.end_headers()
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
PY
broker_pid=$!
for _ in $(seq 50); do (echo >/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break; sleep 0.1; done

mkdir -p "$work/proj"
for i in $(seq 1 24); do
  printf 'int f%d(int x){int s=0;for(int i=0;i<x;i++)s+=i*%d;return s;}\n' "$i" "$i" > "$work/proj/f$i.c"
done
printf 'int main(void){return 0;}\n' > "$work/proj/main.c"
printf 'SRCS=$(wildcard *.c)\nOBJS=$(SRCS:.c=.o)\napp: $(OBJS)\n\tcc -o $@ $^\n%%.o: %%.c\n\tcc -O1 -c $< -o $@\nclean:\n\trm -f *.o app\n' > "$work/proj/Makefile"

time_of() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc -l; }
under() { "$bin" run --broker-addr "127.0.0.1:$port" --log /dev/null -- "$@"; }

stat_walk=(sh -c 'find /usr/include -type f -exec stat {} + >/dev/null')
build=(sh -c "make -s -C $work/proj clean >/dev/null; make -s -j4 -C $work/proj")
forks=(sh -c 'i=0; while [ $i -lt 300 ]; do /bin/true; i=$((i+1)); done')

printf '%-12s %10s %10s %8s\n' workload bare_s run_s ratio
for name in stat_walk build forks; do
  declare -n cmd=$name
  time_of "${cmd[@]}" >/dev/null  # warm caches
  bare=$(time_of "${cmd[@]}")
  traced=$(time_of under "${cmd[@]}")
  printf '%-12s %10.3f %10.3f %8.2f\n' "$name" "$bare" "$traced" "$(echo "$traced / $bare" | bc -l)"
done
bare=$(time_of "${forks[@]}"); traced=$(time_of under "${forks[@]}")
printf 'per fork+exec overhead: %.3f ms\n' "$(echo "($traced - $bare) * 1000 / 300" | bc -l)"
