// The banner for unreadable patient files, against a scripted window shell.
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeShell, removeShell } from "../testing/fakeBackend";
import { startupStatus } from "../testing/records";

const UNREADABLE =
  "2 patient files could not be read and are missing from the patient lists (first: /data/PAT-a.json: Failed to decrypt)";

beforeEach(() => {
  vi.spyOn(console, "info").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  removeShell();
  vi.restoreAllMocks();
});

async function show(warnings: string[]) {
  fakeShell((name) => (name === "startup_status" ? startupStatus({ phase: "ready", warnings }) : null));
  vi.resetModules();
  const { StorageWarning } = await import("./StorageWarning");
  render(<StorageWarning />);
  await act(async () => {});
}

describe("StorageWarning", () => {
  it("shows the start-up's count of unreadable patient files and no other warning", async () => {
    await show(["Optional field ingress is still starting (mesh=false, https=true)", UNREADABLE]);
    expect(screen.getByRole("alert").textContent).toBe(UNREADABLE);
  });

  it("shows nothing when every patient file opened", async () => {
    await show(["Optional field ingress is still starting (mesh=false, https=true)"]);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
