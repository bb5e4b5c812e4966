#!/usr/bin/env bash
# Makes the small media fixtures the tests read. Usage: scripts/make-media.sh OUTDIR
# Everything comes from synthetic sources (test pattern + sine tones) with
# bit-exact flags, so a rerun gives the same bytes. A stamp holding this
# script's hash makes a rerun a no-op until the script changes.
# The video/tone helpers print several ffmpeg arguments on purpose.
# shellcheck disable=SC2046
set -euo pipefail
set -f  # the lavfi expressions below hold glob characters

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
for tool in ffmpeg ffprobe dvdauthor mpeg2enc python3; do
  command -v "$tool" >/dev/null || { echo "make-media: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done

out=$1
self_hash=$(sha256sum "$0" | cut -d' ' -f1)
stamp="$out/.stamp"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$self_hash" ]; then
  echo "make-media: $out is up to date"
  exit 0
fi

started=$SECONDS
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$stamp"
logs="$out/.logs"
rm -rf "$logs" "$out/dvdset"
mkdir -p "$logs"

# ---------------------------------------------------------------- helpers

# Output flags: no encoder/version strings, single-threaded encoders.
BX=(-fflags +bitexact -flags +bitexact -threads 1)

# video SIZE RATE SECONDS [PATTERN]: a lavfi test pattern input.
video() {
  local pattern=${4:-testsrc2}
  echo "-f lavfi -i ${pattern}=s=$1:r=$2:d=$3"
}

# tone RATE CHANNELS SECONDS BASEHZ: one sine per channel, BASEHZ, BASEHZ+110, ...
tone() {
  local rate=$1 channels=$2 secs=$3 base=$4 exprs="" i layout
  for ((i = 0; i < channels; i++)); do
    exprs+="${exprs:+|}0.4*sin(2*PI*$((base + 110 * i))*t)"
  done
  case $channels in 1) layout=mono ;; 2) layout=stereo ;; 6) layout=5.1 ;; *) layout="${channels}c" ;; esac
  echo "-f lavfi -i aevalsrc=${exprs}:s=${rate}:c=${layout}:d=${secs}"
}

# ff NAME ARGS...: ffmpeg writing OUTDIR/NAME, quiet unless it fails.
ff() {
  local name=$1
  shift
  ffmpeg -nostdin -hide_banner -v error -y "$@" "$out/$name" >"$logs/$name.log" 2>&1 ||
    { echo "make-media: ffmpeg failed for $name:" >&2; cat "$logs/$name.log" >&2; return 1; }
}

# Runs up to $jobs_max commands at once; a failed one leaves a marker that `drain` checks.
jobs_max=$(nproc 2>/dev/null || echo 2)
((jobs_max > 4)) && jobs_max=4
spawn() {
  while (($(jobs -rp | wc -l) >= jobs_max)); do
    wait -n || true
  done
  { "$@" || touch "$logs/.failed"; } &
}
drain() {
  wait
  if [ -e "$logs/.failed" ]; then
    echo "make-media: some fixtures failed; see messages above" >&2
    exit 1
  fi
}

# ---------------------------------------------------------------- video elementary streams

# ffmpeg's encoder cannot flag 3:2 pulldown; mpeg2enc can: 23.976 fps film coded
# with repeat_first_field so it plays at 29.97.
# film NAME SIZE SECONDS MPEG2ENC-ARGS...: such film by mpeg2enc.
film() {
  local name=$1 size=$2 secs=$3
  shift 3
  { ffmpeg -nostdin -hide_banner -v error -f lavfi -i "testsrc2=s=$size:r=24000/1001:d=$secs" \
      -pix_fmt yuv420p -f yuv4mpegpipe - |
      mpeg2enc -v 0 -f 3 -F 1 -p -a 2 "$@" -o "$out/$name"; } >"$logs/$name.log" 2>&1 ||
    { echo "make-media: mpeg2enc failed for $name:" >&2; cat "$logs/$name.log" >&2; return 1; }
}
# The longest to make, so first. Small pictures (a few hundred bytes, several
# beginning in one packet, most packets without a time stamp) over 600
# pictures, across which a frame period rounded to whole 100 ns drifts past a tick.
spawn film film_small.m2v 352x480 20 -b 400 -q 31 -g 12 -G 12 -R 2
spawn film mpeg2_ntsc.m2v 720x480 2 -b 5000 -g 12 -G 12 -R 2
spawn film film_ipp.m2v 720x480 2 -b 5000 -g 12 -G 12 -R 0
# A progressive 59.94 Hz sequence, for pictures flagged to repeat 2 and 3 times.
spawn ff progressive_5994.m2v $(video 352x240 60000/1001 2) "${BX[@]}" \
  -c:v mpeg2video -b:v 3M -g 15 -bf 2 -f mpeg2video

