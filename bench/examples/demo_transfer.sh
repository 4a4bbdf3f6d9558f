#!/bin/sh
# Transfer figures of the file demos through loopnet, in a network namespace of its own:
#   reliable data: a 10 MB file with rdt_file_demo at 0 % and 10 % loss of the forwarded packets (both ways);
#   messaging: a 10 MB file with msg_file_demo at the default S (10240) and the largest (31736), each at the
#   highest K its S allows;
# printing the time, the throughput (KB/s) and each side's CPU seconds per transferred MB (user + system).
# Usage: [DEMO_TRANSFER_ONLY=rdt|msg] bench/examples/demo_transfer.sh [BUILD_DIR] (default build/release).
# The messaging demos trust the CA made here only in a build with VELMO_TESTING: configure the release preset
# with -DVELMO_TESTING=ON in a build directory of its own (-B build/release-testing) for the messaging figures.
set -eu
build=$(cd "${1:-build/release}" && pwd)
if [ -z "${DEMO_TRANSFER_INSIDE:-}" ]; then
    export DEMO_TRANSFER_INSIDE=1
    exec unshare -rn sh "$0" "$build"
fi
ip link set lo up
ip route add default dev lo

work=$(mktemp -d /tmp/demo_transfer.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
mb=10
head -c $((mb * 1000 * 1000)) /dev/urandom > data.bin
echo x > dummy
ap='{"ipList": ["127.0.0.2"], "mode": 1}'
name=zyn.edge.velmo.invalid
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n' "$name" > srv.ext
openssl req -x509 $ec -keyout ca.key -out ca.crt -subj '/CN=Demo Bench CA' -days 2 2>/dev/null
openssl req $ec -keyout srv.key -out srv.csr -subj "/CN=$name" 2>/dev/null
openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 2 -extfile srv.ext \
    2>/dev/null

# loopnet with the given extra arguments, fed by a fifo that stays open while it runs.
start_net() {
    mkfifo net.in
    "$build/tools/loopnet/loopnet" --ap 127.0.0.2 --drem 127.0.0.3:9000 --app-id app1 \
        --zyn 127.0.0.4:1 --zyn-server 127.0.0.4:9137 --zyn-cert srv.crt --zyn-key srv.key "$@" \
        < net.in > net.out 2>&1 &
    net_pid=$!
    exec 7> net.in
    until grep -q '^ready' net.out; do sleep 0.1; done
}
stop_net() {
    exec 7>&-
    wait "$net_pid" || true
    rm -f net.in net.out
}

# "user system" CPU seconds of a finished run's /usr/bin/time file.
cpu() { awk '{ printf "%.2f", $1 + $2 }' "$1"; }

rdt_run() {
    label=$1
    shift
    start_net "$@"
    rm -rf rx && mkdir rx && cp dummy rx/
    (cd rx && exec /usr/bin/time -f "%U %S" -o ../rx.time "$build/examples/rdt_file_demo" -i app1 -c room -u 2 \
        -p 1 -f ./dummy --local-ap "$ap" -l log > rx.out) &
    rx_pid=$!
    sleep 1
    t0=$(date +%s.%N)
    /usr/bin/time -f "%U %S" -o tx.time "$build/examples/rdt_file_demo" -i app1 -c room -u 1 -p 2 -s \
        -f ./data.bin -k 80000 --local-ap "$ap" -l log > tx.out
    t1=$(date +%s.%N)
    until grep -q "recv file successful" rx/rx.out; do sleep 0.1; done
    kill -INT $(pgrep -P "$rx_pid")  # the demo under /usr/bin/time, which ignores SIGINT itself
    wait "$rx_pid" || true
    [ "$(md5sum < data.bin)" = "$(md5sum < rx/recv_data.bin)" ] || echo "$label: MD5 differs"
    awk -v l="$label" -v t0="$t0" -v t1="$t1" -v mb="$mb" -v tx="$(cpu tx.time)" -v rx="$(cpu rx.time)" 'BEGIN {
        s = t1 - t0; printf "rdt %-8s %6.2f s %9.1f KB/s  cpu/MB sender %.3f s receiver %.3f s\n",
        l, s, mb * 1000 / s, tx / mb, rx / mb }'
    stop_net
}

msg_run() {
    size=$1
    kbps=$2
    start_net
    rm -rf mrx && mkdir mrx
    (cd mrx && exec env VELMO_DEMO_TLS_CA=../ca.crt /usr/bin/time -f "%U %S" -o ../mrx.time \
        "$build/examples/msg_file_demo" -i app1 -u bob -p alice -F recv.bin -S "$size" -K "$kbps" \
        --local-ap "$ap" -L log > rx.out) &
    rx_pid=$!
    until grep -qs 'user_id\[bob\] event id\[0\], event code\[0\]' mrx/rx.out; do sleep 0.1; done
    t0=$(date +%s.%N)
    VELMO_DEMO_TLS_CA=ca.crt /usr/bin/time -f "%U %S" -o mtx.time "$build/examples/msg_file_demo" -i app1 \
        -u alice -p bob -s -f data.bin -F mtx_recv.bin -S "$size" -K "$kbps" --local-ap "$ap" -L log > mtx.out
    t1=$(date +%s.%N)
    kill -INT $(pgrep -P "$rx_pid")  # the demo under /usr/bin/time, which ignores SIGINT itself
    wait "$rx_pid" || true
    cmp -s data.bin mrx/recv.bin || echo "msg S=$size: receive file differs"
    awk -v l="S=$size" -v t0="$t0" -v t1="$t1" -v mb="$mb" -v tx="$(cpu mtx.time)" -v rx="$(cpu mrx.time)" 'BEGIN {
        s = t1 - t0; printf "msg %-8s %6.2f s %9.1f KB/s  cpu/MB sender %.3f s receiver %.3f s\n",
        l, s, mb * 1000 / s, tx / mb, rx / mb }'
    stop_net
}

echo "$mb MB files"
if [ "${DEMO_TRANSFER_ONLY:-rdt}" = rdt ] || [ -z "${DEMO_TRANSFER_ONLY:-}" ]; then
    rdt_run "0%"
    rdt_run "10%" --seed 39 --impair "to 143 drop=10"
fi
if [ "${DEMO_TRANSFER_ONLY:-msg}" = msg ]; then
    # The highest K each S allows: (S x 480) >> 10, 58 messages a second.
    msg_run 10240 4800
    msg_run 31736 14876
fi
