#!/usr/bin/env python3
"""docs-plots.py RENDER_DIR EXAMPLES_DIR IMAGES_DIR

Draws the manual's explanatory pictures with gnuplot from the WAV files that `patchhost render` wrote
for docs/patches/*.json into RENDER_DIR (32-bit float, 1.0 = 10 V), and the index's thumbnails
(NAME_thumb.png, one simple plot in a large font) from those and from the examples rendered into
EXAMPLES_DIR. The axes and titles use the manual's own words. Called by tools/make-docs.sh.
"""
import os
import struct
import subprocess
import sys
import tempfile


def read_wav(path):
    """The channels of a 32-bit float WAV file, in volts, and its sample rate."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise SystemExit(f"docs-plots: {path} is not a WAVE file")
    pos, channels, rate, samples = 12, 0, 0, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            tag, channels, rate = struct.unpack("<HHI", body[:8])
            bits = struct.unpack("<H", body[14:16])[0]
            if bits != 32:
                raise SystemExit(f"docs-plots: {path}: expected 32-bit float samples")
        elif cid == b"data":
            samples = struct.unpack(f"<{size // 4}f", body[:size // 4 * 4])
        pos += 8 + size + (size & 1)
    if samples is None or channels == 0:
        raise SystemExit(f"docs-plots: {path} has no fmt or data chunk")
    return rate, [[v * 10.0 for v in samples[c::channels]] for c in range(channels)]


def gnuplot(script, work):
    path = os.path.join(work, "plot.gp")
    with open(path, "w") as f:
        f.write(script)
    subprocess.run(["gnuplot", path], check=True, cwd=work)


def table(work, name, rows):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        for r in rows:
            f.write(" ".join(f"{v:.6g}" for v in r) + "\n")
    return name


HEAD = ('set terminal pngcairo noenhanced font "DejaVu Sans,11" size {w},{h}\nset output "{out}"\n'
        'set grid lc rgb "#dddddd"\nset border lc rgb "#555555"\nunset key\n')


def rescaler(render, images, work):
    rate, (inp, out) = read_wav(os.path.join(render, "rescaler_line.wav"))
    d = table(work, "line.dat", zip(inp[::20], out[::20]))
    gnuplot(HEAD.format(w=720, h=480, out=os.path.join(images, "rescaler_line.png")) + f'''
set title "Rescaler, default settings: Input from −10 to 10 V, Output as measured"
set xlabel "Input (V)"\nset ylabel "Output (V)"
set xrange [-10:10]\nset yrange [-6:16]\nset xtics 2.5\nset ytics 2.5
set label 1 "In Low −5 V → Out Low 0 V" at -4.6,-1.2
set label 2 "In High 5 V → Out High 10 V" at 4.4,11.2 right
set label 3 "not clipped: 10 V → 15 V" at 4.4,15.0 right
set object 1 circle at -5,0 size 0.25 fc rgb "#cc0000" fs solid
set object 2 circle at 5,10 size 0.25 fc rgb "#cc0000" fs solid
plot "{d}" using 1:2 with lines lw 2.5 lc rgb "#3465a4"
''', work)


def granulator(render, images, work):
    rate, (out,) = read_wav(os.path.join(render, "granulator_envelopes.wav"))
    names = ["Sine", "Gaussian", "quasi-Gaussian", "Rectified Sine", "Triangle", "Trapezoid"]
    period = int(round(0.12 * rate))
    plots = []
    for k, name in enumerate(names, start=1):
        start = k * period
        seg = out[start:start + int(0.1 * rate) + 10]
        plots.append((name, table(work, f"env{k}.dat", ((i * 1000.0 / rate, v) for i, v in enumerate(seg) if i % 4 == 0))))
    script = HEAD.format(w=960, h=520, out=os.path.join(images, "granulator_envelopes.png"))
    script += 'set multiplot layout 2,3 title "Granulator: the six Envelope Type shapes of a 100 ms grain (a steady 5 V Input)"\n'
    script += 'set xrange [0:102]\nset yrange [0:5.5]\nset xlabel "ms into the grain"\nset ylabel "Output (V)"\n'
    for name, d in plots:
        script += f'set title "{name}"\nplot "{d}" using 1:2 with lines lw 2 lc rgb "#3465a4"\n'
    gnuplot(script + "unset multiplot\n", work)

    rate, (tone, grains) = read_wav(os.path.join(render, "granulator_grains.wav"))
    step = 2
    d = table(work, "grains.dat", ((i * 1000.0 / rate, tone[i], grains[i]) for i in range(0, len(tone), step)))
    gnuplot(HEAD.format(w=960, h=520, out=os.path.join(images, "granulator_grains.png")) + f'''
set multiplot layout 2,1 title "Granulator: 80 ms grains every 120 ms, Sine envelope, Pitch 6 V (an octave up)"
set xrange [0:600]\nset yrange [-6:6]\nset ylabel "V"
set title "Input: a 220 Hz tone"
plot "{d}" using 1:2 with lines lc rgb "#777777"
set title "Output: each grain fades in and out; silence until the next grain starts"
set xlabel "time (ms)"
plot "{d}" using 1:3 with lines lc rgb "#3465a4"
unset multiplot
''', work)


def svfilter(render, images, work):
    rate, (square, low) = read_wav(os.path.join(render, "svfilter_resonance.wav"))
    script = HEAD.format(w=960, h=560, out=os.path.join(images, "svfilter_resonance.png"))
    script += ('set multiplot layout 2,2 title "SVF Lowpass: a 55 Hz square wave, cutoff 1760 Hz (Pitch 7 V), '
               'Reso is 1 Volt/4 dB"\nset xrange [0:12]\nset yrange [-16:16]\nset xlabel "ms"\nset ylabel "V"\n')
    for k, volts in enumerate([0, 3, 6, 9]):
        start = int(round((k * 0.25 + 0.1) * rate))
        start += next(i for i in range(int(rate / 55) + 2) if square[start + i - 1] < 0 <= square[start + i])
        seg = range(start, start + int(0.012 * rate))
        d = table(work, f"res{k}.dat", (((i - start) * 1000.0 / rate, square[i], low[i]) for i in seg))
        script += (f'set title "Resonance {volts} V"\nplot "{d}" using 1:2 with lines lc rgb "#aaaaaa", '
                   f'"{d}" using 1:3 with lines lw 2 lc rgb "#3465a4"\n')
    gnuplot(script + "unset multiplot\n", work)


def waveplayer(render, images, work):
    rate, (pitch, pos, out) = read_wav(os.path.join(render, "waveplayer_sweep.wav"))
    d = table(work, "sweep.dat", ((i / rate, pitch[i], pos[i]) for i in range(0, len(pitch), 10)))
    block = 882  # 20 ms: at least two periods of the tone at the lowest pitch
    env = table(work, "env.dat", ((i / rate, min(out[i:i + block]), max(out[i:i + block])) for i in range(0, len(out), block)))
    gnuplot(HEAD.format(w=960, h=640, out=os.path.join(images, "waveplayer_pitch_sweep.png")) + f'''
set multiplot layout 3,1 title "WavePlayer2+: a half-second file looped (Repeat On) while Pitch rises from 4 to 6 V"
set xrange [0:4]
set title "Pitch input: 4 V plays at half speed, 5 V as recorded, 6 V at double speed"
set ylabel "V"\nset yrange [3.5:6.5]
plot "{d}" using 1:2 with lines lw 2 lc rgb "#cc6600"
set title "File Pos output: 0 V at the file's start, 10 V at its end; it climbs faster as the pitch rises"
set yrange [-0.5:10.5]
plot "{d}" using 1:3 with lines lw 1.5 lc rgb "#3465a4"
set title "Output L: each pass shorter, and its level eases in and out over 1000 frames at the loop point"
set xlabel "time (s)"\nset yrange [-5:5]
plot "{env}" using 1:2:3 with filledcurves lc rgb "#3465a4"
unset multiplot
''', work)


THUMB = ('set terminal pngcairo noenhanced font "DejaVu Sans,15" size 440,260\nset output "{out}"\n'
         'set grid lc rgb "#dddddd"\nset border lc rgb "#555555"\nunset key\nset tmargin 1\nset rmargin 2\n')


def thumbs(render, examples, images, work):
    """One plot per module, readable at the index's size: what the module does, at a glance."""
    def thumb(name, body):
        gnuplot(THUMB.format(out=os.path.join(images, f"{name}_thumb.png")) + body, work)

    rate, (inp, out) = read_wav(os.path.join(render, "rescaler_line.wav"))
    d = table(work, "t1.dat", zip(inp[::50], out[::50]))
    thumb("rescaler", f'set xlabel "Input (V)"\nset ylabel "Output (V)"\nset xrange [-10:10]\nset yrange [-6:16]\n'
                      f'plot "{d}" using 1:2 with lines lw 3 lc rgb "#3465a4"\n')
    rate, (volts, freq) = read_wav(os.path.join(examples, "voltstofreq_ramp.wav"))
    d = table(work, "t2.dat", ((volts[i], freq[i]) for i in range(0, len(volts), 50)))
    thumb("voltstofreq", f'set xlabel "Volts (V)"\nset ylabel "Freq (kHz)"\nset xrange [-2:10]\nset ytics 4\n'
                         f'plot "{d}" using 1:2 with lines lw 3 lc rgb "#3465a4"\n')
    rate, (square, low) = read_wav(os.path.join(render, "svfilter_resonance.wav"))
    start = int(round(0.85 * rate))
    start += next(i for i in range(int(rate / 55) + 2) if square[start + i - 1] < 0 <= square[start + i])
    d = table(work, "t3.dat", (((i - start) * 1000.0 / rate, square[i], low[i]) for i in range(start, start + int(0.006 * rate))))
    thumb("svfilter", f'set xlabel "ms"\nset ylabel "V"\nset yrange [-16:16]\n'
                      f'plot "{d}" using 1:2 with lines lw 2 lc rgb "#aaaaaa", "{d}" using 1:3 with lines lw 2.5 lc rgb "#3465a4"\n')
    rate, (pulse, bar, seq, progress) = read_wav(os.path.join(examples, "clock_sequencer_control.wav"))
    d = table(work, "t4.dat", ((i / rate, pulse[i], bar[i], seq[i]) for i in range(0, int(2.2 * rate), 20)))
    thumb("stepsequencer", f'set xlabel "s"\nset ylabel "Output (V)"\nset xrange [0:2.2]\nset yrange [3.5:6.5]\n'
                           f'plot "{d}" using 1:4 with steps lw 3 lc rgb "#3465a4"\n')
    thumb("bpmclock", f'set xlabel "s"\nset ylabel "V"\nset xrange [0:2.2]\nset yrange [-0.5:12.5]\nset ytics ("0" 0, "5" 5, "0" 7, "5" 12)\n'
                      f'plot "{d}" using 1:($3+7) with steps lw 2 lc rgb "#cc6600", "{d}" using 1:2 with steps lw 1.5 lc rgb "#3465a4"\n')
    rate, (out,) = read_wav(os.path.join(render, "granulator_envelopes.wav"))
    d = table(work, "t6.dat", ((i / rate, out[i]) for i in range(int(0.12 * rate), len(out), 20)))
    thumb("granulator", f'set xlabel "s"\nset ylabel "Output (V)"\nset xrange [0.12:0.84]\nset yrange [0:5.5]\n'
                        f'plot "{d}" using 1:2 with lines lw 2.5 lc rgb "#3465a4"\n')
    rate, (pitch, pos, out) = read_wav(os.path.join(render, "waveplayer_sweep.wav"))
    d = table(work, "t7.dat", ((i / rate, pos[i]) for i in range(0, len(pos), 20)))
    thumb("waveplayer", f'set xlabel "s"\nset ylabel "File Pos (V)"\nset xrange [0:4]\nset yrange [-0.5:10.5]\n'
                        f'plot "{d}" using 1:2 with lines lw 2 lc rgb "#3465a4"\n')