spawn ff mpeg1.m1v $(video 352x288 25 3) "${BX[@]}" \
  -c:v mpeg1video -b:v 1150k -g 12 -bf 2 -f mpeg1video
spawn ff mpeg2_progressive.m2v $(video 720x576 25 2) "${BX[@]}" \
  -c:v mpeg2video -b:v 4M -g 12 -bf 2 -f mpeg2video
spawn ff mpeg2_interlaced.m2v $(video 720x576 25 2) "${BX[@]}" \
  -vf setfield=tff -c:v mpeg2video -b:v 4M -g 12 -bf 2 -flags +ilme+ildct+bitexact -top 1 -f mpeg2video
spawn ff mpeg2_422.m2v $(video 720x576 25 2) "${BX[@]}" \
  -pix_fmt yuv422p -c:v mpeg2video -b:v 6M -g 12 -bf 2 -f mpeg2video

# ---------------------------------------------------------------- audio elementary streams

spawn ff mp2_44100.mp2 $(tone 44100 2 3 440) "${BX[@]}" -c:a mp2 -b:a 192k -f mp2
spawn ff mp2_48000.mp2 $(tone 48000 2 3 480) "${BX[@]}" -c:a mp2 -b:a 192k -f mp2
# Bare frames: no ID3 tags and no Xing/Info frame in front of the audio.
spawn ff mp3_44100.mp3 $(tone 44100 2 3 520) "${BX[@]}" -c:a libmp3lame -b:a 128k \
  -id3v2_version 0 -write_id3v1 0 -write_xing 0 -f mp3
spawn ff ac3_stereo.ac3 $(tone 48000 2 3 560) "${BX[@]}" -c:a ac3 -b:a 192k -f ac3
spawn ff ac3_51.ac3 $(tone 48000 6 3 600) "${BX[@]}" -c:a ac3 -b:a 448k -f ac3
spawn ff dts.dts $(tone 48000 2 3 640) "${BX[@]}" -strict -2 -c:a dca -b:a 768k -f dts
spawn ff pcm_44100.wav $(tone 44100 2 3 680) "${BX[@]}" -c:a pcm_s16le -f wav
spawn ff pcm_48000.wav $(tone 48000 2 3 720) "${BX[@]}" -c:a pcm_s16le -f wav
spawn ff pcm_44100_mono.wav $(tone 44100 1 3 760) "${BX[@]}" -c:a pcm_s16le -f wav

# ---------------------------------------------------------------- MPEG-1 system streams

spawn ff vcd.mpg $(video 352x288 25 4) $(tone 44100 2 4 440) "${BX[@]}" -target pal-vcd
spawn ff mpeg1_system.mpg $(video 352x288 25 3) $(tone 44100 2 3 500) "${BX[@]}" \
  -c:v mpeg1video -b:v 1500k -g 12 -bf 2 -c:a mp2 -b:a 192k -f mpeg

# ---------------------------------------------------------------- MPEG-2 program streams

spawn ff svcd.mpg $(video 480x576 25 3) $(tone 44100 2 3 440) "${BX[@]}" -target pal-svcd
spawn ff dvd_ac3.vob $(video 720x576 25 3) $(tone 48000 2 3 440) "${BX[@]}" \
  -target pal-dvd -aspect 4:3 -b:v 4M
spawn ff dvd_lpcm.vob $(video 720x576 25 3) $(tone 48000 2 3 540) "${BX[@]}" \
  -target pal-dvd -aspect 4:3 -b:v 4M -c:a pcm_dvd -ar 48000 -ac 2 -sample_fmt s16
spawn ff dvd_dts.vob $(video 720x576 25 3) $(tone 48000 2 3 640) "${BX[@]}" \
  -target pal-dvd -aspect 4:3 -b:v 4M -strict -2 -c:a dca -b:a 768k
