#!/usr/bin/env bash
# orvo-openni through the real runtime on the virtual sensor:
#   ToolTests.sh TOOL REGISTRY WORK NO-FRAME-YET STALLED GONE FAULTS
# REGISTRY is a private registry of the virtual sensor in free-running pacing;
# WORK a scratch folder (emptied first); NO-FRAME-YET and STALLED registries of
# sensors that fail (tests/tool/NoFrameYet.yaml in real time, and
# StallAfterOneSecond.yaml); GONE one where someone tracked leaves before the
# end (TrackedThenGone.yaml); FAULTS one of the Faults preset (three frames
# dropped at 4 s). Prints each failure; exits 1 if any.
set -uo pipefail
tool="$1"
registry="$2"
work="$3"
config="$registry/VirtualSensor.xml"
no_frame_yet="$4/VirtualSensor.xml"
stalled="$5/VirtualSensor.xml"
gone="$6/VirtualSensor.xml"
faults="$7/VirtualSensor.xml"
export OPEN_NI_INSTALL_PATH="$registry"
rm -rf "$work" && mkdir -p "$work"

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

# PNG width and height from the IHDR chunk.
png_size() {
    local b
    read -ra b <<<"$(od -An -tu1 -j16 -N8 "$1")"
    echo "$(((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]))x$(((b[4] << 24) | (b[5] << 16) | (b[6] << 8) | b[7]))"
}

expect_png() {  # file WIDTHxHEIGHT
    if [ ! -f "$1" ]; then
        fail "$1 missing"
    elif [ "$(head -c 8 "$1" | od -An -tx1 | tr -d ' \n')" != "89504e470d0a1a0a" ]; then
        fail "$1 is not a PNG"
    elif [ "$(png_size "$1")" != "$2" ]; then
        fail "$1 is $(png_size "$1"), expected $2"
    else
        pass "$1 is a $2 PNG"
    fi
}

# Checks the files of a run in $1 against its summary in $2: pictures, the
# CSV header, whole rows, and rows for each user as many as tracked frames x joints.
expect_run_files() {
    local out="$1" log="$2"
    expect_png "$out/depth.png" 640x508
    expect_png "$out/labels.png" 640x480
    expect_png "$out/image.png" 640x480
    local csv="$out/joints.csv"
    [ "$(head -1 "$csv")" = "frame_id,timestamp_us,user,joint,x_mm,y_mm,z_mm,confidence" ] || fail "$csv header"
    local bad
    bad=$(tail -n +2 "$csv" | awk -F, 'NF != 8 || $1 !~ /^[0-9]+$/ || $3 !~ /^[0-9]+$/ || $8 < 0 || $8 > 1' | head -3)
    [ -z "$bad" ] || fail "$csv malformed rows: $bad"
    [ -z "$(tail -c 1 "$csv")" ] || fail "$csv does not end with a whole row"
    local user frames rows
    while read -r user frames; do
        rows=$(awk -F, -v u="$user" 'NR > 1 && $3 == u' "$csv" | wc -l)
        [ "$rows" -eq $((frames * 24)) ] || fail "$csv has $rows rows of user $user, expected $frames frames x 24 joints"
    done < <(sed -n 's/^  user \([0-9]*\): tracked in \([0-9]*\) frames$/\1 \2/p' "$log")
    pass "files of $out agree with its summary"
}

# The vertex count in a PLY header.
ply_vertices() {
    sed -n '/^element vertex /{s/^element vertex //p;q}' "$1"
}

# cloud.ply of a run in $1 against its summary in $2: as many points as the
# summary says, at most one per depth pixel and most of them with a reading,
# and a file of exactly the header and that many vertices (three floats, and
# three colour bytes when $3 is "coloured").
expect_cloud() {
    local ply="$1/cloud.ply" log="$2" colours="$3"
    [ -f "$ply" ] || { fail "$ply missing"; return; }
    local vertices said header size width=12
    vertices=$(ply_vertices "$ply")
    said=$(sed -n 's/^  cloud.ply: \([0-9]*\) points of the 640 x 480 pixels.*/\1/p' "$log")
    header=$(($(sed -n '1,/^end_header$/p' "$ply" | wc -c)))
    if [ "$colours" = coloured ]; then
        width=15
        grep -q "^property uchar red$" "$ply" || fail "$ply has no colours"
        grep -q "^  cloud.ply: .*, coloured by the image$" "$log" || fail "$log: cloud not coloured"
    else
        grep -q "^property uchar red$" "$ply" && fail "$ply has colours"
    fi
    size=$(stat -c %s "$ply")
    if [ -z "$vertices" ] || [ "$vertices" != "$said" ]; then
        fail "$ply has ${vertices:-no} vertices, the summary says ${said:-nothing}"
    elif [ "$vertices" -gt $((640 * 480)) ] || [ "$vertices" -lt $((640 * 480 * 9 / 10)) ]; then
        fail "$ply has $vertices vertices, expected most of 640 x 480"
    elif [ "$size" -ne $((header + vertices * width)) ]; then
        fail "$ply is $size bytes, expected $header + $vertices x $width"
    else
        pass "$ply holds $vertices $colours points"
    fi
}

