#!/usr/bin/env bash
# Each manual page against its program's sources:
# - its SYNOPSIS names exactly the switches its program's parser compares against: a switch the
#   parser gained or lost without the page, or one the page names that no program reads, fails;
# - a switch it shows outside brackets is one its program refuses to run without (the first of a
#   second form, which chooses that form, aside), and a switch whose parser reads its value as a
#   number shows a quantity as its value;
# - its ENVIRONMENT names the variables its program's own sources read, every variable the
#   sources read is on some page, and a page names no variable nothing reads;
# - its FILES names the user's settings files and data folder its program's own sources use,
#   no more and no fewer.
# Every page the build made is checked, and every page must have its parser here.
#   man_pages_test.sh <source folder> <folder of the built pages (NAME.SECTION.gz)>
set -euo pipefail
src=$1
pages=$2

# The files whose comparisons make up each program's command line. The client programs share
# one parser (the headless one reads one switch more), the server programs another; the control panel, the server wizard and the show
# read none, so their files must compare against no switch.
declare -A parsers=(
  [Tavrel]=client/core/command_line.cpp
  [TavrelHeadless]="client/core/command_line.cpp client/core/headless_main.cpp"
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

# Each page's text, unpacked once.
declare -A page_texts=()
for page in "$pages"/*.gz; do page_texts[$page]=$(gzip -dc "$page"); done
page_text() { printf '%s\n' "${page_texts[$1]}"; }

# The names in the page's SYNOPSIS; an italic part (the n of /CLIENTn) is a value, not a name.
page_switches() {
  page_text "$1" | sed -n '/^\.SH SYNOPSIS/,/^\.SH /p' | grep -v '^\.' | sed -E 's/\\fI[^\\]*\\fR//g; s/\\f[BIRP]//g; s/\\-/-/g' |
    grep -oE '(^|[[ ])(/[A-Za-z][A-Za-z0-9_]*[+-]?|--[a-z][a-z-]*)' | sed -E 's/^[[ ]//' | sort -u || true
}

# The SYNOPSIS, one line per form of the command (each begins with its `.B name` line), fonts
# and escapes gone; an italic part of a name (the n of /CLIENTn) stays out.
synopsis_forms() {
  page_text "$1" | sed -n '/^\.SH SYNOPSIS/,/^\.SH /p' | sed '1d;$d' |
    awk '/^\.B / { if (form != "") print form; form = ""; next } /^\./ { next } { form = form " " $0 }
         END { if (form != "") print form }' |
    sed -E 's/\\fI[^\\]*\\fR//g; s/\\f[BIRP]//g; s/\\-/-/g'
}

# Switches a program refuses to run without, each with the words its parser refuses with
# ("<program> <switch>" → text found in the program's parser files). None has one today.
declare -A refusals=()

# The words that say a value is a quantity, and the parsers' ways of reading a value as a number.
quantities=" port bytes seconds milliseconds lines hops number "
number_reading='(Number|NumberOr|PositiveOr|ParseInt32|ParseWholeNumber|stoi|stol|stoul|atoi|strtol|strtoul)(<[^>]*>)?\((std::string_view\()?(v|value|text|Value\(arg)\b|\b(v|value|text)\.(toInt|toUInt)\('

# The lines of a parser file from where it first compares against each of the switches to its
# next comparison (at most 9 lines), each after its switch's name and a tab; one pass for them all.
switch_branches() {
  local file=$1
  shift
  awk -v list="$*" '
    BEGIN { n = split(list, names, " ") }
    function compares(line) { return index(line, "== \"") || index(line, "rfind(\"") }
    function starts(line, name,   bare) {
      bare = substr(name, 2); sub(/^-/, "", bare)
      return index(line, "== \"" name "\"") || index(line, "name == \"" bare "\"") ||
             index(line, "rfind(\"" name "=\", 0)") || index(line, "rfind(\"" bare "\", 0)")
    }
    current != "" && (compares($0) || ++lines > 8) { done[current] = 1; current = "" }
    current == "" {
      for (i = 1; i <= n; i++) if (!(names[i] in done) && starts($0, names[i])) { current = names[i]; lines = 0; break }
    }
    current != "" { print current "\t" $0 }' "$file"
}

# Checks the claims of one page's SYNOPSIS: required switches and quantities.
check_synopsis_claims() {
  local name=$1 page=$2 files=$3 form token switch value file numbers n=0 bad=0
  local -A values=()
  while IFS= read -r form; do
    n=$((n + 1))
    local first=1 tokens
    mapfile -t tokens < <(grep -oE '\[[^]]*\]|[^][ ]+' <<<"$form")
    for token in "${tokens[@]}"; do
      local bracketed=0
      [[ $token == \[*\] ]] && { bracketed=1; token=${token:1:-1}; }
      [[ $token =~ ^(/[A-Za-z][A-Za-z0-9_]*[+-]?|--[a-z][a-z-]*)(=([A-Za-z:]+))?$ ]] || { first=0; continue; }
      switch=${BASH_REMATCH[1]}
      value=${BASH_REMATCH[3]}
      if ((!bracketed && !(first && n > 1))); then
        local words=${refusals["$name $switch"]:-}
        if [[ -z $words ]] || ! (cd "$src" && grep -qF "$words" $files); then
          echo "FAIL $name: the page shows $switch as required, and its parser refuses nothing without it" >&2
          bad=1
        fi
      fi
      first=0
      [[ -n $value ]] && values[$switch]=$value
    done
  done < <(synopsis_forms "$page")
  ((${#values[@]} > 0)) || return "$bad"
  # The switches whose branch in some parser file reads the value as a number.
  for file in $files; do
    numbers+=$'\n'$(switch_branches "$src/$file" "${!values[@]}" | grep -E "$number_reading" | cut -f1 | sort -u || true)
  done
  for switch in "${!values[@]}"; do
    value=${values[$switch]}
    if [[ $numbers$'\n' == *$'\n'"$switch"$'\n'* && $quantities != *" $value "* ]]; then
      echo "FAIL $name: $switch is read as a number, and the page calls its value \"$value\"" >&2
      bad=1
    fi
  done
  return "$bad"
}

# The variables the sources below the given folders read (getenv and its kin, named by text or
# by a constant that holds the name), one a line: "<file> <variable>".
source_roots="client server console remote wizard controlpanel setup sdk platform protocol"
read_variables() {
  local folders=$1 constants
  constants=$(cd "$src" && grep -rhoE --include=*.h --include=*.cpp '\bk[A-Za-z0-9]+(\[\])? = "[A-Z_][A-Z0-9_]*"' $source_roots |
                sed -E 's/^(k[A-Za-z0-9]+).*"(.*)"$/\1 \2/' | sort -u)
  (cd "$src" && grep -rnoE --include=*.h --include=*.cpp \
     '\b(getenv|qgetenv|qEnvironmentVariable|qEnvironmentVariableIsSet|EnvironmentText|Environment)\((std::string\()?("[A-Z_][A-Z0-9_]*"|([a-z]+::)*k[A-Za-z0-9]+)' \
     $folders) | sed -E 's/^([^:]*):[0-9]+:.*\((std::string\()?/\1 /; s/ ([a-z]+::)*/ /; s/"//g' |
    awk 'NR == FNR { value[$1] = $2; next } $2 ~ /^k/ { if (!($2 in value)) next; $2 = value[$2] } { print }' \
      <(echo "$constants") - | sort -u
}

