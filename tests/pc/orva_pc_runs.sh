#!/bin/sh
# orva-pc's runs as a user meets them: ORVA-PC EXAMPLES WORK-DIRECTORY.
#  - A paced run writes only into its run directory: the machine file's own
#    directory stays as it was, and the secrets there are owner-only.
#  - A fast run stopped by SIGINT or SIGTERM prints its summary and exits
#    with 0; its first line came while it ran (line by line into a pipe).
#  - A paced run with --tapi-commands opens the WAN lines for the commands
#    it reads and answers each; --wan-messages prints what the lines read.
set -eu
orva_pc=$1
examples=$2
work=$3
fail() {
  echo "FAILED: $*"
  exit 1
}
rm -rf "$work"
mkdir -p "$work/machine"
cp "$examples/sample-devices.json" "$work/machine/"
"$orva_pc" --machine "$work/machine/sample-devices.json" --run-dir "$work/run" --fresh \
  --paced --for 0.1 >"$work/paced.txt" || fail "the paced run: exit $?"
[ "$(ls -A "$work/machine")" = sample-devices.json ] ||
  fail "the paced run wrote beside its machine file: $(ls -A "$work/machine")"
for secret in admin.secret bridge; do
  [ "$(stat -c %a "$work/run/$secret")" = 600 ] || fail "$secret is not owner-only"
done
for signal in INT TERM; do
  mkfifo "$work/$signal.out"
  "$orva_pc" --machine "$examples/isdnorva-usb-passive.json" --run-dir "$work/run-$signal" \
    --fresh --for 100000 >"$work/$signal.out" &
  pid=$!
  exec 3<"$work/$signal.out"
  IFS= read -r first <&3 || fail "SIG$signal: no first line"
  kill -s "$signal" "$pid"
  cat <&3 >"$work/$signal.txt"
  exec 3<&-
  status=0
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "SIG$signal: exit $status"
  case $first in "machine \"isdnorva-usb-passive\""*) ;; *) fail "SIG$signal: first line $first" ;; esac
  grep -q "^  ran .* of virtual time in .* of wall time (stopped)$" "$work/$signal.txt" ||
    fail "SIG$signal: no summary: $(cat "$work/$signal.txt")"
done
# The WAN miniport loads beside the driver; the listing shows its adapters
# and their lines.
"$orva_pc" --machine "$examples/isdnorva-wan.json" --run-dir "$work/run-wan" --fresh --for 2 \
  --devices >"$work/wan.txt" || fail "the WAN run: exit $?"
grep -q "^  drivers loaded: ISDNORVA, WANORVA$" "$work/wan.txt" ||
  fail "the WAN run loaded: $(grep 'drivers loaded' "$work/wan.txt")"
for adapter in wan1 wan2; do
  grep -q "^$adapter miniport=WANORVA state=initialized lines=1$" "$work/wan.txt" ||
    fail "no $adapter in the WAN listing: $(cat "$work/wan.txt")"
done
# A PPP session needs a connected call, a load needs a session, and only
# a subscriber the network plays places calls.
printf 'help\nlines\nbogus\nppp alice secret\nload 1000 wan2\ncall 4711 4712\n' |
  "$orva_pc" --machine "$examples/isdnorva-wan.json" --run-dir "$work/run-tapi" --fresh --paced \
    --for 0.5 --tapi-commands >"$work/tapi.txt" || fail "the TAPI run: exit $?"
for expected in "tapi: lines | dial <number> [adapter] [line] | answer [adapter] [line] | hangup [adapter] [line] | ppp <user> <secret> [adapter] [line] | ppp-dialin <user> <secret> [adapter] [line] | load <size> [adapter] [line] | call <network subscriber> <number>" \
  "tapi: wan1 line 0: open, call IDLE" "tapi: wan2 line 0: open, call IDLE" \
  'tapi: unknown command "bogus" (help lists them)' "tapi: ppp wan1 line 0: status 0xC0000001" \
  "tapi: load wan2 line 0: status 0xC0000001" "tapi: call: 4711 is no subscriber the network plays"; do
  grep -qxF "$expected" "$work/tapi.txt" || fail "no \"$expected\" in: $(cat "$work/tapi.txt")"
done
# --wan-messages shows what each WAN line reads from the driver: the
# controller assigned to it as the line attaches.
"$orva_pc" --machine "$examples/isdnorva-wan.json" --run-dir "$work/run-wan-messages" --fresh \
  --for 2 --wan-messages >"$work/wan-messages.txt" || fail "the WAN message run: exit $?"
for applid in 1 2; do
  grep -q "^wan: MANUFACTURER_IND appl $applid #1, 20 octets: 14 00 0$applid 00 ff 82 01 00 00 00 00 00 2c 00 00 80 " \
    "$work/wan-messages.txt" || fail "no controller assigned to line $applid: $(cat "$work/wan-messages.txt")"
done
echo "OK"
