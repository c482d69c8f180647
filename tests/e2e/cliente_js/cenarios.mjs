// The client library in Node (its built-in WebSocket) against the real service: one scenario per run, named on
// the command line. Prints one JSON event per line; reads commands from standard input where a scenario waits
// for the Python side (cliente_js_test.py), which holds the sales API and checks the service and the stand-in.
import readline from "node:readline";

const args = JSON.parse(process.argv[2]);
const lib = await import(args.module);
const { TefClient, memoryStore } = lib;

const emit = (event, data = {}) => process.stdout.write(JSON.stringify({ event, ...data }) + "\n");

// Commands from the test, one per line, taken in order.
const commands = [];
let commandWaiter = null;
readline.createInterface({ input: process.stdin }).on("line", (line) => {
  if (commandWaiter) {
    const w = commandWaiter;
    commandWaiter = null;
    w(line.trim());
  } else {
    commands.push(line.trim());
  }
});
const command = () => (commands.length ? Promise.resolve(commands.shift()) : new Promise((r) => (commandWaiter = r)));

// The environment's WebSocket, remembering each socket so that a scenario can drop the connection; while
// `gate.closed` every new connection goes to a port nobody listens on (the service looks unreachable).
const sockets = [];
const gate = { closed: false };
class TestSocket extends WebSocket {
  constructor(url) {
    super(gate.closed ? args.unreachable : url);
    sockets.push(this);
  }
}
const drop = () => sockets.at(-1).close();

function describeError(e) {
  return { name: e.name, code: e.code, message: e.message, requestId: e.requestId, pending: e.pending ?? null,
           undone: e.undone ?? null, errors: e.errors ?? [] };
}

function describe(result) {
  const p = result.payments[0] || {};
  return { status: result.status, message: result.message, requestId: result.requestId, resumed: result.resumed,
           kind: p.kind, amount: p.amount, nsu: p.nsu, paymentId: p.paymentId, saleId: p.saleId,
           receipts: p.receipts ? p.receipts.length : 0 };
}

/** A client whose handlers log what they get; `answers` chooses menu options by label, in order. */
function client({ store = memoryStore(), menus = [], fields = [], on = {}, limits = {} } = {}) {
  const seen = { menus: [], fields: [], notices: [], qrCodes: 0, canCancel: [], errors: [], confirmations: [],
                 operations: [] };
  const choices = [...menus];
  const values = [...fields];
  const handlers = {
    operation: (op) => seen.operations.push({ requestId: op.requestId, amount: op.amount, resumed: op.resumed }),
    notice: (text) => {
      seen.notices.push(text);
      on.notice?.(text);
    },
    menu: (prompt) => {
      seen.menus.push({ title: prompt.title, options: prompt.options.map((o) => o.text) });
      if (on.menu?.(prompt)) return;
      prompt.choose(choices.shift());
    },
    confirmation: (prompt) => {
      seen.confirmations.push({ text: prompt.text, error: prompt.error });
      prompt.ok();
    },
    question: (prompt) => prompt.yes(),
    field: (prompt) => {
      seen.fields.push({ title: prompt.title, hint: prompt.hint, minLength: prompt.minLength, maxLength: prompt.maxLength });
      if (on.field?.(prompt)) return;
      if (values.length) prompt.answer(values.shift());
      else prompt.giveUp();
    },
    qrCode: (qr) => {
      seen.qrCodes += 1;
      on.qrCode?.(qr);
    },
    canCancel: (value) => {
      seen.canCancel.push(value);
      on.canCancel?.(value);
    },
    error: (text) => seen.errors.push(text),
    connection: (state) => on.connection?.(state),
  };
  const tef = new TefClient({
    url: args.service, getToken: async () => args.token, handlers, store, WebSocket: TestSocket,
    limits: { backoffMs: 50, backoffMaxMs: 200, ...limits },
  });
  return { tef, seen, handlers };
}

