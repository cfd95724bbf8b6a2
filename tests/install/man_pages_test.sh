#!/usr/bin/env bash
# Each manual page's SYNOPSIS names exactly the switches its program's parser compares against:
# a switch the parser gained or lost without the page, or one the page names that no program
# reads, fails. Every page the build made is checked, and every page must have its parser here.
#   man_pages_test.sh <source folder> <folder of the built pages (NAME.SECTION.gz)>
set -euo pipefail
src=$1
pages=$2

# The files whose comparisons make up each program's command line. The client programs share
# one parser, the server programs another; the control panel, the server wizard and the show
# read none, so their files must compare against no switch.
declare -A parsers=(
  [Tavrel]=client/core/command_line.cpp
  [TavrelHeadless]=client/core/command_line.cpp
  [TavrelWiz]=wizard/connection/connection_wizard.cpp
  [TavrelRem]=remote/program/rem_switches.cpp
  [TavrelCP]="controlpanel/window/main.cpp controlpanel/window/main_window.cpp"
  [lumivar]=remote/lumivar/main.cpp
  [TavrelS]="server/life/life_cycle.cpp server/programs/daemon_main.cpp"
  [TavrelSA]=server/life/life_cycle.cpp
  [TavrelSV]=setup/viewer/viewer_core.cpp
  [TavrelSWiz]="setup/wizard/wizard_main.cpp setup/wizard/setup_wizard.cpp"
  [TavrelSP]=setup/overview/overview_main.cpp
  [TavrelCon]=console/core/console_link.cpp
)

# Switch names as the parsers compare them: `== "/NAME"` (with a trailing + or - where the
# switch has those forms), the remote control's `== "NAME"` without its slash, and the
# prefixes of `rfind("--name=", 0)` and `rfind("NAME", 0)` (a switch with a number after it).
parser_switches() {
  local file
  for file in "$@"; do
    [[ -f $src/$file ]] || { echo "missing parser file $file" >&2; return 1; }
    grep -oE '== "/[A-Za-z][A-Za-z0-9_]*[+-]?"' "$src/$file" | sed -E 's/^== "(.*)"$/\1/' || true
    grep -oE 'name == "[A-Z][A-Z0-9_]*"' "$src/$file" | sed -E 's/^name == "(.*)"$/\/\1/' || true
    grep -oE 'rfind\("(--[a-z-]+=|[A-Z][A-Z0-9_]*)", 0\)' "$src/$file" |
      sed -E 's/^rfind\("--([a-z-]+)=", 0\)$/--\1/; s/^rfind\("([A-Z].*)", 0\)$/\/\1/' || true
  done | sort -u
}

# The names in the page's SYNOPSIS; an italic part (the n of /CLIENTn) is a value, not a name.
page_switches() {
  zcat "$1" | sed -n '/^\.SH SYNOPSIS/,/^\.SH /p' | grep -v '^\.' | sed -E 's/\\fI[^\\]*\\fR//g; s/\\f[BIRP]//g; s/\\-/-/g' |
    grep -oE '(^|[[ ])(/[A-Za-z][A-Za-z0-9_]*[+-]?|--[a-z][a-z-]*)' | sed -E 's/^[[ ]//' | sort -u || true
}

failed=0
checked=0
for page in "$pages"/*.gz; do
  name=$(basename "$page")
  name=${name%%.*}
  if [[ -z ${parsers[$name]+set} ]]; then
    echo "FAIL $name: no parser is known for this page" >&2
    failed=1
    continue
  fi
  # shellcheck disable=SC2086  # the list of files is split on purpose
  want=$(parser_switches ${parsers[$name]}) || { failed=1; continue; }
  have=$(page_switches "$page")
  if [[ $want != "$have" ]]; then
    echo "FAIL $name: the program reads (<) and the page names (>) other switches:" >&2
    diff <(echo "$want") <(echo "$have") | grep '^[<>]' >&2 || true
    failed=1
  fi
  checked=$((checked + 1))
done
((checked > 0)) || { echo "FAIL no manual page in $pages" >&2; exit 1; }
echo "$checked manual pages checked"
exit "$failed"
