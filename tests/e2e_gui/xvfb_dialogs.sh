#!/usr/bin/env bash
# The plug-in's two dialogs in a real X window: zurhost --gui on the xcb
# platform under Xvfb opens them by script, and each time the X server's
# screen is taken beside the dialog's own drawing. The dialog's place on the
# screen must show exactly what the dialog drew.
#
#   xvfb_dialogs.sh BUILD_DIR OUT_DIR
#
# OUT_DIR keeps the screenshots (screen-*.png: the whole X screen).
set -euo pipefail

build="$1"
out="$2"
for tool in xvfb-run xauth compare identify; do
  if ! command -v "$tool" >/dev/null; then
    echo "xvfb_dialogs: $tool is missing (tools/install-deps.sh installs xvfb, xauth and imagemagick)" >&2
    exit 1
  fi
done
rm -rf "$out"
mkdir -p "$out"

# Each dialog: its own drawing, the X screen with it, then its 退出 button (2).
script="$out/dialogs.script"
for dialog in "export 1001" "settings 1003"; do
  read -r name id <<<"$dialog"
  printf '%s\n' "menu $name" "wait-open $id" "screenshot $out/$name-dialog.png $id" \
    "screenshot $out/screen-$name.png screen" "press 2" "wait-close $id"
done >"$script"

log="$out/zurhost.log"
# The host's own ODBC files in its own folder; nothing of the test command's
# databases is touched.
if ! env -u ODBCINI -u ODBCSYSINI QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$out/xdg" \
    xvfb-run -a -s "-screen 0 1280x800x24" \
    "$build/bin/zurhost" --gui --workdir "$out/work" --script "$script" >"$log" 2>&1; then
  cat "$log"
  echo "xvfb_dialogs: zurhost --gui failed under Xvfb" >&2
  exit 1
fi

status=0
for name in export settings; do
  # "... screen-export.png: 1280x800 of the screen; "导出本地数据" at 389x305+0+0 [54 ms]"
  geometry="$(sed -n "s/.*screen-$name\.png: .* at \([0-9]*x[0-9]*+[0-9]*+[0-9]*\) \[[0-9]* ms\]$/\1/p" "$log")"
  if [ -z "$geometry" ]; then
    echo "xvfb_dialogs: no screen shot of the $name dialog in the log" >&2
    status=1
    continue
  fi
  # A blank dialog would match a blank screen just as well.
  deviation="$(identify -format '%[fx:standard_deviation]' "$out/$name-dialog.png")"
  differing="$(compare -metric AE "$out/screen-$name.png[$geometry]" "$out/$name-dialog.png" null: 2>&1 || true)"
  echo "$name dialog: at $geometry on the X screen, $differing pixels differ from its drawing (deviation $deviation)"
  if [ "$differing" != 0 ] || awk "BEGIN { exit !($deviation < 0.05) }"; then
    echo "xvfb_dialogs: the X screen does not show the $name dialog as it drew itself" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] || cat "$log"
exit "$status"
