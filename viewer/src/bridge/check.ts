// Checks of the backend's answers against the shapes the screens read, as small combinators.
// A schema answers null for a value of its shape, else the first place that is wrong and
// why ("answer[3].status is a number, expected a string"). Fields the schemas do not name are
// allowed: a newer conductor may add some, and an older page must keep working with it.
// The schema's type (`Infer`) is compared with the record types in schemas.ts, so neither can
// change without the other.
import type { JsonValue } from "./records";

export interface Schema<T> {
  /** What the schema takes, in words ("a string", "a list"). */
  readonly expected: string;
  /** null when `value` has the shape, else the first mismatch, its place inside `value`. */
  test(value: unknown): Miss | null;
  /** null when `value` has the shape, else the text of the first mismatch at `path`. */
  check(value: unknown, path: string): string | null;
  /** Carries the type only; never set. */
  readonly __type?: T;
}

/**
 * A value of the wrong shape: what it is, what was expected, and the steps from the checked
 * value down to it, innermost first. The steps are only written out for a mismatch, so a
 * value of the right shape costs no text at all.
 */
export interface Miss {
  readonly found: string;
  readonly expected: string;
  readonly steps: string[];
}

/** A field that may be absent (never null unless its schema takes null). */
export interface Optional<T> {
  readonly optional: Schema<T>;
}

export type Infer<S> = S extends Schema<infer T> ? T : S extends Optional<infer T> ? T : never;

type Shape = Record<string, Schema<unknown> | Optional<unknown>>;
type Flatten<T> = { [K in keyof T]: T[K] } & {};
type Required_<S extends Shape> = { [K in keyof S as S[K] extends Optional<unknown> ? never : K]: Infer<S[K]> };
type Optional_<S extends Shape> = { [K in keyof S as S[K] extends Optional<unknown> ? K : never]?: Infer<S[K]> };
export type ObjectOf<S extends Shape> = Flatten<Required_<S> & Optional_<S>>;

/** The kind of a parsed JSON value, in the words of a mismatch. */
export function kindOf(value: unknown): string {
  if (value === null) return "null";
  if (value === undefined) return "missing";
  if (Array.isArray(value)) return "a list";
  switch (typeof value) {
    case "string":
      return "a string";
    case "number":
      return "a number";
    case "boolean":
      return "true or false";
    case "object":
      return "an object";
    default:
      return "a " + typeof value;
  }
}

function miss(value: unknown, expected: string): Miss {
  return { found: kindOf(value), expected, steps: [] };
}

function schema<T>(expected: string, test: (value: unknown) => Miss | null): Schema<T> {
  return {
    expected,
    test,
    check(value, path) {
      const wrong = test(value);
      if (wrong === null) return null;
      return path + wrong.steps.reverse().join("") + " is " + wrong.found + ", expected " + wrong.expected;
    },
  };
}

function primitive<T>(type: "string" | "number" | "boolean", expected: string): Schema<T> {
  return schema(expected, (value) => (typeof value === type ? null : miss(value, expected)));
}

export const string: Schema<string> = primitive("string", "a string");
export const number: Schema<number> = primitive("number", "a number");
export const boolean: Schema<boolean> = primitive("boolean", "true or false");

/** Any JSON value: the parts the backend keeps as the front end shaped them. */
export const json: Schema<JsonValue> = schema("any value", () => null);

/**
 * A text from a set the backend does not close: it stores any text there, and a newer page on
 * another device may write a word this page does not know yet. Only that it is a text is
 * checked; the type names the words this page acts on.
 */
export function text<T extends string>(): Schema<T> {
  return string as Schema<T>;
}

/**
 * A part the backend stores as whatever JSON a device sent, unchecked: typed as the front end
 * writes it, and not checked here either, since one careless device's entry must not make the
 * whole answer fail on every other device. Screens read such parts with care.
 */
export function unchecked<T>(): Schema<T> {
  return json as Schema<unknown> as Schema<T>;
}

/** One of the given texts (or numbers, or flags). */
export function literal<const T extends readonly (string | number | boolean)[]>(...values: T): Schema<T[number]> {
  const expected = values.map((value) => JSON.stringify(value)).join(" or ");
  return schema(expected, (value) => {
    if (values.includes(value as T[number])) return null;
    if (typeof value === "string" || typeof value === "number" || typeof value === "boolean") {
      return { found: JSON.stringify(value), expected, steps: [] };
    }
    return miss(value, expected);
  });
}

