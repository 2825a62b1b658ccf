// The network screens' decisions: shown roster status, the check before a join QR, the printed
// join sheet and the trust-file exports in the desktop window.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MeshClient, RosterMember } from "../bridge";
import { fakeShell, removeShell } from "../testing/fakeBackend";
import { joinCheckError, joinSheetHtml, readSetupStatus, rosterStatus, visibleRoster } from "./networkRules";

const member = (name: string, status: string): RosterMember => ({ id: name, name, role: "responder", skills: [], status, assigned_task: "", notes: "" });
const device = (name: string): MeshClient => ({ client_id: name, name, role: "", connected_at: "t", last_seen: "t", is_leader: false });

beforeEach(() => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("rosterStatus", () => {
  it.each([
    ["connected", [], "offline"],
    ["connected", [" ANA "], "connected"],
    ["pending", [], "pending"],
    ["pending", ["ana"], "connected"],
    ["busy", ["Ben"], "busy"],
  ])("stored %s with devices %o shows %s", (stored, names, expected) => {
    expect(rosterStatus(member("Ana", stored), names.map(device))).toBe(expected);
  });

  it("leaves the leader's own entry out on the leader's device only", () => {
    const roster = [member("Lead", "connected"), member("Ana", "pending")];
    expect(visibleRoster(roster, " lead", true).map((m) => m.name)).toEqual(["Ana"]);
    expect(visibleRoster(roster, "Lead", false).map((m) => m.name)).toEqual(["Lead", "Ana"]);
  });
});


async function load(answers: Record<string, unknown>) {
  const { calls } = fakeShell((name) => {
    const answer = answers[name];
    if (answer instanceof Error) throw answer;
    return answer;
  });
  vi.resetModules();
  return { calls, screens: await import("./networkRules") };
}

const READY = { ssl_enabled: true, ca_exists: true, ca_sha256: "AB:CD", field_ingress_ready: true, https_url: "https://10.0.0.2:8443" };

describe("joinCheckError", () => {
  it.each([
    [READY, null],
    [{ ...READY, ssl_enabled: false }, "Field certificate trust is not ready. Close this window and repair Device Trust first."],
    [{ ...READY, ca_exists: false }, "Field certificate trust is not ready. Close this window and repair Device Trust first."],
    [{ ...READY, ca_sha256: "" }, "Field certificate trust is not ready. Close this window and repair Device Trust first."],
    [{ ...READY, field_ingress_ready: false }, "KIVO cannot reach its field HTTPS listener at https://10.0.0.2:8443. The join QR was not created."],
    [{}, "Field certificate trust is not ready. Close this window and repair Device Trust first."],
    [{ ...READY, ssl_enabled: "true" }, "Field certificate trust is not ready. Close this window and repair Device Trust first."],
  ])("%o → %s", (raw, expected) => {
    expect(joinCheckError(readSetupStatus(raw))).toBe(expected);
  });
});

describe("checkAndMintJoinQr in the window", () => {
  afterEach(removeShell);

  it.each([
    ["a failing listener", { ...READY, field_ingress_ready: false }, "KIVO cannot reach its field HTTPS listener at https://10.0.0.2:8443. The join QR was not created."],
    ["missing trust", { ...READY, ca_exists: false }, "Field certificate trust is not ready. Close this window and repair Device Trust first."],
    ["a failed status command", new Error("status store unreadable"), "status store unreadable"],
  ])("asks for no QR after %s", async (_label, answer, error) => {
    const { calls, screens } = await load({ setup_status: answer, mesh_qr: { app_url: "https://x/join", qr_image: "data:q" } });
    const outcome = await screens.checkAndMintJoinQr("Ana", "medic");
    expect("qr" in outcome).toBe(false);
    expect(outcome).toMatchObject({ error });
    expect(calls.map((c) => c.name)).toEqual(["setup_status"]);
  });

  it("mints the QR for the name and role after a passing check", async () => {
    const { calls, screens } = await load({ setup_status: READY, mesh_qr: { app_url: "https://x/join", qr_image: "data:q" } });
    await expect(screens.checkAndMintJoinQr("Ana", "medic")).resolves.toEqual({ qr: { app_url: "https://x/join", qr_image: "data:q" }, status: READY });
    expect(calls).toEqual([
      { name: "setup_status", args: undefined },
      { name: "mesh_qr", args: { name: "Ana", role: "medic" } },
    ]);
  });

  it("says the check failed when the failure carries no message", async () => {
    const { screens } = await load({ setup_status: READY, mesh_qr: new Error("") });
    await expect(screens.checkAndMintJoinQr("", "")).resolves.toMatchObject({ error: "Could not verify the field network. The join QR was not created." });
  });
});

describe("joinSheetHtml", () => {
  const parse = (html: string) => new DOMParser().parseFromString(html, "text/html");
  it("prints names, roles and addresses as text", () => {
    const page = parse(
      joinSheetHtml({ name: "<img src=x onerror=alert(1)>", role: "medic<b>", caSha256: "AB:CD", httpsUrl: 'https://h/"x', qrImage: "data:image/png;base64,AA", appUrl: "https://h/join?t=<s>" }),
    );
    expect(page.title).toBe("QR - <img src=x onerror=alert(1)>");
    expect(page.querySelector("h1")?.textContent).toBe("<img src=x onerror=alert(1)>");
    expect([...page.querySelectorAll("img")].map((img) => img.getAttribute("alt"))).toEqual(["Join QR Code"]);
    expect(page.querySelectorAll("b")).toHaveLength(0);
    expect([...page.querySelectorAll("p")].map((p) => p.textContent)).toEqual([
      "Role: MEDIC<B>",
      "1. Connect to the same local Wi-Fi/hotspot as KIVO.",
      "2. Install the operator-exported KIVO CA.",
      "3. Verify SHA-256:",
      "AB:CD",
      '4. Expected origin: https://h/"x',
      "https://h/join?t=<s>",
    ]);
  });

  it("names the stand-ins when the status, role and image are missing", () => {
    const page = parse(joinSheetHtml({ name: "", role: "", caSha256: "", httpsUrl: "", qrImage: "", appUrl: "https://h/join" }));
    expect(page.title).toBe("QR - Join Network");
    expect(page.querySelectorAll("img")).toHaveLength(0);
    expect([...page.querySelectorAll("p")].map((p) => p.textContent)).toEqual([
      "1. Connect to the same local Wi-Fi/hotspot as KIVO.",
      "2. Install the operator-exported KIVO CA.",
      "3. Verify SHA-256:",
      "See the KIVO operator Device Trust panel",
      "4. Expected origin: See operator",
      "https://h/join",
    ]);
  });
});

describe("exportTrustFile in the window", () => {
  afterEach(removeShell);

  it.each([
    ["pem", { download_ca_pem: [45, 45] }, "KIVO-rootCA.pem", "application/x-pem-file"],
    ["mobileconfig", { download_mobileconfig: "<plist/>" }, "KIVO.mobileconfig", "application/x-apple-aspen-config"],
  ] as const)("saves %s as %s", async (kind, answers, file, type) => {
    vi.useFakeTimers();
    const blobs: Blob[] = [];
    const created = vi.fn((blob: Blob) => (blobs.push(blob), "blob:trust"));
    const revoked = vi.fn();
    Object.assign(URL, { createObjectURL: created, revokeObjectURL: revoked });
    const clicked: string[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push(this.download);
    });
    const { screens } = await load(answers);
    await expect(screens.exportTrustFile(kind)).resolves.toBe(
      file + " downloaded. Transfer it directly to the field device and verify the SHA-256 fingerprint before enabling trust.",
    );
    expect(clicked).toEqual([file]);
    expect(blobs.map((b) => b.type)).toEqual([type]);
    expect(revoked).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1000);
    expect(revoked).toHaveBeenCalledWith("blob:trust");
    vi.useRealTimers();
  });

  it.each([
    ["pem", { download_ca_pem: null }, "The root certificate is unavailable."],
    ["mobileconfig", { download_mobileconfig: "" }, "The Apple trust profile is unavailable."],
    ["pem", { download_ca_pem: new Error("CA file missing") }, "The root certificate is unavailable."],
  ] as const)("reports %s failing as %o", async (kind, answers, line) => {
    const { screens } = await load(answers);
    await expect(screens.exportTrustFile(kind)).resolves.toBe(line);
    expect(screens.isFaultLine(line)).toBe(line.includes("unavailable"));
  });
});
