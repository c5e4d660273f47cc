// Plays the frames the server sends, in the order of their start samples. The browser's clock
// leads: every render quantum takes 128 frames from the queue, and the page tells the server how
// many frames have been taken, so that the server renders only as far as that (plus its lead).
// A quantum that finds too few frames while playing plays silence and counts one underrun.
class PatchPlayer extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.channels = options.processorOptions.channels;
    this.capacity = Math.max(1 << 16, options.processorOptions.capacity | 0);
    this.ring = new Float32Array(this.capacity * this.channels);
    this.readAt = 0;     // frames taken (since Play)
    this.writeAt = 0;    // frames received
    this.underruns = 0;
    this.quanta = 0;
    this.started = false;
    this.ended = false;
    this.port.onmessage = (e) => {
      const m = e.data;
      if (m.type === 'frames') this.push(m.start, m.samples);
      else if (m.type === 'end') this.ended = true;
    };
  }
  push(start, samples) {
    const ch = this.channels;
    const frames = samples.length / ch;
    // Frames come in order; a gap (never expected) is filled with silence so the clock stays true.
    if (start > this.writeAt) this.writeAt = start;
    for (let f = 0; f < frames; f++) {
      if (this.writeAt - this.readAt >= this.capacity) break;
      const at = (this.writeAt % this.capacity) * ch;
      for (let c = 0; c < ch; c++) this.ring[at + c] = samples[f * ch + c];
      this.writeAt++;
    }
    this.started = true;
  }
  process(inputs, outputs) {
    const out = outputs[0];
    const n = out[0].length;
    const ch = this.channels;
    const available = this.writeAt - this.readAt;
    if (available >= n) {
      for (let i = 0; i < n; i++) {
        const at = ((this.readAt + i) % this.capacity) * ch;
        for (let c = 0; c < out.length; c++) out[c][i] = this.ring[at + (c < ch ? c : ch - 1)];
      }
      this.readAt += n;
    } else if (this.started && !this.ended) {
      this.underruns++;
    }
    if (++this.quanta % 4 === 0 || available < n) {
      this.port.postMessage({ type: 'consumed', frames: this.readAt, underruns: this.underruns });
    }
    return true;
  }
}
registerProcessor('patch-player', PatchPlayer);
