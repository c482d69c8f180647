// The library's side of resuming an operation, against a scripted service: each answer of the status route
// (running, ended, unknown, settling, a refused session) and the order in which the service may send them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { TefClient, memoryStore, TefRefusedError, TefDeclinedError } from "../src/index.js";

/** A WebSocket whose far end is `serve(message, socket)`; every socket opened is kept in `sockets`. */
function fakeService(serve, onSend = () => {}) {
  const sockets = [];
  const sent = [];
  class FakeSocket {
    constructor() {
      this.readyState = 0;
      sockets.push(this);
      setTimeout(() => {
        this.readyState = 1;
        this.onopen?.();
      }, 0);
    }
    send(text) {
      const m = JSON.parse(text);
      sent.push(m);
      onSend(m);
      setTimeout(() => serve(m, this), 0);
    }
    deliver(m) {
      if (this.readyState === 1) this.onmessage?.({ data: JSON.stringify(m) });
    }
    close() {
      if (this.readyState === 3) return;
      this.readyState = 3;
      setTimeout(() => this.onclose?.(), 0);
    }
  }
  return { FakeSocket, sockets, sent };
}

const RESULT = {
  type: "result", status: "approved", message: "Transação TEF concluída com sucesso.",
  transaction_data: [{ sale_id: 9, operation: "debit", nsu_code: "77", transaction_value: 44, payment_id: 5,
    transaction_date_time: "2026-03-05T18:30:00Z", receipt: [{ copy_number: 1, data: ["A\r\nB"] }] }],
};
const LIMITS = { backoffMs: 1, backoffMaxMs: 2, settlingRetryMs: 1, answerMs: 2000, connectMs: 2000 };

function session(uuid) {
  return { type: "session", status: "created", message: "Sessão criada com sucesso.",
    expiration: new Date(Date.now() + 1800e3).toISOString(), session_uuid: uuid, store_code: "1", terminal_number: "AG1" };
}

/** A store holding an operation left by an earlier page. */
function storeWithOperation(sessionUuid) {
  const store = memoryStore();
  store.setItem("solvero-tef", JSON.stringify({
    session: { uuid: sessionUuid, expiresAt: Date.now() + 1800e3, saleId: 9 },
    operation: { kind: "sale", requestId: "req-1", session: sessionUuid,
      request: { type: "transaction", operation: 2, transaction_value: "44,00", number_of_installments: 0, payer_name: "", sale_id: 9 } },
  }));
  return store;
}

const client = (FakeSocket, store, handlers = {}) =>
  new TefClient({ url: "wss://x", getToken: () => "t.e30.s", WebSocket: FakeSocket, store, limits: LIMITS, handlers });

test("a reload at a running operation: its own session takes it over, nothing is sent again", async () => {
  const svc = fakeService((m, ws) => {
    if (m.route === "/transaction/status") {
      ws.deliver({ type: "menu", title: "Forma", options: ["1:A"], can_cancel: false, back_menu: false });
      ws.deliver({ type: "transaction_status", request_id: m.request_id, state: "running" });
    } else if (m.type === "menu") {
      ws.deliver(RESULT);
    }
  });
  const menus = [];
  const tef = client(svc.FakeSocket, storeWithOperation("S1"), { menu: (p) => (menus.push(p.title), p.choose(0)) });
  const info = await tef.connect();
  assert.equal(info.requestId, "req-1");
  assert.equal(info.amount, 4400);
  const result = await info.result;
  assert.deepEqual(menus, ["Forma"]);
  assert.equal(result.payments[0].amount, 4400);
  assert.equal(result.payments[0].receipts[0].lines[0], "A\nB");
  assert.equal(result.resumed, true);
  assert.deepEqual(svc.sent.map((m) => [m.route, m.type, m.session_uuid, m.request_id]),
    [["/transaction/status", "status", "S1", "req-1"], ["/transaction", "menu", "S1", undefined]]);
  assert.equal(JSON.parse(await tef._store.getItem("solvero-tef")).operation, null);
});

