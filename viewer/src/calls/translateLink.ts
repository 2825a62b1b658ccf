// The call-translation socket: audio chunks of this device's own speech go to the conductor,
// transcripts come back. The address carries the field-session credential as `session` (the
// conductor refuses the socket otherwise); the audio goes nowhere else.
import { serviceSocketUrl } from "../bridge";

export const SETUP_TIMEOUT_MS = 10000;
export const MIN_CHUNK_BYTES = 100;

export const SOCKET_TIMED_OUT = "Call translation socket timed out";
export const SOCKET_INVALID = "Call translation socket returned an invalid message";
export const SOCKET_FAILED = "Call translation socket connection failed";
export const SOCKET_CLOSED_SETUP = "Call translation socket closed during setup";
export const SOCKET_CLOSED = "Call translation socket closed";
export const TRANSCRIPTION_FAILED = "Call transcription failed";

export interface LinkEvents {
  transcript: (text: string, sourceLang: string) => void;
  chunkDone: () => void;
  /** a failure after setup (before it, `open` rejects instead) */
  failed: (message: string) => void;
  closed: () => void;
}

/** The recorder type: the first the browser supports, else its default (""). */
export function recorderType(): string {
  if (typeof MediaRecorder === "undefined" || typeof MediaRecorder.isTypeSupported !== "function") return "";
  for (const type of ["audio/webm;codecs=opus", "audio/webm", "audio/ogg;codecs=opus"]) {
    if (MediaRecorder.isTypeSupported(type)) return type;
  }
  return "";
}

export class TranslateLink {
  socket: WebSocket | null = null;
  language = "";
  private ready = false;

  constructor(private readonly events: LinkEvents) {}

  get open(): boolean {
    return this.socket !== null && this.ready && this.socket.readyState === WebSocket.OPEN;
  }

  /** Opens a socket for `language`, ending any earlier one; resolves once the conductor is ready. */
  async connect(language: string): Promise<void> {
    this.end();
    this.language = language;
    const url = await serviceSocketUrl("/call-translate/ws");
    const socket = new WebSocket(url);
    this.socket = socket;
    this.ready = false;
    await new Promise<void>((resolve, reject) => {
      let settled = false;
      const fail = (text: string) => {
        if (this.socket !== socket) return;
        if (!settled) {
          settled = true;
          clearTimeout(timer);
          this.drop(socket);
          reject(new Error(text));
        } else {
          this.events.failed(text);
        }
      };
      const timer = setTimeout(() => fail(SOCKET_TIMED_OUT), SETUP_TIMEOUT_MS);
      socket.onopen = () => {
        if (this.socket !== socket) return;
        socket.send(JSON.stringify({ target_lang: "en", source_lang: language || "auto", mode: "subtitles", speed: 1 }));
      };
      socket.onmessage = (event: MessageEvent) => {
        if (this.socket !== socket || typeof event.data !== "string") return;
        let data: Record<string, unknown>;
        try {
          data = JSON.parse(event.data) as Record<string, unknown>;
        } catch {
          fail(SOCKET_INVALID);
          return;
        }
        if (data.type === "status" && data.status === "ready") {
          if (!settled) {
            settled = true;
            clearTimeout(timer);
            this.ready = true;
            resolve();
          }
        } else if (data.type === "transcript") {
          const text = typeof data.text === "string" ? data.text.trim() : "";
          const source = typeof data.source_lang === "string" && data.source_lang ? data.source_lang : language;
          if (text) this.events.transcript(text, source);
        } else if (data.type === "chunk_done") {
          this.events.chunkDone();
        } else if (data.type === "error") {
          fail(typeof data.error === "string" && data.error ? data.error : TRANSCRIPTION_FAILED);
        }
      };
      socket.onerror = () => fail(SOCKET_FAILED);
      socket.onclose = () => {
        if (this.socket !== socket) return;
        if (!settled) {
          fail(SOCKET_CLOSED_SETUP);
          return;
        }
        this.socket = null;
        this.ready = false;
        this.events.closed();
      };
    });
  }

  /** The chunk's bytes and its end marker. */
  async sendChunk(blob: Blob): Promise<void> {
    const socket = this.socket;
    if (!socket || socket.readyState !== WebSocket.OPEN) throw new Error(SOCKET_CLOSED);
    socket.send(await blob.arrayBuffer());
    socket.send(JSON.stringify({ type: "end_chunk" }));
  }

  private drop(socket: WebSocket): void {
    socket.onopen = null;
    socket.onmessage = null;
    socket.onerror = null;
    socket.onclose = null;
    try {
      socket.close();
    } catch {
      // already closed
    }
    if (this.socket === socket) this.socket = null;
    this.ready = false;
  }

  /** Says goodbye when open, then closes; the socket's later events are ignored. */
  end(): void {
    const socket = this.socket;
    if (!socket) return;
    if (socket.readyState === WebSocket.OPEN) {
      try {
        socket.send(JSON.stringify({ type: "end_session" }));
      } catch {
        // closing anyway
      }
    }
    this.drop(socket);
  }
}
