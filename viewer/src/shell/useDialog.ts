// What every dialog does for a keyboard: it takes the focus when it opens (unless a field in
// it already took it), Escape closes it, and the focus goes back where it was when it closes.
import { useEffect, useRef, useState, type RefObject } from "react";

export function useDialog<T extends HTMLElement>(onClose: () => void): RefObject<T | null> {
  const ref = useRef<T | null>(null);
  const close = useRef(onClose);
  close.current = onClose;
  // read while the dialog first renders: by the time effects run, a field's autoFocus has
  // already moved the focus into it
  const [before] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (!dialog.contains(document.activeElement)) {
      if (!dialog.hasAttribute("tabindex")) dialog.tabIndex = -1;
      dialog.focus();
    }
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      // the dialog's own Escape: a screen's window-wide one must not also act on it
      event.stopPropagation();
      event.preventDefault();
      close.current();
    };
    dialog.addEventListener("keydown", onKey);
    return () => {
      dialog.removeEventListener("keydown", onKey);
      if (before && before.isConnected) before.focus();
    };
  }, [before]);

  return ref;
}
