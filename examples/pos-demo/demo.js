// The demo page's front end: one WebSocket to the Solvero TEF Server, a session opened with a token made
// elsewhere (never a secret here), and every prompt of a running operation rendered and answered.
// docs/protocol.md describes each message.
"use strict";

const $ = (id) => document.getElementById(id);

const state = {
  ws: null,
  session: null,
  // The operation request being run: sent again (same request_id) after a reconnection, which takes the
  // running operation over instead of starting another.
  running: null,
  started: false,  // the running operation has sent something besides errors
  canCancel: false,
};

// ---- connection ----------------------------------------------------------------------------------

function connect() {
  if (state.ws) return;
  const ws = new WebSocket($("url").value.trim());
  state.ws = ws;
  setConnection("conectando...", false);
  ws.onopen = () => {
    setConnection("conectado", true);
    if (state.running) send(state.running);  // back after a drop: take the running operation over
  };
  ws.onmessage = (event) => {
    log("←", event.data);
    let message;
    try {
      message = JSON.parse(event.data);
    } catch (e) {
      return;
    }
    handle(message);
  };
  ws.onerror = () => notice("Falha na conexão com o serviço (certificado confiável? serviço rodando?).", true);
  ws.onclose = () => {
    state.ws = null;
    setConnection("desconectado", false);
  };
}

function disconnect() {
  if (state.ws) state.ws.close();
}

function send(message) {
  if (!state.ws || state.ws.readyState !== WebSocket.OPEN) {
    notice("Não conectado ao serviço.", true);
    return false;
  }
  const text = JSON.stringify(message);
  log("→", text);
  state.ws.send(text);
  return true;
}

function withSession(message) {
  return Object.assign({ session_uuid: state.session }, message);
}

// ---- requests --------------------------------------------------------------------------------------

function startSession() {
  const token = $("token").value.trim();
  if (!token) return notice("Cole um token de sessão.", true);
  send({ route: "/session/start", type: "session", token });
}

function finishSession() {
  send(withSession({ route: "/session/finish", type: "session" }));
}

function newRequestId() {
  return "pos-demo-" + Date.now() + "-" + Math.floor(Math.random() * 1e6);
}

function startOperation(request) {
  state.running = withSession(Object.assign({ route: "/transaction", request_id: newRequestId() }, request));
  state.started = false;
  clearOperation();
  if (!send(state.running)) state.running = null;
  updateButtons();
}

function startSale() {
  const request = {
    type: "transaction",
    operation: Number($("operation").value),
    transaction_value: $("amount").value.trim(),
    number_of_installments: Number($("installments").value || 0),
    payer_name: $("payer").value,
  };
  if ($("sale-id").value.trim()) request.sale_id = $("sale-id").value.trim();
  startOperation(request);
}

function startCancellation() {
  startOperation({
    type: "cancellation",
    operation: Number($("cancel-operation").value),
    cancellation_nsu: $("cancel-nsu").value.trim(),
    transaction_date: $("cancel-date").value,
    transaction_value: $("cancel-amount").value.trim(),
  });
}

function reprint() {
  startOperation({ type: "reprint", operation: 113 });
}

function cancelOperation() {
  send(withSession({ route: "/transaction/cancel", type: "cancellation" }));
}

function answer(reply) {
  clearPrompt();
  send(withSession(Object.assign({ route: "/transaction" }, reply)));
}

// ---- messages from the service ----------------------------------------------------------------------

