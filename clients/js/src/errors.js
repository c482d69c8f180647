// The ways an operation or a request ends without success, one class each, all TefError.

/** Texts of the service that the library reacts to. */
export const TEXTS = Object.freeze({
  busy: "Há uma operação TEF em andamento. Tente novamente em instantes.",
  sessionInvalid: "Sessão inválida.",
  sessionExpired: "Sessão expirada.",
  undone: "Ocorreu um erro durante o processo, a transação TEF não será confirmada.",
});

export class TefError extends Error {
  /**
   * @param {string} message the service's own text where there is one
   * @param {object} [details] code, result (the described result), requestId, errors (texts received)
   */
  constructor(message, details = {}) {
    super(message);
    this.name = new.target.name;
    this.code = details.code ?? "error";
    this.result = details.result ?? null;
    this.requestId = details.requestId ?? null;
    this.errors = details.errors ?? [];
  }
}

/** The service refused the request: nothing was started. */
export class TefRefusedError extends TefError {
  constructor(message, details = {}) {
    super(message, { code: "refused", ...details });
  }
}

/** Another operation runs (in this client, or in the service for another page). */
export class TefBusyError extends TefRefusedError {
  constructor(message = TEXTS.busy, details = {}) {
    super(message, { ...details, code: "busy" });
  }
}

/** The session could not be opened or is no longer valid (token refused, session expired or unknown). */
export class TefSessionError extends TefError {
  constructor(message, details = {}) {
    super(message, { code: "session", ...details });
  }
}

/** The authorizer or the network refused the payment (result "unauthorized"). */
export class TefDeclinedError extends TefError {
  constructor(message, details = {}) {
    super(message, { code: "declined", ...details });
  }
}

/**
 * The operation ended without a payment (result "canceled"): given up, cancelled, timed out, or approved and
 * then undone (`undone`: the sales API did not take it; nothing stays charged).
 */
export class TefCanceledError extends TefError {
  constructor(message, details = {}) {
    super(message, { code: details.undone ? "undone" : "canceled", ...details });
    this.undone = !!details.undone;
  }
}

/**
 * The service could not be reached (or was lost and not found again in time). `pending` tells that an
 * operation may still be running there: it is kept and resumed by resume(), the same request or a reload.
 */
export class TefConnectionError extends TefError {
  constructor(message = "Sem conexão com o serviço TEF.", details = {}) {
    super(message, { code: "connection", ...details });
    this.pending = !!details.pending;
  }
}

/** No answer within the limit. */
export class TefTimeoutError extends TefError {
  constructor(message = "O serviço TEF não respondeu a tempo.", details = {}) {
    super(message, { code: "timeout", ...details });
  }
}

/** A value the page gave cannot be sent (an amount, a date, an answer of the wrong size). */
export class TefInputError extends TefError {
  constructor(message, details = {}) {
    super(message, { code: "invalid", ...details });
  }
}

/** The error for a service "error" text that refused a request. */
export function refusal(text, details) {
  if (text === TEXTS.busy) return new TefBusyError(text, details);
  if (text === TEXTS.sessionInvalid || text === TEXTS.sessionExpired) return new TefSessionError(text, details);
  return new TefRefusedError(text, details);
}

export function isSessionRefusal(text) {
  return text === TEXTS.sessionInvalid || text === TEXTS.sessionExpired;
}
