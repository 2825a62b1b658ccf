// What the browser and desktop suites share: fresh folders, the programs of the build, child
// processes whose output is kept, and waiting for ports. Paths of the build come from the
// environment CTest sets (KIVO_PROBE, KIVO_TRIAGE, KIVO_RESOURCES_DIR).
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { constants, tmpdir } from "node:os";
import { join } from "node:path";

export function buildPath(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this suite through ctest`);
  return value;
}

// A new folder tree under the system's temporary folder; removed by `remove()`.
export function freshFolders(prefix, names) {
  const root = mkdtempSync(join(tmpdir(), `${prefix}-`));
  const folders = { root, remove: () => rmSync(root, { recursive: true, force: true }) };
  for (const name of names) {
    folders[name] = join(root, name);
    mkdirSync(folders[name], { recursive: true, mode: 0o700 });
  }
  return folders;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `check` (sync or async) until it returns a truthy value or `ms` pass.
export async function waitFor(what, check, ms = 30_000, every = 100) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await sleep(every);
  }
}

export function portAnswers(port, host = "127.0.0.1") {
  return new Promise((resolve) => {
    const socket = connect({ port, host });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

// A child process in a process group of its own, its output collected.
export class Child {
  constructor(program, args, { env, cwd, stdin = "ignore" } = {}) {
    this.out = "";
    this.err = "";
    this.exited = new Promise((resolve) => {
      this.process = spawn(program, args, { env, cwd, stdio: [stdin, "pipe", "pipe"], detached: true });
      // "close": the output is all in by then.
      this.process.once("close", (code, signal) => resolve(code ?? 128 + (constants.signals[signal] ?? 0)));
      this.process.once("error", (error) => {
        this.err += String(error);
        resolve(127);
      });
    });
    this.process.stdout.setEncoding("utf8").on("data", (text) => (this.out += text));
    this.process.stderr.setEncoding("utf8").on("data", (text) => (this.err += text));
    this.code = undefined;
    this.exited.then((code) => (this.code = code));
  }
  get running() {
    return this.code === undefined;
  }
  signal(name = "SIGTERM") {
    if (!this.running) return;
    try {
      process.kill(-this.process.pid, name);
    } catch {
      // already gone
    }
  }
  // Asks it to end, then ends it by force after `ms`; resolves with its exit code.
  async stop(ms = 15_000, name = "SIGTERM") {
    this.signal(name);
    const timer = setTimeout(() => this.signal("SIGKILL"), ms);
    const code = await this.exited;
    clearTimeout(timer);
    return code;
  }
}

// Runs a program to its end: {code, out, err}.
export async function run(program, args, options = {}) {
  const child = new Child(program, args, options);
  const code = await child.exited;
  return { code, out: child.out, err: child.err };
}
