// The leader's network panel in the window against a scripted conductor: roster statuses, the
// network check before a join QR, the printed sheet and the trust kit.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeShell, removeShell } from "../testing/fakeBackend";
import { fieldSession } from "../testing/records";

class QuietSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSING = 2;
  static CLOSED = 3;
  readyState = 0;
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onmessage: ((event: { data: string }) => void) | null = null;
  send() {}
  close() {
    this.readyState = 3;
  }
}

const READY = { ssl_enabled: true, ca_exists: true, ca_sha256: "AB:CD:EF", field_ingress_ready: true, https_url: "https://10.0.0.2:8443" };
const member = (name: string, role: string, status: string) => ({ id: "m-" + name, name, role, skills: [], status, assigned_task: "", notes: "" });

async function openPanel(answers: Record<string, unknown>) {
  const { calls } = fakeShell((name) => {
    const answer = answers[name];
    if (typeof answer === "function") return (answer as () => unknown)();
    if (answer === undefined && name === "desktop_field_session") return fieldSession({ access_token: "W1" });
    return answer ?? { status: "ok" };
  });
  vi.resetModules();
  const { NetworkPanel } = await import("./NetworkPanel");
  const view = render(<NetworkPanel variant="full" />);
  await waitFor(() => expect(calls.some((c) => c.name === "list_roster")).toBe(true));
  await act(async () => {});
  return { view, calls };
}

