// TefClient: one connection to the Solvero TEF Server, its session, and the one operation that runs at a
// time. Every operation carries a request_id and is written to the store before it is sent, so that a lost
// connection or a reloaded page finds it again (takeover or its stored result) instead of charging twice.
import {
  TEXTS, TefBusyError, TefCanceledError, TefConnectionError, TefDeclinedError, TefError, TefInputError,
  TefSessionError, TefTimeoutError, isSessionRefusal, refusal,
} from "./errors.js";
import { base64, formatAmount, lines, parseAmount, saleDate, tokenClaims, uuidv4 } from "./format.js";
import { buildPrompt, countdownTick, describeResult } from "./prompts.js";
import { defaultStore } from "./store.js";

/** Limits in milliseconds; tests pass shorter ones. */
export const DEFAULT_LIMITS = Object.freeze({
  connectMs: 10000,         // one connection attempt
  answerMs: 30000,          // the answer to a request (a session start may initialize the payment library)
  reconnectMs: 120000,      // how long a running operation waits for the service to be reachable again
  backoffMs: 250,           // first pause between connection attempts, doubled each time...
  backoffMaxMs: 5000,       // ...up to this
  renewBeforeMs: 120000,    // a session this close to its end is replaced before the next request
  settlingRetryMs: 1000,    // pause before asking again about an operation the service is still settling
});

const OPEN = 1;  // WebSocket.OPEN
const ENDED = new Set(["approved", "undone", "not_approved"]);
const PROMPT_HANDLERS = { menu: "menu", field: "field", question: "question", confirmation: "confirmation" };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

class Operation {
  constructor({ kind, request, requestId, session }, resumed) {
    Object.assign(this, { kind, request, requestId, session, resumed });
    this.done = false;
    this.started = false;     // something of it came back: an error now is no refusal of the request
    this.canCancel = false;
    this.errors = [];
    this.promptSeq = 0;
    this.resuming = false;
    this.reconnecting = false;
    this.promise = new Promise((resolve, reject) => {
      this.resolve = resolve;
      this.reject = reject;
    });
    this.promise.catch(() => {});  // a page may follow it through its handlers alone
    const amount = request.transaction_value === undefined ? null : parseAmount(request.transaction_value);
    this.info = Object.freeze({
      kind, requestId, resumed, amount,
      operation: request.operation,
      installments: request.number_of_installments ?? null,
      saleId: request.sale_id ?? null,
      payerName: request.payer_name ?? null,
      nsu: request.cancellation_nsu ?? null,
      result: this.promise,
    });
  }

  record() {
    return { kind: this.kind, request: this.request, requestId: this.requestId, session: this.session };
  }
}

function sameRequest(record, kind, request) {
  if (record.kind !== kind) return false;
  const stored = { ...record.request };
  if (request.sale_id === undefined) delete stored.sale_id;  // filled in from the session when it was sent
  return JSON.stringify(Object.entries(stored).sort()) === JSON.stringify(Object.entries(request).sort());
}

export class TefClient {
  /**
   * @param {object} options
   * @param {string} options.url the service, "wss://localhost:8443"
   * @param {() => Promise<string>|string} options.getToken a session token from the shop's back end
   * @param {object} [options.handlers] what the page shows: see index.d.ts
   * @param {object} [options.store] getItem/setItem/removeItem (sync or async); sessionStorage by default
   * @param {string} [options.storageKey]
   * @param {Function} [options.WebSocket] a WebSocket constructor (the environment's by default)
   * @param {object} [options.limits] overrides of DEFAULT_LIMITS
   */
  constructor({ url, getToken, handlers = {}, store, storageKey = "solvero-tef", WebSocket: socket, limits } = {}) {
    if (!url) throw new TefInputError("Informe a url do serviço.");
    if (typeof getToken !== "function") throw new TefInputError("Informe getToken.");
    this._url = url;
    this._getToken = getToken;
    this.handlers = handlers;
    this._store = store ?? defaultStore();
    this._key = storageKey;
    this._WebSocket = socket ?? globalThis.WebSocket;
    if (typeof this._WebSocket !== "function")
      throw new TefInputError("WebSocket indisponível (Node 20: node --experimental-websocket).");
    this._limits = { ...DEFAULT_LIMITS, ...limits };
    this._ws = null;
    this._opening = null;
    this._stopped = false;
    this._session = null;    // { uuid, expiresAt, terminal, storeCode, saleId }
    this._record = null;     // the operation kept in the store until its end is seen
    this._op = null;         // the operation this client follows now
    this._waiter = null;     // the request waiting for its answer
    this._chain = Promise.resolve();
    this._starting = null;
    this._restored = null;
  }

