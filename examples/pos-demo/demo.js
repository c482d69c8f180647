// The demo page's front end on the client library (solvero-tef/, a link to clients/js/src): the library keeps
// the session, the request_id and the running operation across reloads; this file only shows what it hands
// over and passes the cashier's answers back.
import { TefClient, formatBRL, formatDateTime } from "./solvero-tef/index.js";

const $ = (id) => document.getElementById(id);
const KINDS = { sale: "Venda", cancelSale: "Cancelamento", reprint: "Reimpressão" };
const METHODS = { debit: "Débito", credit: "Crédito", pix: "PIX", cancellation: "Cancelamento", reprint: "Reimpressão" };
const PINPAD = {
  connected: "PIN pad conectado",
  disconnected: "Nenhum PIN pad conectado",
  error: "Erro no PIN pad ou no seu arquivo de configuração",
};
// What the page keeps across a reload besides the library's own state: the address and the pasted token.
const remembered = {
  get: (key) => sessionStorage.getItem("pos-demo:" + key),
  set: (key, value) => sessionStorage.setItem("pos-demo:" + key, value),
};

let tef = null;
let current = null;  // info of the operation on show
let operationsShown = 0;
let canCancel = false;
let connected = false;

// ---- connection ----------------------------------------------------------------------------------

function client() {
  return new TefClient({
    url: $("url").value.trim(),
    // A real page asks its back end for a token made for this sale; this one takes the token pasted in.
    getToken: async () => {
      const token = $("token").value.trim();
      if (!token) throw new Error("Cole um token de sessão.");
      return token;
    },
    handlers: {
      connection: showConnection,
      session: showSession,
      operation: showOperation,
      notice: (text) => notice(text),
      countdown: ({ text, seconds }) => notice(`${text} (${seconds} s)`),
      canCancel: (value) => {
        canCancel = value;
        updateButtons();
      },
      menu: showMenu,
      field: showField,
      question: showQuestion,
      confirmation: showConfirmation,
      qrCode: ({ data }) => showQrCode(data),
      receipt: ({ copy, lines }) => addReceipt(copy, lines),
      error: (text) => notice(text, true),
      result: (result) => showResult(result),
      failure: (error) => showFailure(error),
    },
  });
}

async function connect() {
  remembered.set("url", $("url").value.trim());
  if (!tef) tef = client();
  try {
    await tef.connect();
    showSession(tef.session);
  } catch (e) {
    notice(e.message, true);
  }
  updateButtons();
}

function disconnect() {
  if (tef) tef.disconnect();
  tef = null;
  updateButtons();
}

// ---- requests --------------------------------------------------------------------------------------

async function run(start) {
  clearOperation();
  const before = operationsShown;
  try {
    await start();
  } catch (e) {
    // An operation's end arrives through the handlers; this is a request refused before any operation began.
    if (operationsShown === before) notice(e.message, true);
  }
  updateButtons();
}

function startSale() {
  run(() => tef.sale({
    operation: Number($("operation").value),
    amount: $("amount").value,
    installments: Number($("installments").value || 0),
    payerName: $("payer").value,
    saleId: $("sale-id").value.trim() || undefined,
  }));
}

function startCancellation() {
  run(() => tef.cancelSale({
    nsu: $("cancel-nsu").value,
    date: $("cancel-date").value,
    amount: $("cancel-amount").value,
    kind: $("cancel-kind").value,
  }));
}

async function pinpadStatus() {
  try {
    const s = await tef.pinpadStatus();
    $("info").textContent = PINPAD[s.status] || "Estado do PIN pad desconhecido";
  } catch (e) {
    $("info").textContent = e.message;
  }
}

async function versions() {
  try {
    const service = await tef.version();
    const library = await tef.version({ category: "clisitef" });
    $("info").textContent = `Solvero TEF Server ${service.version} · CliSiTef ${library.version} · PDV ${service.pdvNumber}` +
      (service.updating ? " · atualização pendente" : "");
  } catch (e) {
    $("info").textContent = e.message;
  }
}

// ---- what the library hands over --------------------------------------------------------------------

