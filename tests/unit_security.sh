#!/usr/bin/env bash
# unit_security.sh UNIT MAX: the unit file's overall exposure, as
# `systemd-analyze security` rates it offline, is at most MAX, and
# `systemd-analyze verify` finds nothing wrong in it but the missing program.
# Exit 77 (skipped) when systemd-analyze is not installed.
set -euo pipefail
unit=$1 max=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not installed: skipped"
  exit 77
fi
report=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1) || true
echo "$report" | grep -v '✓'
score=$(echo "$report" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
if [ -z "$score" ]; then
  echo "no exposure level in the report" >&2
  exit 1
fi
if ! awk -v s="$score" -v m="$max" 'BEGIN { exit !(s <= m) }'; then
  echo "exposure $score is above $max" >&2
  exit 1
fi
# Every setting is known to this systemd; the program itself is installed later.
problems=$(systemd-analyze verify --man=no "$unit" 2>&1 | grep -v 'is not executable' || true)
if [ -n "$problems" ]; then
  echo "systemd-analyze verify: $problems" >&2
  exit 1
fi
echo "exposure $score (at most $max)"