def examples_plots(examples, images, work):
    """The examples' renders, drawn again with the manual's names for the signals."""
    rate, (osc, out) = read_wav(os.path.join(examples, "rescaler_sine.wav"))
    n = int(0.02 * rate)
    d = table(work, "e1.dat", ((i * 1000.0 / rate, osc[i], out[i]) for i in range(n)))
    gnuplot(HEAD.format(w=960, h=420, out=os.path.join(images, "rescaler_sine.png")) + f'''
set title "Rescaler, default settings: a ±5 V, 220 Hz sine (grey) comes out between 0 and 10 V (blue)"
set xlabel "time (ms)"\nset ylabel "V"\nset yrange [-6:11]\nset xrange [0:20]
plot "{d}" using 1:2 with lines lw 2 lc rgb "#999999", "{d}" using 1:3 with lines lw 2.5 lc rgb "#3465a4"
''', work)

    rate, (volts, freq) = read_wav(os.path.join(examples, "voltstofreq_ramp.wav"))
    d = table(work, "e2.dat", ((i / rate, volts[i], freq[i]) for i in range(0, len(volts), 20)))
    gnuplot(HEAD.format(w=960, h=520, out=os.path.join(images, "voltstofreq_ramp.png")) + f'''
set multiplot layout 2,1 title "Volts2Freq, Freq Unit kHz: a pitch ramp from −2 to 10 V and the frequency it gives"
set title "Volts input (V)"\nset yrange [-3:11]
plot "{d}" using 1:2 with lines lw 2 lc rgb "#999999"
set title "Freq output (V = kHz): 0.44 V at 5 V, doubling with every volt up to 14 V at 10 V"
set xlabel "time (s)"\nset yrange [0:15]
plot "{d}" using 1:3 with lines lw 2.5 lc rgb "#3465a4"
unset multiplot
''', work)

    rate, (pulse, bar, seq, progress) = read_wav(os.path.join(examples, "clock_sequencer_control.wav"))
    d = table(work, "e3.dat", ((i / rate, pulse[i], bar[i], seq[i], progress[i]) for i in range(0, len(pulse), 10)))
    gnuplot(HEAD.format(w=960, h=760, out=os.path.join(images, "clock_sequencer.png")) + f'''
set multiplot layout 4,1 title "BPM Clock into the Sequencer: 120 BPM, 90 BPM from 4 s, transport stopped from 6 to 7 s, restarted at beat 16"
set xrange [0:8]\nset ytics 5
set title "BPM Clock Pulse Out (V), Pulse Divide 4"\nset yrange [-1:6]
plot "{d}" using 1:2 with steps lc rgb "#3465a4"
set title "BPM Clock Bar Start (V)"
plot "{d}" using 1:3 with steps lw 1.5 lc rgb "#cc6600"
set title "Sequencer Output (V)"\nset yrange [3.5:6.5]\nset ytics 1
plot "{d}" using 1:4 with steps lw 1.5 lc rgb "#3465a4"
set title "Sequencer Progress (V): 0.625 V per step"\nset yrange [0:10.5]\nset ytics 5\nset xlabel "time (s)"
plot "{d}" using 1:5 with steps lw 1.5 lc rgb "#4e9a06"
unset multiplot
''', work)

    rate, (osc, out) = read_wav(os.path.join(examples, "granulator_demo.wav"))
    a, b = int(1.0 * rate), int(1.1 * rate)
    d = table(work, "e4.dat", (((i - a) * 1000.0 / rate, osc[i], out[i]) for i in range(a, b)))
    gnuplot(HEAD.format(w=960, h=520, out=os.path.join(images, "granulator_demo.png")) + f'''
set multiplot layout 2,1 title "Granulator: a 110 Hz saw an octave up (Pitch 6 V), 30 ms Gaussian grains every 30 ms, 100 ms of it"
set xrange [0:100]\nset yrange [-6:6]\nset ylabel "V"
set title "Input: the saw"
plot "{d}" using 1:2 with lines lc rgb "#777777"
set title "Output: the grains, the saw at twice its speed, each with its Gaussian fade"\nset xlabel "time (ms)"
plot "{d}" using 1:3 with lines lc rgb "#3465a4"
unset multiplot
''', work)

    rate, (left, right) = read_wav(os.path.join(examples, "waveplayer_play.wav"))
    _, (pos,) = read_wav(os.path.join(examples, "waveplayer_play_position.wav"))
    block = 441
    env = table(work, "e5.dat", ((i / rate, min(left[i:i + block]), max(left[i:i + block]), min(right[i:i + block]),
                                  max(right[i:i + block]), pos[i]) for i in range(0, len(left), block)))
    gnuplot(HEAD.format(w=960, h=640, out=os.path.join(images, "waveplayer_play.png")) + f'''
set multiplot layout 3,1 title "WavePlayer2+: a stereo file looped, Pitch swept by a sine from 4 to 6 V, Direction Rev from 4 to 6.5 s"
set xrange [0:9]\nset ylabel "V"
set title "Output L (the file's left channel, a saw)"\nset yrange [-5:5]
plot "{env}" using 1:2:3 with filledcurves lc rgb "#3465a4"
set title "Output R (the file's right channel, a sine)"
plot "{env}" using 1:4:5 with filledcurves lc rgb "#4e9a06"
set title "File Pos output: forward passes climb, the reverse passes fall"\nset yrange [-0.5:10.5]\nset xlabel "time (s)"
plot "{env}" using 1:6 with lines lw 1.5 lc rgb "#cc6600"
unset multiplot
''', work)


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        return 2
    render, examples, images = argv[1], argv[2], argv[3]
    with tempfile.TemporaryDirectory() as work:
        for draw in (rescaler, granulator, svfilter, waveplayer):
            draw(render, images, work)
        examples_plots(examples, images, work)
        thumbs(render, examples, images, work)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