# Open GOPs whose B pictures are coded after the I picture and shown before it.
spawn ff dvd_open_gop.vob $(video 352x288 25 3) $(tone 48000 2 3 440) "${BX[@]}" \
  -target pal-dvd -s 352x288 -aspect 4:3 -b:v 2M -bf 2 -g 12
spawn ff dvd_two_audio.vob $(video 720x576 25 3) $(tone 48000 2 3 440) $(tone 48000 2 3 880) "${BX[@]}" \
  -map 0:v -map 1:a -map 2:a -target pal-dvd -aspect 4:3 -b:v 4M \
  -c:a:0 ac3 -b:a:0 192k -c:a:1 mp2 -b:a:1 192k

# Longer DVD program streams whose AC-3 runs as long as the video (its last
# frame reaches a few ms past the last picture), open GOPs: cuts and joins at
# 25 and 29.97 fps. Two lengths, so that joins meet different frame phases;
# the longer ones' pictures negated, so that no picture is in both.
dvd_long() {
  local name=$1 rate=$2 size=$3 target=$4 secs=$5 base=$6 filter=$7
  ff "$name" $(video "$size" "$rate" "$secs") $(tone 48000 2 "$secs" "$base") "${BX[@]}" -vf "$filter" \
    -target "$target" -s "$size" -aspect 4:3 -b:v 2M -bf 2
}
spawn dvd_long dvd_25_7s.vob 25 352x288 pal-dvd 7 440 null
spawn dvd_long dvd_25_11s.vob 25 352x288 pal-dvd 11 660 negate
spawn dvd_long dvd_2997_7s.vob 30000/1001 352x240 ntsc-dvd 7 440 null
spawn dvd_long dvd_2997_11s.vob 30000/1001 352x240 ntsc-dvd 11 660 negate

# ---------------------------------------------------------------- transport streams

spawn ff ts_one_program.ts $(video 352x288 25 3) $(tone 48000 2 3 440) "${BX[@]}" \
  -c:v mpeg2video -b:v 2M -g 12 -bf 2 -c:a mp2 -b:a 192k -f mpegts
spawn ff ts_ac3.ts $(video 352x288 25 3) $(tone 48000 2 3 560) "${BX[@]}" \
  -c:v mpeg2video -b:v 2M -g 12 -bf 2 -c:a ac3 -b:a 192k -f mpegts
# Another recording: its program number, PMT PID and stream PIDs all differ
# from ts_one_program.ts's, and so do its pictures (negated, as busy) and tone.
spawn ff ts_other_program.ts $(video 352x288 25 3) $(tone 48000 2 3 660) "${BX[@]}" -vf negate \
  -c:v mpeg2video -b:v 2M -g 12 -bf 2 -c:a mp2 -b:a 192k \
  -mpegts_service_id 7 -mpegts_pmt_start_pid 0x1200 -mpegts_start_pid 0x300 -f mpegts
spawn ff ts_two_programs.ts $(video 352x288 25 3) $(tone 48000 2 3 440) \
  $(video 352x288 25 3 smptebars) $(tone 48000 2 3 880) "${BX[@]}" \
  -map 0:v -map 1:a -map 2:v -map 3:a -c:v mpeg2video -b:v 2M -g 12 -bf 2 -c:a mp2 -b:a 192k \
  -program title=A:program_num=1:st=0:st=1 -program title=B:program_num=2:st=2:st=3 -f mpegts
# 2^33 ticks of 90 kHz = 95443.718 s. The offsets put the first video PTS about
# 2 s before that (the TS muxer adds 1.4 s of its own delay, the PS muxer none),
# so the clocks wrap mid-file; the checks below confirm it.
spawn ff ts_wrap.ts $(video 352x288 25 4) $(tone 48000 2 4 440) "${BX[@]}" \
  -c:v mpeg2video -b:v 2M -g 12 -bf 2 -c:a mp2 -b:a 192k -output_ts_offset 95440.3 -f mpegts
spawn ff ps_wrap.mpg $(video 352x288 25 4) $(tone 48000 2 4 440) "${BX[@]}" \
  -c:v mpeg2video -b:v 2M -g 12 -bf 2 -c:a mp2 -b:a 192k -output_ts_offset 95441.7 -f vob
spawn ff m2ts_192.m2ts $(video 352x288 25 3) $(tone 48000 2 3 440) "${BX[@]}" \
  -c:v mpeg2video -b:v 2M -g 12 -bf 2 -c:a ac3 -b:a 192k -mpegts_m2ts_mode 1 -f mpegts