export function nullable<T>(inner: Schema<T>): Schema<T | null> {
  return schema(inner.expected + " or null", (value) => {
    if (value === null) return null;
    const wrong = inner.test(value);
    // a wrong kind says null would do as well; a wrong value inside keeps its own words
    return wrong !== null && wrong.steps.length === 0 ? { ...wrong, expected: inner.expected + " or null" } : wrong;
  });
}

export function optional<T>(inner: Schema<T>): Optional<T> {
  return { optional: inner };
}

export function array<T>(item: Schema<T>): Schema<T[]> {
  return schema("a list", (value) => {
    if (!Array.isArray(value)) return miss(value, "a list");
    for (let i = 0; i < value.length; i++) {
      const wrong = item.test(value[i]);
      if (wrong !== null) {
        wrong.steps.push("[" + i + "]");
        return wrong;
      }
    }
    return null;
  });
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function step(key: string): string {
  return /^[A-Za-z_$][\w$]*$/.test(key) ? "." + key : "[" + JSON.stringify(key) + "]";
}

function testFields(shape: Shape, keys: readonly string[], value: Record<string, unknown>): Miss | null {
  for (const key of keys) {
    const field = shape[key] as Schema<unknown> | Optional<unknown>;
    const present = value[key];
    let wrong: Miss | null;
    if ("optional" in field) {
      if (present === undefined || !Object.prototype.hasOwnProperty.call(value, key)) continue;
      wrong = field.optional.test(present);
    } else {
      wrong = field.test(Object.prototype.hasOwnProperty.call(value, key) ? present : undefined);
    }
    if (wrong !== null) {
      wrong.steps.push(step(key));
      return wrong;
    }
  }
  return null;
}

/** An object with at least these fields; others may be there too and are not checked. */
export function object<S extends Shape>(shape: S): Schema<ObjectOf<S>> {
  const keys = Object.keys(shape);
  return schema("an object", (value) => (isObject(value) ? testFields(shape, keys, value) : miss(value, "an object")));
}

/** An object with these fields whose other fields, when there are any, each have `rest`'s shape. */
export function objectWithRest<S extends Shape, R>(
  shape: S,
  rest: Schema<R>,
): Schema<ObjectOf<S> & { [field: string]: R | undefined }> {
  const keys = Object.keys(shape);
  return schema("an object", (value) => {
    if (!isObject(value)) return miss(value, "an object");
    const wrong = testFields(shape, keys, value);
    if (wrong !== null || rest === (json as Schema<unknown>)) return wrong;
    for (const key of Object.keys(value)) {
      if (Object.prototype.hasOwnProperty.call(shape, key)) continue;
      const wrongRest = rest.test(value[key]);
      if (wrongRest !== null) {
        wrongRest.steps.push(step(key));
        return wrongRest;
      }
    }
    return null;
  });
}

/** An object used as a map: every value has `item`'s shape. */
export function record<T>(item: Schema<T>): Schema<Record<string, T>> {
  return schema("an object", (value) => {
    if (!isObject(value)) return miss(value, "an object");
    if (item === (json as Schema<unknown>)) return null;
    for (const key of Object.keys(value)) {
      const wrong = item.test(value[key]);
      if (wrong !== null) {
        wrong.steps.push(step(key));
        return wrong;
      }
    }
    return null;
  });
}

/**
 * The first member that takes the value. When none does, the mismatch named is that of the
 * member whose kind fits (an object member for an object), which says more than a list of
 * every member.
 */
export function union<const M extends readonly Schema<unknown>[]>(...members: M): Schema<Infer<M[number]>> {
  const expected = members.map((member) => member.expected).join(" or ");
  return schema(expected, (value) => {
    let closest: Miss | null = null;
    for (const member of members) {
      const wrong = member.test(value);
      if (wrong === null) return null;
      if (closest === null && member.expected === kindOf(value)) closest = wrong;
    }
    return closest ?? miss(value, expected);
  });
}

/** True when each of A and B is assignable to the other: the typecheck's proof of a schema. */
export type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