function showConnection(state) {
  connected = state === "open";
  const text = { connecting: "conectando...", open: "conectado", reconnecting: "reconectando...", closed: "desconectado" };
  const s = $("connection-state");
  s.textContent = text[state] || state;
  s.className = "state " + (connected ? "on" : "off");
  updateButtons();
}

function showSession(session) {
  $("session-info").textContent = session
    ? `sessão do terminal ${session.terminal}, válida até ${formatDateTime(session.expiration)}`
    : "sem sessão (aberta com o token na primeira operação)";
  updateButtons();
}

function showOperation(op) {
  current = op;
  operationsShown += 1;
  clearOperation();
  $("running").hidden = false;
  $("running-kind").textContent = KINDS[op.kind] || op.kind;
  $("running-amount").textContent = op.amount !== null && op.kind !== "reprint" ? formatBRL(op.amount) : "";
  $("running-state").textContent = op.resumed ? "em andamento (retomada)" : "em andamento";
  updateButtons();
}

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

function answered(sent) {
  clearPrompt();
  if (!sent) notice("Sem conexão: a pergunta volta quando o serviço for alcançado.", true);
}

function showMenu(prompt) {
  const box = promptBox("menu", prompt.title);
  const options = element("div", { className: "options" });
  for (const option of prompt.options) {
    const b = element("button", { className: "option" }, option.label);
    b.dataset.option = option.text;
    b.onclick = () => answered(prompt.choose(option));
    options.append(b);
  }
  const back = element("button", {}, "Voltar");
  back.onclick = () => answered(prompt.back());
  const giveUp = element("button", {}, "Desistir");
  giveUp.onclick = () => answered(prompt.giveUp());
  box.append(options, back, giveUp);
}

function showField(prompt) {
  const box = promptBox("field", prompt.title);
  const input = element("input", { id: "field-input", autocomplete: "off" });
  if (prompt.maxLength) input.maxLength = prompt.maxLength;
  if (prompt.secret) input.type = "password";
  if (prompt.fieldKind === "currency") input.inputMode = "decimal";
  const ok = element("button", { className: "primary", disabled: prompt.minLength > 0 }, "OK");
  const hint = element("div", { className: "muted hint" }, prompt.hint ? `Informe ${prompt.hint}.` : "");
  input.oninput = () => {
    ok.disabled = input.value.length < prompt.minLength || (prompt.maxLength > 0 && input.value.length > prompt.maxLength);
  };
  const submit = () => {
    if (!ok.disabled) answered(prompt.answer(input.value));
  };
  ok.onclick = submit;
  input.onkeydown = (e) => {
    if (e.key === "Enter") submit();
  };
  const back = element("button", {}, "Voltar");
  back.onclick = () => answered(prompt.back());
  const giveUp = element("button", {}, "Desistir");
  giveUp.onclick = () => answered(prompt.giveUp());
  box.append(input, ok, back, giveUp, hint);
  input.focus();
}

function showQuestion(prompt) {
  const box = promptBox("question", prompt.text);
  for (const option of prompt.options) {
    const b = element("button", { className: "option" }, option);
    b.onclick = () => answered(prompt.answer(option));
    box.append(b);
  }
}

function showConfirmation(prompt) {
  // An error must be acknowledged too before the operation goes on.
  const box = promptBox(prompt.error ? "confirmation error" : "confirmation", prompt.text);
  const ok = element("button", { className: "option primary" }, "OK");
  ok.onclick = () => answered(prompt.ok());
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
  $("pix-amount").textContent = current && current.amount !== null ? formatBRL(current.amount) : "";
  $("pix").hidden = false;
}

function addReceipt(copy, lines) {
  const r = element("div", { className: "receipt" }, lines.join("\n"));
  r.dataset.copy = copy;
  $("receipts").append(r);
}

function field(list, label, value, key) {
  if (value === null || value === undefined || value === "") return;
  list.append(element("dt", {}, label), element("dd", { className: "field-" + key }, String(value)));
}

