// Amounts, dates and texts as the service takes and gives them, and as a Brazilian cashier reads them.
import { TefInputError } from "./errors.js";

const PLAIN = /^\d+(,\d{1,2})?$/;              // 1234 | 1234,5 | 1234,50
const GROUPED = /^\d{1,3}(\.\d{3})+(,\d{1,2})?$/; // 1.234 | 1.234,56
const DOT_DECIMAL = /^\d+\.\d{1,2}$/;           // 12.5 | 12.50

/**
 * Whole cents of an amount given as a number (12.5) or as text ("12,50", "R$ 1.234,56", "12.50").
 * Refuses negative amounts, more than two decimals and anything else that is not an amount.
 */
export function parseAmount(value) {
  if (typeof value === "number") {
    const cents = Math.round(value * 100);
    if (!Number.isFinite(value) || value < 0 || Math.abs(value * 100 - cents) > 1e-6 || !Number.isSafeInteger(cents))
      throw new TefInputError(`Valor inválido: ${value}`);
    return cents;
  }
  if (typeof value !== "string") throw new TefInputError(`Valor inválido: ${String(value)}`);
  const text = value.replace(/^\s*R\$/, "").replace(/[\s\u00A0]/g, "");
  let units, decimals;
  if (PLAIN.test(text) || GROUPED.test(text)) {
    [units, decimals = ""] = text.replace(/\./g, "").split(",");
  } else if (DOT_DECIMAL.test(text)) {
    [units, decimals] = text.split(".");
  } else {
    throw new TefInputError(`Valor inválido: ${value}`);
  }
  const cents = Number(units) * 100 + Number(decimals.padEnd(2, "0"));
  if (!Number.isSafeInteger(cents)) throw new TefInputError(`Valor inválido: ${value}`);
  return cents;
}

/** The service's amount text: "1234,50" (comma, no grouping). */
export function formatAmount(cents) {
  const whole = Math.floor(cents / 100);
  return `${whole},${String(cents % 100).padStart(2, "0")}`;
}

/** For people: "R$ 1.234,50". */
export function formatBRL(cents) {
  const whole = String(Math.floor(cents / 100)).replace(/\B(?=(\d{3})+(?!\d))/g, ".");
  return `R$ ${whole},${String(cents % 100).padStart(2, "0")}`;
}

/** A JSON amount of a result (12.5) as whole cents. */
export function centsOf(number) {
  return typeof number === "number" && Number.isFinite(number) ? Math.round(number * 100) : null;
}

/** Texts of the service and the payment library with their line breaks (CR LF, CR) as "\n". */
export function lines(text) {
  return typeof text === "string" ? text.replace(/\r\n?/g, "\n") : "";
}

const two = (n) => String(n).padStart(2, "0");

/**
 * The sale date a cancellation asks for, as "yyyy-mm-dd": from a Date (its local day), "yyyy-mm-dd" or
 * "dd/mm/yyyy".
 */
export function saleDate(value) {
  let y, m, d;
  if (value instanceof Date && !Number.isNaN(value.getTime())) {
    [y, m, d] = [value.getFullYear(), value.getMonth() + 1, value.getDate()];
  } else if (typeof value === "string" && /^\d{4}-\d{2}-\d{2}$/.test(value.trim())) {
    [y, m, d] = value.trim().split("-").map(Number);
  } else if (typeof value === "string" && /^\d{2}\/\d{2}\/\d{4}$/.test(value.trim())) {
    [d, m, y] = value.trim().split("/").map(Number);
  } else {
    throw new TefInputError(`Data inválida: ${String(value)}`);
  }
  const check = new Date(y, m - 1, d);
  if (check.getFullYear() !== y || check.getMonth() !== m - 1 || check.getDate() !== d)
    throw new TefInputError(`Data inválida: ${String(value)}`);
  return `${y}-${two(m)}-${two(d)}`;
}

/** "26/11/2025 15:48" in the machine's local time. */
export function formatDateTime(date) {
  if (!(date instanceof Date) || Number.isNaN(date.getTime())) return "";
  return `${two(date.getDate())}/${two(date.getMonth() + 1)}/${date.getFullYear()} ` +
    `${two(date.getHours())}:${two(date.getMinutes())}`;
}

/** A random UUID v4 (the request_id of every operation). */
export function uuidv4() {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  if (!c || typeof c.getRandomValues !== "function") throw new Error("crypto.getRandomValues indisponível");
  const b = c.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

/** The claims of a compact JWS, read without checking it (the service checks it): null when unreadable. */
export function tokenClaims(token) {
  try {
    const part = String(token).split(".")[1].replace(/-/g, "+").replace(/_/g, "/");
    const binary = atob(part + "=".repeat((4 - (part.length % 4)) % 4));
    const claims = JSON.parse(new TextDecoder().decode(Uint8Array.from(binary, (ch) => ch.charCodeAt(0))));
    return claims && typeof claims === "object" ? claims : null;
  } catch {
    return null;
  }
}

/** Bytes (Uint8Array, ArrayBuffer) or text (as UTF-8) in base64. */
export function base64(data) {
  const bytes = typeof data === "string" ? new TextEncoder().encode(data)
    : data instanceof ArrayBuffer ? new Uint8Array(data)
    : ArrayBuffer.isView(data) ? new Uint8Array(data.buffer, data.byteOffset, data.byteLength)
    : null;
  if (!bytes) throw new TefInputError("Documento inválido: esperado texto, Uint8Array ou ArrayBuffer.");
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}
