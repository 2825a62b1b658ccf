// The browser suite's harness: the real conductor (`kivo-probe serve`: the program's start-up
// and both listeners, no window) on fresh folders, headless Chromium trusting the conductor's
// own certificate authority, and the requests the page made.
//
// The suite runs in network namespaces with only loopback (tests/viewer/private_network.sh),
// so the conductor's join links name 127.0.0.1 and nothing beyond this machine is reachable.
// The conductor binds the fixed ports 7778, 7779 and 7780, so the files of one namespace run
// one after another (vitest.browser.config.ts); under CTest the files run in groups at once,
// one namespace each (run_groups.mjs). Whatever a file writes goes to its own fresh folders.
//
//   const conductor = await Conductor.start();
//   const browser = await launchBrowser(conductor);
//   const page = await browser.newPage();
//   const requests = recordRequests(page);
//   await page.goto(await conductor.joinLink({ name: "Ana", role: "medic" }));
//   ... expect(requests.filter((r) => r.path === "/api/session")).toHaveLength(1);
//   ... expect(await conductor.command("get_chat", {})).toEqual(...);
//   await conductor.restart();   // same folders, every credential void
//   await browser.close(); await conductor.stop();
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { Child, buildPath, freshFolders, portAnswers, run, sleep, waitFor } from "../support/processes.mjs";

export const CHROMIUM = "/usr/bin/chromium";
export const HTTPS_ORIGIN = "https://127.0.0.1:7780";
export const HTTP_ORIGIN = "http://127.0.0.1:7778";

// Media without devices or prompts, and sound that plays without a gesture.
export const CHROMIUM_FLAGS = [
  "--use-fake-ui-for-media-stream",
  "--use-fake-device-for-media-stream",
  "--autoplay-policy=no-user-gesture-required",
];

export class Conductor {
  // Starts `kivo-probe serve` on fresh data, models and profile folders, serving the built
  // front end (KIVO_RESOURCES_DIR, the `resources` folder beside kivo-triage) or `frontendDir`;
  // resolves once both listeners answer. `env` adds to or (undefined) removes from its
  // environment; `prepare(folders)` runs before the program starts (models, markers).
  static async start({ frontendDir, env = {}, prepare } = {}) {
    const folders = freshFolders("kivo-browser", ["data", "models", "share", "home", "tmp"]);
    const environment = {
      ...process.env,
      KIVO_DATA_DIR: folders.data,
      KIVO_MODELS_DIR: folders.models,
      KIVO_FRONTEND_DIR: frontendDir ?? buildPath("KIVO_RESOURCES_DIR"),
      XDG_DATA_HOME: folders.share,
      HOME: folders.home,
      TMPDIR: folders.tmp,
      ...env,
    };
    for (const name of ["LOCALAPPDATA", "KIVO_DEV_SSL", "KIVO_USE_SSL", "KIVO_FRONTEND_PORT"]) {
      if (!(name in env)) delete environment[name];
    }
    for (const [name, value] of Object.entries(env)) if (value === undefined) delete environment[name];
    const conductor = new Conductor(folders, environment);
    try {
      await prepare?.(folders);
      await conductor.launch();
    } catch (error) {
      await conductor.stop();
      throw error;
    }
    return conductor;
  }

  constructor(folders, environment) {
    this.folders = folders;
    this.environment = environment;
  }

  async launch() {
    this.child = new Child(buildPath("KIVO_PROBE"), ["serve"], { env: this.environment, stdin: "pipe" });
    this.waiting = [];
    this.pending = [];
    let pending = "";
    this.child.process.stdout.on("data", (text) => {
      pending += text;
      for (let eol = pending.indexOf("\n"); eol >= 0; eol = pending.indexOf("\n")) {
        const line = pending.slice(0, eol);
        pending = pending.slice(eol + 1);
        this.waiting.shift()?.(line);
      }
    });
    await waitFor(
      "the conductor's listeners on 7778 and 7780",
      async () => {
        if (!this.child.running) throw new Error(`kivo-probe serve ended early:\n${this.child.err}`);
        return (await portAnswers(7778)) && (await portAnswers(7780));
      },
      60_000,
    );
    await waitFor("the certificate authority", () => existsSync(this.ca), 30_000);
  }

