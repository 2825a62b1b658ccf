// Scripted sockets, microphone, recorders and Web Audio for the live screens' unit tests: what
// was opened, sent and closed, and a microphone level the test sets.
import { vi } from "vitest";

export class FakeSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSING = 2;
  static CLOSED = 3;
  static made: FakeSocket[] = [];
  readyState = 0;
  binaryType = "blob";
  sent: (string | ArrayBuffer)[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((message: { data: unknown }) => void) | null = null;
  onerror: (() => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(public url: string) {
    FakeSocket.made.push(this);
  }
  send(data: string | ArrayBuffer) {
    this.sent.push(data);
  }
  close() {
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  fail() {
    this.onerror?.();
  }
  receive(data: unknown) {
    this.onmessage?.({ data: typeof data === "object" && !(data instanceof ArrayBuffer) ? JSON.stringify(data) : data });
  }
  /** Text frames parsed, binary frames as "<binary n>". */
  frames(): unknown[] {
    return this.sent.map((frame) => (typeof frame === "string" ? JSON.parse(frame) : "<binary " + frame.byteLength + ">"));
  }
  get isOpen() {
    return this.readyState === 1;
  }
}

export class FakeTrack {
  stopped = false;
  stop() {
    this.stopped = true;
  }
}

export class FakeStream {
  tracks = [new FakeTrack()];
  getTracks() {
    return this.tracks;
  }
}

export class FakeRecorder {
  static made: FakeRecorder[] = [];
  static supported = new Set(["audio/webm;codecs=opus"]);
  static isTypeSupported(type: string) {
    return FakeRecorder.supported.has(type);
  }
  state: "inactive" | "recording" = "inactive";
  mimeType: string;
  timeslice: number | undefined;
  ondataavailable: ((event: { data: Blob }) => void) | null = null;
  onstop: (() => void) | null = null;
  /** Bytes the next stop delivers. */
  bytes = 3;
  constructor(
    public stream: unknown,
    options?: { mimeType?: string },
  ) {
    this.mimeType = options?.mimeType ?? "";
    FakeRecorder.made.push(this);
  }
  start(timeslice?: number) {
    this.timeslice = timeslice;
    this.state = "recording";
  }
  requestData() {}
  stop() {
    if (this.state === "inactive") return;
    this.state = "inactive";
    this.ondataavailable?.({ data: new Blob([new Uint8Array(this.bytes)], { type: this.mimeType }) });
    this.onstop?.();
  }
}

/** The level the microphone's analyser reports, as a sample amplitude (0.1 ≈ −20 dBFS). */
export const microphone = { amplitude: 0 };

export class FakeAudioContext {
  static made: FakeAudioContext[] = [];
  state = "running";
  currentTime = 0;
  destination = {};
  started: number[] = [];
  sources: { onended: (() => void) | null; stop: () => void }[] = [];
  constructor() {
    FakeAudioContext.made.push(this);
  }
  createMediaStreamSource() {
    return { connect: vi.fn(), disconnect: vi.fn() };
  }
  createAnalyser() {
    return {
      fftSize: 0,
      smoothingTimeConstant: 0,
      getFloatTimeDomainData(samples: Float32Array) {
        samples.fill(microphone.amplitude);
      },
    };
  }
  async decodeAudioData() {
    return { duration: 1 };
  }
  createBufferSource() {
    const source = {
      buffer: null as unknown,
      onended: null as (() => void) | null,
      connect: vi.fn(),
      start: (at: number) => this.started.push(at),
      stop: vi.fn(),
    };
    this.sources.push(source);
    return source;
  }
  async resume() {
    this.state = "running";
  }
  async suspend() {
    this.state = "suspended";
  }
}

export interface MediaFakes {
  microphoneRequests: unknown[];
  streams: FakeStream[];
}

/** Installs every fake; each test starts with none made. */
export function installMedia(): MediaFakes {
  FakeSocket.made = [];
  FakeRecorder.made = [];
  FakeAudioContext.made = [];
  microphone.amplitude = 0;
  const fakes: MediaFakes = { microphoneRequests: [], streams: [] };
  vi.stubGlobal("WebSocket", FakeSocket);
  vi.stubGlobal("MediaRecorder", FakeRecorder);
  vi.stubGlobal("AudioContext", FakeAudioContext);
  Object.defineProperty(navigator, "mediaDevices", {
    configurable: true,
    value: {
      getUserMedia: vi.fn(async (constraints: unknown) => {
        fakes.microphoneRequests.push(constraints);
        const stream = new FakeStream();
        fakes.streams.push(stream);
        return stream;
      }),
    },
  });
  return fakes;
}
