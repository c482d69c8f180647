// What the service sends during an operation, made into objects for the page: prompts with an answer API
// shaped by their kind, and results with named, typed values.
import { centsOf, lines } from "./format.js";
import { TefInputError } from "./errors.js";

const FIELD_KINDS = { string: "text", currency: "currency", cmc7: "cmc7", barcode: "barcode", "segurança": "secret" };

/** "1 a 2 caracteres" and the like: the length hint of a field for people. */
export function lengthHint(min, max, kind) {
  if (kind === "currency") return "valor em reais";
  if (max > 0 && min === max) return `${max} caracteres`;
  if (max > 0 && min > 0) return `de ${min} a ${max} caracteres`;
  if (max > 0) return `até ${max} caracteres`;
  if (min > 0) return `ao menos ${min} caracteres`;
  return "";
}

/** The label of a menu option without its code: "2:Credito" → "Credito". */
export function optionLabel(option) {
  const m = /^\s*\d+\s*:\s*(.*)$/.exec(option);
  return m ? m[1] : option;
}

/**
 * A tear-off countdown tick ("Destaque a 1ª Via 2"): { text, seconds }, or null for any other notice.
 */
export function countdownTick(text) {
  const m = /^(Destaque\b.*\S) (\d+)$/i.exec(text);
  return m ? { text: m[1], seconds: Number(m[2]) } : null;
}

/**
 * The prompt object of a service message. `reply(payload)` sends an answer on route /transaction and
 * returns whether it went out; each prompt is answered once.
 */
export function buildPrompt(message, reply) {
  let answered = false;
  const once = (payload) => {
    if (answered) return false;
    answered = true;
    return reply(payload);
  };
  const base = { get answered() { return answered; } };
  switch (message.type) {
    case "menu": {
      const options = (message.options || []).map((text, index) => ({ text, label: optionLabel(text), index }));
      return Object.assign(base, {
        kind: "menu",
        title: lines(message.title),
        options,
        /** An option (object, index or its exact text). */
        choose(option) {
          const chosen = typeof option === "number" ? options[option]
            : typeof option === "string" ? options.find((o) => o.text === option || o.label === option)
            : options.find((o) => o === option || (option && o.text === option.text));
          if (!chosen) throw new TefInputError(`Opção inexistente: ${String(option && option.text || option)}`);
          return once({ type: "menu", response: chosen.text });
        },
        back: () => once({ type: "menu", response: "", back_menu: true }),
        giveUp: () => once({ type: "menu", response: "" }),
      });
    }
    case "collect": {
      const kind = FIELD_KINDS[message.field_operation] || "text";
      const min = Number(message.minimum_size) || 0;
      const max = Number(message.maximum_size) || 0;
      return Object.assign(base, {
        kind: "field",
        title: lines(message.title),
        minLength: min,
        maxLength: max,
        fieldKind: kind,
        fieldCode: Number(message.field_type),
        secret: kind === "secret",
        hint: lengthHint(min, max, kind),
        /** The value typed; refused here when its length is outside the field's limits. */
        answer(value) {
          const text = String(value ?? "");
          if (text.length < min || (max > 0 && text.length > max))
            throw new TefInputError(`Informe ${lengthHint(min, max, kind)}.`);
          return once({ type: "collect", typed: true, response: text });
        },
        back: () => once({ type: "collect", typed: false, back_menu: true }),
        giveUp: () => once({ type: "collect", typed: false, back_menu: false }),
      });
    }
    case "question": {
      const options = message.options || ["Sim", "Não"];
      return Object.assign(base, {
        kind: "question",
        text: lines(message.message),
        options,
        yes: () => once({ type: "question", response: "Sim" }),
        no: () => once({ type: "question", response: "Não" }),
        reprint: () => options.includes("Reimprimir") && once({ type: "question", response: "Reimprimir" }),
        answer(option) {
          if (!options.includes(option)) throw new TefInputError(`Resposta inexistente: ${option}`);
          return once({ type: "question", response: option });
        },
      });
    }
    case "confirmation":
      return Object.assign(base, {
        kind: "confirmation",
        text: lines(message.message),
        // An empty options list marks an error that must still be acknowledged.
        error: !(message.options && message.options.length),
        ok: () => once({ type: "confirmation" }),
      });
    default:
      return null;
  }
}

/** A result message with its values named and typed (amounts in cents, dates as Date). */
export function describeResult(message, requestId) {
  const payments = (message.transaction_data || []).map((t) => ({
    saleId: t.sale_id ?? null,
    kind: t.operation ?? null,
    cardNumber: t.card_number ?? null,
    network: t.operator ?? null,
    canceledNsu: t.canceled_nsu ?? null,
    payerName: t.payer_name ?? null,
    institution: t.institution ?? null,
    methodCode: t.payment_method_code ?? null,
    method: t.payment_method_description ?? null,
    nsu: t.nsu_code ?? null,
    authorization: t.authorization_code ?? null,
    installments: t.number_of_installments ?? null,
    amount: centsOf(t.transaction_value),
    date: t.transaction_date_time ? new Date(t.transaction_date_time) : null,
    receipts: (t.receipt || []).map((r) => ({ copy: r.copy_number, lines: (r.data || []).map(lines) })),
    paymentId: t.payment_id ?? null,
    companyId: t.company_id ?? null,
  }));
  return { status: message.status, message: lines(message.message), requestId, payments, raw: message };
}
