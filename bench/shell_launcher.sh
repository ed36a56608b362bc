#!/bin/sh
# The naive way to wait for the application: start it in a new session, then
# look at the status file every 50 ms with sleep(1) for 15 s.
#
#     shell_launcher.sh APP DATA-FOLDER
set -u
app=$1
data=$2
status_dir=$(mktemp -d "$data/.startup-XXXXXX")
export TAVRIN_DESKTOP_READY_FILE="$status_dir/status.json"
cd "$data"
setsid "$app" >>ruziz.log 2>&1 &
i=0
while [ "$i" -lt 300 ]; do
  if [ -f "$TAVRIN_DESKTOP_READY_FILE" ]; then
    read -r line <"$TAVRIN_DESKTOP_READY_FILE"
    case $line in *'"ready":true'*) rm -rf "$status_dir"; exit 0 ;; esac
  fi
  sleep 0.05
  i=$((i + 1))
done
rm -rf "$status_dir"
exit 1
