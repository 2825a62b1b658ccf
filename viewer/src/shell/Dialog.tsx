// A dialog element with the keyboard behaviour of useDialog, for screens that show one inline.
import type { ReactNode } from "react";
import { useDialog } from "./useDialog";

export function Dialog({
  className,
  label,
  onClose,
  children,
}: {
  className: string;
  label: string;
  onClose: () => void;
  children: ReactNode;
}) {
  const ref = useDialog<HTMLDivElement>(onClose);
  return (
    <div ref={ref} className={className} role="dialog" aria-label={label} tabIndex={-1}>
      {children}
    </div>
  );
}
