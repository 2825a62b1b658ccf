// A recording as 16-bit PCM WAV, the container the speech-to-text service reads without a
// decoder of its own. The browser decodes the clip; the samples keep its channels at 48 kHz.

const SAMPLE_RATE = 48_000;
const HEADER_BYTES = 44;

function ascii(view: DataView, offset: number, text: string): void {
  for (let i = 0; i < text.length; i++) view.setUint8(offset + i, text.charCodeAt(i));
}

/** 16-bit PCM of one sample: limited to −1…1, scaled asymmetrically, truncated toward zero. */
export function pcm16(sample: number): number {
  const limited = Math.max(-1, Math.min(1, sample));
  return Math.trunc(limited < -0.5 ? limited * 32768 : limited * 32767);
}

/** The WAV file of decoded audio. */
export function encodeWav(buffer: AudioBuffer): Blob {
  const channels = buffer.numberOfChannels;
  const frames = buffer.length;
  const total = HEADER_BYTES + frames * channels * 2;
  const view = new DataView(new ArrayBuffer(total));
  ascii(view, 0, "RIFF");
  view.setUint32(4, total - 8, true);
  ascii(view, 8, "WAVE");
  ascii(view, 12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, channels, true);
  view.setUint32(24, buffer.sampleRate, true);
  view.setUint32(28, buffer.sampleRate * 2 * channels, true);
  view.setUint16(32, channels * 2, true);
  view.setUint16(34, 16, true);
  ascii(view, 36, "data");
  view.setUint32(40, total - HEADER_BYTES, true);
  const data = Array.from({ length: channels }, (_, c) => buffer.getChannelData(c));
  let offset = HEADER_BYTES;
  for (let frame = 0; frame < frames; frame++) {
    for (const channel of data) {
      view.setInt16(offset, pcm16(channel[frame] ?? 0), true);
      offset += 2;
    }
  }
  return new Blob([view.buffer], { type: "audio/wav" });
}

/** A recorded clip (WebM, Ogg, anything the browser decodes) as a WAV blob. */
export async function convertWebmToWav(blob: Blob): Promise<Blob> {
  const decoder = new OfflineAudioContext(1, 1, SAMPLE_RATE);
  const decoded = await decoder.decodeAudioData(await blob.arrayBuffer());
  return encodeWav(decoded);
}
