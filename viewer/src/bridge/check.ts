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
  /** null when `value` has the shape, else the text of the first mismatch at `path`. */
  check(value: unknown, path: string): string | null;
  /** Carries the type only; never set. */
  readonly __type?: T;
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

function mismatch(value: unknown, path: string, expected: string): string {
  return path + " is " + kindOf(value) + ", expected " + expected;
}

function primitive<T>(type: "string" | "number" | "boolean", expected: string): Schema<T> {
  return {
    expected,
    check: (value, path) => (typeof value === type ? null : mismatch(value, path, expected)),
  };
}

export const string: Schema<string> = primitive("string", "a string");
export const number: Schema<number> = primitive("number", "a number");
export const boolean: Schema<boolean> = primitive("boolean", "true or false");

/** Any JSON value: the parts the backend keeps as the front end shaped them. */
export const json: Schema<JsonValue> = { expected: "any value", check: () => null };

/** One of the given texts (or numbers, or flags). */
export function literal<const T extends readonly (string | number | boolean)[]>(...values: T): Schema<T[number]> {
  const expected = values.map((value) => JSON.stringify(value)).join(" or ");
  return {
    expected,
    check(value, path) {
      if (values.includes(value as T[number])) return null;
      if (typeof value === "string" || typeof value === "number" || typeof value === "boolean") {
        return path + " is " + JSON.stringify(value) + ", expected " + expected;
      }
      return mismatch(value, path, expected);
    },
  };
}

export function nullable<T>(schema: Schema<T>): Schema<T | null> {
  const expected = schema.expected + " or null";
  return {
    expected,
    check: (value, path) => (value === null ? null : schema.check(value, path)),
  };
}

export function optional<T>(schema: Schema<T>): Optional<T> {
  return { optional: schema };
}

export function array<T>(item: Schema<T>): Schema<T[]> {
  return {
    expected: "a list",
    check(value, path) {
      if (!Array.isArray(value)) return mismatch(value, path, "a list");
      for (let i = 0; i < value.length; i++) {
        const wrong = item.check(value[i], path + "[" + i + "]");
        if (wrong !== null) return wrong;
      }
      return null;
    },
  };
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function fieldPath(path: string, key: string): string {
  return /^[A-Za-z_$][\w$]*$/.test(key) ? path + "." + key : path + "[" + JSON.stringify(key) + "]";
}

function checkFields(shape: Shape, value: Record<string, unknown>, path: string): string | null {
  for (const key of Object.keys(shape)) {
    const field = shape[key] as Schema<unknown> | Optional<unknown>;
    const present = Object.prototype.hasOwnProperty.call(value, key) && value[key] !== undefined;
    if ("optional" in field) {
      if (!present) continue;
      const wrong = field.optional.check(value[key], fieldPath(path, key));
      if (wrong !== null) return wrong;
      continue;
    }
    const wrong = field.check(present ? value[key] : undefined, fieldPath(path, key));
    if (wrong !== null) return wrong;
  }
  return null;
}

/** An object with at least these fields; others may be there too and are not checked. */
export function object<S extends Shape>(shape: S): Schema<ObjectOf<S>> {
  return {
    expected: "an object",
    check: (value, path) => (isObject(value) ? checkFields(shape, value, path) : mismatch(value, path, "an object")),
  };
}

/** An object with these fields whose other fields, when there are any, each have `rest`'s shape. */
export function objectWithRest<S extends Shape, R>(
  shape: S,
  rest: Schema<R>,
): Schema<ObjectOf<S> & { [field: string]: R | undefined }> {
  return {
    expected: "an object",
    check(value, path) {
      if (!isObject(value)) return mismatch(value, path, "an object");
      const wrong = checkFields(shape, value, path);
      if (wrong !== null) return wrong;
      for (const key of Object.keys(value)) {
        if (key in shape) continue;
        const wrongRest = rest.check(value[key], fieldPath(path, key));
        if (wrongRest !== null) return wrongRest;
      }
      return null;
    },
  };
}

/** An object used as a map: every value has `item`'s shape. */
export function record<T>(item: Schema<T>): Schema<Record<string, T>> {
  return {
    expected: "an object",
    check(value, path) {
      if (!isObject(value)) return mismatch(value, path, "an object");
      for (const key of Object.keys(value)) {
        const wrong = item.check(value[key], fieldPath(path, key));
        if (wrong !== null) return wrong;
      }
      return null;
    },
  };
}

/**
 * The first member that takes the value. When none does, the mismatch named is that of the
 * member whose kind fits (an object member for an object), which says more than a list of
 * every member.
 */
export function union<const M extends readonly Schema<unknown>[]>(...members: M): Schema<Infer<M[number]>> {
  const expected = members.map((member) => member.expected).join(" or ");
  return {
    expected,
    check(value, path) {
      let closest: string | null = null;
      for (const member of members) {
        const wrong = member.check(value, path);
        if (wrong === null) return null;
        if (closest === null && member.expected === kindOf(value)) closest = wrong;
      }
      return closest ?? mismatch(value, path, expected);
    },
  };
}

/** True when each of A and B is assignable to the other: the typecheck's proof of a schema. */
export type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