# The variables a page's ENVIRONMENT names.
page_variables() {
  page_text "$1" | sed -n '/^\.SH ENVIRONMENT/,/^\.SH /p' | awk 'prev == ".TP" && /^\.B / { print $2 } { prev = $0 }' | sort -u
}

# Each program's own sources, whose variables its page names; shared libraries' variables
# need only be on some page.
declare -A own_sources=(
  [Tavrel]=client [TavrelHeadless]=client/core [TavrelWiz]=wizard [TavrelRem]=remote/program
  [TavrelCP]=controlpanel [lumivar]=remote/lumivar [TavrelS]=server [TavrelSA]=server
  [TavrelSV]="setup/viewer setup/common" [TavrelSWiz]="setup/wizard setup/common"
  [TavrelSP]="setup/overview setup/common" [TavrelCon]=console
)
# Read as every program reads them; and those read only inside libraries of the system (Xlib).
not_named=" HOME PATH "
through_libraries=" DISPLAY XAUTHORITY "

# The user's settings files and data folder a page's FILES names (~/.config/Corvane/NAME.ini,
# ~/.local/share/Corvane/NAME/), one name a line.
page_settings() {
  page_text "$1" | sed -n '/^\.SH FILES/,/^\.SH /p' | grep -oE '~/\.config/Corvane/[A-Za-z]+\.ini' | sed -E 's#.*/##; s/\.ini$//' |
    sort -u || true
}
page_data() {
  page_text "$1" | sed -n '/^\.SH FILES/,/^\.SH /p' | grep -oE '~/\.local/share/Corvane/[A-Za-z]+/' | sed -E 's#.*Corvane/##; s#/$##' |
    sort -u || true
}
# Those the program's own sources name: the settings keys "Software\\Corvane\\NAME\\..." (and
# the client's kSoftwareName), and the data folders of UserDataFolder(..., "NAME"), of the server's
# kServerDataName, and of a program whose file name picks its folder (cvInitialize(argv[0]), with
# cvCommon's exceptions).
source_settings() {
  local name=$1 folders=$2
  (cd "$src" && grep -rhoE --include=*.h --include=*.cpp '"(Software|SOFTWARE)\\\\Corvane\\\\[A-Za-z]+|kSoftwareName = "[A-Za-z]+"' $folders) |
    sed -E 's/"$//; s/.*[\\" ]//' | sort -u || true
}
source_data() {
  local name=$1 folders=$2
  {
    (cd "$src" && grep -rhoE --include=*.h --include=*.cpp 'UserDataFolder\([^"]*"[A-Za-z]+"\)|kServerDataName\[\] = "[A-Za-z]+"' $folders) |
      sed -E 's/"\)?$//; s/.*"//'
    if (cd "$src" && grep -rqE --include=*.cpp 'cvInitialize\(argc' $folders); then
      local mapped
      mapped=$(grep -ohE "module_name == \"$name\" \? \"[A-Za-z]+\"" "$src/wizard/common/cv_common.cpp" | sed -E 's/"$//; s/.*"//')
      echo "${mapped:-$name}"
    fi
  } | sort -u || true
}

