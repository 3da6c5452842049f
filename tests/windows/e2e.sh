#!/usr/bin/env bash
# tests/windows/e2e.sh WINDOWS_BUILD APPSERVER: ClientUpdater.exe end to end under Wine against the
# POSIX build's appserver on loopback. Each case updates a client folder of an older release and
# checks the folder, the restart of the client (the Windows fake client records how it was started)
# and the boot log under the Wine user's application data:
#   server  - a server update (kind 2) with /UPDATEMODE, over each HTTP back end (INDY is libcurl,
#             WINHTTP the system's WinHTTP);
#   share   - an update from the share folder the server names (kind 1);
#   corba   - a connection file of the CORBA transport, which this build lacks: a clear error, and
#             the client back;
#   kill:*  - the updater killed (TerminateProcess) before a chosen write, and before each rename of
#             the commit in turn: every file of the client is there, whole, old or new; the next
#             start finishes the commit and completes the client;
#   signed:* - the release signed by the publisher (qelsign of the POSIX build) and the publisher's
#             key in the machine's registry: the signed release installs, its serial in the boot
#             log; a file changed after signing is refused before the commit, the client folder
#             stays as it was and the client is started again.
# The Wine prefix is scripts/wine-run's: the run's own under scripts/test-windows. Each run takes a
# /PREFIX of its own too, so that its boot log and settings are its own in a prefix used by others. Prints one line per case and exits non-zero when one fails; CU_E2E_KEEP keeps the
# work folder.
set -euo pipefail
build=$(cd "$1" && pwd)
appserver=$2
top=$(cd "$(dirname "$0")/../.." && pwd)
wine_run=$top/scripts/wine-run
[ -x "$appserver" ] || { echo "no appserver at $appserver: build the release first" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/cu-windows-e2e.XXXXXX")
prefix=E2E$$
boot_log=$("$wine_run" --print-prefix)/drive_c/users/$(id -un)/AppData/Roaming/ClientUpdater/ClientLog/QelBoot_$prefix.log
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  [ -n "${CU_E2E_KEEP:-}" ] || rm -rf "$work"
  rm -f "$boot_log"
  "$wine_run" reg delete "HKCU\\Software\\Sarnol\\ClientUpdater\\7.12_$prefix" /f >/dev/null 2>&1 || true
  "$wine_run" reg delete "HKLM\\Software\\Sarnol\\ClientUpdater\\7.12_$prefix" /f >/dev/null 2>&1 || true
  "$wine_run" reg delete "HKCU\\Software\\Sarnol\\ClientUpdater\\ReleaseSerials" /f >/dev/null 2>&1 || true
}
trap cleanup EXIT
windows_path() { "$wine_run" winepath -w "$1" 2>/dev/null | tr -d '\r'; }

failures=0
fail() {
  echo "    $*"
  failures=$((failures + 1))
}

# The demo release with the fake client as MainController.exe, served on a free port with the update
# kind and share folder given. Sets url.
start_server() {
  local kind=$1 share=$2 dir=$work/server
  [ -n "$server_pid" ] && { kill -TERM "$server_pid"; wait "$server_pid" 2>/dev/null || true; }
  rm -rf "$dir"
  "$appserver" --make-demo-release "$dir" >/dev/null
  cp "$build/fake_client.exe" "$dir/release/MainController.exe"
  sed -i -e "s|^UpdateKind=.*|UpdateKind=$kind|" -e "s|^ShareFolder=.*|ShareFolder=${share//\\/\\\\}|" \
    "$dir/appserver.ini"
  "$appserver" --settings "$dir/appserver.ini" --port 0 --port-file "$dir/port" \
    --log "$dir/requests.log" >"$dir/out.txt" 2>&1 &
  server_pid=$!
  for _ in $(seq 300); do
    [ -s "$dir/port" ] && break
    sleep 0.1
  done
  [ -s "$dir/port" ] || { echo "appserver did not start" >&2; cat "$dir/out.txt" >&2; exit 1; }
  url="http://127.0.0.1:$(cat "$dir/port")/"
}

