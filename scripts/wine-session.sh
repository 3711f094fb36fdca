# Sourced by scripts/test-windows and scripts/demo --windows: a private Wine
# prefix with the Chinese UI fonts mapped, a private X server and one
# wineserver kept up for the run.
#   wine_prefix DIR       exports WINEPREFIX=DIR and the run's Wine settings,
#                         makes the prefix on first use
#   wine_display          starts Xvfb on a free display, exports DISPLAY
#   wine_server           keeps the prefix's wineserver up (wineserver -p)
#   wine_session_end      ends the wineserver and the X server started here

# A private prefix; no Mono or Gecko (they cannot be fetched here).
wine_prefix() {
  export WINEPREFIX=$1
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  export WINEARCH=win64
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "making the Wine prefix $WINEPREFIX" >&2
    wineboot -i >/dev/null 2>&1 </dev/null
    wineserver -w
  fi
  # Debian's Wine ships no CJK font: the Chinese UI fonts are mapped to
  # WenQuanYi Micro Hei (fonts-wqy-microhei), so that windows show their texts.
  if [ ! -f "$WINEPREFIX/cjk-fonts.reg" ]; then
    cp -n /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
    {
      printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n'
      for font in SimSun NSimSun "Microsoft YaHei" "Microsoft YaHei UI" "MS UI Gothic" "MS Shell Dlg" "MS Shell Dlg 2" Tahoma; do
        printf '"%s"="WenQuanYi Micro Hei"\r\n' "$font"
      done
    } >"$WINEPREFIX/cjk-fonts.reg.new"
    wine regedit /S "$(winepath -w "$WINEPREFIX/cjk-fonts.reg.new" 2>/dev/null)" </dev/null >/dev/null 2>&1
    wineserver -w
    mv "$WINEPREFIX/cjk-fonts.reg.new" "$WINEPREFIX/cjk-fonts.reg"
  fi
}

wine_xvfb_pid=""
wine_server_up=0

# Wine finds no window without a display; the run gets one of its own.
wine_display() {
  local display_file
  display_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" </dev/null >/dev/null 2>&1 &
  wine_xvfb_pid=$!
  for _ in $(seq 100); do
    if [ -s "$display_file" ]; then break; fi
    sleep 0.1
  done
  export DISPLAY=:$(head -n1 "$display_file")
  rm -f "$display_file"
}

# One wineserver for the whole run (a cold start costs seconds per program).
wine_server() {
  wineserver -p </dev/null >/dev/null 2>&1 || true  # already up: fine
  wine_server_up=1
  # The first program of a server's life starts Wine's own services, which
  # inherit its output: started here, they hold /dev/null, not the pipe of a
  # program that the caller then waits on for ever.
  wine cmd /c exit </dev/null >/dev/null 2>&1
}

wine_session_end() {
  if [ "$wine_server_up" = 1 ]; then wineserver -k >/dev/null 2>&1 || true; fi
  if [ -n "$wine_xvfb_pid" ]; then kill "$wine_xvfb_pid" 2>/dev/null || true; fi
}
