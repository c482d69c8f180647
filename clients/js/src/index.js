// Solvero TEF Server client library: see ../README.md and docs/protocol.md ("With the client library").
export { TefClient, DEFAULT_LIMITS } from "./client.js";
export {
  TefError, TefRefusedError, TefBusyError, TefSessionError, TefDeclinedError, TefCanceledError, TefConnectionError,
  TefTimeoutError, TefInputError, TEXTS,
} from "./errors.js";
export { parseAmount, formatAmount, formatBRL, formatDateTime, lines, saleDate, uuidv4 } from "./format.js";
export { lengthHint, optionLabel, countdownTick, describeResult } from "./prompts.js";
export { memoryStore, defaultStore } from "./store.js";
