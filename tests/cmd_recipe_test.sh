#!/usr/bin/env bash
# Runs the Windows batch file that frames a whole folder (doc/frame-all.cmd,
# which the README shows and the zip carries) under Wine's cmd:
# 1. beside vandrel.exe, started from another folder on the folder named as
#    its argument, twice: every picture is framed once, awkward names
#    included (%, !, ^, &, names outside any code page), and the second run
#    frames nothing new, as earlier outputs and the outputs made during the
#    run are skipped; files whose names only look like pictures' are left
#    alone, though cmd's *.bmp matches them through their short 8.3 names;
# 2. found on PATH, run in the folder itself: a picture that fails gives its
#    message and status 1, and the others are framed;
# 3. without vandrel.exe it says so once, with status 1, and makes nothing;
#    on a folder that does not exist, the same;
# 4. it waits for a key when started as a double-click starts it, and only
#    then. Wine's cmd has no %cmdcmdline%, so each start is given the line
#    Windows' cmd shows for it, in the variable of that name.
# Usage: cmd_recipe_test.sh WINE VANDREL_EXE FRAME_ALL_CMD SAMPLE_BMP
set -euo pipefail
wine=$1
vandrel=$(realpath "$2")
batch=$3
sample=$(realpath "$4")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAILED: $*"
  exit 1
}
windows_name() { # Wine shows the Unix root as drive Z:
  local path=${1//\//\\}
  echo "Z:$path"
}
# Copies the batch file, with Windows line ends, into folder $1.
place_batch() {
  sed "s/\$/\r/" "$batch" >"$1/frame-all.cmd"
}
one_pixel_bmp() {
  printf 'BM\072\000\000\000\000\000\000\000\066\000\000\000'         # file header
  printf '\050\000\000\000\001\000\000\000\001\000\000\000\001\000\030\000' # 40 bytes, 1 x 1, 24 bits
  head -c 24 /dev/zero                                                    # no compression...
  printf '\000\000\377\000'                                               # one red pixel
}
# Runs cmd in folder $1 with the other arguments, a key ready on standard
# input and PATH extended by WINEPATH; keeps standard output in $work/out and
# standard error in $work/err, and sets status.
run_cmd() {
  local folder=$1
  shift
  status=0
  (cd "$folder" && printf 'x\r\n' | "$wine" cmd "$@") >"$work/out" 2>"$work/err" || status=$?
}
mkdir "$work/bin" "$work/kit" "$work/elsewhere"
cp "$vandrel" "$work/bin/vandrel.exe"
place_batch "$work/bin"
place_batch "$work/kit" # where no vandrel.exe is

(cd "$work" && "$wine" "$vandrel" -i "$(windows_name "$sample")" -o reference)
reference=$work/294x294_reference.bmp
# What cmd's pause prints, to tell whether the batch file waited.
prompt=$(printf 'x\r\n' | "$wine" cmd /c pause | tr -d '\r')
[ -n "$prompt" ] || fail "cmd's pause printed nothing"
waited() {
  grep -qF "$prompt" "$work/out"
}

# 1. Beside vandrel.exe, from another folder, on the folder as argument.
pictures=$work/pictures
mkdir "$pictures"
names=("plain.bmp" "sp ace.bmp" "it's.bmp" "  leading blanks.bmp" "-dash.bmp" "UP.BMP"
       "Mixed.Bmp" ";semicolon.bmp" ",comma.bmp" "=equals.bmp" "a&b.bmp" "^caret.bmp"
       "bang!.bmp" "!two!.bmp" "(paren).bmp" "xmas.bmp" "_under.bmp" "12x_a.bmp" "x34_b.bmp"
       "12xx34_c.bmp" "1x2x3_d.bmp" "12_34x_e.bmp" "12x34.bmp" "12x3a4_g.bmp" "50%.bmp"
       "100% sure.bmp" "%PATH%.bmp" "a%20b.bmp" "%%.bmp" "Ωμέγα.bmp" "写真.bmp" "🖼 framed.bmp")
skipped=("0x10_f.bmp" "10x10_%PATH%.bmp") # named like earlier outputs
# Not pictures, though cmd's *.bmp matches them through their short names
# (PHOTO~1.BMP): one-pixel BMPs, whose framings (6x6_photo.bmp,
# 6x6_notes.bmp) would show; photo.bmp beside the backup keeps its own.
decoys=("photo.bmp_old" "notes.bmpx")
names+=("photo.bmp")
for name in "${names[@]}" "${skipped[@]}"; do cp "$sample" "$pictures/$name"; done
for name in "${decoys[@]}"; do one_pixel_bmp >"$pictures/$name"; done
files=$((${#names[@]} + ${#skipped[@]} + ${#decoys[@]}))
for run in 1 2; do
  run_cmd "$work/elsewhere" /c "$(windows_name "$work/bin/frame-all.cmd")" "$(windows_name "$pictures")"
  [ "$status" = 0 ] || { cat "$work/out" "$work/err"; fail "run $run: status $status"; }
  for name in "${names[@]}"; do
    out="294x294_${name%.*}.bmp"
    cmp -s "$pictures/$out" "$reference" || fail "run $run: '$out' missing or wrong"
  done
  count=$(find "$pictures" -type f | wc -l)
  [ "$count" -eq $((files + ${#names[@]})) ] || { ls -A "$pictures"; fail "run $run: $count files"; }
  [ -z "$(ls -A "$work/elsewhere")" ] || fail "run $run: files made in the folder it was started in"
  ! waited || fail "run $run: it waited for a key, started from a console"
done

# 2. Found on PATH, in the folder itself, without an argument; one picture
# fails.
mkdir "$work/path"
cp "$sample" "$work/path/good.bmp"
echo "not a picture" >"$work/path/broken.bmp"
WINEPATH=$(windows_name "$work/bin") run_cmd "$work/path" /c "$(windows_name "$work/kit/frame-all.cmd")"
[ "$status" = 1 ] || fail "a failed picture: status $status, not 1"
cmp -s "$work/path/294x294_good.bmp" "$reference" || fail "vandrel.exe on PATH: good.bmp not framed"
grep -q "input file format err!!" "$work/out" || fail "a failed picture: no message"
[ "$(ls -A "$work/path" | wc -l)" = 3 ] || { ls -A "$work/path"; fail "a failed picture left a file"; }

# 3. Without vandrel.exe, and on a folder that does not exist: one message
# each, status 1, nothing made.
mkdir "$work/missing"
cp "$sample" "$work/missing/one.bmp"
cp "$sample" "$work/missing/two.bmp"
run_cmd "$work/missing" /c "$(windows_name "$work/kit/frame-all.cmd")"
[ "$status" = 1 ] || fail "without vandrel.exe: status $status, not 1"
[ "$(grep -c vandrel.exe "$work/err")" = 1 ] || { cat "$work/out" "$work/err"; fail "without vandrel.exe: not one message"; }
[ "$(ls -A "$work/missing" | wc -l)" = 2 ] || fail "without vandrel.exe: files made"
run_cmd "$work/elsewhere" /c "$(windows_name "$work/bin/frame-all.cmd")" "$(windows_name "$work/nowhere")"
[ "$status" = 1 ] || fail "on a missing folder: status $status, not 1"
[ "$(grep -c nowhere "$work/err")" = 1 ] || { cat "$work/out" "$work/err"; fail "on a missing folder: not one message"; }

# 4. A double-click runs cmd /c ""<batch file>" " in the batch file's folder
# (here a copy among the pictures, found vandrel.exe on PATH): it waits,
# also when vandrel.exe is missing. A console, a program (PowerShell starts
# a batch file as cmd /c ""<batch file>""), a script or a folder dropped on
# it: it does not.
clicked=$work/clicked
mkdir "$clicked"
place_batch "$clicked"
cp "$sample" "$clicked/picture.bmp"
self=$(windows_name "$clicked/frame-all.cmd")
printf '@cmd /c ""%s" "\r\n@exit /b %%errorlevel%%\r\n' "$self" >"$work/double-click.cmd"
double_click() {
  CMDCMDLINE="C:\\windows\\system32\\cmd.exe /c \"\"$self\" \"" \
    run_cmd "$clicked" /c "$(windows_name "$work/double-click.cmd")"
  waited || { cat "$work/out" "$work/err"; fail "double-clicked ($1): it did not wait"; }
}
WINEPATH=$(windows_name "$work/bin") double_click "vandrel.exe on PATH"
[ "$status" = 0 ] || fail "double-clicked: status $status"
cmp -s "$clicked/294x294_picture.bmp" "$reference" || fail "double-clicked: picture.bmp not framed"
double_click "without vandrel.exe"
[ "$status" = 1 ] || fail "double-clicked without vandrel.exe: status $status, not 1"
for line in "" "\"C:\\windows\\system32\\cmd.exe\" " \
            "C:\\windows\\system32\\cmd.exe /c \"\"$self\"\"" \
            "C:\\windows\\system32\\cmd.exe /c $self" \
            "C:\\windows\\system32\\cmd.exe /c \"\"$self\" \"$(windows_name "$clicked")\"\""; do
  if [ -n "$line" ]; then export CMDCMDLINE=$line; else unset CMDCMDLINE; fi
  WINEPATH=$(windows_name "$work/bin") run_cmd "$clicked" /c "$self"
  [ "$status" = 0 ] || fail "started with the line '$line': status $status"
  ! waited || fail "started with the line '$line': it waited for a key"
done
echo "the batch file framed ${#names[@]} awkward names once each, skipped ${skipped[*]}," \
     "left ${decoys[*]} alone, found vandrel.exe beside it and on PATH, said once that it was" \
     "missing, and waited for a key only when double-clicked"