# A build without the desktop programs makes only some pages: what they and the shared
# libraries read must be on those pages; the missing programs' own variables need not.
built=$(for page in "$pages"/*.gz; do n=$(basename "$page"); echo "${n%%.*}"; done)
if (($(wc -l <<<"$built") < ${#parsers[@]})); then
  source_roots="platform protocol $(for n in $built; do echo "${own_sources[$n]:-}"; done | tr '\n' ' ')"
fi

failed=0
checked=0
# Whether a list of one word a line holds the word.
holds() { [[ $'\n'$1$'\n' == *$'\n'"$2"$'\n'* ]]; }
# The variables the sources read, "<file> <variable>", read once; each page's program's share of
# them is taken from these.
reads=$(read_variables "$source_roots")
# The variables the files below the given folders read, one a line.
own_variables() {
  awk -v folders="$1" 'BEGIN { n = split(folders, f, " ") }
                       { for (i = 1; i <= n; i++) if (index($1, f[i] "/") == 1) { print $2; break } }' <<<"$reads" |
    sort -u
}
declare -A page_named=()
for page in "$pages"/*.gz; do page_named[$page]=$(page_variables "$page"); done
named=$(printf '%s\n' "${page_named[@]}" | sed '/^$/d' | sort -u)
all_read=$(awk '{ print $2 }' <<<"$reads" | sort -u)
((${#all_read} > 0)) || { echo "FAIL no variable found read in the sources" >&2; exit 1; }
for variable in $all_read; do
  [[ $not_named == *" $variable "* ]] && continue
  holds "$named" "$variable" ||
    { echo "FAIL no page names $variable, which $(awk -v v="$variable" '$2 == v { print $1; exit }' <<<"$reads") reads" >&2; failed=1; }
done
for variable in $named; do
  holds "$all_read" "$variable" || [[ $through_libraries == *" $variable "* ]] ||
    { echo "FAIL a page names $variable, which nothing reads" >&2; failed=1; }
done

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
  check_synopsis_claims "$name" "$page" "${parsers[$name]}" || failed=1
  if [[ -z ${own_sources[$name]+set} ]]; then
    echo "FAIL $name: no sources are known for this page's program" >&2
    failed=1
  else
    # shellcheck disable=SC2086  # the list of folders is split on purpose
    for kind in settings data; do
      want=$(source_$kind "$name" "${own_sources[$name]}")
      have=$(page_$kind "$page")
      if [[ $want != "$have" ]]; then
        echo "FAIL $name: the program's $kind files or folders (<) and those its page's FILES names (>) differ:" >&2
        diff <(echo "$want") <(echo "$have") | grep '^[<>]' >&2 || true
        failed=1
      fi
    done
    # shellcheck disable=SC2086  # the list of folders is split on purpose
    for variable in $(own_variables "${own_sources[$name]}"); do
      [[ $not_named == *" $variable "* ]] && continue
      holds "${page_named[$page]}" "$variable" ||
        { echo "FAIL $name: the page's ENVIRONMENT does not name $variable, which the program reads" >&2; failed=1; }
    done
  fi
  checked=$((checked + 1))
done
((checked > 0)) || { echo "FAIL no manual page in $pages" >&2; exit 1; }
echo "$checked manual pages checked"
exit "$failed"
