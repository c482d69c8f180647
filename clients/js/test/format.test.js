// Amounts, dates and texts: what pages type and what the service takes.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  parseAmount, formatAmount, formatBRL, lines, saleDate, uuidv4, TefInputError, lengthHint, optionLabel, countdownTick,
} from "../src/index.js";
import { tokenClaims, base64 } from "../src/format.js";

test("amounts as numbers and Brazilian text", () => {
  const cases = [
    [12.5, 1250], [0.1 + 0.2, 30], [45.9, 4590], [100, 10000], ["12,50", 1250], ["12,5", 1250], ["R$ 45,90", 4590],
    ["R$\u00A01.234,56", 123456], ["1.234", 123400], ["1.234.567,8", 123456780], ["12.50", 1250], ["12.5", 1250],
    [" 7 ", 700], ["0,01", 1], ["12.505,00", 1250500],
  ];
  for (const [input, cents] of cases) assert.equal(parseAmount(input), cents, String(input));
  for (const bad of ["", "abc", "12,505", "1,234.56", "12.50,00", "-5", -5, 12.345, NaN, Infinity, null, "12,", "1.23.4"])
    assert.throws(() => parseAmount(bad), TefInputError, String(bad));
});

test("amounts written for the service and for people", () => {
  for (const [cents, service, people] of [[1250, "12,50", "R$ 12,50"], [5, "0,05", "R$ 0,05"],
    [123456789, "1234567,89", "R$ 1.234.567,89"], [100000, "1000,00", "R$ 1.000,00"]]) {
    assert.equal(formatAmount(cents), service);
    assert.equal(formatBRL(cents), people);
    assert.equal(parseAmount(formatAmount(cents)), cents);
  }
});

test("line breaks of the service's texts", () => {
  assert.equal(lines("Transação negada\r\nConsulte o emissor"), "Transação negada\nConsulte o emissor");
  assert.equal(lines("a\rb\nc"), "a\nb\nc");
  assert.equal(lines(undefined), "");
});

test("sale dates for a cancellation", () => {
  assert.equal(saleDate("2025-11-26"), "2025-11-26");
  assert.equal(saleDate("26/11/2025"), "2025-11-26");
  assert.equal(saleDate(new Date(2025, 0, 5, 23, 59)), "2025-01-05");
  for (const bad of ["2025-02-30", "31/04/2025", "2025-11-26 10:00", "ontem", undefined, new Date("x")])
    assert.throws(() => saleDate(bad), TefInputError, String(bad));
});

test("request ids are UUID v4 and differ", () => {
  const seen = new Set();
  for (let i = 0; i < 200; ++i) {
    const id = uuidv4();
    assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    seen.add(id);
  }
  assert.equal(seen.size, 200);
});

test("prompt texts for people", () => {
  assert.equal(lengthHint(1, 2, "text"), "de 1 a 2 caracteres");
  assert.equal(lengthHint(4, 4, "secret"), "4 caracteres");
  assert.equal(lengthHint(0, 12, "text"), "até 12 caracteres");
  assert.equal(lengthHint(3, 0, "text"), "ao menos 3 caracteres");
  assert.equal(lengthHint(1, 12, "currency"), "valor em reais");
  assert.equal(optionLabel("2:Credito"), "Credito");
  assert.equal(optionLabel("Sem código"), "Sem código");
  assert.deepEqual(countdownTick("Destaque a 1ª Via 2"), { text: "Destaque a 1ª Via", seconds: 2 });
  assert.equal(countdownTick("Destaque a 1ª Via"), null);
  assert.equal(countdownTick("Aguarde 2"), null);
});

test("token claims are read without the secret; documents go out in base64", () => {
  const part = (o) => Buffer.from(JSON.stringify(o)).toString("base64url");
  assert.deepEqual(tokenClaims(`${part({ alg: "HS256" })}.${part({ sale_id: 4567, operator: "Zé" })}.sig`),
    { sale_id: 4567, operator: "Zé" });
  assert.equal(tokenClaims("not-a-token"), null);
  assert.equal(base64("<cupom>ação</cupom>"), Buffer.from("<cupom>ação</cupom>").toString("base64"));
  const big = new Uint8Array(100000).map((_, i) => i % 251);
  assert.equal(base64(big), Buffer.from(big).toString("base64"));
  assert.throws(() => base64(42), TefInputError);
});