  // Ends the program and starts it again on the same folders, as a restart of the conductor:
  // the certificates stay (the browser keeps trusting them), every credential issued before
  // is void (the credential key lives in the process only).
  async restart() {
    await this.end();
    await waitFor("the old listeners to close", async () => !(await portAnswers(7778)), 15_000);
    await this.launch();
  }

  async end() {
    if (!this.child?.running) return this.child?.code;
    this.child.process.stdin.end();
    const timer = setTimeout(() => this.child.signal("SIGKILL"), 15_000);
    const code = await this.child.exited;
    clearTimeout(timer);
    return code;
  }

  // The certificate authority the HTTPS listener's certificate is signed by.
  get ca() {
    return join(this.folders.data, "ssl", "rootCA.pem");
  }

  // One "COMMAND ARGS-JSON" line to the running program; its answer line as it came (the
  // reply's compact JSON, or "error: " and the rejection's JSON string).
  // The program answers its lines one at a time, in order, so a line's wait starts when the
  // line before it is answered: a burst of commands on a busy machine is slow, not lost. Only
  // 30 s without any answer while lines are pending counts as no answer.
  ask(line) {
    return new Promise((resolve, reject) => {
      if (!this.child?.running) return reject(new Error(`kivo-probe serve is not running:\n${this.child?.err ?? ""}`));
      const entry = { line, resolve, reject };
      this.waiting.push((answer) => {
        this.pending.shift();
        this.armStall();
        resolve(answer);
      });
      this.pending.push(entry);
      if (this.pending.length === 1) this.armStall();
      this.child.process.stdin.write(`${line}\n`);
    });
  }

  armStall() {
    clearTimeout(this.stall);
    const head = this.pending[0];
    if (!head) return;
    this.stall = setTimeout(() => {
      const stuck = this.pending.splice(0);
      this.waiting.splice(0);
      for (const { line, reject } of stuck) reject(new Error(`no answer to ${line}: the program answered nothing for 30 s`));
    }, 30_000);
  }

  // A desktop command run inside the running program: the parsed reply; a rejection throws
  // an Error with the rejection's text.
  async command(name, args = {}) {
    const answer = await this.ask(`${name} ${JSON.stringify(args)}`);
    if (answer.startsWith("error: ")) throw new Error(JSON.parse(answer.slice(7)));
    return JSON.parse(answer);
  }

  // A join link as a QR code in the desktop window carries it (`mesh_qr`). A join credential
  // holds its name, role and expiry in whole seconds and nothing else, so two links for the
  // same name and role issued in one second are one credential, usable once between them;
  // each call here therefore waits, when it must, for a second of its own.
  async joinLink({ name, role } = {}) {
    const args = {};
    if (name !== undefined) args.name = name;
    if (role !== undefined) args.role = role;
    const key = JSON.stringify(args);
    this.issued ??= new Map();
    const last = this.issued.get(key);
    if (last !== undefined && Math.floor(Date.now() / 1000) <= last) {
      await sleep((last + 1) * 1000 - Date.now() + 20);
    }
    const link = (await this.command("mesh_qr", args)).app_url;
    this.issued.set(key, Math.floor(Date.now() / 1000));
    return link;
  }

  // `kivo-probe cmd` as a process of its own on the same folders: what is on disk now.
  async probeCmd(name, args = {}) {
    const result = await run(buildPath("KIVO_PROBE"), ["cmd", name, JSON.stringify(args)], { env: this.environment });
    return { code: result.code, out: result.out, value: result.code === 0 ? JSON.parse(result.out) : undefined };
  }

  // Ends its input (the program's cue to stop), then removes the folders; resolves with its
  // exit code.
  async stop() {
    const code = await this.end();
    this.folders.remove();
    return code;
  }
}

