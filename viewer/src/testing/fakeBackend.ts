// A scripted network for unit tests: records every request and answers from a handler.
import { vi } from "vitest";

export interface SeenRequest {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
}

export type Answer = Response | Promise<Response>;
export type Handler = (request: SeenRequest) => Answer;

export function json(value: unknown, status = 200, statusText = "OK"): Response {
  return new Response(JSON.stringify(value), { status, statusText, headers: { "Content-Type": "application/json" } });
}

function bodyOf(init: RequestInit | undefined): unknown {
  const body = init?.body;
  if (body === undefined || body === null) return undefined;
  if (typeof body === "string") {
    try {
      return JSON.parse(body);
    } catch {
      return body;
    }
  }
  return body;
}

/**
 * Installs a fetch, and an XMLHttpRequest for the desktop window's own files, that answer
 * through `handler`; returns the list of requests seen, in order.
 */
export function fakeFetch(handler: Handler): SeenRequest[] {
  const seen: SeenRequest[] = [];
  const record = (input: string, init?: RequestInit): SeenRequest => {
    const headers: Record<string, string> = {};
    new Headers(init?.headers).forEach((value, name) => (headers[name] = value));
    const request: SeenRequest = {
      // as a page resolves it: relative to its own address
      url: new URL(input, window.location.href).toString(),
      method: (init?.method ?? "GET").toUpperCase(),
      headers,
      body: bodyOf(init),
    };
    seen.push(request);
    return request;
  };
  vi.stubGlobal(
    "fetch",
    vi.fn(async (input: string | URL | Request, init?: RequestInit) =>
      handler(record(String(input instanceof Request ? input.url : input), init)),
    ),
  );
  class FakeXhr {
    status = 0;
    statusText = "";
    response: ArrayBuffer | null = null;
    responseType = "";
    onload: (() => void) | null = null;
    onerror: (() => void) | null = null;
    onabort: (() => void) | null = null;
    private target = "";
    private method = "GET";
    private type: string | null = null;
    open(method: string, url: string) {
      this.method = method;
      this.target = url;
    }
    getResponseHeader(name: string) {
      return name.toLowerCase() === "content-type" ? this.type : null;
    }
    send() {
      void (async () => {
        try {
          const answer = await handler(record(this.target, { method: this.method }));
          this.status = answer.status;
          this.statusText = answer.statusText;
          this.type = answer.headers.get("Content-Type");
          this.response = await answer.arrayBuffer();
          this.onload?.();
        } catch {
          this.onerror?.();
        }
      })();
    }
  }
  vi.stubGlobal("XMLHttpRequest", FakeXhr);
  return seen;
}

/** A promise with its resolve function outside, for answers that arrive when a test says so. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** The scripted desktop shell: `window.__KIVO__` answering commands through `handler`. */
export function fakeShell(handler: (name: string, args: unknown) => unknown | Promise<unknown>) {
  const calls: { name: string; args: unknown }[] = [];
  const shell = {
    invoke: vi.fn(async (name: string, args?: unknown) => {
      calls.push({ name, args });
      return handler(name, args);
    }),
    listen: vi.fn(async () => () => {}),
    identity: { app: "KIVO Fieldkit", version: "test" },
  };
  Object.defineProperty(window, "__KIVO__", { value: shell, configurable: true, writable: true });
  return { shell, calls };
}

export function removeShell(): void {
  Reflect.deleteProperty(window, "__KIVO__");
}
