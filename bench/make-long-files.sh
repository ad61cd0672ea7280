#!/bin/sh
# Makes the long test files of file-job-memory.sh in DIR (default /tmp/quorvel-bench):
# 1, 30 and 100 minutes of a generated signal (stepped tones with a decaying attack four
# and three times a second, a slow sine sweep, pink noise), each as MP3 and as Ogg
# Vorbis, from 44.1 kHz stereo. One minute of tones is made once and looped under fresh
# noise, so that no minute repeats exactly. Files that exist are kept.
set -eu
dir=${1:-/tmp/quorvel-bench}
mkdir -p "$dir"
cd "$dir"
ff="ffmpeg -hide_banner -loglevel error -nostdin -y"
if [ ! -s tones.wav ]; then
    $ff -f lavfi -i "aevalsrc=0.25*sin(2*PI*(220+55*floor(mod(t*4\,12)))*t)*(1-0.7*mod(t*4\,1))+0.15*sin(2*PI*(600+400*sin(2*PI*t/23))*t)|0.25*sin(2*PI*(330+55*floor(mod(t*3\,10)))*t)*(1-0.7*mod(t*3\,1))+0.15*sin(2*PI*(600+400*sin(2*PI*t/23))*t):s=44100:d=60" \
        -c:a pcm_s16le tones.wav
fi
for minutes in 1 30 100; do
    seconds=$((minutes * 60))
    for format in mp3 ogg; do
        out="signal-${minutes}min.$format"
        [ -s "$out" ] && continue
        case $format in
            mp3) codec="-c:a libmp3lame -b:a 128k" ;;
            ogg) codec="-c:a libvorbis -q:a 4" ;;
        esac
        $ff -stream_loop -1 -i tones.wav -f lavfi -i "anoisesrc=c=pink:a=0.05:r=44100:seed=$minutes" \
            -filter_complex "[0][1]amix=inputs=2:normalize=0:duration=shortest" -t "$seconds" \
            $codec "$out.part.$format"
        mv "$out.part.$format" "$out"
    done
done
echo "$dir"
