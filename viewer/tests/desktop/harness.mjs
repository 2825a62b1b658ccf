// The desktop suite's harness: the real kivo-triage, its window on a private X server (Xvfb),
// its page driven over the web engine's remote debugging port (tests only) with a small
// DevTools-protocol client. The engine's protocol predates what Playwright's connectOverCDP
// asks for (it has no browser contexts), so the page target is spoken to directly.
//
// Runs in the suite's own network namespace (tests/viewer/private_network.sh) under the ports
// lock: kivo-triage binds the fixed ports 7778, 7779 and 7780. One window at a time.
//
//   const app = await DesktopApp.start();
//   expect(await app.evaluate(() => document.title)).toBe("KIVO Fieldkit");
//   const status = await app.evaluate(async () => (await fetch("http://127.0.0.1:7778/health")).status);
//   app.console, app.requests: what the page logged and requested so far
//   await app.stop();
import { spawn } from "node:child_process";
import { existsSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:net";
import WebSocket from "ws";
import { Child, buildPath, freshFolders, portAnswers, run, sleep, waitFor } from "../support/processes.mjs";

export const APP_ORIGIN = "kivo://localhost";
export const LOOPBACK_API = "http://127.0.0.1:7778";

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A private X server on a display number it picks itself.
async function startXvfb() {
  const xvfb = spawn("/usr/bin/Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
    detached: true,
  });
  let log = "";
  xvfb.stderr.setEncoding("utf8").on("data", (text) => (log += text));
  const display = await new Promise((resolve, reject) => {
    let number = "";
    const timer = setTimeout(() => reject(new Error(`Xvfb gave no display within 20 s: ${log}`)), 20_000);
    xvfb.stdio[3].setEncoding("utf8").on("data", (text) => {
      number += text;
      if (number.includes("\n")) {
        clearTimeout(timer);
        resolve(`:${number.trim()}`);
      }
    });
    xvfb.once("exit", () => reject(new Error(`Xvfb ended: ${log}`)));
  });
  return { display, stop: () => process.kill(-xvfb.pid, "SIGTERM") };
}