# An older client: the fake client of an older build, a changed report, a dropped report and an
# old COM library; the connection file points at the server through the HTTP back end given
# (INDY when none is).
client=$work/client
make_client() {
  local http_lib=${1:-INDY}
  rm -rf "$client"
  mkdir -p "$client/Отчёты"
  cp "$build/ClientUpdater.exe" "$client/"
  cp "$build/fake_client.exe" "$client/MainController.exe"
  printf 'older build' >>"$client/MainController.exe"
  printf 'old balance' >"$client/Отчёты/Баланс.fr3"
  printf 'dropped report' >"$client/Отчёты/Старый.fr3"
  printf 'old library' >"$client/servintf.dll"
  printf '[COMMON]\r\nLibPath=\r\n[SERVER]\r\nServerMode=HTTP\r\n[HTTP]\r\nURL=%s\r\nHttpLib=%s\r\n' \
    "$url" "$http_lib" >"$client/Qel2Clnt.ini"
  rm -f "$boot_log" "$work/record"
}

run_updater() {
  (cd "$client" && FAKE_CLIENT_RECORD=$(windows_path "$work/record") \
    timeout 120 "$wine_run" ./ClientUpdater.exe /UPDATEMODE "/PREFIX:$prefix" \
    </dev/null >"$work/out.txt" 2>&1)
}

updated_files=(MainController.exe servintf.dll Controls.ocx KillCache.bat Data/catalog.dat
  Data/empty.dat "Отчёты/Сводный отчёт.fr3" "Отчёты/Баланс.fr3")
# The file of the client folder that holds the release's file: a server update delivers the COM
# library as _SERVINTF.DLL beside the one in use.
target_of() {
  if [ "$2" = server ] && [ "$1" = servintf.dll ]; then echo _SERVINTF.DLL; else echo "$1"; fi
}

# The client folder holds the release (from the server or the share) and nothing the release drops.
expect_updated() {
  local from=$1 name
  for name in "${updated_files[@]}"; do
    cmp -s "$client/$(target_of "$name" "$from")" "$work/server/release/$name" ||
      fail "$name: not the release's"
  done
  if [ "$from" = server ]; then
    [ "$(cat "$client/servintf.dll")" = "old library" ] || fail "servintf.dll in use was replaced"
  fi
  for name in UPDATER.EXE Reports.ini "Дополнения/Прогноз.fr3" "Отчёты/Старый.fr3"; do
    [ ! -e "$client/$name" ] || fail "$name: should not be there"
  done
  local left
  left=$(find "$client" -name '*.~*' -o -name '.~*' | head -n 3)
  [ -z "$left" ] || fail "left behind: $left"
}

# The client was started again, in its folder, with /AFTERUPDATE and the updater's other switches;
# it may still be starting when the updater ends.
expect_restarted() {
  for _ in $(seq 600); do
    [ -f "$work/record" ] && break
    sleep 0.1
  done
  [ -f "$work/record" ] || { fail "the client was not started again"; return; }
  local folder arguments
  folder=$(sed -n 3p "$work/record" | tr -d '\r')
  [ "$folder" = "$(windows_path "$client")" ] || fail "the client started in $folder"
  arguments=$(tail -n +5 "$work/record" | tr '\0' ' ')
  [ "$arguments" = "/PREFIX:$prefix /AFTERUPDATE " ] || fail "the client's arguments: $arguments"
}

# The boot log of the run, its last lines those of a session closed in order.
expect_boot_log() {
  [ -f "$boot_log" ] || { fail "no boot log at $boot_log"; return; }
  local line
  for line in "$@" "Updater finished" "Connection close: ok"; do
    grep -qF -- "$line" "$boot_log" || fail "the boot log lacks \"$line\""
  done
  [ "$(tail -n 1 "$boot_log" | cut -c21- | tr -d '\r')" = "Connection close: ok" ] ||
    fail "the boot log ends with: $(tail -n 1 "$boot_log")"
}