  // ---- public API -------------------------------------------------------------------------------

  /** Connects; an operation the store still holds (a reload) is resumed: its info, or null. */
  async connect() {
    this._stopped = false;
    await this._restore();
    // A kept operation is followed at once: when the service is not there yet, the back-off finds it later.
    if (this._record && !this._op) this._resumeRecord();
    await this._open();
    return this._op ? this._op.info : null;
  }

  /** Closes the connection; a running operation stays in the store for resume(). */
  disconnect() {
    this._stopped = true;
    const ws = this._ws;
    if (this._op) this._abandon(this._op, new TefConnectionError("Desconectado pela página."));
    if (ws) ws.close();
  }

  /** The operation kept from an earlier page or connection, resumed: its result, or null when there is none. */
  async resume() {
    await this._restore();
    if (this._op) return this._op.promise;
    if (!this._record) return null;
    this._stopped = false;
    return this._resumeRecord().promise;
  }

  /** Info of the operation being followed (see operation handler), or null. */
  get operation() {
    return this._op ? this._op.info : null;
  }

  get session() {
    const s = this._session;
    return s ? { uuid: s.uuid, expiration: new Date(s.expiresAt), terminal: s.terminal, storeCode: s.storeCode } : null;
  }

  sale({ operation = 0, amount, installments = 0, saleId, payerName = "" } = {}) {
    return this._call(() => {
      const cents = parseAmount(amount);
      if (cents <= 0) throw new TefInputError("O valor deve ser maior que zero.");
      const request = {
        type: "transaction", operation: Number(operation), transaction_value: formatAmount(cents),
        number_of_installments: Number(installments) || 0, payer_name: String(payerName ?? ""),
      };
      if (saleId !== undefined && saleId !== null && saleId !== "") request.sale_id = Number(saleId);
      return this._operate("sale", request);
    });
  }

  /** Cancels an earlier sale: kind "card" (200) or "pix" (123), its NSU, local date and amount. */
  cancelSale({ nsu, date, amount, kind = "card", installments = 0, saleId } = {}) {
    return this._call(() => {
      const code = kind === "pix" ? 123 : kind === "card" ? 200 : Number(kind);
      if (!String(nsu ?? "").trim()) throw new TefInputError("Informe o NSU da venda.");
      const request = {
        type: "cancellation", operation: code, cancellation_nsu: String(nsu).trim(), transaction_date: saleDate(date),
        transaction_value: formatAmount(parseAmount(amount)), number_of_installments: Number(installments) || 0,
      };
      if (saleId !== undefined && saleId !== null && saleId !== "") request.sale_id = Number(saleId);
      return this._operate("cancelSale", request);
    });
  }

  reprint({ operation = 113 } = {}) {
    return this._call(() => this._operate("reprint", { type: "reprint", operation: Number(operation) }));
  }

  /** Asks to abandon the running operation; only while the service allows it (canCancel). Sent or not. */
  async cancel() {
    const op = this._op;
    if (!op || op.done || !op.canCancel) return false;
    return this._send({ route: "/transaction/cancel", type: "cancellation", session_uuid: op.session });
  }

  async pinpadStatus() {
    this._idle();
    const m = await this._withSession((uuid) => ({ route: "/pinpad/status", type: "status", session_uuid: uuid }),
      (m) => (m.type === "status" ? m : undefined));
    return { status: m.status, connected: m.status === "connected", message: lines(m.message) };
  }

