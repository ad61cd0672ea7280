#!/usr/bin/env bash
# Synthesises the bundled example, examples/example.mp3: 30 seconds of plucked notes on
# a pentatonic scale over a bass line and a kick drum, made entirely by ffmpeg's
# expression source so that the project owns every sample of it.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p examples

# Notes: four per second, pitch chosen from a pentatonic scale by a fixed sequence.
note='220*pow(2,(floor(mod(floor(t*4)*7,5))*2+floor(mod(floor(t*4)*3,2))*12)/12)'
lead="0.22*exp(-7*mod(t,0.25))*(sin(2*PI*${note}*t)+0.4*sin(4*PI*${note}*t)+0.2*sin(6*PI*${note}*t))"
bass="0.25*exp(-3*mod(t,1))*sin(2*PI*(55+27.5*mod(floor(t),3))*t)"
kick="0.35*exp(-25*mod(t,0.5))*sin(2*PI*(50+120*exp(-40*mod(t,0.5)))*t)"

ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "aevalsrc=exprs='${lead}+${bass}+${kick}':s=44100:d=30" \
    -ac 1 -codec:a libmp3lame -b:a 64k examples/example.mp3