// An NSS database in `home` (where Chromium looks for it) trusting `caFile` for TLS servers.
export async function trustInNss(home, caFile) {
  const db = `sql:${join(home, ".pki", "nssdb")}`;
  const made = await run("/usr/bin/mkdir", ["-p", join(home, ".pki", "nssdb")]);
  if (made.code !== 0) throw new Error(made.err);
  for (const args of [
    ["-N", "-d", db, "--empty-password"],
    ["-A", "-d", db, "-n", "KIVO test authority", "-t", "C,,", "-i", caFile],
  ]) {
    const result = await run("/usr/bin/certutil", args);
    if (result.code !== 0) throw new Error(`certutil ${args.join(" ")}: ${result.out}${result.err}`);
  }
}

// Headless Chromium whose only extra trust is the conductor's authority (no certificate
// check is bypassed), with its profile HOME in the conductor's folders.
//
// Unless `onboarded` is false, every page of the browser starts as a device that passed the
// first-run wizard: a language and the permission grant stored (kept when a test set its own).
export async function launchBrowser(conductor, { args = [], onboarded = true } = {}) {
  const home = join(conductor.folders.root, "browser-home");
  await trustInNss(home, conductor.ca);
  const sandbox = process.getuid?.() === 0 ? ["--no-sandbox"] : [];
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, ".config") },
    args: [...CHROMIUM_FLAGS, ...sandbox, ...args],
  });
  if (onboarded) {
    const newContext = browser.newContext.bind(browser);
    browser.newContext = async (options) => {
      const context = await newContext(options);
      await context.addInitScript(seedOnboarded);
      return context;
    };
    browser.newPage = async (options) => {
      const context = await browser.newContext(options);
      const page = await context.newPage();
      page.once("close", () => void context.close());
      return page;
    };
  }
  return browser;
}

// Runs in every page before its own scripts.
function seedOnboarded() {
  try {
    if (!localStorage.getItem("kivo-lang")) localStorage.setItem("kivo-lang", "en");
    if (!localStorage.getItem("kivo-permissions-granted")) localStorage.setItem("kivo-permissions-granted", "true");
  } catch {
    // a page without storage (about:blank) has no wizard either
  }
}

// A page admitted through a join link as `name`, then given the stored mode "leader" (and
// the interface language `lang`), on the overview with its "Fieldkit Network" panel open: the
// leader controls of the desktop window, in a browser.
export async function openLeaderNetworkPanel(page, conductor, { name = "Lead", lang } = {}) {
  await page.goto(await conductor.joinLink({ name, role: "medic" }));
  await page.waitForSelector(".topbar");
  await page.evaluate((code) => {
    localStorage.setItem("kivo-mesh-mode", "leader");
    if (code) localStorage.setItem("kivo-lang", code);
  }, lang);
  await page.reload();
  await page.waitForSelector(".dashboard");
  await page.waitForFunction(() => !document.querySelector(".translating-overlay"));
  await page.click('.dashboard-panel[data-panel="network"] > .dashboard-panel-head');
}

// Every request the page (and its workers) makes, in order, as Playwright saw it:
// {method, url, path, search, headers, body, status}; `status` is filled in when the answer
// arrives (undefined while pending, null when the request failed).
export function recordRequests(page) {
  const requests = [];
  const byRequest = new Map();
  page.on("request", (request) => {
    const url = new URL(request.url());
    const entry = {
      method: request.method(),
      url: request.url(),
      path: url.pathname,
      search: url.search,
      headers: request.headers(),
      body: request.postData() ?? undefined,
      status: undefined,
    };
    byRequest.set(request, entry);
    requests.push(entry);
  });
  page.on("response", (response) => {
    const entry = byRequest.get(response.request());
    if (entry) entry.status = response.status();
  });
  page.on("requestfailed", (request) => {
    const entry = byRequest.get(request);
    if (entry) entry.status = null;
  });
  return requests;
}

// The text of a file of the conductor's data folder (for example "ssl/rootCA.pem").
export function dataFile(conductor, relative) {
  return readFileSync(join(conductor.folders.data, relative), "utf8");
}