  /** Version of the service ("service") or of the payment library ("clisitef"). */
  async version({ category = "service" } = {}) {
    const name = { service: "service_exe", clisitef: "clisitef_dll" }[category] ?? category;
    await this._ready();
    // Asked while an operation runs, the operation's errors are not this question's.
    const m = await this._request({ route: "/version", type: "version", category: name },
      (m) => (m.type === "version" ? m : undefined), { errors: this._op ? "none" : "all" });
    return { category: m.category, version: m.version, updating: m.updating === true, pdvNumber: m.pdv_number };
  }

  /** Prints a PDF (bytes) or a receipt layout (XML text); resolves when the service queued it. */
  async print({ pdf, layout } = {}) {
    this._idle();
    let message;
    if (pdf !== undefined) message = { route: "/print", type: "print", data: base64(pdf), file_type: "pdf" };
    else if (layout !== undefined) message = { route: "/print", type: "print", data: base64(layout), file_type: "gdi" };
    else throw new TefInputError("Informe pdf ou layout.");
    await this._ready();
    // A queued document gets no answer; a question behind it shows that no refusal came first.
    await this._request({ route: "/version", type: "version", category: "service_exe" },
      (m) => (m.type === "version" ? m : undefined), { before: message });
    return true;
  }

  async finishSession() {
    this._idle();
    const s = this._session;
    if (!s) return false;
    await this._ready();
    await this._request({ route: "/session/finish", type: "session", session_uuid: s.uuid },
      (m) => (m.type === "session" && m.status === "finished" ? m : undefined));
    if (this._session === s) this._session = null;
    await this._save();
    return true;
  }

  // ---- operations ---------------------------------------------------------------------------------

  _call(fn) {
    try {
      return Promise.resolve(fn());
    } catch (e) {
      return Promise.reject(e);
    }
  }

  _idle() {
    if (this._op) throw new TefBusyError("Há uma operação em andamento neste caixa.", { requestId: this._op.requestId });
  }

  async _ready() {
    this._stopped = false;
    await this._restore();
    await this._open();
  }

  async _operate(kind, request) {
    await this._restore();
    this._idle();
    if (this._record) {
      // The same request again is a retry of the operation kept: same request_id, never a second charge.
      if (sameRequest(this._record, kind, request)) {
        this._stopped = false;
        return this._resumeRecord().promise;
      }
      throw new TefBusyError("Há uma operação anterior a concluir; retome-a antes de iniciar outra.",
        { requestId: this._record.requestId });
    }
    await this._ready();
    const session = await this._ensureSession();
    this._idle();
    if (this._record) throw new TefBusyError("Há uma operação anterior a concluir.", { requestId: this._record.requestId });
    if (request.sale_id === undefined && kind !== "reprint" && session.saleId) request.sale_id = session.saleId;
    const op = new Operation({ kind, request, requestId: uuidv4(), session: session.uuid }, false);
    this._op = op;
    this._record = op.record();
    await this._save();  // on disk before it is sent
    this._emit("operation", op.info);
    if (this._connected()) this._sendOperation(op, false);
    else this._reconnect(op);
    return op.promise;
  }

  _resumeRecord() {
    const op = new Operation(this._record, true);
    this._op = op;
    this._emit("operation", op.info);
    this._reconnect(op);
    return op;
  }

  _sendOperation(op, takeover) {
    op.started = takeover;
    this._send({ route: "/transaction", ...op.request, session_uuid: op.session, request_id: op.requestId });
  }

  /** Reconnects (with back-off) and resumes the operation, until it is found or the limit passes. */
  async _reconnect(op) {
    if (op.reconnecting) return;
    op.reconnecting = true;
    const deadline = Date.now() + this._limits.reconnectMs;
    let pause = this._limits.backoffMs;
    try {
      while (!op.done && this._op === op) {
        try {
          await this._open();
          await this._resume(op);
          return;
        } catch (e) {
          if (op.done || this._op !== op) return;
          if (Date.now() + pause > deadline) {
            this._abandon(op, new TefConnectionError(e instanceof TefConnectionError ? e.message
              : `Sem conexão com o serviço TEF (${e.message}).`));
            return;
          }
          await sleep(pause);
          pause = Math.min(pause * 2, this._limits.backoffMaxMs);
        }
      }
    } finally {
      op.reconnecting = false;
    }
  }