# ---------------------------------------------------------------- bad input

: >"$out/empty.bin"
# The first bytes of a pack header, cut short.
printf '\x00\x00\x01\xba\x44' >"$out/tiny.bin"
python3 -c 'import random, sys; random.seed(1); sys.stdout.buffer.write(random.randbytes(65536))' \
  >"$out/random.bin"

drain

# ---------------------------------------------------------------- derived files

head -c $((2048 * 10 + 700)) "$out/svcd.mpg" >"$out/ps_cut.mpg"
{ head -c 317 "$out/random.bin"; cat "$out/ts_one_program.ts"; } >"$out/ts_junk.ts"

# A one-title DVD-Video set (English AC-3, two chapters) from the AC-3 program stream.
dvdauthor_set() {
  local log="$logs/dvdset.log"
  {
    VIDEO_FORMAT=PAL dvdauthor -o "$out/dvdset" -t -a ac3+en -c 0,1 -f "$out/dvd_ac3.vob" &&
      VIDEO_FORMAT=PAL dvdauthor -o "$out/dvdset" -T
  } >"$log" 2>&1 || { echo "make-media: dvdauthor failed:" >&2; cat "$log" >&2; return 1; }
  if grep -q '^ERR' "$log"; then
    echo "make-media: dvdauthor reported errors:" >&2
    cat "$log" >&2
    return 1
  fi
}
dvdauthor_set || exit 1

# ---------------------------------------------------------------- checks

