#!/usr/bin/env bash
# The systemd units verify and the service's exposure rating is 2.0 or better. The units name
# the installed programs; here they are pointed at the built ones.
set -euo pipefail
units_dir=$1 telmir=$2 telmirctl=$3 work=$4
rm -rf "$work" && mkdir -p "$work"
for u in telmir.service telmir-metrics.service telmir-metrics.timer; do
  sed -e "s|/usr/bin/telmirctl|$telmirctl|; s|/usr/bin/telmir\$|$telmir|" "$units_dir/$u" >"$work/$u"
done
systemd-analyze verify --man=no "$work/telmir.service" "$work/telmir-metrics.service" \
  "$work/telmir-metrics.timer"
for u in telmir.service telmir-metrics.service; do
  systemd-analyze security --offline=true --threshold=20 "$work/$u" >"$work/$u.rating"
  tail -n 1 "$work/$u.rating"
done