  /**
   * Finds out what became of the operation: presenting its session takes a running one over (its prompt
   * comes again); an ended one gives its result; one the service never got is sent (same request_id).
   */
  async _resume(op) {
    if (op.resuming) return;
    op.resuming = true;
    try {
      for (;;) {
        if (op.done) return;
        let answer = null;
        let fresh = false;
        if (op.session) {
          try {
            answer = await this._askStatus(op.session, op.requestId);
          } catch (e) {
            // Without an answer the takeover has still happened: the prompts and the result come anyway.
            if (e instanceof TefTimeoutError) {
              op.started = true;
              return;
            }
            if (!(e instanceof TefSessionError)) throw e;
            if (this._session && this._session.uuid === op.session) this._session = null;
            op.session = null;
          }
        }
        if (op.done) return;
        if (!answer) {
          const session = await this._startSession();
          fresh = true;
          op.session = session.uuid;
          this._record = op.record();
          await this._save();
          answer = await this._askStatus(op.session, op.requestId);
          if (op.done) return;
        }
        if (answer.state === "running") {
          op.started = true;
          // A new session takes the operation over with the same request.
          if (fresh) this._sendOperation(op, true);
          return;
        }
        if (ENDED.has(answer.state) && answer.result) {
          await this._finish(op, answer.result);
          return;
        }
        if (answer.state === "unknown") {
          this._sendOperation(op, false);
          return;
        }
        await sleep(this._limits.settlingRetryMs);  // settling: not decided yet
      }
    } finally {
      op.resuming = false;
    }
  }

  _askStatus(session, requestId) {
    return this._request({ route: "/transaction/status", type: "status", session_uuid: session, request_id: requestId },
      (m) => (m.type === "transaction_status" ? m : undefined), { errors: "session" });
  }

  async _finish(op, message) {
    if (op.done) return;
    op.done = true;
    await this._forget(op);
    const result = { ...describeResult(message, op.requestId), resumed: op.resumed };
    if (message.status === "approved") {
      this._emit("result", result, op.info);
      op.resolve(result);
      return;
    }
    const details = { result, requestId: op.requestId, errors: op.errors };
    const error = message.status === "unauthorized" ? new TefDeclinedError(result.message, details)
      : message.status === "canceled" ? new TefCanceledError(result.message,
        { ...details, undone: message.message === TEXTS.undone || !!(message.transaction_data || []).length })
      : new TefError(result.message || String(message.status), details);
    this._emit("failure", error, op.info);
    op.reject(error);
  }

  async _refused(op, error) {
    if (op.done) return;
    op.done = true;
    await this._forget(op);
    this._emit("failure", error, op.info);
    op.reject(error);
  }

  /** Gives up following the operation (connection lost too long, or disconnect()); the store keeps it. */
  _abandon(op, error) {
    if (op.done) return;
    op.done = true;
    if (this._op === op) this._op = null;
    const e = new TefConnectionError(error.message, { pending: true, requestId: op.requestId, errors: op.errors });
    this._emit("failure", e, op.info);
    op.reject(e);
  }

  async _forget(op) {
    if (this._op === op) this._op = null;
    if (op.canCancel) this._emit("canCancel", false);
    op.canCancel = false;
    if (this._record && this._record.requestId === op.requestId) this._record = null;
    await this._save();
  }

  _opError(op, text) {
    op.errors.push(text);
    if (!op.started) {
      // Before anything of the operation came back: the request itself was refused.
      if (isSessionRefusal(text) && !op.sessionRenewed) {
        op.sessionRenewed = true;
        this._renewAndSend(op);
        return;
      }
      this._refused(op, refusal(text, { requestId: op.requestId, errors: op.errors }));
      return;
    }
    this._emit("error", text);
    // An error may be the last word of an operation: ask what became of it.
    this._resume(op).catch(() => {});
  }

