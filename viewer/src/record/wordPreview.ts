// Loaded on first use: the converter and the sanitiser stay out of the entry script.
// Converted Word HTML is sanitised with the HTML profile (no SVG, no MathML, no scripts or
// handlers) before it reaches the page: a document is content, never code.
import DOMPurify from "dompurify";
import mammoth from "mammoth/mammoth.browser.js";

export async function wordToSafeHtml(bytes: ArrayBuffer): Promise<string> {
  const { value } = await mammoth.convertToHtml({ arrayBuffer: bytes });
  return sanitizeHtml(value);
}

export function sanitizeHtml(html: string): string {
  return DOMPurify.sanitize(html, { USE_PROFILES: { html: true } });
}