# The users' pixels of a labels.png (coloured, where the rest is grey): how
# many, how many colours (a user's, blended at their outline), and how many
# on the picture's edge.
label_colours() {
    python3 - "$1" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
pos, width, height, idat = 8, 0, 0, b""
while pos < len(data):
    size, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + size]
    if kind == b"IHDR":
        width, height = struct.unpack(">II", body[:8])
    elif kind == b"IDAT":
        idat += body
    pos += 12 + size
raw, stride, previous, count = zlib.decompress(idat), width * 3, bytearray(width * 3), 0
colours, edge = set(), 0
for y in range(height):
    kind, row = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = row[i - 3] if i >= 3 else 0
        b, c = previous[i], previous[i - 3] if i >= 3 else 0
        p = a + b - c
        pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
        row[i] = (row[i] + [0, a, b, (a + b) // 2, a if pa <= pb and pa <= pc else b if pb <= pc else c][kind]) & 255
    for x in range(0, stride, 3):
        if not (row[x] == row[x + 1] == row[x + 2]):
            count += 1
            colours.add(bytes(row[x:x + 3]))
            edge += y in (0, height - 1) or x in (0, stride - 3)
    previous = row
print(count, len(colours), edge)
PY
}

# --- Help and bad arguments: exit code and what stderr names -----------------
while IFS='|' read -r code text args; do
    # shellcheck disable=SC2086
    "$tool" $args >"$work/out" 2>"$work/err"
    actual=$?
    if [ "$actual" -ne "$code" ]; then
        fail "'$args' exited $actual, expected $code ($(cat "$work/err"))"
    elif ! grep -qF -- "$text" "$work/out" "$work/err"; then
        fail "'$args' did not say '$text': $(cat "$work/out" "$work/err")"
    else
        pass "'$args' exits $code and says '$text'"
    fi
done <<CASES
0|Subcommands:|--help
0|Usage: orvo-openni track|track --help
0|Usage: orvo-openni info|info --help
0|Usage: orvo-openni record|record --help
0|Usage: orvo-openni play|play --help
0|0 or max as fast as possible|play --help
0|Another sensor: give its CONFIG.xml|--help
2|A subcommand is required|
2|--frames: expected a whole number of frames from 1 up, not 'abc'|track --frames abc
2|--frames: expected a whole number of frames from 1 up, not '0'|track --frames 0
2|--seconds: expected a number of seconds above 0, such as 5 or 2.5, not 'x'|track --seconds x
2|--frames excludes --seconds|track --frames 3 --seconds 1
2|The following argument was not expected: --bogus|track --bogus
2|The following argument was not expected: two.xml|info one.xml two.xml
1|cannot open $work/missing.xml: 00020004: File not found!|track $work/missing.xml
1|cannot open $work: 00010014: The file is corrupted!|info $work
2|--speed: expected a speed such as 1|play $work/any.oni --speed -1
2|--speed: expected a speed such as 1|play $work/any.oni --speed fast
2|--from: expected a frame number from 1 up, not '0'|play $work/any.oni --from 0
2|--from: expected a frame number from 1 up, not 'x'|play $work/any.oni --from x
2|RECORDING: expected a recording, a file name ending in .oni, not '$work/a.xml'|play $work/a.xml
2|RECORDING is required|play
2|OUTPUT: expected a recording, a file name ending in .oni, not '$work/a.xml'|record $work/a.xml
1|cannot play '$work/missing.oni': no such file|play $work/missing.oni
1|cannot play '$work/missing.oni': no such file|track $work/missing.oni
1|cannot play '$work/missing.oni': no such file|info $work/missing.oni
0|the arguments are right: 2 recordings to export into $work/checked|export $work/missing.oni $work/also.oni --out $work/checked --check
2|cannot export $work/.oni: its name without .oni, '', names no folder of its own in $work/exported|export $work/.oni --out $work/exported
2|cannot export $work/...oni: its name without .oni, '..', names no folder of its own in $work/exported|export $work/...oni --out $work/exported
CASES
[ ! -e "$work/exported" ] || fail "export of a recording named .oni made $work/exported"
# --check reads no recording (these do not exist) and writes nothing but DIR.
[ -d "$work/checked" ] && [ -z "$(ls -A "$work/checked")" ] || fail "export --check: $(ls -A "$work/checked" 2>&1)"

# An empty argument is a wrong argument, never "none given" (which would mean
# the default sensor, or the current folder).
while IFS='|' read -r text args; do
    eval "set -- $args"
    "$tool" "$@" >"$work/out" 2>"$work/err"
    actual=$?
    if [ "$actual" -ne 2 ] || ! grep -qF -- "$text" "$work/err"; then
        fail "'$args' exited $actual, expected 2 and '$text': $(cat "$work/out" "$work/err" | head -3)"
    else
        pass "'$args' exits 2: $text"
    fi
done <<CASES
SOURCE: expected a configuration file or a recording, not an empty argument|track "" --frames 1
SOURCE: expected a configuration file or a recording, not an empty argument|info ""
CONFIG: expected a configuration file, not an empty argument|record "$work/empty.oni" "" --frames 1
--out: expected a folder, not an empty argument|track "$config" --frames 1 --out ""
--out: expected a folder, not an empty argument|play "$work/any.oni" --out ""
CASES
[ ! -e "$work/empty.oni" ] || fail "record with an empty CONFIG made a file"

# A broken configuration, one that no module can serve, and unwritable output folders.
echo '<OpenNI><Prod' >"$work/broken.xml"
echo '<OpenNI><ProductionNodes><Node type="Gesture"/></ProductionNodes></OpenNI>' >"$work/nomodule.xml"
touch "$work/afile"
mkdir -p "$work/folder.oni"
while IFS='|' read -r hint text args; do
    # shellcheck disable=SC2086
    "$tool" $args >"$work/out" 2>"$work/err"
    actual=$?
    if [ "$actual" -ne 1 ] || ! grep -qF -- "$text" "$work/err"; then
        fail "'$args' exited $actual, expected 1 and '$text': $(cat "$work/err")"
    elif [ "$hint" = yes ] && ! grep -q "No registered module" "$work/err"; then
        fail "'$args' gave no registry hint"
    elif [ "$hint" = no ] && grep -q "registered module\|OPEN_NI_INSTALL_PATH" "$work/err"; then
        fail "'$args' gave a registry hint where no module was missing"
    else
        pass "'$args' fails naming '$text' (hint: $hint)"
    fi
done <<CASES
no|cannot open $work/broken.xml: 00010014: The file is corrupted!|track $work/broken.xml
yes|cannot open $work/nomodule.xml: 0001001D: Can't create any node of the requested type!|track $work/nomodule.xml
no|cannot make the output folder $work/afile/out|track $config --frames 1 --out $work/afile/out
no|cannot make the output folder $work/afile: Not a directory|track $config --frames 1 --out $work/afile
no|cannot record to '$work/afile/x.oni': $work/afile is not a folder|record $work/afile/x.oni $config --frames 1
no|cannot record to '$work/nowhere/x.oni': $work/nowhere does not exist|record $work/nowhere/x.oni $config --frames 1
no|cannot record to '/proc/x.oni': cannot write in /proc|record /proc/x.oni $config --frames 1
no|cannot record to '$work/folder.oni': it is a folder|record $work/folder.oni $config --frames 1
CASES
[ ! -e "$work/afile/out" ] || fail "made something under a file"

# --- info ----------------------------------------------------------------------
"$tool" info "$config" >"$work/info" 2>&1 || fail "info exited $?"
for text in "Depth node" "output mode: 640 x 480 at 30 frames per second" "maximum depth: 10000 mm" \
    "supported output modes: 640 x 480 at 30, 320 x 240 at 30, 640 x 480 at 60, 320 x 240 at 60 frames per second" \
    "capabilities: AlternativeViewPoint, ErrorState, ExtendedSerialization, Mirror" "pixel format: RGB24" \
    "User node" "skeleton: the whole body, 24 active joints: Head, Neck," "Scene node"; do
    grep -qF "$text" "$work/info" || fail "info does not say '$text'"
done
# One line on another sensor; the registry hint only where no module could make a node.
[ "$(grep -c "Another sensor\|OPEN_NI_INSTALL_PATH\|registered" "$work/info")" -eq 1 ] ||
    fail "info should say once how to use another sensor: $(grep "sensor\|registr" "$work/info")"
pass "info describes the virtual sensor"

# --- A counted run, output redirected: plain lines, files, summary -------------
"$tool" track "$config" --frames 240 --out "$work/counted" >"$work/counted.log" 2>&1 || fail "counted run exited $?"
grep -q $'[\r\e]' "$work/counted.log" && fail "redirected output has control characters"
grep -qx "  frames: 240 (ids 1 to 240)" "$work/counted.log" || fail "counted run: $(grep frames: "$work/counted.log")"
grep -qx "  dropped frame ids: none" "$work/counted.log" || fail "free-running run dropped frames"
for event in "user 1 entered" "user 1 calibrated" "user 1 tracked" "user 2 entered"; do
    grep -q " $event\$" "$work/counted.log" || fail "counted run has no line '$event'"
done
expect_run_files "$work/counted" "$work/counted.log"
expect_cloud "$work/counted" "$work/counted.log" coloured
grep -q "tracked in [1-9]" "$work/counted.log" || fail "nobody was tracked in 8 s"
# Both people are tracked by frame 240: the pictures show both, whole (no
# user's pixel on the picture's edge), not the last frame.
read -r coloured colours edge <<<"$(label_colours "$work/counted/labels.png")"
if ! grep -q "^  pictures and cloud: frame [0-9]*, the one showing the most of the tracked users: 2 users, 2 whole in the picture, [0-9.]* % of it$" "$work/counted.log" ||
    [ "${colours:-0}" -lt 2 ] || [ "${edge:-1}" -ne 0 ] || [ "${coloured:-0}" -lt 10000 ]; then
    fail "counted run's pictures: ${coloured:-no} user pixels of ${colours:-no} colours, ${edge:-?} on the edge; $(grep pictures "$work/counted.log")"
else
    pass "counted run's pictures show both people whole: $(grep pictures "$work/counted.log")"
fi

# The pictures show the frame with the most of the tracked users, not the
# empty room they left: labels.png has a user's colour, the summary names the frame.
"$tool" track "$gone" --seconds 8 --out "$work/gone" >"$work/gone.log" 2>&1 || fail "run where someone leaves exited $?"
grep -q " user 1 left$" "$work/gone.log" || fail "nobody left in TrackedThenGone: $(cat "$work/gone.log")"
shown=$(sed -n 's/^  pictures and cloud: frame \([0-9]*\), the one showing the most of the tracked users: 1 user, [01] whole in the picture, [0-9.]* % of it$/\1/p' "$work/gone.log")
if [ -z "$shown" ] || [ "$shown" -ge 240 ]; then
    fail "pictures of frame '${shown}', expected one before the last (240): $(grep pictures "$work/gone.log")"
fi
grep -q "^  cloud.ply: .* (frame $shown), " "$work/gone.log" || fail "the cloud is not of frame $shown: $(grep cloud.ply: "$work/gone.log")"
read -r coloured _ _ <<<"$(label_colours "$work/gone/labels.png")"
[ "${coloured:-0}" -gt 1000 ] || fail "labels.png of the run where someone left shows no user (${coloured:-no} coloured pixels)"
[ "$failures" -eq 0 ] && pass "track writes the pictures of frame $shown, the one with the most of the tracked user"

# --seconds counts sensor time: 2 s at 30 frames per second are 60 frames.
"$tool" track "$config" --seconds 2 >"$work/seconds.log" 2>&1 || fail "--seconds run exited $?"
grep -qx "  frames: 60 (ids 1 to 60)" "$work/seconds.log" || fail "--seconds 2: $(grep frames: "$work/seconds.log")"

# --- Signals mid-run leave complete files and the summary ------------------------
for signal in INT TERM; do
    out="$work/signal-$signal"
    "$tool" track "$config" --out "$out" >"$out.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 600); do  # until user 1 is tracked, at most a minute
        [ -f "$out/joints.csv" ] && [ "$(wc -l <"$out/joints.csv")" -gt 24 ] && break
        sleep 0.1
    done
    kill -s "$signal" "$pid"
    wait "$pid"
    code=$?
    expected=$((128 + $(kill -l "$signal")))
    [ "$code" -eq "$expected" ] || fail "SIG$signal: exit $code, expected $expected"
    grep -q "^Summary" "$out.log" || fail "SIG$signal: no summary"
    expect_run_files "$out" "$out.log"
done

# Every row of a frame is on disk by the time the status line (on a terminal)
# reports the next one, and the file ends with a whole row: a run that ends
# at once (a second Ctrl-C; here SIGKILL, which no signal merging delays)
# loses no reported frame.
out="$work/sigkill"
script -qefc "echo \$\$ >'$out.pid'; exec '$tool' track '$config' --out '$out'" /dev/null >"$out.log" 2>&1 </dev/null &
runner=$!
for _ in $(seq 1 600); do  # until user 1 is tracked, at most a minute
    [ -f "$out/joints.csv" ] && [ "$(wc -l <"$out/joints.csv")" -gt 24 ] && break
    sleep 0.1
done
kill -s KILL "$(cat "$out.pid")"
wait "$runner"
reported=$(grep -ao "  frame [0-9]*  " "$out.log" | tail -1 | tr -dc 0-9)
csv="$out/joints.csv"
last=$(tail -n 1 "$csv" | cut -d, -f1)
uneven=$(tail -n +2 "$csv" | cut -d, -f1 | uniq -c | awk '$1 % 24 != 0' | head -3)
if [ -z "$reported" ] || ! [ "${last:-0}" -ge "$reported" ] 2>/dev/null; then
    fail "killed: frame ${reported:-none} was reported, joints.csv ends at frame ${last:-none}"
elif [ -n "$uneven" ] || [ -n "$(tail -c 1 "$csv")" ]; then
    fail "killed: joints.csv has partial frames or rows: $uneven"
else
    pass "killed: joints.csv holds every row up to frame $last, frame $reported reported"
fi

# A joints.csv that cannot be written ends the run, naming it.
mkdir -p "$work/full"
ln -sf /dev/full "$work/full/joints.csv"
"$tool" track "$config" --frames 30 --out "$work/full" >"$work/out" 2>"$work/err"
code=$?
[ "$code" -eq 1 ] && grep -qF "cannot write $work/full/joints.csv: No space left on device" "$work/err" ||
    fail "joints.csv on a full disk: exit $code, $(cat "$work/err")"

# A reader that goes away (| head -1) stops the run as Ctrl-C does: its files are written.
"$tool" track "$config" --frames 300 --out "$work/piped" 2>"$work/err" | head -1 >"$work/piped.first"
code=${PIPESTATUS[0]}
[ "$code" -eq 141 ] || fail "track | head -1: exit $code, expected 141 (128 + SIGPIPE): $(cat "$work/err")"
grep -q "^Tracking on " "$work/piped.first" || fail "track | head -1 gave: $(cat "$work/piped.first")"
expect_png "$work/piped/depth.png" 640x508
[ -s "$work/piped/cloud.ply" ] || fail "track | head -1 wrote no cloud.ply"

# Standard output closed: what is meant for it goes nowhere, never into a file
# the run writes (descriptor 1 would otherwise be the first file opened).
"$tool" track "$config" --frames 90 --out "$work/closed" >&- 2>"$work/err" || fail "track >&- exited $?: $(cat "$work/err")"
[ "$(head -1 "$work/closed/joints.csv")" = "frame_id,timestamp_us,user,joint,x_mm,y_mm,z_mm,confidence" ] &&
    [ -z "$(tail -n +2 "$work/closed/joints.csv" | awk -F, 'NF != 8 || $1 !~ /^[0-9]+$/')" ] ||
    fail "track >&-: joints.csv holds other lines: $(grep -v '^[0-9]' "$work/closed/joints.csv" | head -3)"

# The output folder is tested without touching a name in it: a file and a link
# named as the old write test stay, and an output that is a link is replaced,
# not written through.
mkdir -p "$work/names"
echo precious >"$work/victim"
echo mine >"$work/names/.orvo-openni-write-test"
ln -s ../victim "$work/names/depth.png"
"$tool" track "$config" --frames 3 --out "$work/names" >"$work/out" 2>&1 || fail "track into names/ exited $?"
[ "$(cat "$work/victim")" = precious ] || fail "writing depth.png wrote through a link to $work/victim"
[ "$(cat "$work/names/.orvo-openni-write-test")" = mine ] || fail "the write test changed a file of the folder"
if [ -L "$work/names/depth.png" ]; then
    fail "depth.png is still a link"
else
    expect_png "$work/names/depth.png" 640x508
fi
rm -f "$work/names/.orvo-openni-write-test"
ln -s ../victim "$work/names/.orvo-openni-write-test"
"$tool" track "$config" --frames 3 --out "$work/names" >"$work/out" 2>&1 || fail "track into names/ exited $?"
[ "$(cat "$work/victim")" = precious ] || fail "the write test wrote through a link to $work/victim"
leftover=$(find "$work/names" -name '.*' ! -name .orvo-openni-write-test)
[ -z "$leftover" ] || fail "track left files behind: $leftover"

# Two runs into one folder: the second is refused while the first writes, and
# the first's joints.csv has only whole rows of its own.
out="$work/shared"
"$tool" track "$config" --out "$out" >"$out.log" 2>&1 &
pid=$!
for _ in $(seq 1 600); do  # until the first run holds the folder, at most a minute
    [ -f "$out/joints.csv" ] && break
    sleep 0.1
done
"$tool" track "$config" --frames 30 --out "$out" >"$work/out" 2>"$work/err"
code=$?
[ "$code" -eq 1 ] && grep -qF "the output folder $out is in use by another orvo-openni run" "$work/err" ||
    fail "second run into one folder: exit $code, $(cat "$work/err")"
kill -s INT "$pid"
wait "$pid"
expect_run_files "$out" "$out.log"

# --- On a terminal: the status line is rewritten in place -----------------------
if command -v script >/dev/null; then
    script -qec "'$tool' track '$config' --frames 60" /dev/null >"$work/pty.log" 2>&1 </dev/null
    if grep -q $'\r\e\[K[0-9.]* s  frame [0-9]*  [0-9.]* fps  users: [0-9]* seen, [0-9]* tracked' "$work/pty.log"; then
        pass "status line on a terminal"
    else
        fail "no status line on a terminal: $(head -c 300 "$work/pty.log" | od -c | head -5)"
    fi
    # A terminal that takes no control sequences gets whole lines only.
    TERM=dumb script -qec "'$tool' track '$config' --frames 30" /dev/null >"$work/dumb.log" 2>&1 </dev/null
    if grep -q $'\e' "$work/dumb.log" || ! grep -q "^Summary" "$work/dumb.log"; then
        fail "TERM=dumb: $(head -c 300 "$work/dumb.log" | od -c | head -5)"
    else
        pass "TERM=dumb: no control sequences"
    fi
else
    fail "script (bsdutils) is missing: cannot check the terminal"
fi

# --- record, info on the recording, play -------------------------------------------
# 90 frames: three seconds in the room, in which the first person walks in.
recording="$work/session.oni"
"$tool" record "$recording" "$config" --frames 90 >"$work/record.log" 2>&1 || fail "record exited $?: $(cat "$work/record.log")"
grep -qx "  frames recorded: depth 90, image 90" "$work/record.log" || fail "record: $(grep frames "$work/record.log")"
grep -qx "  dropped frame ids: none" "$work/record.log" || fail "free-running record dropped frames"
size=$(stat -c %s "$recording" 2>/dev/null || echo 0)
grep -qx "  file: $recording, .* ($size bytes)" "$work/record.log" || fail "record does not say the file's size $size"
"$tool" info "$recording" >"$work/info-recording" 2>&1 || fail "info on the recording exited $?"
for text in "Depth node Depth: 90 frames" "Image node Image: 90 frames" "Duration: 2.97 s"; do
    grep -qF "$text" "$work/info-recording" || fail "info on the recording does not say '$text': $(cat "$work/info-recording")"
done
pass "record wrote 90 frames of depth and image that info reads"

# --- Dropped frames: the Faults preset skips three frame ids at 4 s ----------------
# Each summary counts the ids skipped, three in one gap; track and play name them.
"$tool" record "$work/faults.oni" "$faults" --frames 150 >"$work/faults-record.log" 2>&1 ||
    fail "record of the faults exited $?: $(cat "$work/faults-record.log")"
grep -qx "  dropped frame ids: 3" "$work/faults-record.log" &&
    pass "record counts the three frame ids dropped at 4 s" ||
    fail "record over three dropped frames: $(grep dropped "$work/faults-record.log")"
"$tool" track "$faults" --frames 150 >"$work/faults-track.log" 2>&1 ||
    fail "track of the faults exited $?: $(cat "$work/faults-track.log")"
gap=$(sed -n 's/^  dropped frame ids: 3 (\([0-9]*\)-\([0-9]*\))$/\1 \2/p' "$work/faults-track.log")
if [ -n "$gap" ] && [ $((${gap#* } - ${gap% *})) -eq 2 ]; then
    pass "track counts and names the three frame ids dropped at 4 s (${gap/ /-})"
else
    fail "track over three dropped frames: $(grep dropped "$work/faults-track.log")"
fi

# An existing file is never replaced unless asked; asked, only by a whole recording.
cp "$recording" "$work/session.copy"
"$tool" record "$recording" "$config" --frames 5 >"$work/out" 2>"$work/err"
code=$?
[ "$code" -eq 2 ] && grep -qF "cannot record to '$recording': it exists (--overwrite replaces it)" "$work/err" ||
    fail "record onto an existing file: exit $code, $(cat "$work/err")"
for target in "$recording" "$work/never.oni"; do
    "$tool" record "$target" "$no_frame_yet" --overwrite >"$work/late.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 600); do  # until it waits for the first frame, at most a minute
        grep -q "^Recording " "$work/late.log" && break
        sleep 0.1
    done
    kill -s INT "$pid"
    wait "$pid"
    code=$?
    # Stopped while it waited (130), or the wait gave up first (1): no frame either way.
    if { [ "$code" -ne 130 ] && [ "$code" -ne 1 ]; } ||
        ! grep -q "no frame was recorded: $target \(is left as it was\|was not written\)$" "$work/late.log"; then
        fail "record stopped before the first frame: exit $code, $(cat "$work/late.log")"
    fi
done
cmp -s "$recording" "$work/session.copy" || fail "record before the first frame changed the existing $recording"
[ ! -e "$work/never.oni" ] || fail "record before the first frame left $work/never.oni"
cp "$recording" "$work/over.oni"
"$tool" record "$work/over.oni" "$config" --frames 5 --overwrite >"$work/out" 2>&1 || fail "record --overwrite exited $?"
"$tool" info "$work/over.oni" >"$work/out" 2>&1
grep -qF "Depth node Depth: 5 frames" "$work/out" || fail "record --overwrite did not replace the file"
# Standard output closed: the console's lines do not end up in the recording.
"$tool" record "$work/closed.oni" "$config" --frames 5 >&- 2>"$work/err" || fail "record >&- exited $?"
"$tool" info "$work/closed.oni" >"$work/out" 2>&1
grep -qF "Depth node Depth: 5 frames" "$work/out" || fail "record >&- made no whole recording"
leftover=$(find "$work" -maxdepth 1 -name '.*.oni')
[ -z "$leftover" ] || fail "record left files behind: $leftover"
pass "record keeps what exists, replaces it only with a whole recording when asked"

# A file size limit with room for less than one frame, and for some frames:
# the message is said of OUTPUT (never of the temporary file it was made as,
# which is gone) and claims frames kept only when OUTPUT holds them.
while IFS='|' read -r kilobytes name said; do
    (ulimit -f "$kilobytes" && exec "$tool" record "$work/$name" "$config" --frames 50) >"$work/out" 2>"$work/err"
    code=$?
    leftover=$(find "$work" -maxdepth 1 -name ".$name.*")
    if [ "$code" -ne 1 ] || [ "$(cat "$work/err")" != "orvo-openni: cannot record to '$work/$name': file size limit (RLIMIT_FSIZE, $((kilobytes * 1024)) bytes) reached; $said" ] ||
        [ -n "$leftover" ]; then
        fail "record with room for $kilobytes KiB: exit $code, $(cat "$work/err"), left: $leftover"
    elif [ -e "$work/$name" ] && ! { "$tool" info "$work/$name" >"$work/out" 2>&1 && grep -q "Depth node Depth: [1-9][0-9]* frames" "$work/out"; }; then
        fail "record with room for $kilobytes KiB: $work/$name holds no frame"
    else
        pass "record with room for $kilobytes KiB says what it kept: $said"
    fi
done <<CASES
64|tiny.oni|no frame was recorded: $work/tiny.oni was not written
8000|some.oni|the recording was closed with the frames recorded so far, while its tables still fit; the frames recorded before it are in $work/some.oni
CASES
[ ! -e "$work/tiny.oni" ] || fail "record with room for less than a frame left $work/tiny.oni"

"$tool" play "$recording" --speed max --out "$work/played" >"$work/played.log" 2>&1 || fail "play exited $?"
grep -qx "  frames: 90 (ids 1 to 90)" "$work/played.log" || fail "play: $(grep frames: "$work/played.log")"
grep -q "end of the recording$" "$work/played.log" || fail "play did not reach the end of the recording"
grep -q " user 1 entered$" "$work/played.log" || fail "play saw nobody enter"
expect_run_files "$work/played" "$work/played.log"
[ "$(tail -n +2 "$work/played/joints.csv" | wc -l)" -gt 0 ] || fail "play tracked nobody: no joints"
expect_cloud "$work/played" "$work/played.log" uncoloured

# --from and --frames: ids from the frame sought; track plays a recording too.
"$tool" play "$recording" --speed 0 --from 61 --frames 10 >"$work/from.log" 2>&1 || fail "play --from exited $?"
grep -qx "  frames: 10 (ids 61 to 70)" "$work/from.log" || fail "play --from 61: $(grep frames: "$work/from.log")"
"$tool" play "$recording" --speed max --from 90 >"$work/from.log" 2>&1 || fail "play --from 90 exited $?"
grep -qx "  frames: 1 (ids 90 to 90)" "$work/from.log" || fail "play --from 90 (the last): $(grep frames: "$work/from.log")"
"$tool" play "$recording" --from 91 >"$work/out" 2>"$work/err"
code=$?
[ "$code" -eq 2 ] && grep -qF -- "--from 91: $recording holds 90 depth frames" "$work/err" ||
    fail "--from past the end: exit $code, $(cat "$work/err")"
"$tool" track "$recording" --seconds 0.5 >"$work/track-recording.log" 2>&1 || fail "track on a recording exited $?"
grep -qx "  frames: 15 (ids 1 to 15)" "$work/track-recording.log" ||
    fail "track on a recording: $(grep frames: "$work/track-recording.log")"
pass "play seeks and counts; track plays a recording"

# Damaged recordings fail naming the file and what is wrong with it (the
# structure check finds it before the framework's player would).
head -c 4096 "$recording" >"$work/cut.oni"
echo "not a recording" >"$work/text.oni"
for damaged in "cut:the file ends inside record" "text:too short for a recording's header"; do
    name=${damaged%%:*}
    "$tool" play "$work/$name.oni" >"$work/out" 2>"$work/err"
    code=$?
    [ "$code" -eq 1 ] && grep -qF "cannot play '$work/$name.oni': " "$work/err" && grep -qF "${damaged#*:}" "$work/err" ||
        fail "play of $name.oni: exit $code, $(cat "$work/err")"
done

# Waits until frames reach the file that `record OUTPUT` makes under a name of
# its own beside OUTPUT ($1), at most ten seconds.
wait_for_frames() {
    local folder name
    folder=$(dirname "$1")
    name=$(basename "$1")
    for _ in $(seq 1 100); do
        [ "$(stat -c %s "$folder/.$name".*.oni 2>/dev/null | head -1)" -gt 1000000 ] 2>/dev/null && return
        sleep 0.1
    done
}

# Ctrl-C during a recording leaves a file that info and play read.
stopped="$work/stopped.oni"
"$tool" record "$stopped" "$config" >"$work/stopped.log" 2>&1 &
pid=$!
wait_for_frames "$stopped"
kill -s INT "$pid"
wait "$pid"
code=$?
[ "$code" -eq 130 ] || fail "SIGINT during record: exit $code, expected 130"
frames=$(sed -n 's/^  frames recorded: depth \([0-9]*\), image [0-9]*$/\1/p' "$work/stopped.log")
"$tool" info "$stopped" >"$work/info-stopped" 2>&1 || fail "info on the stopped recording exited $?"
if [ -n "$frames" ] && grep -qF "Depth node Depth: $frames frames" "$work/info-stopped"; then
    pass "Ctrl-C during record leaves $frames frames that info reads"
else
    fail "stopped recording: summary '${frames:-none}', info: $(cat "$work/info-stopped")"
fi
"$tool" play "$stopped" --speed max --frames 3 >"$work/out" 2>&1 || fail "play of the stopped recording exited $?"
leftover=$(find "$work" -maxdepth 1 -name '.*.oni')
[ -z "$leftover" ] || fail "record stopped by Ctrl-C left files behind: $leftover"

# A second stop signal ends the recording at once: the file cut short stays
# under its own name, which the tool gives for repair, and OUTPUT is not made.
# Both signals reach the tool while it is stopped, so the second comes before
# the first has ended the run (two SIGINTs would merge into one).
twice="$work/twice.oni"
"$tool" record "$twice" "$config" >"$work/twice.log" 2>"$work/twice.err" &
pid=$!
wait_for_frames "$twice"
kill -s STOP "$pid"
kill -s INT "$pid"
kill -s TERM "$pid"
kill -s CONT "$pid"
wait "$pid"
code=$?
cut=$(sed -n 's/^orvo-openni: \(.*\) holds what was recorded, cut short: orvo-openni repair recovers it$/\1/p' "$work/twice.err")
if { [ "$code" -ne 130 ] && [ "$code" -ne 143 ]; } || ! grep -qx "orvo-openni: stopped at once" "$work/twice.err"; then
    fail "two stop signals during record: exit $code, $(cat "$work/twice.err")"
elif [ -z "$cut" ] || [ ! -f "$cut" ] || [ "$(dirname "$cut")" != "$work" ]; then
    fail "two stop signals during record: the file cut short is not named or not kept: '$cut', $(ls -a "$work")"
elif [ -e "$twice" ]; then
    fail "two stop signals during record: $twice was made from a recording cut short"
elif ! "$tool" repair "$cut" "$work/twice-repaired.oni" >"$work/out" 2>&1; then
    fail "two stop signals during record: repair of $cut: $(cat "$work/out")"
else
    pass "a second stop signal during record keeps the file cut short under its own name, for repair"
fi
rm -f "$cut" "$work/twice-repaired.oni"

# --- An update that fails mid-run (a wait for data that times out) ------------------
# The run ends with exit 1 and the framework's message, not a summary as if
# all were well; a recording keeps the frames before it.
"$tool" track "$stalled" --frames 90 --out "$work/stalled" >"$work/stalled.log" 2>"$work/err"
code=$?
if [ "$code" -ne 1 ] || ! grep -qx "orvo-openni: 00010017: A timeout has occurred when waiting for new data!" "$work/err" ||
    grep -q "^Summary" "$work/stalled.log"; then
    fail "track, update failing mid-run: exit $code, $(cat "$work/err"), $(grep -A2 Summary "$work/stalled.log")"
else
    pass "track: an update failing mid-run exits 1 with the framework's message"
fi
"$tool" record "$work/stalled.oni" "$stalled" --frames 90 >"$work/stalled.log" 2>"$work/err"
code=$?
if [ "$code" -ne 1 ] || ! grep -qF "orvo-openni: 00010017: A timeout has occurred when waiting for new data!; the frames recorded before it are in $work/stalled.oni" "$work/err" ||
    grep -q "^Summary" "$work/stalled.log"; then
    fail "record, update failing mid-run: exit $code, $(cat "$work/err")"
elif ! { "$tool" info "$work/stalled.oni" >"$work/out" 2>&1 && grep -q "Depth node Depth: [1-9][0-9]* frames" "$work/out"; }; then
    fail "record, update failing mid-run: the frames before it are lost"
else
    pass "record: an update failing mid-run exits 1 and keeps the frames before it"
fi

# --- repair: a recording killed mid-write ---------------------------------------
# SIGKILL leaves the file without its closing tables: it does not play, the
# tool points to repair, and repair recovers its complete frames.
# The file being written is the one .oni file in its folder, whatever its name.
mkdir -p "$work/killed"
"$tool" record "$work/killed/killed.oni" "$config" >"$work/killed.log" 2>&1 &
pid=$!
killed=
for _ in $(seq 1 100); do  # until frames reach the file, at most ten seconds
    killed=$(find "$work/killed" -name '*.oni' | head -1)
    [ -n "$killed" ] && [ "$(stat -c %s "$killed" 2>/dev/null || echo 0)" -gt 3000000 ] && break
    sleep 0.1
done
kill -s KILL "$pid"
wait "$pid"
"$tool" play "$killed" --speed max >"$work/out" 2>"$work/err"
code=$?
[ "$code" -eq 1 ] && grep -qF "$killed looks cut short (its recorder never finished it); \`orvo-openni repair $killed\` recovers" \
    "$work/err" || fail "play of a killed recording: exit $code, $(cat "$work/err")"
"$tool" repair "$killed" >"$work/repair.log" 2>&1 || fail "repair exited $?: $(cat "$work/repair.log")"
repaired="${killed%.oni}.repaired.oni"
frames=$(sed -n 's/^  Depth node Depth: \([0-9]*\) frames recovered$/\1/p' "$work/repair.log")
"$tool" info "$repaired" >"$work/info-repaired" 2>&1 || fail "info on the repaired recording exited $?"
if [ -n "$frames" ] && [ "$frames" -gt 0 ] && grep -qF "Depth node Depth: $frames frames" "$work/info-repaired" &&
    grep -q "^  [0-9.]* s recovered; " "$work/repair.log"; then
    pass "repair of a killed recording recovers $frames depth frames that info reads"
else
    fail "repair: $(cat "$work/repair.log"), info: $(cat "$work/info-repaired")"
fi
"$tool" play "$repaired" --speed max >"$work/played-repaired.log" 2>&1 || fail "play of the repaired recording exited $?"
grep -q "end of the recording$" "$work/played-repaired.log" || fail "play of the repaired recording did not reach its end"

# Refusals: an existing output (kept as it was), a complete recording, a text, a wrong name.
failed=$failures
echo "<OpenNI><ProductionNodes/></OpenNI>" >"$work/config.oni"
before=$(md5sum <"$repaired")
"$tool" repair "$killed" "$repaired" >"$work/out" 2>"$work/err"
code=$?
[ "$code" -eq 1 ] && grep -qF "'$repaired': it exists already" "$work/err" && [ "$(md5sum <"$repaired")" = "$before" ] ||
    fail "repair onto an existing file: exit $code, $(cat "$work/err")"
"$tool" repair "$recording" "$work/again.oni" >"$work/out" 2>&1
code=$?
[ "$code" -eq 0 ] && grep -qF "is complete: it needs no repair" "$work/out" && [ ! -e "$work/again.oni" ] ||
    fail "repair of a complete recording: exit $code, $(cat "$work/out")"
"$tool" repair "$work/config.oni" >"$work/out" 2>"$work/err"
code=$?
[ "$code" -eq 1 ] && grep -qF "cannot repair '$work/config.oni': it is not a recording" "$work/err" ||
    fail "repair of a text: exit $code, $(cat "$work/err")"
"$tool" repair "$killed" "$work/out.txt" >"$work/out" 2>&1
code=$?
[ "$code" -eq 2 ] || fail "repair to a name without .oni: exit $code"
[ "$failures" -eq "$failed" ] && pass "repair refuses an existing output, a text and a wrong name, and leaves a complete recording alone"

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