run_case() {
  local name=$1 before=$failures
  shift
  "$@"
  if [ "$failures" -eq "$before" ]; then
    echo "PASS $name"
  else
    echo "FAIL $name (output of the last run: $(head -c 2000 "$work/out.txt"))"
    [ ! -f "$boot_log" ] || { echo "  the boot log ends:"; tail -n 8 "$boot_log"; }
  fi
}

case_server() {
  start_server 2 '\\fileserver\ClientUpdater'
  make_client "$1"
  run_updater || fail "exit status $?"
  expect_updated server
  grep -q compare_files "$work/server/requests.log" || fail "the server was not asked to compare"
  # The back end shows in the connections: libcurl keeps its connection for the next request,
  # WinHTTP opens a session, and a connection, for each one.
  local requests connections
  requests=$(grep -c ' 127\.0\.0\.1:' "$work/server/requests.log")
  connections=$(awk '$2 ~ /^127\.0\.0\.1:/ { print $2 }' "$work/server/requests.log" | sort -u | wc -l)
  if [ "$1" = WINHTTP ]; then
    [ "$connections" -eq "$requests" ] || fail "$requests requests over $connections connections"
  else
    [ "$connections" -lt "$requests" ] || fail "$requests requests over $connections connections"
  fi
  expect_restarted
  expect_boot_log "Updater is starting.." "Restarting the client: the update is done"
}

case_share() {
  start_server 1 "$(windows_path "$work/server")\\release"
  make_client
  run_updater || fail "exit status $?"
  expect_updated share
  ! grep -q compare_files "$work/server/requests.log" || fail "the share update asked the server"
  expect_restarted
  expect_boot_log "Updater is starting.." "Restarting the client: the update is done"
}

case_corba() {
  start_server 2 '\\fileserver\ClientUpdater'
  make_client
  printf '[COMMON]\r\nLibPath=\r\n[SERVER]\r\n[CORBA]\r\nServer=127.0.0.1:%s\r\n' \
    "$(cat "$work/server/port")" >"$client/Qel2Clnt.ini"
  local status=0 message='Подключение к серверу приложения через "CORBA" в этой сборке программы недоступно'
  run_updater || status=$?
  [ "$status" -eq 1 ] || fail "exit status $status"
  grep -qF "Ошибка: $message" "$work/out.txt" || fail "no clear error on the console"
  [ ! -f "$client/_SERVINTF.DLL" ] || fail "updated all the same"
  expect_restarted
  grep -qF "$message" "$boot_log" 2>/dev/null || fail "the boot log lacks the error"
}

# Killed before the N-th write or rename; in_commit: the commit's journal was written by then.
case_kill() {
  local kill_at=$1 in_commit=$2 name status=0
  start_server 2 '\\fileserver\ClientUpdater'
  make_client
  declare -A old=()
  for name in MainController.exe "Отчёты/Баланс.fr3"; do old[$name]=$(md5sum <"$client/$name"); done
  (export CLIENTUPDATER_KILL_AT=$kill_at && run_updater) || status=$?
  [ "$status" -eq 137 ] || fail "not killed: exit status $status"
  # No file of the client that the update keeps is ever missing, the client above all.
  for name in MainController.exe "Отчёты/Баланс.fr3" servintf.dll Qel2Clnt.ini ClientUpdater.exe; do
    [ -f "$client/$name" ] || fail "$name missing after the kill"
  done
  for name in "${updated_files[@]}"; do
    local target sum
    target=$(target_of "$name" server)
    [ -e "$client/$target" ] || continue
    sum=$(md5sum <"$client/$target")
    [ "$sum" = "$(md5sum <"$work/server/release/$name")" ] || [ "$sum" = "${old[$target]:-}" ] ||
      fail "$target: neither old nor new after the kill"
  done
  [ "$(cat "$client/servintf.dll")" = "old library" ] || fail "servintf.dll in use was replaced"
  if [ "$in_commit" = yes ]; then
    [ -f "$client/.~journal" ] || fail "no journal after a kill inside the commit"
  else
    [ ! -f "$client/.~journal" ] || fail "a journal after a kill before the commit"
  fi
  rm -f "$work/record"
  run_updater || fail "the next start: exit status $?: $(head -c 2000 "$work/out.txt")"
  expect_updated server
  expect_restarted
  if [ "$in_commit" = yes ]; then
    expect_boot_log "Завершено прерванное обновление: "
  else
    expect_boot_log "Updater is starting.."
    ! grep -qF "Завершено прерванное обновление: " "$boot_log" || fail "recovered a commit never begun"
  fi
}