beforeEach(() => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.stubGlobal("WebSocket", QuietSocket);
  localStorage.clear();
  localStorage.setItem("kivo-mesh-mode", "leader");
  localStorage.setItem("kivo-mesh-name", "Lead");
  localStorage.setItem("kivo-mesh-client-id", "c-lead");
});
afterEach(() => {
  cleanup();
  removeShell();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const rowStatus = (container: HTMLElement, name: string) => container.querySelector(`[data-member="${name}"] .network-status-badge`)?.textContent;

describe("the roster", () => {
  it("derives each row's status from the connected devices and leaves out the leader", async () => {
    const roster = [member("Lead", "leader", "connected"), member("Ana", "medic", "connected"), member("Ben", "responder", "pending"), member("Cy", "responder", "busy")];
    const devices = [{ client_id: "d1", name: "ben", role: "responder", connected_at: "t", last_seen: "t", is_leader: false }];
    const { view } = await openPanel({ list_roster: roster, mesh_clients: devices, setup_status: READY });
    fireEvent.click(screen.getByText("👥 Roster"));
    expect(view.container.querySelector(".network-roster h4")?.textContent).toBe("Team Roster (1 online / 3 total)");
    expect(["Lead", "Ana", "Ben", "Cy"].map((n) => rowStatus(view.container, n))).toEqual([undefined, "Offline", "Connected", "BUSY"]);
  });
});

describe("the join QR", () => {
  it("is not minted when the field listener cannot be reached", async () => {
    const { calls } = await openPanel({ list_roster: [member("Ana", "medic", "pending")], mesh_clients: [], setup_status: { ...READY, field_ingress_ready: false } });
    fireEvent.click(screen.getByText("👥 Roster"));
    fireEvent.click(screen.getByText("QR"));
    expect(screen.getByText("Network check for Ana")).toBeTruthy();
    const button = screen.getByText("Check Network & Show QR") as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    fireEvent.click(screen.getByRole("checkbox"));
    fireEvent.click(button);
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("KIVO cannot reach its field HTTPS listener at https://10.0.0.2:8443. The join QR was not created."));
    expect(calls.filter((c) => c.name === "mesh_qr")).toEqual([]);
    expect(screen.queryByText(/^URL:/)).toBeNull();
  });

  it("for a medic reads the role before the scan line and prints the sheet with its checks", async () => {
    const roster = [member("<img src=x onerror=alert(1)>", "medic", "pending")];
    const { calls } = await openPanel({ list_roster: roster, mesh_clients: [], setup_status: READY, mesh_qr: { app_url: "https://10.0.0.2:8443/join?t=1", qr_image: "data:image/png;base64,AA" } });
    fireEvent.click(screen.getByText("👥 Roster"));
    fireEvent.click(screen.getByText("QR"));
    fireEvent.click(screen.getByRole("checkbox"));
    fireEvent.click(screen.getByText("Check Network & Show QR"));
    await waitFor(() => expect(screen.getByAltText("Join QR Code")).toBeTruthy());
    expect(calls.find((c) => c.name === "mesh_qr")?.args).toEqual({ name: "<img src=x onerror=alert(1)>", role: "medic" });
    expect(document.querySelector(".network-qr-role")?.textContent).toBe("Role: MEDIC — scan with the device's camera to join");
    expect(screen.getByText("Field HTTPS listener verified at https://10.0.0.2:8443")).toBeTruthy();
    fireEvent.click(screen.getByText("🖨 Print"));
    await waitFor(() => expect(calls.some((c) => c.name === "plugin:window|print_html")).toBe(true));
    const html = (calls.find((c) => c.name === "plugin:window|print_html")!.args as { html: string }).html;
    const page = new DOMParser().parseFromString(html, "text/html");
    expect(page.querySelector("h1")?.textContent).toBe("<img src=x onerror=alert(1)>");
    expect([...page.querySelectorAll("img")].map((i) => i.getAttribute("alt"))).toEqual(["Join QR Code"]);
    expect(page.body.textContent).toContain("1. Connect to the same local Wi-Fi/hotspot as KIVO.");
    expect(page.querySelector(".sha")?.textContent).toBe("AB:CD:EF");
  });
});

describe("the dialogs from the keyboard", () => {
  it.each([
    ["the join QR", "QR", "Network check for Ana"],
    ["the trust kit", "🔐 Device Trust", "Field Device Trust Kit"],
  ])("%s takes the focus, closes on Escape and gives the focus back", async (_, opener, heading) => {
    await openPanel({ list_roster: [member("Ana", "medic", "pending")], mesh_clients: [], setup_status: READY });
    if (opener === "QR") fireEvent.click(screen.getByText("👥 Roster"));
    const button = screen.getByText(opener);
    button.focus();
    fireEvent.click(button);
    const dialog = screen.getByRole("dialog");
    expect(screen.getByText(heading)).toBeTruthy();
    expect(document.activeElement).toBe(dialog);
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(button);
  });
});

describe("the trust kit", () => {
  it("opened before the status arrives shows no fingerprint and disabled downloads", async () => {
    const status = deferred<unknown>();
    await openPanel({ list_roster: [], mesh_clients: [], setup_status: () => status.promise });
    fireEvent.click(screen.getByText("🔐 Device Trust"));
    expect(screen.getByText("Certificate fingerprint unavailable")).toBeTruthy();
    expect([(screen.getByText("Download CA (.pem)") as HTMLButtonElement).disabled, (screen.getByText("Download Apple Profile") as HTMLButtonElement).disabled]).toEqual([true, true]);
    await act(async () => status.resolve(READY));
    expect(screen.getByText("AB:CD:EF")).toBeTruthy();
  });

  it("saves the root certificate and says what to do with it", async () => {
    Object.assign(URL, { createObjectURL: vi.fn(() => "blob:ca"), revokeObjectURL: vi.fn() });
    const saved: string[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      saved.push(this.download);
    });
    await openPanel({ list_roster: [], mesh_clients: [], setup_status: READY, download_ca_pem: [45, 45, 45] });
    fireEvent.click(screen.getByText("🔐 Device Trust"));
    fireEvent.click(screen.getByText("Download CA (.pem)"));
    await waitFor(() =>
      expect(document.querySelector(".network-trust-status")?.textContent).toBe(
        "KIVO-rootCA.pem downloaded. Transfer it directly to the field device and verify the SHA-256 fingerprint before enabling trust.",
      ),
    );
    expect(saved).toEqual(["KIVO-rootCA.pem"]);
  });
});

describe("the panel", () => {
  it("adds the pulse style once and shows the mode and name", async () => {
    await openPanel({ list_roster: [], mesh_clients: [], setup_status: READY });
    expect(document.querySelectorAll("#kivo-mesh-pulse-css")).toHaveLength(1);
    expect(document.querySelector(".network-who")?.textContent).toBe("/ LEADER / Lead");
  });
});