  async _renewAndSend(op) {
    try {
      if (this._session && this._session.uuid === op.session) this._session = null;
      const session = await this._startSession();
      if (op.done) return;
      op.session = session.uuid;
      this._record = op.record();
      await this._save();
      this._sendOperation(op, false);
    } catch (e) {
      if (e instanceof TefConnectionError) return;  // the reconnection resumes it
      this._refused(op, e instanceof TefError ? e : new TefError(e.message));
    }
  }

  // ---- sessions ---------------------------------------------------------------------------------

  async _ensureSession() {
    const s = this._session;
    if (s && s.expiresAt - Date.now() > this._limits.renewBeforeMs) return s;
    return this._startSession();
  }

  _startSession() {
    if (!this._starting) {
      this._starting = (async () => {
        const token = await this._getToken();
        if (typeof token !== "string" || !token.trim()) throw new TefSessionError("getToken não devolveu um token.");
        let m;
        try {
          m = await this._request({ route: "/session/start", type: "session", token: token.trim() },
            (m) => (m.type === "session" && m.status === "created" ? m : undefined));
        } catch (e) {
          if (e instanceof TefBusyError || !(e.code === "refused")) throw e;
          throw new TefSessionError(e.message);
        }
        const claims = tokenClaims(token);
        const saleId = claims && Number.isSafeInteger(Number(claims.sale_id)) ? Number(claims.sale_id) : null;
        this._session = { uuid: m.session_uuid, expiresAt: Date.parse(m.expiration), terminal: m.terminal_number,
          storeCode: m.store_code, saleId };
        await this._save();
        this._emit("session", this.session);
        return this._session;
      })().finally(() => {
        this._starting = null;
      });
    }
    return this._starting;
  }

  async _withSession(build, accept) {
    await this._ready();
    let session = await this._ensureSession();
    try {
      return await this._request(build(session.uuid), accept);
    } catch (e) {
      if (!(e instanceof TefSessionError)) throw e;
      if (this._session === session) this._session = null;
      session = await this._ensureSession();
      return this._request(build(session.uuid), accept);
    }
  }

  // ---- store ------------------------------------------------------------------------------------

  _restore() {
    if (!this._restored) {
      this._restored = (async () => {
        let state = null;
        try {
          const text = await this._store.getItem(this._key);
          state = text ? JSON.parse(text) : null;
        } catch {
          state = null;
        }
        if (state && state.session && state.session.uuid) this._session = state.session;
        if (state && state.operation && state.operation.requestId && state.operation.request)
          this._record = state.operation;
      })();
    }
    return this._restored;
  }

  async _save() {
    await this._store.setItem(this._key, JSON.stringify({ session: this._session, operation: this._record }));
  }

  // ---- connection -------------------------------------------------------------------------------

  _connected() {
    return !!this._ws && this._ws.readyState === OPEN;
  }

  _open() {
    if (this._connected()) return Promise.resolve();
    if (this._opening) return this._opening;
    this._opening = new Promise((resolve, reject) => {
      let ws;
      try {
        ws = new this._WebSocket(this._url);
      } catch (e) {
        reject(new TefConnectionError(`Endereço do serviço inválido: ${e.message}`));
        return;
      }
      ws.binaryType = "arraybuffer";
      this._emit("connection", "connecting");
      let opened = false;
      let failed = false;
      const fail = () => {
        if (opened || failed) return;
        failed = true;
        clearTimeout(timer);
        reject(new TefConnectionError("Não foi possível conectar ao serviço TEF (serviço rodando? certificado confiável?)."));
      };
      const timer = setTimeout(() => {
        fail();
        ws.close();
      }, this._limits.connectMs);
      ws.onopen = () => {
        if (failed) return;
        opened = true;
        clearTimeout(timer);
        this._ws = ws;
        this._emit("connection", "open");
        resolve();
      };
      ws.onclose = () => {
        if (!opened) fail();
        else if (this._ws === ws) this._lost();
      };
      ws.onerror = () => {};  // the close that follows says it
      ws.onmessage = (event) => {
        if (this._ws === ws) this._received(event.data);
      };
    }).finally(() => {
      this._opening = null;
    });
    return this._opening;
  }

