// Browser storage that never throws: a browser with storage switched off, full, or denied to
// this origin behaves as if nothing were stored, and writes are dropped.

export type StorageArea = "local" | "session";

function area(which: StorageArea): Storage | null {
  try {
    return which === "local" ? window.localStorage : window.sessionStorage;
  } catch {
    return null;
  }
}

export function readStored(which: StorageArea, key: string): string | null {
  try {
    return area(which)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStored(which: StorageArea, key: string, value: string): void {
  try {
    area(which)?.setItem(key, value);
  } catch {
    // a full or refused store keeps its old value; callers hold the value in memory too
  }
}

export function removeStored(which: StorageArea, key: string): void {
  try {
    area(which)?.removeItem(key);
  } catch {
    // nothing stored that could be removed
  }
}

export function storedKeys(which: StorageArea): string[] {
  const store = area(which);
  const keys: string[] = [];
  if (!store) return keys;
  try {
    for (let i = 0; i < store.length; i++) {
      const key = store.key(i);
      if (key !== null) keys.push(key);
    }
  } catch {
    // an unreadable store lists nothing
  }
  return keys;
}