test("a lost session: new session, status by request_id, the same request again (running), unknown (sent)", async () => {
  for (const state of ["running", "unknown"]) {
    const svc = fakeService((m, ws) => {
      if (m.route === "/transaction/status" && m.session_uuid === "OLD") ws.deliver({ type: "error", message: "Sessão inválida." });
      else if (m.route === "/session/start") ws.deliver(session("NEW"));
      else if (m.route === "/transaction/status") ws.deliver({ type: "transaction_status", request_id: m.request_id, state });
      else if (m.route === "/transaction") ws.deliver(RESULT);
    });
    const tef = client(svc.FakeSocket, storeWithOperation("OLD"));
    const result = await (await tef.connect()).result;
    assert.equal(result.status, "approved");
    const again = svc.sent.filter((m) => m.route === "/transaction");
    assert.equal(again.length, 1, state);
    assert.deepEqual([again[0].request_id, again[0].session_uuid, again[0].transaction_value, again[0].sale_id],
      ["req-1", "NEW", "44,00", 9], state);
  }
});

test("an ended operation gives its stored result once, also when the kept result comes first", async () => {
  const svc = fakeService((m, ws) => {
    if (m.route !== "/transaction/status") return;
    ws.deliver(RESULT);  // kept for the session, sent before the answer
    ws.deliver({ type: "transaction_status", request_id: m.request_id, state: "approved", result: RESULT });
  });
  const results = [];
  const tef = client(svc.FakeSocket, storeWithOperation("S1"), { result: (r) => results.push(r) });
  await (await tef.connect()).result;
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(results.length, 1);
  assert.equal(svc.sent.filter((m) => m.route === "/transaction").length, 0);
});

test("settling is asked again until it is decided; a decline is a typed error", async () => {
  let asked = 0;
  const svc = fakeService((m, ws) => {
    if (m.route !== "/transaction/status") return;
    asked += 1;
    if (asked < 3) ws.deliver({ type: "transaction_status", request_id: m.request_id, state: "settling" });
    else ws.deliver({ type: "transaction_status", request_id: m.request_id, state: "not_approved",
      result: { type: "result", status: "unauthorized", message: "Transação TEF não realizada." } });
  });
  const tef = client(svc.FakeSocket, storeWithOperation("S1"));
  await assert.rejects((await tef.connect()).result, TefDeclinedError);
  assert.equal(asked, 3);
});

test("a refused request ends the operation and leaves nothing to resume; the next sale gets a new request_id", async () => {
  const svc = fakeService((m, ws) => {
    if (m.route === "/session/start") ws.deliver(session("S1"));
    else if (m.route === "/transaction" && m.transaction_value === "1,00") ws.deliver({ type: "error", message: "Valor inválido" });
    else if (m.route === "/transaction") ws.deliver(RESULT);
  });
  const store = memoryStore();
  const tef = client(svc.FakeSocket, store);
  await assert.rejects(tef.sale({ amount: 1 }), (e) => e instanceof TefRefusedError && e.message === "Valor inválido");
  assert.equal(JSON.parse(store.getItem("solvero-tef")).operation, null);
  await tef.sale({ amount: 2 });
  const ids = svc.sent.filter((m) => m.route === "/transaction").map((m) => m.request_id);
  assert.equal(ids.length, 2);
  assert.notEqual(ids[0], ids[1]);
});

test("the operation is in the store before the request leaves", async () => {
  const store = memoryStore();
  let storedWhenSent = null;
  const svc = fakeService((m, ws) => {
    if (m.route === "/session/start") ws.deliver(session("S1"));
    else if (m.route === "/transaction") ws.deliver(RESULT);
  }, (m) => {
    if (m.route === "/transaction") storedWhenSent = JSON.parse(store.getItem("solvero-tef")).operation;
  });
  const tef = client(svc.FakeSocket, store);
  const result = await tef.sale({ operation: 2, amount: "44,00", payerName: "Rui" });
  assert.equal(storedWhenSent.requestId, result.requestId);
  assert.deepEqual(storedWhenSent.request, { type: "transaction", operation: 2, transaction_value: "44,00",
    number_of_installments: 0, payer_name: "Rui" });
});