function handle(m) {
  if (state.running && m.type !== "error") state.started = true;
  switch (m.type) {
    case "session":
      if (m.status === "created") {
        state.session = m.session_uuid;
        $("session-info").textContent =
          `sessão ${m.session_uuid} - terminal ${m.terminal_number} - expira ${new Date(m.expiration).toLocaleString()}`;
      } else {
        state.session = null;
        $("session-info").textContent = "sem sessão";
      }
      notice(m.message);
      break;
    case "message":
      notice(m.message);
      break;
    case "error":
      notice(m.message, true);
      // An error before anything else is the request's refusal; during an operation its result follows.
      if (state.running && !state.started) state.running = null;
      break;
    case "can_cancel":
      state.canCancel = m.can_cancel === true;
      break;
    case "menu":
      showMenu(m);
      break;
    case "collect":
      showCollect(m);
      break;
    case "question":
      showQuestion(m);
      break;
    case "confirmation":
      showConfirmation(m);
      break;
    case "qrcode":
      showQrCode(m.data);
      break;
    case "receipt":
      addReceipt(m.copy_number, m.data);
      break;
    case "result":
      showResult(m);
      break;
    case "status":
      $("info").textContent = `PIN pad: ${m.status || "?"} - ${m.message}`;
      break;
    case "version":
      $("info").textContent = `Serviço ${m.version} (PDV ${m.pdv_number})`;
      break;
    case "initialize":
      $("info").textContent = m.message;
      break;
  }
  updateButtons();
}

// ---- prompts ---------------------------------------------------------------------------------------

function element(tag, attributes, text) {
  const e = document.createElement(tag);
  Object.assign(e, attributes || {});
  if (text !== undefined) e.textContent = text;
  return e;
}

function promptBox(kind, title) {
  clearPrompt();
  const box = $("prompt");
  box.className = "prompt " + kind;
  box.dataset.kind = kind;
  box.append(element("h3", {}, title));
  return box;
}

function showMenu(m) {
  const box = promptBox("menu", m.title);
  const options = element("div", { className: "options" });
  for (const option of m.options) {
    // The answer repeats the option's text exactly as offered.
    const b = element("button", { className: "option" }, option);
    b.onclick = () => answer({ type: "menu", response: option });
    options.append(b);
  }
  box.append(options);
  const back = element("button", {}, "Voltar");
  back.onclick = () => answer({ type: "menu", response: "", back_menu: true });
  const giveUp = element("button", {}, "Desistir");
  giveUp.onclick = () => answer({ type: "menu", response: "" });
  box.append(back, giveUp);
}

function showCollect(m) {
  const box = promptBox("collect", m.title);
  const input = element("input", { id: "collect-input", maxLength: m.maximum_size || 524288, autocomplete: "off" });
  if (m.field_operation === "segurança") input.type = "password";
  if (m.field_operation === "currency") input.inputMode = "decimal";
  if (m.minimum_size > 0) input.minLength = m.minimum_size;
  const ok = element("button", { className: "primary", disabled: m.minimum_size > 0 }, "OK");
  const hint = element("div", { className: "muted" },
    `${m.minimum_size} a ${m.maximum_size} caracteres (campo ${m.field_type}, ${m.field_operation})`);
  input.oninput = () => {
    ok.disabled = input.value.length < m.minimum_size || (m.maximum_size > 0 && input.value.length > m.maximum_size);
  };
  const submit = () => {
    if (!ok.disabled) answer({ type: "collect", typed: true, response: input.value });
  };
  ok.onclick = submit;
  input.onkeydown = (e) => {
    if (e.key === "Enter") submit();
  };
  const back = element("button", {}, "Voltar");
  back.onclick = () => answer({ type: "collect", typed: false, back_menu: true });
  const giveUp = element("button", {}, "Desistir");
  giveUp.onclick = () => answer({ type: "collect", typed: false, back_menu: false });
  box.append(input, ok, back, giveUp, hint);
  input.focus();
}

function showQuestion(m) {
  const box = promptBox("question", m.message);
  for (const option of m.options) {
    const b = element("button", { className: "option" }, option);
    b.onclick = () => answer({ type: "question", response: option });
    box.append(b);
  }
}

function showConfirmation(m) {
  // An empty options list marks an error that must still be acknowledged.
  const box = promptBox(m.options.length ? "confirmation" : "confirmation error", m.message);
  const ok = element("button", { className: "option primary" }, m.options[0] || "Ok");
  ok.onclick = () => answer({ type: "confirmation" });
  box.append(ok);
  ok.focus();
}

