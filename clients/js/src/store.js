// Where the running operation is kept across reloads: sessionStorage in browsers (one tab, survives a
// reload), memory elsewhere unless the page gives a store of its own.

/** A store in memory (lost with the process): { getItem, setItem, removeItem } as Web Storage has them. */
export function memoryStore() {
  const items = new Map();
  return {
    getItem: (key) => (items.has(key) ? items.get(key) : null),
    setItem: (key, value) => void items.set(key, String(value)),
    removeItem: (key) => void items.delete(key),
  };
}

/** sessionStorage when the environment has one that works, else memoryStore(). */
export function defaultStore() {
  try {
    const s = globalThis.sessionStorage;
    if (s) {
      s.getItem("solvero-tef:probe");
      return s;
    }
  } catch {
    // Storage blocked (sandboxed frame, privacy settings): memory still serves within the page.
  }
  return memoryStore();
}
