// The first run of kivo-triage-packs (kivo-triage with the model packs' test seam) in its own
// window: the wizard's language and permission steps, then the four packs downloaded from the
// loopback pack server over HTTPS at the front end's own addresses (the unset default base,
// which the seam connects to the server), warmed on the tiny models, the receipt written, and
// a restart on the same folders that shows no wizard at all.
//
// The archives hold the tiny models under the catalogue's names; the test catalogue's sizes
// and digests are taken from the files written here, as a release takes them from its own.
import { createHash } from "node:crypto";
import { copyFileSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { Child, buildPath, freshFolders, run, waitFor } from "../support/processes.mjs";
import { DesktopApp } from "./harness.mjs";

const PACK_HOST = "pack-base-unset.invalid";
const NLLB = "nllb-200-distilled-600M-ct2";
const ONE_REQUEST_EACH = [
  { path: "/ai.tar.gz", range: null, host: PACK_HOST },
  { path: "/stt.tar.gz", range: null, host: PACK_HOST },
  { path: "/translation.tar.gz", range: null, host: PACK_HOST },
  { path: "/voice.tar.gz", range: null, host: PACK_HOST },
];

const wizardState = () => document.querySelector(".wizard-layer")?.getAttribute("data-state") ?? null;
const packPhases = () => Object.fromEntries([...document.querySelectorAll(".pack-row")].map((row) => [row.dataset.pack, row.dataset.phase]));
const primaryText = () => document.querySelector(".wizard-primary")?.textContent ?? null;

async function openssl(args) {
  const done = await run("/usr/bin/openssl", args);
  if (done.code !== 0) throw new Error(`openssl ${args[0]}: ${done.err}`);
}

// A test CA and the server's certificate for the front end's default pack host.
async function makeCertificates(dir) {
  await openssl(["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", join(dir, "ca.key"),
    "-out", join(dir, "ca.pem"), "-days", "2", "-subj", "/CN=KIVO pack test CA", "-addext", "basicConstraints=critical,CA:TRUE",
    "-addext", "keyUsage=critical,keyCertSign,cRLSign"]);
  await openssl(["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", join(dir, "server.key"),
    "-out", join(dir, "server.csr"), "-subj", `/CN=${PACK_HOST}`]);
  writeFileSync(join(dir, "ext.cnf"), `subjectAltName=DNS:${PACK_HOST}\nbasicConstraints=CA:FALSE\n`);
  await openssl(["x509", "-req", "-in", join(dir, "server.csr"), "-CA", join(dir, "ca.pem"), "-CAkey", join(dir, "ca.key"),
    "-CAcreateserial", "-out", join(dir, "server.pem"), "-days", "2", "-extfile", join(dir, "ext.cnf")]);
}

// The tiny models as the packs install them: {pack: [relative path under the models folder]}.
async function writeTinyModels(dir) {
  const written = await run(buildPath("KIVO_TINY_MODEL_WRITER"), [join(dir, "medgemma-1.5-4b-it.Q4_K_M.gguf")]);
  if (written.code !== 0) throw new Error(`the tiny model was not written: ${written.err}`);
  copyFileSync(buildPath("KIVO_WHISPER_TINY_MODEL"), join(dir, "ggml-base.bin"));
  const nllb = join(buildPath("KIVO_NLLB_TINY_DIR"), "ending", NLLB);
  mkdirSync(join(dir, NLLB));
  for (const name of readdirSync(nllb)) copyFileSync(join(nllb, name), join(dir, NLLB, name));
  const voice = join(dir, "kokoro");
  const made = await run("/usr/bin/python3", [buildPath("KIVO_TTS_TINY_SCRIPT"), voice]);
  if (made.code !== 0) throw new Error(`the tiny speech model was not written: ${made.err}`);
  for (const name of ["kokoro-v1.0.onnx", "voices-v1.0.bin"]) copyFileSync(join(voice, name), join(dir, name));
  return {
    ai: ["medgemma-1.5-4b-it.Q4_K_M.gguf"],
    stt: ["ggml-base.bin"],
    translation: readdirSync(join(dir, NLLB)).sort().map((name) => `${NLLB}/${name}`),
    voice: ["kokoro-v1.0.onnx", "voices-v1.0.bin"],
  };
}

// Each pack's archive <id>.tar.gz in `served` (the pack server's archive writer, its spec in
// `specs`) and its entry in the test catalogue.
async function writePacks(models, files, served, specs) {
  const catalogue = {};
  for (const [id, paths] of Object.entries(files)) {
    const entries = [...new Set(paths.map((path) => path.split("/")[0]))];
    const spec = [
      ...entries.filter((entry) => paths.some((path) => path.startsWith(entry + "/"))).map((name) => ({ name, type: "dir" })),
      ...paths.map((name) => ({ name, type: "file", source: join(models, name) })),
    ];
    const specFile = join(specs, `${id}.json`);
    writeFileSync(specFile, JSON.stringify(spec));
    const archive = join(served, `${id}.tar.gz`);
    const made = await run("/usr/bin/python3", [buildPath("KIVO_PACK_SERVER_SCRIPT"), "archive", archive, specFile]);
    if (made.code !== 0) throw new Error(`the ${id} archive was not written: ${made.err}`);
    const bytes = readFileSync(archive);
    catalogue[id] = {
      archive_sha256: createHash("sha256").update(bytes).digest("hex"),
      archive_size: bytes.length,
      files: paths.map((path) => ({ path, size: statSync(join(models, path)).size })),
      entries,
    };
  }
  return catalogue;
}

async function startPackServer(dir, served) {
  const server = new Child("/usr/bin/python3", [buildPath("KIVO_PACK_SERVER_SCRIPT"), "serve", served, join(dir, "server.pem"),
    join(dir, "server.key"), join(dir, "requests.log")]);
  const port = await waitFor("the pack server's port", () => {
    if (!server.running) throw new Error(`the pack server ended: ${server.err}`);
    return /^(\d+)\n/.exec(server.out)?.[1];
  }, 20_000);
  return { server, port: Number(port) };
}

describe("the first run downloads, warms and remembers the model packs", () => {
  let app;
  let packs;
  let server;
  const requests = () =>
    readFileSync(join(packs.root, "requests.log"), "utf8")
      .split("\n")
      .filter(Boolean)
      .map((line) => JSON.parse(line));

  beforeAll(async () => {
    packs = freshFolders("kivo-packs", ["served", "specs", "models"]);
    await makeCertificates(packs.root);
    const files = await writeTinyModels(packs.models);
    const catalogue = await writePacks(packs.models, files, packs.served, packs.specs);
    writeFileSync(join(packs.root, "catalogue.json"), JSON.stringify(catalogue));
    let port;
    ({ server, port } = await startPackServer(packs.root, packs.served));
    app = await DesktopApp.start({
      program: "KIVO_TRIAGE_PACKS",
      onboarded: false,
      env: {
        KIVO_TEST_PACK_CATALOGUE: join(packs.root, "catalogue.json"),
        KIVO_TEST_PACK_CA_FILE: join(packs.root, "ca.pem"),
        KIVO_TEST_PACK_HOSTS: PACK_HOST,
        KIVO_TEST_PACK_CONNECT_TO: `${PACK_HOST}:443:127.0.0.1:${port}`,
      },
    });
    await app.listenersUp();
  }, 300_000);

  afterAll(async () => {
    const code = app ? await app.stop() : 0;
    await server?.stop(5_000);
    packs?.remove();
    expect(code).toBe(0);
  });

  it("the language and permission steps lead to the model step", async () => {
    await waitFor("the language step", async () => (await app.evaluate(wizardState)) === "language", 60_000);
    await app.clickButton("Continue", ".wizard-layer");
    await waitFor("the permission step", async () => (await app.evaluate(wizardState)) === "permissions", 10_000);
    // a click as the operator's own: the audio unlock waits for a user gesture
    await app.evaluateAfterGesture(() =>
      [...document.querySelectorAll(".wizard-layer button")].find((b) => b.textContent.trim() === "Grant All Permissions").click(),
    );
    await waitFor("the model step", async () => (await app.evaluate(wizardState)) === "models", 45_000);
  }, 90_000);

  it("downloads the four packs in order, one HTTPS request each at the front end's addresses", async () => {
    await waitFor(
      "every pack complete",
      async () => {
        const phases = await app.evaluate(packPhases);
        if (Object.values(phases).includes("error")) {
          const notes = await app.evaluate(() => [...document.querySelectorAll(".pack-note")].map((note) => note.textContent));
          throw new Error(`a pack failed: ${JSON.stringify(notes)}`);
        }
        return Object.keys(phases).length === 4 && Object.values(phases).every((phase) => phase === "complete");
      },
      120_000,
      200,
    );
    expect(await app.evaluate(packPhases)).toEqual({ ai: "complete", stt: "complete", translation: "complete", voice: "complete" });
    // the server speaks nothing but TLS; the Host header is the name the seam sent to it
    expect(requests()).toEqual(ONE_REQUEST_EACH);
    const status = await app.evaluate(() => window.__KIVO__.invoke("distribution_status"));
    expect(Object.fromEntries(Object.entries(status.packs).map(([id, pack]) => [id, pack.installed]))).toEqual({
      ai: true,
      stt: true,
      translation: true,
      voice: true,
    });
    // installed as the catalogue lays them out, byte for byte
    for (const path of ["medgemma-1.5-4b-it.Q4_K_M.gguf", "ggml-base.bin", `${NLLB}/config.json`, "kokoro-v1.0.onnx", "voices-v1.0.bin"]) {
      expect(readFileSync(join(app.folders.models, path)).equals(readFileSync(join(packs.models, path))), path).toBe(true);
    }
  }, 150_000);

  it("warms the services on the tiny models, then finishes and writes the receipt", async () => {
    const ready = "✓ Models Ready — Continue";
    await waitFor(
      "the warm-up to finish",
      async () => {
        const failed = await app.evaluate(() => document.querySelector(".warmup-failed")?.textContent ?? null);
        if (failed) throw new Error(`the warm-up failed: ${failed}`);
        return (await app.evaluate(primaryText)) === ready;
      },
      240_000,
      250,
    );
    expect(await app.evaluate(() => window.__KIVO__.invoke("distribution_warmup_status"))).toEqual({
      active: false,
      attempt: 0,
      error: null,
      model: "all",
      percent: 100,
      status: "complete",
    });
    await app.clickButton(ready, ".wizard-layer");
    await waitFor("the wizard to close", async () => (await app.evaluate(wizardState)) === null, 30_000);
    expect(JSON.parse(readFileSync(join(app.folders.data, ".onboarding_complete"), "utf8"))).toEqual({ language: "en", version: 1 });
    expect(await app.evaluate(() => localStorage.getItem("kivo-models-ready"))).toBe("true");
  }, 270_000);

  it("a restart on the same folders warms the installed packs and shows no wizard", async () => {
    expect(await app.restart()).toBe(0);
    await app.listenersUp();
    await app.startupReady();
    expect(await app.evaluate(wizardState)).toBeNull();
    expect(await app.evaluate(() => localStorage.getItem("kivo-models-ready"))).toBe("true");
    // nothing downloaded again
    expect(requests()).toEqual(ONE_REQUEST_EACH);
  }, 300_000);
});