function showQrCode(text) {
  qrcode.stringToBytes = qrcode.stringToBytesFuncs["UTF-8"];  // PIX codes are ASCII; other text as UTF-8
  const qr = qrcode(0, "M");
  qr.addData(text, "Byte");
  qr.make();
  $("qrcode").innerHTML = qr.createSvgTag({ cellSize: 4, margin: 4, scalable: true });
  $("qrcode").title = text;
}

function addReceipt(copy, lines) {
  const r = element("div", { className: "receipt" }, lines.join("\n"));
  r.dataset.copy = copy;
  $("receipts").append(r);
}

function showResult(m) {
  state.running = null;
  state.canCancel = false;
  clearPrompt();
  $("qrcode").textContent = "";
  const result = $("result");
  result.hidden = false;
  result.className = "result " + m.status;
  result.dataset.status = m.status;
  $("result-status").textContent = { approved: "Aprovada", unauthorized: "Não autorizada", canceled: "Cancelada" }[m.status] || m.status;
  $("result-message").textContent = m.message;
  const data = $("result-data");
  data.textContent = "";
  $("receipts").textContent = "";
  for (const item of m.transaction_data || []) {
    for (const [key, value] of Object.entries(item)) {
      if (key === "receipt") continue;
      data.append(element("dt", {}, key), element("dd", { className: "field-" + key }, String(value)));
    }
    for (const copy of item.receipt || []) addReceipt(copy.copy_number, copy.data);
  }
  if (m.status === "approved" && m.transaction_data && m.transaction_data[0]) {
    const first = m.transaction_data[0];
    if (first.nsu_code) $("cancel-nsu").value = first.nsu_code;
    if (first.transaction_value !== undefined) $("cancel-amount").value = Number(first.transaction_value).toFixed(2).replace(".", ",");
    // The cancellation asks for the sale's local date; the result carries UTC.
    if (first.transaction_date_time) $("cancel-date").value = localDate(new Date(first.transaction_date_time));
  }
}

function localDate(d) {
  const two = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

function clearPrompt() {
  const box = $("prompt");
  box.textContent = "";
  box.className = "prompt";
  delete box.dataset.kind;
}

function clearOperation() {
  clearPrompt();
  $("qrcode").textContent = "";
  $("receipts").textContent = "";
  $("result").hidden = true;
  delete $("result").dataset.status;
  notice("");
}

// ---- page state ------------------------------------------------------------------------------------

function notice(text, error) {
  const n = $("notice");
  n.textContent = text || "";
  n.className = error ? "notice error" : "notice";
}

function setConnection(text, on) {
  const s = $("connection-state");
  s.textContent = text;
  s.className = "state " + (on ? "on" : "off");
  updateButtons();
}

function updateButtons() {
  const connected = !!state.ws && state.ws.readyState === WebSocket.OPEN;
  const idle = connected && !!state.session && !state.running;
  $("connect").disabled = !!state.ws;
  $("disconnect").disabled = !state.ws;
  $("start-session").disabled = !connected;
  $("finish-session").disabled = !connected || !state.session;
  for (const id of ["start-sale", "start-cancellation", "reprint", "pinpad"]) $(id).disabled = !idle;
  $("version").disabled = !connected;
  // Cancel only while the service says the operation may be abandoned.
  $("cancel").disabled = !(connected && state.running && state.canCancel);
}

function log(direction, text) {
  const li = element("li", { className: direction === "→" ? "out" : "in" }, direction + " " + text);
  $("log").append(li);
}

$("connect").onclick = connect;
$("disconnect").onclick = disconnect;
$("start-session").onclick = startSession;
$("finish-session").onclick = finishSession;
$("start-sale").onclick = startSale;
$("start-cancellation").onclick = startCancellation;
$("reprint").onclick = reprint;
$("pinpad").onclick = () => send(withSession({ route: "/pinpad/status", type: "status" }));
$("version").onclick = () => send({ route: "/version", type: "version", category: "service_exe" });
$("cancel").onclick = cancelOperation;
$("cancel-date").value = localDate(new Date());
// Opened as http://host:8080/?service=wss://localhost:8443 the address is filled in.
const service = new URLSearchParams(location.search).get("service");
if (service) $("url").value = service;
updateButtons();