# The release signed with a key of the run's own, whose public half the machine's registry holds
# at the updater's key of this client's version (the run's prefix); changed, when asked, after the
# signing.
qelsign=$(dirname "$appserver")/../tools/qelsign
case_signed() {
  local change=$1 status=0 before after
  start_server 2 '\\fileserver\ClientUpdater'
  rm -f "$work/key.pem"
  local key
  key=$("$qelsign" keygen "$work/key.pem") || { fail "qelsign keygen failed"; return; }
  "$qelsign" sign "$work/server/release" --key "$work/key.pem" --serial 41 >/dev/null ||
    { fail "qelsign sign failed"; return; }
  "$wine_run" reg add "HKLM\\Software\\Sarnol\\ClientUpdater\\7.12_$prefix\\Updater" /v PublisherKeys \
    /d "$key" /f >/dev/null 2>&1 || { fail "the key did not go into the registry"; return; }
  make_client
  if [ "$change" = changed ]; then
    printf 'not what was signed' >>"$work/server/release/Отчёты/Сводный отчёт.fr3"
  fi
  before=$(cd "$client" && find . -type f -exec md5sum {} + | sort)
  run_updater || status=$?
  if [ "$change" = changed ]; then
    [ "$status" -eq 1 ] || fail "exit status $status"
    # The staged files that passed stay for the next run to use again; nothing else changed.
    after=$(cd "$client" && find . -type f ! -name '*.~new' -exec md5sum {} + | sort)
    [ "$before" = "$after" ] || fail "the client folder changed: $(diff <(echo "$before") <(echo "$after") | head -n 4)"
    grep -qF "Размер файла не совпадает с манифестом выпуска: \Отчёты\Сводный отчёт.fr3" \
      "$boot_log" 2>/dev/null || fail "the boot log lacks the refusal"
    ! grep -qF "Выпуск подписан издателем" "$boot_log" || fail "the boot log tells of a signed release"
    expect_restarted
  else
    [ "$status" -eq 0 ] || fail "exit status $status"
    expect_updated server
    expect_restarted
    expect_boot_log "Выпуск подписан издателем, номер 41"
  fi
}

# CU_E2E_CASES picks some of the cases (server, share, corba, kill, signed).
cases=" ${CU_E2E_CASES:-server share corba kill signed} "
if [[ $cases == *" server "* ]]; then
  for http_lib in ${CU_E2E_HTTP_LIBS:-INDY WINHTTP}; do run_case "server:$http_lib" case_server "$http_lib"; done
fi
if [[ $cases == *" share "* ]]; then run_case share case_share; fi
if [[ $cases == *" corba "* ]]; then run_case corba case_corba; fi
if [[ $cases == *" kill "* ]]; then
  # Every rename of the commit: the journal takes its name (1), each new file takes its own; after
  # the one try of an exchange, which Windows lacks (6), MainController.exe gets its set-aside name
  # as a second name (7) and the new file is renamed over it (8), Баланс.fr3 likewise (10, 11); the
  # dropped report is set aside (13).
  points=("write:1 no" "write:12 no" "rename:1 no")
  for n in $(seq 2 13); do points+=("rename:$n yes"); done
  for point in "${points[@]}"; do
    read -r kill_at in_commit <<<"$point"
    run_case "kill:$kill_at" case_kill "$kill_at" "$in_commit"
  done
fi
if [[ $cases == *" signed "* ]]; then
  run_case signed:installs case_signed intact
  run_case signed:changed case_signed changed
fi
[ "$failures" -eq 0 ]
