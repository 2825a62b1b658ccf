// One continuous live translation: the output socket first (it must know the session before
// any result exists), then the input socket, then the microphone, a segment recorder and a
// voice-activity detector. Pauses cut the speech into segments; one segment is in flight at a
// time and the detector sleeps until its speech has been played, so the translated voice is
// never recorded as new input. Everything a run opens belongs to that run and is closed with
// it, on every path: stop, cancel, a failure, a newer start, or the screen going away.
import { serviceSocketUrl } from "../bridge";
import { sharedAudioContext } from "../audio/sharedAudioContext";

export const OUTPUT_FAILED = "Live translation output socket failed";
export const INPUT_FAILED = "Live translation input socket failed";
export const LIVE_FAILED = "Live translation failed";

export const SPEECH_THRESHOLD_DB = -45;
export const SILENCE_MS = 800;
export const MIN_SPEECH_MS = 300;
export const ANALYSIS_MS = 50;
export const ANALYSER_SIZE = 512;
export const ANALYSER_SMOOTHING = 0.3;
export const FIRST_PLAYBACK_DELAY_S = 0.15;
export const LATE_PLAYBACK_DELAY_S = 0.1;

export const SEGMENT_TYPES = ["audio/webm;codecs=opus", "audio/webm", "audio/ogg;codecs=opus"] as const;

export type LiveState = "idle" | "connecting" | "listening" | "processing" | "error";
export type Side = "left" | "right";

export interface LiveSegment {
  segmentId: string;
  transcript: string;
  sourceLang: string;
  translation: string;
  targetLang: string;
  speakerSide: Side;
  done: boolean;
}

export interface LiveSnapshot {
  state: LiveState;
  segments: LiveSegment[];
  error: string;
  translating: boolean;
  playing: boolean;
  /** Level of the last analysed window, in dBFS (−100 for silence). */
  level: number;
}

export interface LiveStart {
  targetLang: string;
  sourceLang?: string;
  side: Side;
  stream?: MediaStream | null;
}

/** Level of a window of samples: 20 × log10 of their root mean square; −100 for none. */
export function levelDb(samples: Float32Array): number {
  let sum = 0;
  for (const sample of samples) sum += sample * sample;
  const rms = samples.length > 0 ? Math.sqrt(sum / samples.length) : 0;
  return rms > 0 ? 20 * Math.log10(rms) : -100;
}

function segmentType(): string {
  if (typeof MediaRecorder === "undefined" || typeof MediaRecorder.isTypeSupported !== "function") return "";
  return SEGMENT_TYPES.find((type) => MediaRecorder.isTypeSupported(type)) ?? "";
}

// Settles when the socket opens or fails, or when its run is closed meanwhile (whose close
// detaches the socket's handlers), so an abandoned start never hangs.
function opened(run: Run, socket: WebSocket, failure: string): Promise<void> {
  return new Promise((resolve, reject) => {
    if (socket.readyState === WebSocket.OPEN) return resolve();
    run.waiters.add(resolve);
    socket.onopen = () => resolve();
    socket.onerror = () => reject(new Error(failure));
    socket.onclose = () => reject(new Error(failure));
  });
}

function releaseStream(stream: MediaStream | null) {
  for (const track of stream?.getTracks() ?? []) track.stop();
}

// Everything one start opened. `closed` makes late arrivals of an abandoned run close
// themselves instead of outliving it.
interface Run {
  closed: boolean;
  sessionId: string;
  targetLang: string;
  side: Side;
  output: WebSocket | null;
  input: WebSocket | null;
  stream: MediaStream | null;
  recorder: MediaRecorder | null;
  detector: ReturnType<typeof setInterval> | null;
  analyserSource: MediaStreamAudioSourceNode | null;
  ending: boolean;
  awaiting: boolean;
  playingClips: number;
  queueTime: number;
  sources: Set<AudioBufferSourceNode>;
  sends: Promise<void>;
  speechStart: number | null;
  silenceStart: number | null;
  waiters: Set<() => void>;
}