// One DevTools-protocol session on one target: commands with their replies, and events.
export class CdpSession {
  static open(url) {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(url, { perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 });
      socket.once("open", () => resolve(new CdpSession(socket)));
      socket.once("error", reject);
    });
  }
  constructor(socket) {
    this.socket = socket;
    this.next = 1;
    this.pending = new Map();
    this.listeners = new Map();
    socket.on("message", (data) => {
      const message = JSON.parse(String(data));
      if (message.id !== undefined) {
        const waiter = this.pending.get(message.id);
        this.pending.delete(message.id);
        if (!waiter) return;
        if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
        else waiter.resolve(message.result);
      } else {
        for (const listener of this.listeners.get(message.method) ?? []) listener(message.params);
      }
    });
    socket.on("close", () => {
      for (const waiter of this.pending.values()) waiter.reject(new Error(`${waiter.method}: the target went away`));
      this.pending.clear();
    });
  }
  send(method, params = {}, ms = 30_000) {
    return new Promise((resolve, reject) => {
      const id = this.next++;
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${method}: no reply within ${ms} ms`));
      }, ms);
      this.pending.set(id, {
        method,
        resolve: (value) => (clearTimeout(timer), resolve(value)),
        reject: (error) => (clearTimeout(timer), reject(error)),
      });
      this.socket.send(JSON.stringify({ id, method, params }));
    });
  }
  on(method, listener) {
    if (!this.listeners.has(method)) this.listeners.set(method, []);
    this.listeners.get(method).push(listener);
  }
  close() {
    this.socket.close();
  }
}

export class DesktopApp {
  // Starts kivo-triage on fresh folders with its window on a new Xvfb display, and attaches
  // to its page once it shows the application's origin. `env` adds to or (undefined)
  // removes from its environment; `prepare(folders)` runs before the program starts.
  // `program` names the variable that holds the program's path (another build of it).
  //
  // Unless `onboarded` is false, the first-run wizard is passed as an operator would leave it:
  // the receipt written through `onboarding_complete`, then the page loaded again, which
  // then finds the receipt and shows the application.
  static async start({ env = {}, prepare, onboarded = true, program = "KIVO_TRIAGE" } = {}) {
    const folders = freshFolders("kivo-desktop", ["data", "models", "share", "home", "runtime", "tmp"]);
    const x = await startXvfb();
    const port = await freePort();
    const environment = {
      ...process.env,
      DISPLAY: x.display,
      KIVO_DATA_DIR: folders.data,
      KIVO_MODELS_DIR: folders.models,
      XDG_DATA_HOME: folders.share,
      HOME: folders.home,
      XDG_RUNTIME_DIR: folders.runtime,
      TMPDIR: folders.tmp,
      // No session bus: an address that leads nowhere keeps the toolkit from launching one.
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${folders.root}/no-bus`,
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      // The GL and web-engine libraries leave blocks behind that the leak check cannot tell
      // from ours (the window test of the C++ suite does the same); memory errors still stop it.
      ASAN_OPTIONS: [process.env.ASAN_OPTIONS, "detect_leaks=0"].filter(Boolean).join(":"),
      ...env,
    };
    for (const name of ["WAYLAND_DISPLAY", "LOCALAPPDATA", "KIVO_DEV_SSL", "KIVO_USE_SSL", "KIVO_FRONTEND_PORT"]) {
      if (!(name in env)) delete environment[name];
    }
    for (const [name, value] of Object.entries(env)) if (value === undefined) delete environment[name];
    try {
      await prepare?.(folders);
    } catch (error) {
      x.stop();
      folders.remove();
      throw error;
    }
    const app = new DesktopApp(folders, x, port, environment, program);
    try {
      await app.attach();
      if (onboarded) await app.completeOnboarding();
    } catch (error) {
      await app.stop();
      throw new Error(`${error.message}\n--- kivo-triage stdout:\n${app.child.out}\n--- stderr:\n${app.child.err}`);
    }
    return app;
  }

  constructor(folders, x, port, environment, program = "KIVO_TRIAGE") {
    this.folders = folders;
    this.program = program;
    this.x = x;
    this.port = port;
    this.environment = environment;
    this.console = [];
    this.requests = [];
    this.child = new Child(buildPath(program), [], { env: environment, cwd: folders.root });
  }

  async attach() {
    const started = Date.now();
    const target = await waitFor(
      "the window's page on the application's origin",
      async () => {
        if (!this.child.running) throw new Error("kivo-triage ended early");
        if (!(await portAnswers(this.port))) return null;
        const targets = await (await fetch(`http://127.0.0.1:${this.port}/json/list`)).json();
        return targets.find((t) => t.type === "page" && t.url.startsWith(`${APP_ORIGIN}/`)) ?? null;
      },
      120_000,
      200,
    );
    this.startedIn = Date.now() - started;
    this.cdp = await CdpSession.open(target.webSocketDebuggerUrl);
    this.cdp.on("Runtime.consoleAPICalled", ({ type, args }) => {
      this.console.push({ type, text: args.map((a) => (a.value !== undefined ? String(a.value) : a.description ?? "")).join(" ") });
    });
    const byId = new Map();
    this.cdp.on("Network.requestWillBeSent", ({ requestId, request }) => {
      const url = new URL(request.url);
      const entry = { method: request.method, url: request.url, path: url.pathname, search: url.search,
                      headers: request.headers, body: request.postData, status: undefined };
      byId.set(requestId, entry);
      this.requests.push(entry);
    });
    this.cdp.on("Network.responseReceived", ({ requestId, response }) => {
      const entry = byId.get(requestId);
      if (entry) entry.status = response.status;
    });
    this.cdp.on("Network.loadingFailed", ({ requestId }) => {
      const entry = byId.get(requestId);
      if (entry && entry.status === undefined) entry.status = null;
    });
    await this.cdp.send("Runtime.enable");
    await this.cdp.send("Network.enable");
    await this.cdp.send("Page.enable");
    await waitFor("the page to finish loading", () => this.evaluate(() => document.readyState === "complete"), 60_000);
  }

  // Runs `fn` (a function, its source sent as it is, or an expression text) in the page with
  // `args` (JSON values); awaits a promise it returns and resolves with its JSON value. A
  // throw or rejection in the page rejects with its description.
  async evaluate(fn, ...args) {
    return this.#evaluate(false, fn, args);
  }

  // evaluate() as though the user had just clicked: what only a gesture may start (sound,
  // an audio context) starts.
  async evaluateAfterGesture(fn, ...args) {
    return this.#evaluate(true, fn, args);
  }

  // evaluate() with `ms` for the answer in place of the session's usual limit, for work as long
  // as the benchmarks' large files.
  async evaluateWithin(ms, fn, ...args) {
    return this.#evaluate(false, fn, args, ms);
  }

  async #evaluate(userGesture, fn, args, ms = undefined) {
    const expression = typeof fn === "function" ? `(${fn.toString()})(...${JSON.stringify(args)})` : fn;
    const { result, exceptionDetails } = await this.cdp.send(
      "Runtime.evaluate",
      { expression, awaitPromise: true, returnByValue: true, userGesture },
      ms,
    );
    if (exceptionDetails) {
      throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text ?? "evaluation failed");
    }
    return result.value;
  }

  // Writes the onboarding receipt in `language` through the window's own command bridge and
  // loads the page again.
  async completeOnboarding(language = "en") {
    await waitFor(
      "the start-up to accept onboarding",
      () => this.evaluate(async () => (await window.__KIVO__.invoke("startup_status")).accepting_onboarding === true),
      60_000,
    );
    await this.evaluate((code) => window.__KIVO__.invoke("onboarding_complete", { language: code }), language);
    await this.reload();
  }

  // The identity a mesh created in this window leaves (the leader "Lea"), then the page
  // loaded again with it.
  async openAsLeader() {
    await this.evaluate(() => {
      localStorage.setItem("kivo-mesh-name", "Lea");
      localStorage.setItem("kivo-mesh-role", "leader");
      localStorage.setItem("kivo-mesh-mode", "leader");
      localStorage.setItem("kivo-mesh-client-id", "node-leader-0001");
    });
    await this.reload();
  }

  // Clicks the button whose whole text is `text` inside the first element `within` names.
  async clickButton(text, within = "body") {
    await this.evaluate(
      (wanted, scope) => {
        const button = [...document.querySelector(scope).querySelectorAll("button")].find((b) => b.textContent.trim() === wanted);
        if (!button) throw new Error("no button " + wanted);
        button.click();
      },
      text,
      within,
    );
  }

  // `kivo-probe cmd` as a process of its own on the window's folders: what is on disk now.
  async probeCmd(name, args = {}) {
    const { code, out, err } = await run(buildPath("KIVO_PROBE"), ["cmd", name, JSON.stringify(args)], { env: this.environment });
    if (code !== 0) throw new Error(`kivo-probe cmd ${name}: ${out}${err}`);
    return JSON.parse(out);
  }

  // Waits until the start-up reports ready, its models warmed; a degraded or failed start-up
  // fails at once with its status.
  async startupReady() {
    await waitFor(
      "the start-up to be ready",
      async () => {
        const status = await this.evaluate(() => window.__KIVO__.invoke("startup_status"));
        if (status.phase === "degraded" || status.phase === "failed") throw new Error(`start-up: ${JSON.stringify(status)}`);
        return status.ready;
      },
      240_000,
      500,
    );
  }

  // Reloads the page (the cache bypassed when asked) and waits for it to load again.
  async reload({ ignoreCache = false } = {}) {
    await this.cdp.send("Page.reload", { ignoreCache });
    await sleep(100);
    await waitFor("the page to load again", () => this.evaluate(() => document.readyState === "complete"), 60_000);
  }

  // The names of the X server's windows (the native titles).
  async windowTitles() {
    const { code, out, err } = await run("/usr/bin/xwininfo", ["-root", "-tree", "-display", this.x.display]);
    if (code !== 0) throw new Error(`xwininfo: ${err}`);
    return [...out.matchAll(/^\s*0x[0-9a-f]+ "([^"]*)"/gm)].map((m) => m[1]);
  }

  // Until kivo-triage's loopback listener answers (its start-up opens it beside the window).
  async listenersUp(ms = 60_000) {
    await waitFor("the loopback listener on 7778", () => portAnswers(7778), ms);
  }

  // Ends kivo-triage as stop() does but keeps its folders, then starts it again on them (a new
  // X server and debugging port, the same environment otherwise) and attaches to its page;
  // resolves with the first run's exit code. `console` and `requests` start empty again.
  async restart() {
    this.cdp?.close();
    const code = await this.child.stop(30_000);
    this.x.stop();
    this.x = await startXvfb();
    this.port = await freePort();
    this.environment = { ...this.environment, DISPLAY: this.x.display, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${this.port}` };
    this.console = [];
    this.requests = [];
    this.child = new Child(buildPath(this.program), [], { env: this.environment, cwd: this.folders.root });
    try {
      await this.attach();
    } catch (error) {
      throw new Error(`${error.message}\n--- restarted stdout:\n${this.child.out}\n--- stderr:\n${this.child.err}`);
    }
    return code;
  }

  // Ends kivo-triage as a signal does (it cleans up and exits 0), then the X server, then
  // removes the folders; resolves with kivo-triage's exit code.
  async stop() {
    this.cdp?.close();
    const code = await this.child.stop(30_000);
    this.x.stop();
    this.folders.remove();
    return code;
  }
}

// The text of the PDF the window printed to (KIVO_PRINT_TO_PDF) once it is complete; the file
// is removed after reading, for the next print.
export async function printedText(pdf) {
  await waitFor("the printed PDF", () => existsSync(pdf) && statSync(pdf).size > 0, 20_000);
  await sleep(200);
  const { code, out, err } = await run("/usr/bin/pdftotext", ["-layout", pdf, "-"]);
  if (code !== 0) throw new Error("pdftotext: " + err);
  rmSync(pdf, { force: true });
  return out;
}
