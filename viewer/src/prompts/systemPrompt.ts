// The instruction text of the assistant panel: the task, the site's own records when they
// bear on the question, then the contract the answer must follow.

export const REFERENCE_HEADER = "[REFERENCE CONTEXT]";

/** `task` (a template), an optional reference and a contract as the `system` text. */
export function buildSystemPrompt(task: string, reference: string | null | undefined, contract: string): string {
  const context = reference?.trim() ?? "";
  const referenceBlock = context
    ? REFERENCE_HEADER + "\n" + "Use only if directly relevant to the direct task.\n" + "Ignore if unrelated.\n" + context + "\n"
    : "";
  return ["[DIRECT TASK]", task.trim(), "", referenceBlock, "[OUTPUT CONTRACT]", contract.trim()].join("\n");
}
