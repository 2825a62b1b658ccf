// Memory Match as a pure state machine: the view renders a state and feeds clicks and timer
// ends back in, so the rules are testable without a clock or a DOM.

export const MEMORY_SYMBOLS = ["🐶", "🐱", "🐢", "🐸", "🐼", "🦊", "🐷", "🐨", "🦁", "🐰", "🐵", "🦋"] as const;
const PAIRS = [4, 6, 8, 10, 12];
export const CARD_HEIGHT = 85;

export interface MemoryLayout {
  pairs: number;
  columns: number;
  boardWidth: number;
}

export function memoryLayout(level: number): MemoryLayout {
  const pairs = PAIRS[Math.min(Math.max(level, 1), PAIRS.length) - 1]!;
  const columns = pairs <= 8 ? 4 : pairs === 10 ? 5 : 6;
  return { pairs, columns, boardWidth: Math.min(500, 95 * columns) };
}

export interface MemoryCard {
  id: number;
  symbol: string;
  matched: boolean;
}

export interface MemoryState {
  level: number;
  cards: MemoryCard[];
  /** Ids of the unmatched cards face up, in the order they were turned. */
  up: number[];
  locked: boolean;
  moves: number;
  complete: boolean;
}

export function dealMemory(level: number, rand: () => number = Math.random): MemoryState {
  const { pairs } = memoryLayout(level);
  const symbols = MEMORY_SYMBOLS.slice(0, pairs);
  const deck = [...symbols, ...symbols].sort(() => rand() - 0.5);
  return {
    level,
    cards: deck.map((symbol, id) => ({ id, symbol, matched: false })),
    up: [],
    locked: false,
    moves: 0,
    complete: false,
  };
}

/** What the view must schedule after a click: the mismatch turning back, or the next deal. */
export type MemoryFollowUp = "none" | "hide" | "next";

export function flipCard(state: MemoryState, id: number): { state: MemoryState; followUp: MemoryFollowUp } {
  const card = state.cards[id];
  if (state.locked || !card || card.matched || state.up.includes(id)) return { state, followUp: "none" };
  const up = [...state.up, id];
  if (up.length < 2) return { state: { ...state, up }, followUp: "none" };
  const moves = state.moves + 1;
  const [a, b] = up as [number, number];
  if (state.cards[a]!.symbol !== state.cards[b]!.symbol) {
    return { state: { ...state, up, moves, locked: true }, followUp: "hide" };
  }
  const cards = state.cards.map((c) => (c.id === a || c.id === b ? { ...c, matched: true } : c));
  const complete = cards.every((c) => c.matched);
  return { state: { ...state, cards, up: [], moves, locked: complete, complete }, followUp: complete ? "next" : "none" };
}

/** The two mismatched cards turn face down again. */
export function hideMismatch(state: MemoryState): MemoryState {
  return { ...state, up: [], locked: false };
}