const scenarios = {
  // Pin-pad status, version and a credit sale through the menus of operation 0.
  async venda() {
    const { tef, seen } = client({ menus: ["Credito", "1:Magnetico/Chip", "A Vista"] });
    await tef.connect();
    const pinpad = await tef.pinpadStatus();
    const version = await tef.version();
    const result = await tef.sale({ operation: 0, amount: "12,50", payerName: "Maria" });
    emit("end", { pinpad, version, result: describe(result), seen });
  },

  // The connection drops at the first menu: the library reconnects, the menu comes again and is answered.
  async queda_no_menu() {
    let dropped = false;
    const { tef, seen } = client({
      menus: ["Credito", "Magnetico/Chip", "A Vista"],
      on: {
        menu: () => {
          if (dropped) return false;
          dropped = true;
          drop();
          return true;  // left unanswered
        },
      },
    });
    const result = await tef.sale({ operation: 0, amount: "33,00", payerName: "Ana" });
    emit("end", { result: describe(result), seen, sockets: sockets.length });
  },

  // The connection drops while the payment is processed (the test holds the sales API until it is back).
  async queda_no_processamento() {
    let dropped = false;
    const { tef, seen } = client({
      menus: ["Magnetico/Chip"],
      on: {
        notice: (text) => {
          if (!dropped && text.startsWith("Aguarde, em processamento")) {
            dropped = true;
            drop();
          }
        },
        connection: (state) => {
          if (dropped && state === "open") emit("reconnected");
        },
      },
    });
    const result = await tef.sale({ operation: 2, amount: 44, payerName: "Rui" });
    emit("end", { result: describe(result), seen, sockets: sockets.length });
  },

  // The connection drops at the PIX QR code: the QR code comes again on the new connection.
  async queda_no_qrcode() {
    const { tef, seen } = client({
      on: {
        qrCode: () => {
          if (seen.qrCodes === 1) drop();
          else emit("qrcode_again");
        },
      },
    });
    const result = await tef.sale({ operation: 122, amount: "R$ 45,90", payerName: "Bia" });
    emit("end", { result: describe(result), seen, sockets: sockets.length });
  },

  // The result is produced while the service is unreachable; the library gives up (a short limit), and the
  // cashier's retry of the same sale gets the stored result under the same request_id.
  async nova_tentativa() {
    let dropped = false;
    const { tef, seen } = client({
      menus: ["Magnetico/Chip"],
      limits: { reconnectMs: Number(args.reconnectMs) },
      on: {
        notice: (text) => {
          if (!dropped && text.startsWith("Aguarde, em processamento")) {
            dropped = true;
            gate.closed = true;
            drop();
            emit("dropped");
          }
        },
      },
    });
    const sale = { operation: 2, amount: "55,00", payerName: "Caio" };
    let first;
    try {
      await tef.sale(sale);
      first = { error: null };
    } catch (e) {
      first = { error: describeError(e) };
    }
    emit("gave_up", first);
    if ((await command()) !== "open") throw new Error("unexpected command");
    gate.closed = false;
    const result = await tef.sale(sale);
    emit("end", { first, result: describe(result), seen });
  },

  // A page that lost its session: a new client on the same store, whose session is unknown to the service.
  async sessao_perdida() {
    const store = memoryStore();
    let firstMenu = null;
    const a = client({ store, on: { menu: (prompt) => ((firstMenu = prompt.title), true) } });
    const first = a.tef.sale({ operation: 0, amount: "21,00", payerName: "Leo" }).catch((e) => describeError(e));
    while (!firstMenu) await new Promise((r) => setTimeout(r, 20));
    a.tef.disconnect();
    const abandoned = await first;
    const state = JSON.parse(store.getItem("solvero-tef"));
    state.session = null;
    state.operation.session = "00000000-0000-4000-8000-000000000000";
    store.setItem("solvero-tef", JSON.stringify(state));
    const b = client({ store, menus: ["Credito", "Magnetico/Chip", "A Vista"],
                       limits: { reconnectMs: Number(args.reconnectMs) } });
    const resumed = await b.tef.connect();
    const result = await resumed.result;
    emit("end", { abandoned, resumed: { requestId: resumed.requestId, amount: resumed.amount, resumed: resumed.resumed },
                  result: describe(result), seen: b.seen, storeAfter: store.getItem("solvero-tef") });
  },

  // A decline and a cancellation give their typed errors.
  async recusa_e_cancelamento() {
    let cancelSent = null;
    let armed = false;
    const { tef, seen } = client({
      menus: ["Magnetico/Chip", "Magnetico/Chip"],
      on: {
        canCancel: (value) => {
          if (value && armed && cancelSent === null) tef.cancel().then((sent) => (cancelSent = sent));
        },
      },
    });
    const outcome = async (request) => {
      try {
        return { result: describe(await tef.sale(request)) };
      } catch (e) {
        return { error: describeError(e) };
      }
    };
    const declined = await outcome({ operation: 2, amount: "10,51", payerName: "Davi" });
    armed = true;
    const canceled = await outcome({ operation: 2, amount: "20,52", payerName: "Eva" });
    emit("end", { declined, canceled, cancelSent, seen });
  },

  // While one client's credit sale waits at its instalments field, another client is refused as busy; then
  // the field is answered and the sale goes through.
  async ocupado() {
    let atField = null;
    const a = client({ on: { field: (prompt) => ((atField = prompt), true) } });
    const first = a.tef.sale({ operation: 3, amount: "15,00", payerName: "Ivo" }).then(describe, describeError);
    while (!atField) await new Promise((r) => setTimeout(r, 20));
    const b = client();
    let refused;
    try {
      await b.tef.sale({ operation: 2, amount: "16,00", payerName: "Zé" });
      refused = null;
    } catch (e) {
      refused = describeError(e);
    }
    let tooLong;
    try {
      atField.answer("123");
    } catch (e) {
      tooLong = describeError(e);
    }
    atField.answer("2");
    const firstEnd = await first;
    emit("end", { refused, tooLong, firstEnd, seenA: a.seen });
  },
};

try {
  await scenarios[args.scenario]();
  process.exit(0);
} catch (e) {
  process.stderr.write(String(e && e.stack || e) + "\n");
  process.exit(1);
}