export class LiveSession {
  private run: Run | null = null;
  private kept: MediaStream | null = null;
  private snapshot: LiveSnapshot = { state: "idle", segments: [], error: "", translating: false, playing: false, level: -100 };
  private listeners = new Set<() => void>();

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = () => this.snapshot;

  private set(change: Partial<LiveSnapshot>) {
    this.snapshot = { ...this.snapshot, ...change };
    for (const listener of this.listeners) listener();
  }

  private updateSegment(id: string, change: (segment: LiveSegment | undefined) => LiveSegment) {
    const list = this.snapshot.segments;
    const at = list.findIndex((segment) => segment.segmentId === id);
    const next = change(at >= 0 ? list[at] : undefined);
    this.set({ segments: at >= 0 ? list.map((segment, i) => (i === at ? next : segment)) : [...list, next] });
  }

  async start(options: LiveStart): Promise<void> {
    const reuse = options.stream ?? this.kept;
    this.kept = null;
    this.close(reuse);
    const run: Run = {
      closed: false,
      sessionId: crypto.randomUUID(),
      targetLang: options.targetLang,
      side: options.side,
      output: null,
      input: null,
      stream: null,
      recorder: null,
      detector: null,
      analyserSource: null,
      ending: false,
      awaiting: false,
      playingClips: 0,
      queueTime: 0,
      sources: new Set(),
      sends: Promise.resolve(),
      speechStart: null,
      silenceStart: null,
      waiters: new Set(),
    };
    this.run = run;
    this.set({ state: "connecting", segments: [], error: "", translating: false, playing: false });
    try {
      const outputUrl = await serviceSocketUrl("/translate-live/output");
      if (run.closed) return;
      const output = new WebSocket(outputUrl);
      output.binaryType = "arraybuffer";
      run.output = output;
      await opened(run, output, OUTPUT_FAILED);
      if (run.closed) return;
      output.send(JSON.stringify({ session_id: run.sessionId }));
      output.onmessage = (message) => this.onOutput(run, message);
      output.onerror = () => this.fail(run, OUTPUT_FAILED);
      output.onclose = () => {
        if (!run.closed && !run.ending) this.fail(run, OUTPUT_FAILED);
      };

      const inputUrl = await serviceSocketUrl("/translate-live/input");
      if (run.closed) return;
      const input = new WebSocket(inputUrl);
      run.input = input;
      await opened(run, input, INPUT_FAILED);
      if (run.closed) return;
      input.send(
        JSON.stringify({
          session_id: run.sessionId,
          target_lang: options.targetLang,
          source_lang: options.sourceLang ?? "auto",
          speed: 1,
        }),
      );
      input.onerror = () => this.fail(run, INPUT_FAILED);
      input.onclose = () => {
        if (!run.closed && !run.ending) this.fail(run, INPUT_FAILED);
      };

      let stream = reuse;
      if (!stream) {
        stream = await navigator.mediaDevices.getUserMedia({
          audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true },
        });
        if (run.closed) {
          releaseStream(stream);
          return;
        }
      }
      run.stream = stream;
      this.startDetector(run);
      this.startRecorder(run);
      this.set({ state: "listening" });
    } catch (error) {
      this.fail(run, error instanceof Error ? error.message : String(error));
    }
  }

  /** Ends the session: the last recording is cut and sent, then "end"; results still arrive. */
  stop(keepMicrophone = false): void {
    const run = this.run;
    if (!run || run.closed || run.ending) return;
    run.ending = true;
    this.stopDetector(run);
    if (run.recorder && run.recorder.state !== "inactive") {
      run.recorder.stop();
    } else {
      this.sendEnd(run);
    }
    if (keepMicrophone) {
      this.kept = run.stream;
    } else {
      // the recorder has been told to stop; its data still arrives
      releaseStream(run.stream);
    }
    this.set({ state: "processing" });
  }

  /** Closes everything at once and forgets what was shown. */
  cancel(): void {
    this.kept = null;
    this.close(null);
    this.set({ state: "idle", segments: [], error: "", translating: false, playing: false });
  }

  /** The screen went away: nothing of any run, kept microphone included, stays open. */
  dispose(): void {
    const kept = this.kept;
    this.kept = null;
    this.close(null);
    releaseStream(kept);
  }

  private fail(run: Run, text: string) {
    if (run.closed || run !== this.run) return;
    this.close(null);
    this.set({ state: "error", error: text, translating: false, playing: false });
  }

  // Closes the current run; `keep` is a stream that a following start reuses.
  private close(keep: MediaStream | null) {
    const run = this.run;
    this.run = null;
    if (!run || run.closed) return;
    run.closed = true;
    this.stopDetector(run);
    const recorder = run.recorder;
    run.recorder = null;
    if (recorder) {
      recorder.ondataavailable = null;
      recorder.onstop = null;
      if (recorder.state !== "inactive") {
        try {
          recorder.stop();
        } catch {
          // already stopping
        }
      }
    }
    for (const source of run.sources) {
      source.onended = null;
      try {
        source.stop();
      } catch {
        // never started
      }
    }
    run.sources.clear();
    for (const socket of [run.output, run.input]) {
      if (!socket) continue;
      socket.onopen = socket.onmessage = socket.onerror = socket.onclose = null;
      if (socket.readyState === WebSocket.CONNECTING || socket.readyState === WebSocket.OPEN) socket.close();
    }
    if (run.stream && run.stream !== keep && run.stream !== this.kept) releaseStream(run.stream);
    for (const wake of run.waiters) wake();
    run.waiters.clear();
  }

  private inputOpen(run: Run) {
    return run.input !== null && run.input.readyState === WebSocket.OPEN;
  }

  private chain(run: Run, send: (input: WebSocket) => void | Promise<void>) {
    run.sends = run.sends
      .then(async () => {
        if (run.closed || !run.input || !this.inputOpen(run)) return;
        await send(run.input);
      })
      .catch(() => {});
  }

  private sendEnd(run: Run) {
    this.chain(run, (input) => {
      if (this.inputOpen(run)) input.send(JSON.stringify({ type: "end" }));
    });
  }

  private startRecorder(run: Run) {
    if (run.closed || run.ending || run.awaiting || run.playingClips > 0 || run.recorder) return;
    if (!this.inputOpen(run) || !run.stream) return;
    const type = segmentType();
    const recorder = type ? new MediaRecorder(run.stream, { mimeType: type }) : new MediaRecorder(run.stream);
    run.recorder = recorder;
    recorder.ondataavailable = (event: BlobEvent) => {
      const data = event.data;
      if (!data || data.size === 0) return;
      this.chain(run, async (input) => {
        const bytes = await data.arrayBuffer();
        if (!this.inputOpen(run)) return;
        input.send(bytes);
        input.send(JSON.stringify({ type: "segment" }));
      });
    };
    recorder.onstop = () => {
      if (run.recorder === recorder) run.recorder = null;
      if (run.closed) return;
      if (run.ending) this.sendEnd(run);
      else this.startRecorder(run);
    };
    recorder.start();
  }

  private startDetector(run: Run) {
    const context = sharedAudioContext();
    // A context made before the page's first gesture (a chat sound) stays suspended, and its
    // analyser then hears silence for ever; Speak is pressed by the user, so it may run now.
    if (context.state === "suspended") void context.resume().catch(() => {});
    const source = context.createMediaStreamSource(run.stream as MediaStream);
    const analyser = context.createAnalyser();
    analyser.fftSize = ANALYSER_SIZE;
    analyser.smoothingTimeConstant = ANALYSER_SMOOTHING;
    source.connect(analyser);
    run.analyserSource = source;
    const samples = new Float32Array(ANALYSER_SIZE);
    run.detector = setInterval(() => this.detect(run, analyser, samples), ANALYSIS_MS);
  }

  private stopDetector(run: Run) {
    if (run.detector !== null) clearInterval(run.detector);
    run.detector = null;
    try {
      run.analyserSource?.disconnect();
    } catch {
      // already gone with its context
    }
    run.analyserSource = null;
  }

  private detect(run: Run, analyser: AnalyserNode, samples: Float32Array<ArrayBuffer>) {
    if (run.closed) return;
    if (run.playingClips > 0 || run.awaiting) {
      run.speechStart = null;
      run.silenceStart = null;
      return;
    }
    analyser.getFloatTimeDomainData(samples);
    const level = levelDb(samples);
    if (Math.abs(level - this.snapshot.level) >= 1) this.set({ level });
    const now = Date.now();
    if (level > SPEECH_THRESHOLD_DB) {
      if (run.speechStart === null) run.speechStart = now;
      run.silenceStart = null;
      return;
    }
    if (run.speechStart === null) return;
    if (run.silenceStart === null) run.silenceStart = now;
    if (now - run.silenceStart < SILENCE_MS) return;
    const spoken = run.silenceStart - run.speechStart;
    run.speechStart = null;
    run.silenceStart = null;
    // A cough is not an utterance: it stays in the running recording and travels with the next one.
    if (spoken < MIN_SPEECH_MS) return;
    run.awaiting = true;
    this.set({ translating: true });
    if (run.recorder && run.recorder.state !== "inactive") run.recorder.stop();
  }

  private onOutput(run: Run, message: MessageEvent) {
    if (run.closed) return;
    if (message.data instanceof ArrayBuffer) {
      this.play(run, message.data);
      return;
    }
    if (typeof message.data !== "string") return;
    let frame: Record<string, unknown>;
    try {
      frame = JSON.parse(message.data) as Record<string, unknown>;
    } catch {
      return;
    }
    const id = String(frame.segment_id ?? "");
    switch (frame.type) {
      case "transcript":
        run.awaiting = true;
        this.updateSegment(id, (segment) => ({
          ...(segment ?? {
            segmentId: id,
            translation: "",
            targetLang: run.targetLang,
            speakerSide: run.side,
            done: false,
          }),
          segmentId: id,
          transcript: String(frame.text ?? ""),
          sourceLang: String(frame.source_lang ?? "auto"),
        }));
        break;
      case "translation":
        this.updateSegment(id, (segment) => ({
          ...(segment ?? { segmentId: id, transcript: "", sourceLang: "auto", speakerSide: run.side, done: false }),
          translation: String(frame.text ?? ""),
          targetLang: String(frame.target_lang ?? run.targetLang),
        }));
        break;
      case "segment_done":
        if (this.snapshot.segments.some((segment) => segment.segmentId === id)) {
          this.updateSegment(id, (segment) => ({ ...(segment as LiveSegment), done: true }));
        }
        this.resume(run);
        break;
      case "done":
        this.close(null);
        this.set({ state: "idle", translating: false, playing: false });
        break;
      case "error":
        this.set({ error: typeof frame.error === "string" && frame.error ? frame.error : LIVE_FAILED });
        this.resume(run);
        break;
      default:
        break;
    }
  }

  // Nothing awaits a result any longer; listening goes on once no speech plays.
  private resume(run: Run) {
    run.awaiting = false;
    this.set({ translating: false });
    this.startRecorder(run);
  }

  private play(run: Run, wav: ArrayBuffer) {
    run.playingClips++;
    this.set({ playing: true });
    const finished = () => {
      run.playingClips = Math.max(0, run.playingClips - 1);
      if (run.closed || run.playingClips > 0) return;
      this.set({ playing: false });
      this.startRecorder(run);
    };
    const context = sharedAudioContext();
    context
      .decodeAudioData(wav)
      .then((buffer) => {
        if (run.closed) return;
        const source = context.createBufferSource();
        source.buffer = buffer;
        source.connect(context.destination);
        const now = context.currentTime;
        let at: number;
        if (run.queueTime === 0) at = now + FIRST_PLAYBACK_DELAY_S;
        else if (run.queueTime < now) at = now + LATE_PLAYBACK_DELAY_S;
        else at = run.queueTime;
        run.queueTime = at + buffer.duration;
        run.sources.add(source);
        source.onended = () => {
          run.sources.delete(source);
          finished();
        };
        source.start(at);
      })
      .catch(finished);
  }
}
