#!/usr/bin/env bash
# Wall time of the same workloads bare and under `quorvance run`, as ratios.
# Usage: bench/run_overhead.sh [path/to/quorvance]   (a release build is best)
set -euo pipefail
bin=${1:-build/release/quorvance}
work=$(mktemp -d)
trap 'kill "$broker_pid" 2>/dev/null || true; wait 2>/dev/null; rm -rf "$work"' EXIT

# The real daemon (no-op enforcer) answers the supervisor's registrations.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'enforcer: noop\n' >"$work/serve.yaml"
QUORVANCE_STATE_DIR="$work/state" QUORVANCE_SERVE_CONFIG="$work/serve.yaml" \
  "$bin" serve --addr "127.0.0.1:$port" </dev/null 2>"$work/serve.log" &
broker_pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/v0/health" >/dev/null && break; sleep 0.05; done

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