# name:the codec_name of every stream ffprobe finds (any order).
expected=(
  "mpeg1.m1v:mpeg1video"
  "mpeg2_progressive.m2v:mpeg2video"
  "mpeg2_interlaced.m2v:mpeg2video"
  "mpeg2_422.m2v:mpeg2video"
  "mpeg2_ntsc.m2v:mpeg2video"
  "film_ipp.m2v:mpeg2video"
  "film_small.m2v:mpeg2video"
  "progressive_5994.m2v:mpeg2video"
  "mp2_44100.mp2:mp2"
  "mp2_48000.mp2:mp2"
  "mp3_44100.mp3:mp3"
  "ac3_stereo.ac3:ac3"
  "ac3_51.ac3:ac3"
  "dts.dts:dts"
  "pcm_44100.wav:pcm_s16le"
  "pcm_48000.wav:pcm_s16le"
  "pcm_44100_mono.wav:pcm_s16le"
  "vcd.mpg:mpeg1video mp2"
  "mpeg1_system.mpg:mpeg1video mp2"
  "svcd.mpg:mpeg2video mp2"
  "dvd_ac3.vob:mpeg2video ac3 dvd_nav_packet"
  "dvd_lpcm.vob:mpeg2video pcm_dvd dvd_nav_packet"
  "dvd_dts.vob:mpeg2video dts dvd_nav_packet"
  "dvd_open_gop.vob:mpeg2video ac3 dvd_nav_packet"
  "dvd_two_audio.vob:mpeg2video ac3 mp2 dvd_nav_packet"
  "dvd_25_7s.vob:mpeg2video ac3 dvd_nav_packet"
  "dvd_25_11s.vob:mpeg2video ac3 dvd_nav_packet"
  "dvd_2997_7s.vob:mpeg2video ac3 dvd_nav_packet"
  "dvd_2997_11s.vob:mpeg2video ac3 dvd_nav_packet"
  "dvdset/VIDEO_TS/VTS_01_1.VOB:mpeg2video ac3 dvd_nav_packet"
  "ts_one_program.ts:mpeg2video mp2"
  "ts_ac3.ts:mpeg2video ac3"
  "ts_other_program.ts:mpeg2video mp2"
  "ts_two_programs.ts:mpeg2video mp2 mpeg2video mp2"
  "ts_wrap.ts:mpeg2video mp2"
  "ps_wrap.mpg:mpeg2video mp2"
  "m2ts_192.m2ts:mpeg2video ac3"
  "ts_junk.ts:mpeg2video mp2"
)
bad=0
for entry in "${expected[@]}"; do
  name=${entry%%:*}
  want=${entry#*:}
  got=$(ffprobe -v error -show_entries stream=codec_name -of json "$out/$name" 2>&1 |
    python3 -c 'import json, sys; print(" ".join(sorted(s["codec_name"] for s in json.load(sys.stdin)["streams"])))' 2>&1) || true
  if [ "$got" != "$(tr ' ' '\n' <<<"$want" | sort | xargs)" ]; then
    echo "make-media: $name: expected streams '$want', ffprobe says '$got'" >&2
    bad=1
  fi
done
for f in VIDEO_TS.IFO VIDEO_TS.BUP VTS_01_0.IFO VTS_01_0.BUP VTS_01_1.VOB; do
  [ -s "$out/dvdset/VIDEO_TS/$f" ] || { echo "make-media: dvdset/VIDEO_TS/$f is missing" >&2; bad=1; }
done
# The first video PTS must lie within 3 s before 2^33 and a later one within 3 s after 0.
check_wrap() {
  python3 - "$out/$1" <<'PY' || { echo "make-media: $1 does not wrap its clock mid-file" >&2; bad=1; }
import sys
name = sys.argv[1]
data = open(name, "rb").read()

def pes_pts(b, i):
    if i + 14 > len(b) or (b[i + 6] & 0xC0) != 0x80 or not b[i + 7] & 0x80:
        return None
    p = b[i + 9:i + 14]
    return ((p[0] >> 1) & 7) << 30 | p[1] << 22 | (p[2] >> 1) << 15 | p[3] << 7 | p[4] >> 1

pts = []
if name.endswith(".ts"):
    for o in range(0, len(data) - 187, 188):
        pkt = data[o:o + 188]
        if pkt[0] != 0x47 or not pkt[1] & 0x40:
            continue
        h = 4 + (1 + pkt[4] if pkt[3] & 0x20 else 0)
        if pkt[h:h + 4] == b"\0\0\1\xe0":
            pts.append(pes_pts(pkt, h))
else:
    i = data.find(b"\0\0\1\xe0")
    while i >= 0:
        pts.append(pes_pts(data, i))
        i = data.find(b"\0\0\1\xe0", i + 4)
pts = [p for p in pts if p is not None]
ok = pts and 2**33 - 3 * 90000 < pts[0] and any(p < 3 * 90000 for p in pts[len(pts) // 4:])
sys.exit(0 if ok else 1)
PY
}
check_wrap ts_wrap.ts
check_wrap ps_wrap.mpg
check_size() {
  local got
  got=$(stat -c %s "$out/$1")
  [ "$got" -eq "$2" ] || { echo "make-media: $1 is $got bytes, expected $2" >&2; bad=1; }
}
check_size empty.bin 0
check_size tiny.bin 5
check_size random.bin 65536
check_size ps_cut.mpg $((2048 * 10 + 700))
check_size ts_junk.ts $(($(stat -c %s "$out/ts_one_program.ts") + 317))
(($(stat -c %s "$out/m2ts_192.m2ts") % 192 == 0)) || { echo "make-media: m2ts_192.m2ts is not in 192-byte packets" >&2; bad=1; }
((bad == 0)) || exit 1

# ---------------------------------------------------------------- README

cat >"$out/README.txt" <<'EOF'
Test media made by scripts/make-media.sh (synthetic: testsrc2/smptebars pictures, sine tones).
mpeg1.m1v - MPEG-1 video elementary stream, 352x288 25 fps, 3 s, GOP 12 with B frames (IBBP)
mpeg2_progressive.m2v - MPEG-2 video elementary stream, 720x576 25 fps progressive, 2 s, GOP 12
mpeg2_interlaced.m2v - MPEG-2 video elementary stream, 720x576 25 fps interlaced, top field first, field DCT/ME
mpeg2_422.m2v - MPEG-2 video elementary stream, 4:2:2 profile (yuv422p), 720x576 25 fps, 2 s
mpeg2_ntsc.m2v - MPEG-2 video elementary stream, 720x480 23.976 fps film coded with 3:2 pulldown flags (plays at 29.97), 2 s (mpeg2enc)
film_ipp.m2v - the same film without B pictures (I and P only), 2 s (mpeg2enc)
film_small.m2v - 352x480 film with 3:2 pulldown flags at 400 kbit/s: pictures of a few hundred bytes, 20 s (mpeg2enc)
progressive_5994.m2v - MPEG-2 video elementary stream, 352x240 59.94 fps progressive, 2 s
mp2_44100.mp2 - MPEG-1 layer II audio, 44.1 kHz stereo 192 kb/s, 3 s
mp2_48000.mp2 - MPEG-1 layer II audio, 48 kHz stereo 192 kb/s, 3 s
mp3_44100.mp3 - MPEG-1 layer III audio, 44.1 kHz stereo 128 kb/s, 3 s, no ID3 tags, no Xing frame
ac3_stereo.ac3 - AC-3 audio, 48 kHz 2.0 192 kb/s, 3 s
ac3_51.ac3 - AC-3 audio, 48 kHz 5.1 448 kb/s, 3 s
dts.dts - DTS audio (ffmpeg's experimental encoder), 48 kHz stereo, 3 s
pcm_44100.wav - WAV, 16-bit PCM 44.1 kHz stereo, 3 s
pcm_48000.wav - WAV, 16-bit PCM 48 kHz stereo, 3 s
pcm_44100_mono.wav - WAV, 16-bit PCM 44.1 kHz mono, 3 s
vcd.mpg - MPEG-1 system stream, PAL VCD (352x288 MPEG-1 video + 44.1 kHz layer II), 4 s
mpeg1_system.mpg - MPEG-1 system stream, 352x288 MPEG-1 video + 44.1 kHz layer II, 3 s
svcd.mpg - MPEG-2 program stream, PAL SVCD (480x576 MPEG-2 video + 44.1 kHz layer II), 3 s
dvd_ac3.vob - MPEG-2 program stream, PAL DVD 720x576 4:3 + AC-3 48 kHz stereo, 3 s
dvd_lpcm.vob - MPEG-2 program stream, PAL DVD 720x576 4:3 + 16-bit 48 kHz stereo DVD LPCM, 3 s
dvd_dts.vob - MPEG-2 program stream, PAL DVD 720x576 4:3 + DTS 48 kHz stereo, 3 s
dvd_open_gop.vob - MPEG-2 program stream, PAL DVD 352x288 4:3 + AC-3 48 kHz stereo, open GOPs of 12 with two B pictures between references, 3 s
dvd_two_audio.vob - MPEG-2 program stream, PAL DVD 720x576 4:3 + AC-3 + layer II audio, 3 s
dvd_25_7s.vob, dvd_25_11s.vob - MPEG-2 program streams, PAL DVD 352x288 25 fps 4:3, open GOPs of 15 with two B pictures, + AC-3 48 kHz stereo as long as the video, 7 and 11 s (the 11 s pictures negated)
dvd_2997_7s.vob, dvd_2997_11s.vob - the same as NTSC DVD, 352x240 29.97 fps, 7 and 11 s
dvdset/VIDEO_TS/ - DVD-Video set by dvdauthor from dvd_ac3.vob: VIDEO_TS.IFO/.BUP, VTS_01_0.IFO/.BUP, VTS_01_1.VOB; one title, English AC-3, chapters at 0 and 1.2 s
ts_one_program.ts - MPEG transport stream, one program: MPEG-2 video 352x288 + layer II 48 kHz, 3 s
ts_ac3.ts - MPEG transport stream, one program: MPEG-2 video 352x288 + AC-3 48 kHz, 3 s
ts_other_program.ts - MPEG transport stream, program 7 (PMT PID 0x1200, streams 0x300/0x301): MPEG-2 video 352x288 (the pattern negated) + layer II 48 kHz, 3 s
ts_two_programs.ts - MPEG transport stream, programs 1 (title A) and 2 (title B), each MPEG-2 video + layer II, 3 s
ts_wrap.ts - MPEG transport stream whose PTS/PCR cross 2^33 (wrap to 0) about 2 s in, 4 s
ps_wrap.mpg - MPEG-2 program stream whose SCR/PTS cross 2^33 (wrap to 0) about 2 s in, 4 s
m2ts_192.m2ts - MPEG transport stream in 192-byte packets (4-byte timecode + 188), MPEG-2 video + AC-3, 3 s
empty.bin - bad input: 0 bytes
tiny.bin - bad input: 5 bytes, the start of a pack header (00 00 01 BA 44)
random.bin - bad input: 65536 random bytes (Python random.seed(1))
ps_cut.mpg - bad input: the first 2048*10+700 bytes of svcd.mpg, cut mid-packet
ts_junk.ts - bad input: 317 junk bytes (start of random.bin) followed by ts_one_program.ts
EOF

rm -rf "$logs"
echo "$self_hash" >"$stamp"
echo "make-media: made $(find "$out" -type f ! -name '.*' | wc -l) files in $out in $((SECONDS - started)) s"