  _lost() {
    this._ws = null;
    this._failWaiter(new TefConnectionError("A conexão com o serviço TEF caiu."));
    const op = this._op;
    if (op && !op.done && !this._stopped) {
      this._emit("connection", "reconnecting");
      this._reconnect(op);
    } else {
      this._emit("connection", "closed");
    }
  }

  _send(message) {
    if (!this._connected()) return false;
    this._ws.send(JSON.stringify(message));
    return true;
  }

  /**
   * Sends a request and waits for the message `accept` takes (returns non-undefined) or an error; one
   * request waits at a time, in order. `errors`: "all" errors answer it, "session" only session refusals,
   * "none" no error.
   */
  _request(message, accept, { errors = "all", before = null } = {}) {
    const run = () => new Promise((resolve, reject) => {
      if (!this._connected()) {
        reject(new TefConnectionError("Sem conexão com o serviço TEF."));
        return;
      }
      const waiter = { accept, errors, resolve, reject };
      waiter.timer = setTimeout(() => this._settle(waiter, undefined, new TefTimeoutError()), this._limits.answerMs);
      this._waiter = waiter;
      if (before) this._send(before);
      this._send(message);
    });
    const result = this._chain.then(run, run);
    this._chain = result.catch(() => {});
    return result;
  }

  _settle(waiter, value, error) {
    if (this._waiter !== waiter) return;
    this._waiter = null;
    clearTimeout(waiter.timer);
    if (error) waiter.reject(error);
    else waiter.resolve(value);
  }

  _failWaiter(error) {
    if (this._waiter) this._settle(this._waiter, undefined, error);
  }

  _received(data) {
    let m;
    try {
      m = JSON.parse(typeof data === "string" ? data : new TextDecoder().decode(data));
    } catch {
      return;
    }
    if (!m || typeof m !== "object") return;
    const w = this._waiter;
    if (w && m.type === "error" && (w.errors === "all" || (w.errors === "session" && isSessionRefusal(m.message)))) {
      this._settle(w, undefined, refusal(m.message));
      return;
    }
    if (w && m.type !== "error") {
      const value = w.accept(m);
      if (value !== undefined) {
        this._settle(w, value);
        return;
      }
    }
    const op = this._op;
    switch (m.type) {
      case "message": {
        if (op) op.started = true;
        const text = lines(m.message);
        const tick = countdownTick(text);
        if (tick && this.handlers.countdown) this._emit("countdown", tick);
        else this._emit("notice", text);
        return;
      }
      case "error":
        if (op) this._opError(op, lines(m.message));
        else this._emit("error", lines(m.message));
        return;
      case "can_cancel":
        if (!op) return;
        op.started = true;
        op.canCancel = m.can_cancel === true || m.can_cancel === "true";
        this._emit("canCancel", op.canCancel);
        return;
      case "qrcode":
        if (!op) return;
        op.started = true;
        this._emit("qrCode", { data: String(m.data ?? "") });
        return;
      case "receipt":
        if (op) this._emit("receipt", { copy: m.copy_number, lines: (m.data || []).map(lines) });
        return;
      case "result":
        if (op) this._finish(op, m);
        return;
      default:
        if (op) this._prompt(op, m);
    }
  }

  _prompt(op, message) {
    const seq = ++op.promptSeq;
    const prompt = buildPrompt(message, (payload) => {
      if (op.done || op.promptSeq !== seq) return false;
      return this._send({ route: "/transaction", session_uuid: op.session, ...payload });
    });
    if (!prompt) return;
    op.started = true;
    this._emit(PROMPT_HANDLERS[prompt.kind], prompt);
  }

  _emit(name, ...args) {
    const handler = this.handlers[name];
    if (typeof handler !== "function") return;
    try {
      handler(...args);
    } catch (e) {
      // A fault in the page's handler must not stop the operation.
      if (globalThis.console) console.error(`solvero-tef: handler ${name}:`, e);
    }
  }
}
