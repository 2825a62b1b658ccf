// Printing a standalone HTML page. Browsers print it from a hidden frame; the desktop window
// cannot print a single frame (its engine prints whole pages only), so there the shell lays
// the document out on an offscreen page of its own and opens the system print dialog.
import { errorText, invokeShell, isNative } from "../bridge";

export const PRINT_FRAME_ID = "kivo-print-frame";
export const FRAME_REMOVE_MS = 2000;

const ENTITIES: Readonly<Record<string, string>> = {
  "&": "&amp;",
  "<": "&lt;",
  ">": "&gt;",
  '"': "&quot;",
  "'": "&#39;",
};

/** Every stored text that goes into a printed page passes through here. */
export function escapeHtml(text: string): string {
  return String(text).replace(/[&<>"']/g, (c) => ENTITIES[c]!);
}

function printInFrame(html: string): void {
  document.getElementById(PRINT_FRAME_ID)?.remove();
  const frame = document.createElement("iframe");
  frame.id = PRINT_FRAME_ID;
  frame.setAttribute("aria-hidden", "true");
  Object.assign(frame.style, {
    position: "fixed",
    top: "-10000px",
    left: "-10000px",
    width: "0",
    height: "0",
    border: "0",
  });
  document.body.appendChild(frame);
  frame.onload = () => {
    const view = frame.contentWindow;
    view?.focus();
    view?.print();
    setTimeout(() => frame.remove(), FRAME_REMOVE_MS);
  };
  const doc = frame.contentDocument ?? frame.contentWindow?.document;
  if (!doc) return;
  doc.open();
  doc.write(html);
  doc.close();
}

/** Prints a complete HTML document, whose stored texts are already escaped. */
export async function printHtmlDocument(html: string): Promise<void> {
  if (isNative) {
    try {
      await invokeShell("plugin:window|print_html", { html });
    } catch (error) {
      console.warn("[print] The window could not print the page:", errorText(error));
    }
    return;
  }
  printInFrame(html);
}