function showEnd(status, heading, message) {
  current = null;
  canCancel = false;
  clearPrompt();
  $("pix").hidden = true;
  $("qrcode").textContent = "";
  $("running").hidden = true;
  // The operation is over: an error shown while it ran (a refused second request) is stale now.
  notice("");
  const result = $("result");
  result.hidden = false;
  result.className = "result " + status;
  result.dataset.status = status;
  $("result-status").textContent = heading;
  $("result-message").textContent = message;
  $("result-data").textContent = "";
  $("receipts").textContent = "";
  updateButtons();
}

function showResult(result) {
  showEnd(result.status, "Aprovada", result.message);
  showPayments(result.payments);
  const sale = result.payments.find((p) => ["debit", "credit", "pix"].includes(p.kind));
  if (sale) {
    // Ready to cancel this sale; a cancellation's own NSU is nothing to cancel.
    $("cancel-nsu").value = sale.nsu || "";
    $("cancel-amount").value = sale.amount !== null ? formatBRL(sale.amount).slice(3) : "";
    if (sale.date) $("cancel-date").value = localDate(sale.date);
    $("cancel-kind").value = sale.kind === "pix" ? "pix" : "card";
  }
}

function showFailure(error) {
  const heading = { declined: "Não autorizada", canceled: "Cancelada", undone: "Desfeita", connection: "Sem conexão" };
  showEnd(error.code === "undone" ? "canceled" : error.code, heading[error.code] || "Não realizada", error.message);
  if (error.code === "connection")
    $("result-message").textContent = `${error.message} A operação segue guardada: reconecte para vê-la.`;
  if (error.errors.length) $("result-data").append(element("dt", {}, "Motivo"), element("dd", {}, error.errors.join(" · ")));
  if (error.result) showPayments(error.result.payments);
}

function showPayments(payments) {
  const list = $("result-data");
  for (const p of payments) {
    field(list, "Forma de pagamento", METHODS[p.kind] || p.kind, "operation");
    field(list, "Valor", p.amount !== null ? formatBRL(p.amount) : null, "amount");
    field(list, "Modalidade", p.method, "method");
    field(list, "Cartão", p.cardNumber, "card");
    field(list, "Parcelas", p.installments > 1 ? p.installments : null, "installments");
    field(list, "Data e hora", p.date ? formatDateTime(p.date) : null, "date");
    field(list, "NSU", p.nsu, "nsu");
    field(list, "NSU cancelado", p.canceledNsu, "canceled-nsu");
    field(list, "Autorização", p.authorization, "authorization");
    field(list, "Rede", p.network, "network");
    field(list, "Venda", p.saleId, "sale");
    field(list, "Pagamento registrado", p.paymentId, "payment");
    for (const copy of p.receipts) addReceipt(copy.copy, copy.lines);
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
  $("pix").hidden = true;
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

function updateButtons() {
  const idle = !!tef && connected && !current;
  $("connect").disabled = !!tef;
  $("disconnect").disabled = !tef;
  $("finish-session").disabled = !idle || !tef.session;
  for (const id of ["start-sale", "start-cancellation", "reprint", "pinpad"]) $(id).disabled = !idle;
  $("version").disabled = !tef || !connected;
  // Cancel only while the service says the operation may be abandoned.
  $("cancel").disabled = !(current && canCancel && connected);
}

$("connect").onclick = connect;
$("disconnect").onclick = disconnect;
$("finish-session").onclick = async () => {
  try {
    await tef.finishSession();
  } catch (e) {
    notice(e.message, true);
  }
  showSession(tef.session);
};
$("start-sale").onclick = startSale;
$("start-cancellation").onclick = startCancellation;
$("reprint").onclick = () => run(() => tef.reprint());
$("pinpad").onclick = pinpadStatus;
$("version").onclick = versions;
$("cancel").onclick = () => tef.cancel();
$("token").oninput = () => remembered.set("token", $("token").value.trim());
$("cancel-date").value = localDate(new Date());
// Opened as http://host:8080/?service=wss://localhost:8443 the address is filled in.
const service = new URLSearchParams(location.search).get("service") || remembered.get("url");
if (service) $("url").value = service;
if (remembered.get("token")) $("token").value = remembered.get("token");
updateButtons();
// After a reload the page connects by itself: an operation that was running is shown again.
if (remembered.get("url")) connect();
