// The network screens in kivo-triage's own window: creating the mesh on the setup screen,
// adding a member and its join QR after the network check, the printed join sheet, the
// roster's derived status and the device trust kit with its two files in the download folder.
// Stored effects are read by `kivo-probe cmd` on the window's own folders; the commands the
// page sends are read off the window's command channel (see watchCommands).
import { X509Certificate } from "node:crypto";
import { existsSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import WebSocket from "ws";
import { sleep, waitFor } from "../support/processes.mjs";
import { DesktopApp, printedText } from "./harness.mjs";

const HOSTILE = "<img src=x onerror=alert(1)>";
// The suite's namespace has only loopback, so the field origin names it.
const FIELD_ORIGIN = "https://127.0.0.1:7780";

describe("the network screens in the window", () => {
  let app;
  let downloads;
  let printed;
  let pdf;

  beforeAll(async () => {
    downloads = mkdtempSync(join(tmpdir(), "kivo-downloads-"));
    printed = mkdtempSync(join(tmpdir(), "kivo-print-"));
    pdf = join(printed, "printed.pdf");
    app = await DesktopApp.start({ env: { XDG_DOWNLOAD_DIR: downloads, KIVO_PRINT_TO_PDF: pdf } });
    await app.listenersUp();
  });

  afterAll(async () => {
    if (app) expect(await app.stop()).toBe(0);
    if (downloads) rmSync(downloads, { recursive: true, force: true });
    if (printed) rmSync(printed, { recursive: true, force: true });
  });

  const invoke = (name, args) => app.evaluate((n, a) => window.__KIVO__.invoke(n, a), name, args);
  const probe = (name, args) => app.probeCmd(name, args);
  const until = (what, fn, ms = 20_000, ...args) => waitFor(what, () => app.evaluate(fn, ...args), ms);
  const storedCa = () => readFileSync(join(app.folders.data, "ssl", "rootCA.pem"));
  const fingerprint = () => new X509Certificate(storedCa()).fingerprint256;

  const clickButton = (text, within) => app.clickButton(text, within);
  const buttonState = (text, within = "body") =>
    app.evaluate(
      (wanted, scope) => {
        const button = [...document.querySelector(scope).querySelectorAll("button")].find((b) => b.textContent.trim().startsWith(wanted));
        return button ? { disabled: button.disabled, opacity: getComputedStyle(button).opacity } : null;
      },
      text,
      within,
    );

  // Typing as the keyboard does: focus, then the engine's own text and key input.
  async function type(selector, text) {
    await app.evaluate((sel) => {
      const input = document.querySelector(sel);
      input.focus();
      input.select();
    }, selector);
    await app.cdp.send("Input.insertText", { text });
  }
  async function pressEnter() {
    for (const kind of ["keyDown", "keyUp"]) {
      await app.cdp.send("Input.dispatchKeyEvent", { type: kind, key: "Enter", code: "Enter", windowsVirtualKeyCode: 13, text: kind === "keyDown" ? "\r" : undefined });
    }
  }

  // Every command the page sends from now on, in order, as {name, args}, read off the
  // window's command channel (the bridge object itself is frozen). A name in `hold` is kept
  // back until `release()`, as a slow backend would answer it.
  async function watchCommands(hold = []) {
    await app.evaluate((held) => {
      const transport = qt.webChannelTransport;
      window.__sendCommand ??= transport.send;
      window.__commands = [];
      window.__held = [];
      transport.send = function (message) {
        const call = JSON.parse(String(message));
        if (call.method === "invoke") {
          const [, , name, args] = call.args;
          window.__commands.push({ name, args: JSON.parse(args) });
          if (held.includes(name)) return void window.__held.push(message);
        }
        return window.__sendCommand.call(this, message);
      };
    }, hold);
    return {
      names: () => app.evaluate(() => window.__commands.map((c) => c.name)),
      calls: () => app.evaluate(() => window.__commands),
      release: () =>
        app.evaluate(() => {
          const transport = qt.webChannelTransport;
          transport.send = window.__sendCommand;
          for (const message of window.__held.splice(0)) transport.send(message);
        }),
    };
  }

  async function openNetworkPanel() {
    await until("the overview", () => document.querySelector('.dashboard-panel[data-panel="network"] > .dashboard-panel-head') !== null, 30_000);
    const open = await app.evaluate(() => document.querySelector(".network-panel") !== null);
    if (!open) await app.evaluate(() => document.querySelector('.dashboard-panel[data-panel="network"] > .dashboard-panel-head').click());
    await until("the network panel", () => document.querySelector(".network-panel .network-who") !== null);
  }

  async function openRoster() {
    await openNetworkPanel();
    const open = await app.evaluate(() => document.querySelector(".network-roster") !== null);
    if (!open) await clickButton("👥 Roster", ".network-controls");
    await until("the roster", () => document.querySelector(".network-roster") !== null);
  }

  it("creates the mesh only for a typed name, by Enter or by the button, and leaves the leader out of the roster", async () => {
    await until("the setup screen", () => document.querySelector(".network-setup input") !== null, 30_000);
    expect(await buttonState("📡 Create Mesh")).toEqual({ disabled: true, opacity: "0.4" });
    expect(await app.evaluate(() => document.querySelector(".network-join-box"))).toBeNull();

    // blank text is no name: nothing is created
    await type(".network-setup input", "   ");
    await pressEnter();
    await sleep(300);
    expect(await buttonState("📡 Create Mesh")).toEqual({ disabled: true, opacity: "0.4" });
    expect(await app.evaluate(() => [localStorage.getItem("kivo-mesh-mode"), document.querySelector(".network-setup") !== null])).toEqual([null, true]);

    await type(".network-setup input", "Lea");
    expect(await buttonState("📡 Create Mesh")).toEqual({ disabled: false, opacity: "1" });
    await pressEnter();
    await until("the application", () => document.querySelector(".network-setup") === null && document.querySelector(".topbar") !== null, 30_000);
    const identity = await app.evaluate(() => ["name", "role", "mode"].map((k) => localStorage.getItem("kivo-mesh-" + k)));
    expect(identity).toEqual(["Lea", "responder", "leader"]);
    await openNetworkPanel();
    expect(await app.evaluate(() => document.querySelector(".network-who").textContent)).toBe("/ LEADER / Lea");
    const clientId = await app.evaluate(() => localStorage.getItem("kivo-mesh-client-id"));
    expect(clientId).toMatch(/^node-[0-9a-z]+-[0-9a-z]{4}$/);
    // the hub of the running window knows the leader by its name
    await waitFor("the leader among the hub's clients", async () => (await invoke("mesh_clients", {})).some((c) => c.client_id === clientId && c.name === "Lea"), 20_000);
    expect(await probe("list_roster")).toEqual([]);

    // reset, then the button on the setup screen, which keeps the stored name
    await app.evaluate(() => [...document.querySelectorAll(".network-controls button")].find((b) => /^(Disconnect|Reset)$/.test(b.textContent)).click());
    await until("the setup screen again", () => document.querySelector(".network-setup input")?.value === "Lea");
    expect(await app.evaluate(() => localStorage.getItem("kivo-mesh-mode"))).toBeNull();
    await clickButton("📡 Create MeshCreate a new mesh as the leader");
    await openNetworkPanel();
    expect(await app.evaluate(() => [document.querySelector(".network-who").textContent, localStorage.getItem("kivo-mesh-mode")])).toEqual(["/ LEADER / Lea", "leader"]);
  });

  it("adds the pulse style once however often the panel mounts", async () => {
    for (let i = 0; i < 3; i++) {
      await app.evaluate(() => document.querySelector('.dashboard-panel[data-panel="network"] > .dashboard-panel-head').click());
      await until("the panel closed", () => document.querySelector(".network-panel") === null);
      await openNetworkPanel();
    }
    expect(await app.evaluate(() => document.querySelectorAll("#kivo-mesh-pulse-css").length)).toBe(1);
  });

  it("adds a medic, checks the network before minting the QR and prints the sheet with the name as text", async () => {
    await openNetworkPanel();
    await clickButton("Add Member", ".network-controls");
    await until("the add-member form", () => document.querySelector(".network-add-member input") !== null);
    expect(await buttonState("Add and show QR", ".network-add-member")).toMatchObject({ disabled: true });
    await type(".network-add-member input", HOSTILE);
    await app.evaluate(() => {
      const select = document.querySelector(".network-add-member select");
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "medic");
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await clickButton("CPR", ".network-skills");
    const commands = await watchCommands();
    await clickButton("Add and show QR", ".network-add-member");

    await until("the network check", () => document.querySelector(".network-modal h3")?.textContent.startsWith("Network check for "));
    expect(await app.evaluate(() => document.querySelector(".network-modal h3").textContent)).toBe("Network check for " + HOSTILE);
    // the form closed and was reset
    expect(await app.evaluate(() => document.querySelector(".network-add-member"))).toBeNull();
    const [stored] = await probe("list_roster");
    expect([stored.name, stored.role, stored.skills, stored.status]).toEqual([HOSTILE, "medic", ["CPR"], "pending"]);

    const checkButton = ".network-modal-card";
    expect(await buttonState("Check Network & Show QR", checkButton)).toMatchObject({ disabled: true });
    expect(await commands.names()).not.toContain("mesh_qr");
    await app.evaluate(() => document.querySelector('.network-modal input[type="checkbox"]').click());
    await clickButton("Check Network & Show QR", checkButton);
    await until("the QR", () => document.querySelector('.network-modal img[alt="Join QR Code"]') !== null);

    const asked = (await commands.calls()).filter((c) => ["add_roster_member", "setup_status", "mesh_qr"].includes(c.name));
    expect(asked.map((c) => c.name)).toEqual(["add_roster_member", "setup_status", "mesh_qr"]);
    expect(asked[2].args).toEqual({ name: HOSTILE, role: "medic" });
    const shown = await app.evaluate(() => {
      const card = document.querySelector(".network-modal-card");
      return {
        title: card.querySelector("h3").textContent,
        role: card.querySelector(".network-qr-role").innerText,
        verified: [...card.querySelectorAll("p")].find((p) => p.textContent.startsWith("Field HTTPS listener"))?.textContent,
        url: card.querySelector(".network-qr-url code").textContent,
        image: card.querySelector('img[alt="Join QR Code"]').getAttribute("src").slice(0, 26),
        // the name was shown as text, never made into an element
        planted: document.querySelectorAll('img[src="x"]').length,
      };
    });
    expect(shown).toEqual({
      title: "Join QR for " + HOSTILE,
      role: "Role: MEDIC — scan with the device's camera to join",
      verified: "Field HTTPS listener verified at " + FIELD_ORIGIN,
      url: expect.stringMatching(/^https:\/\/127\.0\.0\.1:7780\?name=%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E&role=medic&join=[^&]+$/),
      image: "data:image/svg+xml;base64,",
      planted: 0,
    });

    await clickButton("🖨 Print", checkButton);
    const text = await printedText(pdf);
    expect((await commands.names()).filter((n) => n === "plugin:window|print_html")).toHaveLength(1);
    // The whole page, compared without its white space: the narrow check list and the long
    // link wrap wherever the layout breaks them. The name stands as text; no image is left of it.
    const bare = (t) => t.replace(/\s+/g, "");
    expect(bare(text)).toBe(
      bare(
        [
          HOSTILE,
          "Role: MEDIC",
          "Before scanning:",
          "1. Connect to the same local Wi-Fi/hotspot as KIVO.",
          "2. Install the operator-exported KIVO CA.",
          "3. Verify SHA-256:",
          fingerprint(),
          "4. Expected origin: " + FIELD_ORIGIN,
          shown.url,
        ].join(""),
      ),
    );

    await clickButton("Close", checkButton);
    expect(await app.evaluate(() => document.querySelector(".network-modal"))).toBeNull();
  });

  it("shows a member stored as connected without a device as offline, and a new one as waiting", async () => {
    const added = await invoke("add_roster_member", { member: { id: "R-ghost", name: "Ghost", role: "responder", skills: [], status: "", assigned_task: "", notes: "" } });
    await invoke("update_roster_member", { memberId: added.id, member: { ...added, status: "connected" } });
    expect((await probe("list_roster")).find((m) => m.name === "Ghost").status).toBe("connected");
    await openRoster();
    // The panel may show a roster it read before the update until its next 3 s read: wait for
    // a read that has the member's stored status, then check how both rows show.
    const rows = await until(
      "both rows, the member's stored status read",
      () => {
        const list = [...document.querySelectorAll(".network-roster-row")];
        const shown = list.map((row) => [row.dataset.member, row.querySelector(".network-status-badge").innerText]);
        return list.length === 2 && shown.some(([name, badge]) => name === "Ghost" && badge !== "WAITING FOR SCAN") ? shown : null;
      },
      20_000,
    );
    expect(rows).toEqual([
      [HOSTILE, "WAITING FOR SCAN"],
      ["Ghost", "OFFLINE"],
    ]);
    expect(await app.evaluate(() => document.querySelector(".network-roster h4").textContent)).toBe("Team Roster (0 online / 2 total)");
  });

  it("a device of the member's name shows it connected, and its join closes the QR dialog", async () => {
    await clickButton("QR", '.network-roster-row[data-member="Ghost"]');
    await until("the network check", () => document.querySelector(".network-modal h3")?.textContent === "Network check for Ghost");
    // another device on the window's loopback hub (as the device proxy meets it, with the
    // service token), its name in another case and with spaces
    const token = readFileSync(join(app.folders.data, ".sidecar_token"), "utf8").trim();
    const device = new WebSocket("ws://127.0.0.1:7779/ws/node-ghost-0001", { headers: { Authorization: "Bearer " + token } });
    await new Promise((resolve, reject) => (device.once("open", resolve), device.once("error", reject)));
    try {
      device.send(JSON.stringify({ type: "set_name", name: " ghost ", role: "responder" }));
      await until("the dialog closed by the join", () => document.querySelector(".network-modal") === null, 10_000);
      const shown = () =>
        app.evaluate(() => [
          document.querySelector(".network-roster h4").textContent,
          document.querySelector('.network-roster-row[data-member="Ghost"] .network-status-badge').innerText,
        ]);
      await until("the member connected", () => document.querySelector('.network-roster-row[data-member="Ghost"] .network-status-badge').textContent === "Connected", 10_000);
      expect(await shown()).toEqual(["Team Roster (1 online / 2 total)", "CONNECTED"]);
    } finally {
      device.close();
    }
    await until("the member offline again", () => document.querySelector('.network-roster-row[data-member="Ghost"] .network-status-badge').textContent === "Offline", 10_000);
  });

  it("the trust kit shows no fingerprint before the status arrives, then saves the authority and the profile", async () => {
    await app.evaluate(() => document.querySelector('.dashboard-panel[data-panel="network"] > .dashboard-panel-head').click());
    await until("the panel closed", () => document.querySelector(".network-panel") === null);
    const commands = await watchCommands(["setup_status"]);
    await openNetworkPanel();
    await clickButton("🔐 Device Trust", ".network-controls");
    await until("the trust kit", () => document.querySelector(".network-fingerprint") !== null);
    expect(await commands.names()).toContain("setup_status");
    const kit = () =>
      app.evaluate(() => {
        const card = document.querySelector(".network-modal-card");
        const button = (label) => [...card.querySelectorAll("button")].find((b) => b.textContent === label).disabled;
        return {
          fingerprint: card.querySelector(".network-fingerprint code, .network-fingerprint span").textContent,
          origin: card.querySelector(".network-fingerprint small:last-child").textContent,
          disabled: [button("Download CA (.pem)"), button("Download Apple Profile")],
        };
      });
    expect(await kit()).toEqual({ fingerprint: "Certificate fingerprint unavailable", origin: "Expected field origin: unavailable", disabled: [true, true] });

    await commands.release();
    await until("the fingerprint", () => document.querySelector(".network-fingerprint code") !== null);
    expect(await kit()).toEqual({ fingerprint: fingerprint(), origin: "Expected field origin: " + FIELD_ORIGIN, disabled: [false, false] });

    const statusLine = () =>
      app.evaluate(() => {
        const line = document.querySelector(".network-trust-status");
        return line ? [line.textContent, getComputedStyle(line).color] : null;
      });
    await clickButton("Download CA (.pem)", ".network-modal-card");
    await waitFor("the saved authority", () => existsSync(join(downloads, "KIVO-rootCA.pem")), 20_000);
    await until("the status line", () => document.querySelector(".network-trust-status") !== null);
    expect(await statusLine()).toEqual([
      "KIVO-rootCA.pem downloaded. Transfer it directly to the field device and verify the SHA-256 fingerprint before enabling trust.",
      "rgb(63, 185, 80)",
    ]);
    await waitFor("the authority complete", () => readFileSync(join(downloads, "KIVO-rootCA.pem")).equals(storedCa()), 5000);

    await clickButton("Download Apple Profile", ".network-modal-card");
    await waitFor("the saved profile", () => existsSync(join(downloads, "KIVO.mobileconfig")), 20_000);
    await until("the profile's status line", () => document.querySelector(".network-trust-status")?.textContent.startsWith("KIVO.mobileconfig downloaded."));
    const profile = await waitFor(
      "the profile complete",
      () => {
        const text = readFileSync(join(downloads, "KIVO.mobileconfig"), "utf8");
        return text.endsWith("</plist>") ? text : null;
      },
      5000,
    );
    // the profile carries the stored authority, as base64 of its PEM text
    const data = /<data>([^<]*)<\/data>/.exec(profile)?.[1] ?? "";
    expect(Buffer.from(data, "base64").equals(storedCa())).toBe(true);
    expect(readdirSync(downloads).filter((n) => !n.endsWith(".crdownload")).sort()).toEqual(["KIVO-rootCA.pem", "KIVO.mobileconfig"]);

    await clickButton("Close", ".network-modal-card");
    expect(await app.evaluate(() => document.querySelector(".network-modal"))).toBeNull();
  });

  it("with the stored authority gone, the check refuses the QR and the export reports it in red", async () => {
    const ca = join(app.folders.data, "ssl", "rootCA.pem");
    const kept = ca + ".kept";
    await openRoster();
    renameSync(ca, kept);
    try {
      const commands = await watchCommands();
      await clickButton("QR", '.network-roster-row[data-member="Ghost"]');
      await app.evaluate(() => document.querySelector('.network-modal input[type="checkbox"]').click());
      await clickButton("Check Network & Show QR", ".network-modal-card");
      const refusal = await until("the refusal", () => document.querySelector('.network-modal [role="alert"]')?.textContent);
      expect(refusal).toBe("Field certificate trust is not ready. Close this window and repair Device Trust first.");
      expect(await app.evaluate(() => [document.querySelector('.network-modal img[alt="Join QR Code"]'), document.querySelector(".network-qr-url")])).toEqual([null, null]);
      expect((await commands.names()).filter((n) => n === "setup_status" || n === "mesh_qr")).toEqual(["setup_status"]);
      await clickButton("Close", ".network-modal-card");

      // the kit still holds the status fetched while the authority was there
      await clickButton("🔐 Device Trust", ".network-controls");
      await clickButton("Download CA (.pem)", ".network-modal-card");
      const line = await until("the status line", () => {
        const shown = document.querySelector(".network-trust-status");
        return shown ? [shown.textContent, getComputedStyle(shown).color] : null;
      });
      expect(line).toEqual(["The root certificate is unavailable.", "rgb(231, 76, 60)"]);
      await clickButton("Close", ".network-modal-card");
    } finally {
      renameSync(kept, ca);
    }
    expect(readdirSync(downloads).filter((n) => !n.endsWith(".crdownload")).sort()).toEqual(["KIVO-rootCA.pem", "KIVO.mobileconfig"]);
  });

  it("Remove deletes the member from the stored roster and its row", async () => {
    await openRoster();
    await clickButton("Remove", '.network-roster-row[data-member="Ghost"]');
    await until("the row gone", () => document.querySelector('.network-roster-row[data-member="Ghost"]') === null, 10_000);
    expect((await probe("list_roster")).map((m) => m.name)).toEqual([HOSTILE]);
    expect(await app.evaluate(() => document.querySelector(".network-roster h4").textContent)).toBe("Team Roster (0 online / 1 total)");
  });
});
